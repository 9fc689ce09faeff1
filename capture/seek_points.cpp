/*
 * Walks the top-level boxes of a fragmented MPEG-4 recording without decoding anything. It reads
 * the movie box for the video track, its timescale and its default sample flags, each fragment
 * header for which samples are key frames, and the index at the end for the places it names.
 * read_seek_points turns these into times in seconds, each with a key-frame flag. mend_seek_points
 * copies the streams through libav into a hidden file, sets the duration, syncs the file and
 * renames it over the recording. Fragments and the index are only read after a movie box with a
 * video track has been seen.
 */
#include "capture/seek_points.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "capture/encoder.h"
#include "capture/libav.h"
#include "capture/pointer.h"
#include "core/take.h"

namespace pellumo {

namespace fs = std::filesystem;

namespace {

// A header box (movie, fragment header or index) larger than this is not one the recorder wrote.
constexpr std::uint64_t kMaxHeaderBox = 64u << 20;
constexpr std::uint32_t kNonSyncSample = 0x10000;  // sample_is_non_sync_sample in a sample's flags

// Packs four characters with the first one highest, so the result equals a box's type field read
// as a big-endian 32-bit number.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return std::uint32_t(std::uint8_t(s[0])) << 24 | std::uint32_t(std::uint8_t(s[1])) << 16 |
           std::uint32_t(std::uint8_t(s[2])) << 8 | std::uint8_t(s[3]);
}

// Big-endian reads from a box held in memory; reading past its end gives 0 and sets `short_`.
class Reader {
public:
    // Keeps a reference to the bytes, so they must outlive the reader; begin and end bound every
    // read.
    Reader(const std::string& bytes, std::size_t begin, std::size_t end) : b_(bytes), at_(begin), end_(end) {}
    // First byte highest, so the bytes 00 00 01 00 read as 4 give 256. A short read also moves to
    // the end, so every read after it gives 0 as well.
    std::uint64_t uint(int bytes) {
        if (at_ + std::size_t(bytes) > end_) {
            short_ = true, at_ = end_;
            return 0;
        }
        std::uint64_t v = 0;
        for (int k = 0; k < bytes; ++k) v = v << 8 | std::uint8_t(b_[at_++]);
        return v;
    }
    // Clamps at the end without marking the reader short; only a later read notices that a skip
    // overran.
    void skip(std::size_t n) { at_ = std::min(end_, at_ + n); }
    std::size_t at() const { return at_; }
    bool ok() const { return !short_; }

private:
    const std::string& b_;
    std::size_t at_, end_;
    bool short_ = false;
};

struct Box {
    std::uint32_t type = 0;
    std::size_t body = 0, end = 0;  // offsets of the body and of the end within the bytes walked
};

// The child boxes of [begin, end) in bytes held in memory.
std::vector<Box> children(const std::string& bytes, std::size_t begin, std::size_t end) {
    std::vector<Box> out;
    Reader r(bytes, begin, end);
    // Stops at the first header that can't be read, or whose size is smaller than its own header
    // or runs past the parent. Boxes after a damaged one are therefore never returned.
    while (r.ok() && r.at() + 8 <= end) {
        const std::size_t start = r.at();
        std::uint64_t size = r.uint(4);
        const auto type = std::uint32_t(r.uint(4));
        // A size of 1 means a 64-bit size follows the type; a size of 0 means the box runs to the
        // end of the parent.
        if (size == 1)
            size = r.uint(8);
        else if (size == 0)
            size = end - start;
        if (!r.ok() || size < r.at() - start || size > end - start) break;
        out.push_back({type, r.at(), start + std::size_t(size)});
        r.skip(start + std::size_t(size) - r.at());
    }
    return out;
}

// Returns the first direct child of that type; deeper boxes are not searched.
std::optional<Box> child(const std::string& bytes, const Box& parent, std::uint32_t type) {
    for (const Box& b : children(bytes, parent.body, parent.end))
        if (b.type == type) return b;
    return std::nullopt;
}

struct Track {
    std::uint32_t timescale = 0;
    std::uint32_t default_flags = 0;  // from the movie's fragment defaults
};

struct Movie {
    std::optional<std::uint32_t> video;  // the video's track id
    // Keyed by track id and filled from both trex entries and trak boxes, in whichever order they
    // come.
    std::map<std::uint32_t, Track> tracks;
};

// Takes the body of the movie box. The id, timescale and handler come from each trak, and the
// first track whose handler is vide becomes the video.
Movie read_movie(const std::string& bytes) {
    Movie movie;
    const Box moov{0, 0, bytes.size()};
    for (const Box& trak : children(bytes, moov.body, moov.end)) {
        if (trak.type == fourcc("mvex")) {
            for (const Box& trex : children(bytes, trak.body, trak.end)) {
                if (trex.type != fourcc("trex")) continue;
                Reader r(bytes, trex.body, trex.end);
                r.skip(4);
                const auto id = std::uint32_t(r.uint(4));
                r.skip(12);  // description index, duration, size
                movie.tracks[id].default_flags = std::uint32_t(r.uint(4));
            }
            continue;
        }
        if (trak.type != fourcc("trak")) continue;
        const auto tkhd = child(bytes, trak, fourcc("tkhd"));
        const auto mdia = child(bytes, trak, fourcc("mdia"));
        if (!tkhd || !mdia) continue;
        Reader t(bytes, tkhd->body, tkhd->end);
        // Version 1 headers carry 8-byte creation and modification times and version 0 carries
        // 4-byte ones, so the field wanted sits after 3 flag bytes plus 16 or 8 bytes.
        const bool wide = t.uint(1) == 1;
        t.skip(3 + (wide ? 16 : 8));
        const auto id = std::uint32_t(t.uint(4));
        if (const auto mdhd = child(bytes, *mdia, fourcc("mdhd"))) {
            Reader m(bytes, mdhd->body, mdhd->end);
            const bool wide_m = m.uint(1) == 1;
            m.skip(3 + (wide_m ? 16 : 8));
            movie.tracks[id].timescale = std::uint32_t(m.uint(4));
        }
        if (const auto hdlr = child(bytes, *mdia, fourcc("hdlr"))) {
            Reader h(bytes, hdlr->body, hdlr->end);
            h.skip(8);
            if (h.uint(4) == fourcc("vide") && !movie.video) movie.video = id;
        }
    }
    return movie;
}

// The video's samples in one fragment: where its time starts and which samples are key frames.
struct Fragment {
    std::uint64_t start = 0;              // in the track's timescale
    std::vector<std::vector<bool>> runs;  // key frame or not, sample by sample, run by run
};

// Takes the body of a fragment header box and reads only the first track fragment that belongs to
// the video; it returns nothing when none does.
std::optional<Fragment> read_fragment(const std::string& bytes, const Movie& movie) {
    for (const Box& traf : children(bytes, 0, bytes.size())) {
        if (traf.type != fourcc("traf")) continue;
        const auto tfhd = child(bytes, traf, fourcc("tfhd"));
        if (!tfhd) continue;
        Reader h(bytes, tfhd->body, tfhd->end);
        const auto tf_flags = std::uint32_t(h.uint(4)) & 0xffffff;
        const auto id = std::uint32_t(h.uint(4));
        if (id != movie.video) continue;
        std::uint32_t default_flags = movie.tracks.at(id).default_flags;
        // Steps over each optional field that is present ahead of the default sample flags (8
        // bytes for flag 0x1, 4 bytes for the others), so the override read next lands on its own
        // field.
        h.skip((tf_flags & 0x1 ? 8 : 0) + (tf_flags & 0x2 ? 4 : 0) + (tf_flags & 0x8 ? 4 : 0) +
               (tf_flags & 0x10 ? 4 : 0));
        if (tf_flags & 0x20) default_flags = std::uint32_t(h.uint(4));

        Fragment fragment;
        // Without a decode time box, the fragment counts as starting at 0.
        if (const auto tfdt = child(bytes, traf, fourcc("tfdt"))) {
            Reader d(bytes, tfdt->body, tfdt->end);
            const bool wide = d.uint(1) == 1;
            d.skip(3);
            fragment.start = d.uint(wide ? 8 : 4);
        }
        for (const Box& trun : children(bytes, traf.body, traf.end)) {
            if (trun.type != fourcc("trun")) continue;
            Reader t(bytes, trun.body, trun.end);
            // A sample's flags come from the defaults, are replaced by a per-sample field when one
            // is present, and for sample 0 are replaced by the run's first-sample field. Every
            // other per-sample field is skipped by its 4 bytes.
            const auto flags = std::uint32_t(t.uint(4)) & 0xffffff;
            const auto count = t.uint(4);
            if (flags & 0x1) t.skip(4);
            std::optional<std::uint32_t> first;
            if (flags & 0x4) first = std::uint32_t(t.uint(4));
            std::vector<bool> keys;
            // Stops at the first short read, so a count larger than the box yields only the
            // samples read whole.
            for (std::uint64_t k = 0; k < count && t.ok(); ++k) {
                if (flags & 0x100) t.skip(4);
                if (flags & 0x200) t.skip(4);
                std::uint32_t sample_flags = default_flags;
                if (flags & 0x400) sample_flags = std::uint32_t(t.uint(4));
                if (k == 0 && first) sample_flags = *first;
                if (flags & 0x800) t.skip(4);
                // A sample is a key frame when the non-sync bit is clear: flags 0x00010000 give
                // false and 0 gives true.
                if (t.ok()) keys.push_back(!(sample_flags & kNonSyncSample));
            }
            // Runs are kept in file order, empty ones included, so the index's 1-based run numbers
            // match their positions.
            fragment.runs.push_back(std::move(keys));
        }
        return fragment;
    }
    return std::nullopt;
}

struct IndexEntry {
    std::uint64_t time = 0, moof = 0, traf = 1, trun = 1, sample = 1;  // numbers count from 1
};

// Takes the body of the index box. The widths of the traf, trun and sample numbers come from three
// 2-bit fields, each holding the width minus one; for example, sizes 0x15 gives 2-byte numbers for
// all three.
std::vector<IndexEntry> read_index(const std::string& bytes, std::uint32_t video) {
    std::vector<IndexEntry> out;
    for (const Box& tfra : children(bytes, 0, bytes.size())) {
        if (tfra.type != fourcc("tfra")) continue;
        Reader r(bytes, tfra.body, tfra.end);
        const bool wide = r.uint(1) == 1;
        r.skip(3);
        if (r.uint(4) != video) continue;
        const auto sizes = std::uint32_t(r.uint(4));
        const int traf_bytes = int((sizes >> 4) & 3) + 1, trun_bytes = int((sizes >> 2) & 3) + 1,
                  sample_bytes = int(sizes & 3) + 1;
        const auto count = r.uint(4);
        for (std::uint64_t k = 0; k < count && r.ok(); ++k) {
            IndexEntry e;
            e.time = r.uint(wide ? 8 : 4);
            e.moof = r.uint(wide ? 8 : 4);
            e.traf = r.uint(traf_bytes);
            e.trun = r.uint(trun_bytes);
            e.sample = r.uint(sample_bytes);
            if (r.ok()) out.push_back(e);
        }
    }
    return out;
}

// One top-level box of the file: its type, where it starts and its whole size.
struct FileBox {
    std::uint32_t type = 0;
    std::uint64_t start = 0, header = 0, size = 0;
};

// Reads the header of the top-level box at offset at. It returns nothing at the end of the file,
// on a failed read, or when the size doesn't fit, and any of these ends read_seek_points' walk.
std::optional<FileBox> next_box(std::ifstream& in, std::uint64_t at, std::uint64_t file_size) {
    if (at + 8 > file_size) return std::nullopt;
    unsigned char h[16] = {};
    // Clears the flags left by an earlier short read, so that the seek and read can succeed.
    in.clear();
    in.seekg(std::streamoff(at));
    in.read(reinterpret_cast<char*>(h), 8);
    if (!in) return std::nullopt;
    auto be = [&](int from, int n) {
        std::uint64_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8 | h[from + k];
        return v;
    };
    FileBox box{std::uint32_t(be(4, 4)), at, 8, be(0, 4)};
    // Size 1: a 64-bit size follows and the header is 16 bytes. Size 0: the box runs to the end of
    // the file.
    if (box.size == 1) {
        in.read(reinterpret_cast<char*>(h + 8), 8);
        if (!in) return std::nullopt;
        box.size = be(8, 8), box.header = 16;
    } else if (box.size == 0) {
        box.size = file_size - at;
    }
    // A box that runs past the end is where a recording cut short stops.
    if (box.size < box.header || box.size > file_size - at) return std::nullopt;
    return box;
}

// Reads everything after the header into memory. Bodies larger than 64 MiB are refused before any
// allocation, so a damaged size can't ask for a huge string.
Result<std::string> read_body(std::ifstream& in, const FileBox& box, const fs::path& file) {
    if (box.size - box.header > kMaxHeaderBox)
        return fail("\"" + file.string() + "\" holds a header box too large to be a recording's");
    std::string bytes(std::size_t(box.size - box.header), '\0');
    in.clear();
    in.seekg(std::streamoff(box.start + box.header));
    in.read(bytes.data(), std::streamsize(bytes.size()));
    if (!in) return fail("Can't read \"" + file.string() + "\"");
    return bytes;
}

}  // namespace

