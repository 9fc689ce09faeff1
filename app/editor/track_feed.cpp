#include "app/editor/track_feed.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace pellumo {
namespace {

static_assert(std::endian::native == std::endian::little, "the page reads the floats' bytes little-endian");

// Versions of tracks sent to the page, unique in the process: a patch applies only to the track it was made for.
std::uint64_t next_version() {
    static std::uint64_t last = 0;
    return ++last;
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Everything the frames or their number depend on besides the zooms and the pointer log. A change here changes
// every frame. Padding and pointer size are not among them: the frames hold the pointer's place in the view, and
// the page turns it into pixels with the head's content box and pointer scale.
bool same_frame_inputs(const Project& a, const Project& b) {
    return same_bits(a.duration, b.duration) && a.width == b.width && a.height == b.height &&
           a.style.aspect == b.style.aspect && same_bits(a.style.cursor_smoothing, b.style.cursor_smoothing) &&
           a.style.click_rings == b.style.click_rings && a.style.hide_still_pointer == b.style.hide_still_pointer &&
           same_bits(a.style.still_delay, b.style.still_delay);
}

struct Stretch {
    double from, to;  // seconds
};

// The stretch of time whose camera can differ between two zoom lists, or nothing when they are equal. Only the
// zooms between the lists' common beginning and common end differ; any time outside all of them meets the same
// zooms in the same order in both lists, so the camera there is the same.
std::optional<Stretch> changed_stretch(std::span<const Zoom> a, std::span<const Zoom> b) {
    std::size_t head = 0;
    while (head < a.size() && head < b.size() && a[head] == b[head]) ++head;
    std::size_t tail = 0;
    while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
    std::optional<Stretch> s;
    auto cover = [&](std::span<const Zoom> zooms) {
        for (const Zoom& z : zooms) {
            const double lo = std::min(z.start, z.end), hi = std::max(z.start, z.end);
            if (!s)
                s = Stretch{lo, hi};
            else
                s = Stretch{std::min(s->from, lo), std::max(s->to, hi)};
            // Times that are not numbers leave the stretch unknown: it becomes everything.
            if (std::isnan(z.start) || std::isnan(z.end)) s = Stretch{-INFINITY, INFINITY};
        }
    };
    cover(a.subspan(head, a.size() - head - tail));
    cover(b.subspan(head, b.size() - head - tail));
    return s;
}

// The frame index nearest below (or above) a time, one frame wider on each side, held to 0..last.
std::uint64_t frame_at(double t, double fps, double widen, std::uint64_t last) {
    const double f = (widen < 0 ? std::floor(t * fps) : std::ceil(t * fps)) + widen;
    if (!(f > 0)) return 0;
    if (f >= double(last)) return last;
    return static_cast<std::uint64_t>(f);
}

std::string_view word_bytes(const std::vector<std::uint32_t>& words) {
    return {reinterpret_cast<const char*>(words.data()), words.size() * sizeof(std::uint32_t)};
}

// "window.qx && window.qx.NAME(ARGS,\"BASE64 OF BYTES\")" in one allocation: an hour's track is megabytes, and
// every copy of it, into memory the system has yet to hand over, costs as much as building it.
std::string script(std::string_view name, std::string_view args, std::string_view bytes) {
    std::string out;
    out.reserve(40 + name.size() + args.size() + (bytes.size() + 2) / 3 * 4);
    out += "window.qx && window.qx.";
    out += name;
    out += '(';
    out += args;
    out += ",\"";
    append_base64(out, bytes);
    out += "\")";
    return out;
}

}  // namespace

std::optional<std::string> TrackFeed::send_whole(const Project& project) {
    // The smoothed pointer path and the frames' memory are kept when they can be: the smoothing slider sends the
    // whole track at every step.
    if (scene_ && same_bits(scene_->project.style.cursor_smoothing, project.style.cursor_smoothing))
        scene_->set_project(project);
    else
        scene_ = Scene::make(project, *log_);
    const OutputSize size = output_size(project, kTrackLongSide);
    std::vector<float> frames = std::move(track_.frames);
    frames.clear();
    const std::uint64_t last = scene_->last_frame(kTrackFps);
    frames.reserve((last + 1) * kFrameStride);
    scene_->frames(kTrackFps, 0, last, frames);
    track_ = scene_->track_head(kTrackFps, size.width, size.height);
    track_.frames = std::move(frames);
    head_ = track_.head_json();
    version_ = next_version();
    return script("loadTrack", std::to_string(version_) + "," + head_, word_bytes(pack_frames(track_.frames)));
}

std::optional<std::string> TrackFeed::update(const Project& project) {
    if (!scene_ || !same_frame_inputs(scene_->project, project)) return send_whole(project);

    const auto stretch = changed_stretch(scene_->project.zooms, project.zooms);
    // The pointer path stays: the smoothing is the same, so is the log.
    scene_->set_project(project);
    Track next = scene_->track_head(track_.fps, track_.width, track_.height);
    std::string head = next.head_json();
    if (!stretch && head == head_) return std::nullopt;

    const std::uint64_t last = track_.frames.size() / kFrameStride - 1;
    std::uint64_t first = 0, count = 0;
    std::vector<float> frames;
    if (stretch) {
        first = frame_at(stretch->from, track_.fps, -1, last);
        const std::uint64_t end = frame_at(stretch->to, track_.fps, 1, last);
        scene_->frames(track_.fps, first, end, frames);
        count = end - first + 1;
    }
    next.frames = std::move(track_.frames);
    std::copy(frames.begin(), frames.end(), next.frames.begin() + std::ptrdiff_t(first * kFrameStride));
    track_ = std::move(next);
    head_ = std::move(head);

    const std::uint64_t base = version_;
    version_ = next_version();
    return script("patchTrack",
                  std::to_string(base) + "," + std::to_string(version_) + "," + head_ + "," +
                      std::to_string(count == 0 ? 0 : first),
                  word_bytes(pack_frames(frames)));
}

std::vector<std::uint32_t> pack_frames(std::span<const float> frames) {
    constexpr std::size_t kStride = kFrameStride;
    constexpr std::uint32_t kRun = 0x80000000u;
    const std::size_t count = frames.size() / kStride;
    std::vector<std::uint32_t> words;
    // Room for the worst case, of which only what is written is ever touched.
    words.reserve(1 + kStride * (count + count / 2 + 2));
    words.push_back(static_cast<std::uint32_t>(count));
    const auto bits = [&](std::size_t frame, std::size_t column) {
        return std::bit_cast<std::uint32_t>(frames[frame * kStride + column]);
    };
    for (std::size_t c = 0; c < kStride; ++c) {
        std::size_t literal = 0;  // the length word of the literal block under way; 0 for none
        for (std::size_t f = 0; f < count;) {
            std::size_t run = 1;
            while (f + run < count && run < kRun - 1 && bits(f + run, c) == bits(f, c)) ++run;
            if (run >= 3) {
                words.push_back(kRun + static_cast<std::uint32_t>(run));
                words.push_back(bits(f, c));
                literal = 0;
            } else {
                // Two equal numbers cost as much as a run: the literal block under way goes on.
                if (literal == 0 || words[literal] + run > kRun - 1) {
                    literal = words.size();
                    words.push_back(0);
                }
                for (std::size_t i = 0; i < run; ++i) words.push_back(bits(f + i, c));
                words[literal] += static_cast<std::uint32_t>(run);
            }
            f += run;
        }
    }
    return words;
}

std::string base64(std::string_view bytes) {
    std::string out;
    append_base64(out, bytes);
    return out;
}

void append_base64(std::string& out, std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const std::size_t at = out.size();
    out.resize(at + (bytes.size() + 2) / 3 * 4);
    char* o = out.data() + at;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        *o++ = kDigits[v >> 18];
        *o++ = kDigits[v >> 12 & 63];
        *o++ = kDigits[v >> 6 & 63];
        *o++ = kDigits[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i) {
        const std::uint32_t v = std::uint32_t(in[i]) << 16 | (rest == 2 ? std::uint32_t(in[i + 1]) << 8 : 0);
        *o++ = kDigits[v >> 18];
        *o++ = kDigits[v >> 12 & 63];
        *o++ = rest == 2 ? kDigits[v >> 6 & 63] : '=';
        *o++ = '=';
    }
}

}  // namespace pellumo