Result<SeekPoints> read_seek_points(const fs::path& file) {
    std::error_code ec;
    const std::uint64_t file_size = fs::file_size(file, ec);
    // A missing file fails here, while a file that merely isn't a recording does not fail.
    if (ec) return fail("Can't read \"" + file.string() + "\": " + ec.message());
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("Can't read \"" + file.string() + "\"");

    Movie movie;
    // Keyed by file offset because index entries name their fragment by that offset.
    std::map<std::uint64_t, Fragment> fragments;  // by the offset of their header box
    std::vector<IndexEntry> index;
    std::uint64_t at = 0;
    // Each box's size gives the offset of the next box. The walk stops at the first box next_box
    // rejects, such as one cut short, so a partial last fragment is never read.
    while (const auto box = next_box(in, at, file_size)) {
        if (box->type == fourcc("moov"))
            movie = read_movie(TRY(read_body(in, *box, file)));
        else if (box->type == fourcc("moof") && movie.video) {
            if (auto f = read_fragment(TRY(read_body(in, *box, file)), movie)) fragments[box->start] = std::move(*f);
        } else if (box->type == fourcc("mfra") && movie.video) {
            index = read_index(TRY(read_body(in, *box, file)), *movie.video);
        }
        at += box->size;
    }
    SeekPoints out;
    // Without a video track, as with junk or a file with no movie box, the result is empty lists
    // rather than an error.
    if (!movie.video) return out;
    // The timescale is at least 1, so a missing value can't divide by zero; 180000 at a timescale
    // of 90000 gives 2 s.
    const double scale = std::max<std::uint32_t>(movie.tracks[*movie.video].timescale, 1);
    for (const auto& [offset, f] : fragments) {
        // A fragment is entered at the first sample of its first run; an empty fragment counts as
        // not a key frame.
        const bool key = !f.runs.empty() && !f.runs[0].empty() && f.runs[0][0];
        out.fragments.push_back({double(f.start) / scale, key});
    }
    for (const IndexEntry& e : index) {
        bool key = false;
        // An entry is a key frame only when its fragment was read, it names track fragment 1 (the
        // only one read_fragment keeps), and its run and sample numbers fall inside that fragment.
        // Otherwise it counts as not a key frame and so calls for a mend.
        if (auto f = fragments.find(e.moof); f != fragments.end() && e.traf == 1 && e.trun >= 1 &&
                                             e.trun <= f->second.runs.size() && e.sample >= 1 &&
                                             e.sample <= f->second.runs[e.trun - 1].size())
            key = f->second.runs[e.trun - 1][e.sample - 1];
        out.index.push_back({double(e.time) / scale, key});
    }
    return out;
}

// Empty lists contain no point that isn't a key frame, so a file without seek points needs no
// mend.
bool needs_mending(const SeekPoints& points) {
    auto not_key = [](const SeekPoint& p) { return !p.key_frame; };
    return std::ranges::any_of(points.index, not_key) || std::ranges::any_of(points.fragments, not_key);
}

// take/screen.mov gives take/.screen.mov.mending, which lies in the same folder and so lets the
// rename replace the recording in one step.
fs::path mending_file(const fs::path& file) {
    return file.parent_path() / ("." + file.filename().string() + ".mending");
}

namespace {

// Copies the streams of `from` into a new fragmented file as the recorder writes it today; the
// length of the video, in seconds. What follows the last whole fragment of a file cut short is
// left out, as every reader does.
Result<double> copy_recording(const fs::path& from, const fs::path& to) {
    AVFormatContext* raw = nullptr;
    if (int err = avformat_open_input(&raw, from.c_str(), nullptr, nullptr); err < 0)
        return fail("Can't read \"" + from.string() + "\": " + av::text(err));
    av::InputPtr in(raw);
    if (int err = avformat_find_stream_info(in.get(), nullptr); err < 0)
        return fail("Can't read \"" + from.string() + "\": " + av::text(err));

    AVFormatContext* oc = nullptr;
    if (int err = avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr); err < 0)
        return fail("Can't create the MPEG-4 writer: " + av::text(err));
    av::OutputPtr out(oc);
    // Only video and audio streams are copied. map gives each input stream its output index, or -1
    // when its packets are dropped.
    std::vector<int> map(in->nb_streams, -1);
    int video = -1;
    for (unsigned k = 0; k < in->nb_streams; ++k) {
        const AVStream* s = in->streams[k];
        const auto type = s->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) continue;
        AVStream* o = avformat_new_stream(oc, nullptr);
        if (!o || avcodec_parameters_copy(o->codecpar, s->codecpar) < 0) return fail("Out of memory");
        // Clears the source's codec tag so the MPEG-4 writer chooses its own.
        o->codecpar->codec_tag = 0;
        o->time_base = s->time_base;
        o->avg_frame_rate = s->avg_frame_rate;
        if (type == AVMEDIA_TYPE_VIDEO && video < 0) video = o->index;
        map[k] = o->index;
    }
    if (video < 0) return fail("\"" + from.string() + "\" holds no picture");
    if (int err = avio_open(&oc->pb, to.c_str(), AVIO_FLAG_WRITE); err < 0)
        return fail("Can't create \"" + to.string() + "\": " + av::text(err));
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", kRecordingMovflags, 0);
    const int header = avformat_write_header(oc, &options);
    av_dict_free(&options);
    if (header < 0) return fail("Can't write \"" + to.string() + "\": " + av::text(header));

    av::PacketPtr packet(av_packet_alloc());
    double length = 0;
    while (av_read_frame(in.get(), packet.get()) >= 0) {
        const int index = map[std::size_t(packet->stream_index)];
        if (index < 0) {
            av_packet_unref(packet.get());
            continue;
        }
        const AVRational base = in->streams[std::size_t(packet->stream_index)]->time_base;
        // The length is the latest end of any video packet, where the end is pts plus a
        // non-negative duration; pts 6000 with duration 3000 at a time base of 1/90000 gives 0.1
        // s.
        if (index == video && packet->pts != AV_NOPTS_VALUE)
            length = std::max(length, double(packet->pts + std::max<std::int64_t>(packet->duration, 0)) * av_q2d(base));
        av_packet_rescale_ts(packet.get(), base, oc->streams[index]->time_base);
        packet->stream_index = index;
        packet->pos = -1;
        if (int err = av_interleaved_write_frame(oc, packet.get()); err < 0)
            return fail("Can't write \"" + to.string() + "\": " + av::text(err));
    }
    if (int err = av_write_trailer(oc); err < 0) return fail("Can't write \"" + to.string() + "\": " + av::text(err));
    if (int err = avio_closep(&oc->pb); err < 0) return fail("Can't write \"" + to.string() + "\": " + av::text(err));
    return length;
}

// Opens the path only to fsync it. errno is saved before close can change it.
Result<void> sync_file(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fail("Can't write \"" + path.string() + "\": " + errno_text(errno));
    const bool ok = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!ok) return fail("Can't write \"" + path.string() + "\": " + errno_text(err));
    return {};
}

}  // namespace

// Returns false without writing anything while the take's pointer journal is in use, or when every
// seek point is already a key frame.
Result<bool> mend_seek_points(const fs::path& file) {
    const fs::path mending = mending_file(file);
    std::error_code ec;
    fs::remove(mending, ec);  // left by a mend that was interrupted
    if (pointer_journal_in_use(TakeFiles{file.parent_path()}.pointer_journal())) return false;
    const SeekPoints points = TRY(read_seek_points(file));
    if (!needs_mending(points)) return false;

    auto written = [&]() -> Result<void> {
        const double length = TRY(copy_recording(file, mending));
        TRY(write_movie_duration(mending, length));
        struct stat st {};
        // Permission bits are copied only when the recording can be stat'ed; a failing chmod is
        // ignored.
        if (::stat(file.c_str(), &st) == 0) ::chmod(mending.c_str(), st.st_mode & 07777);
        // The copy is synced before the rename, and the folder is synced after it, so that the new
        // name only ever refers to written data.
        TRY(sync_file(mending, O_RDONLY));
        if (::rename(mending.c_str(), file.c_str()) != 0)
            return fail("Can't replace \"" + file.string() + "\": " + errno_text(errno));
        return sync_file(file.parent_path(), O_RDONLY | O_DIRECTORY);
    }();
    // On any failure the partial copy is removed; the recording, untouched until the rename, stays
    // as it was.
    if (!written) {
        fs::remove(mending, ec);
        return fail(std::move(written).error().context("Making the recording seekable"));
    }
    return true;
}

}  // namespace pellumo
