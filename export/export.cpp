#include "export/export.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <optional>
#include <random>

#include "base/text.h"
#include "core/events.h"
#include "core/take.h"
#include "export/end_on_cancel.h"
#include "export/media_index.h"
#include "export/tools.h"
#include "platform/process.h"
#include "render/compose.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

constexpr const char* kNoFrames = "The video has no frames: the recording is empty, or everything in it is cut.";

std::uint64_t saturating_count(double v) {
    if (!(v > 0)) return 0;
    if (v >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
    return std::uint64_t(v);
}

std::string fixed6(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6f", v);
    return buf;
}

std::unexpected<ExportFailure> failed(Error e) { return std::unexpected(ExportFailure(std::move(e))); }

// One ffmpeg of the export with the thread that drains its standard error. Leaving early ends the
// process first, so the drain always finds the end of its stream.
struct Ffmpeg {
    platform::Process process;
    std::future<std::string> errors;

    explicit Ffmpeg(platform::Process p) : process(std::move(p)), errors(platform::drain(std::move(process.errors))) {}
    Ffmpeg(Ffmpeg&&) = default;
    ~Ffmpeg() {
        if (errors.valid()) {
            process.output.close();
            process.input.close();
            process.kill();
            errors.wait();
        }
    }
    std::string error_text() { return std::string(trim(errors.get())); }
};

Result<Ffmpeg> start(const fs::path& ffmpeg, std::vector<std::string> args, platform::Stdio in, platform::Stdio out) {
    auto command = ffmpeg_command(ffmpeg);
    command.args = std::move(args);
    command.in = in;
    command.out = out;
    command.err = platform::Stdio::Pipe;
    auto process = TRY_CONTEXT(platform::Process::start(command), "Starting ffmpeg");
    return Ffmpeg(std::move(process));
}

constexpr std::string_view kTemporaryMark = ".exporting-";
constexpr std::size_t kTagDigits = 6;

// A temporary export not changed for this long, and locked by no export, was left by one that was
// killed. The lock alone tells; the time covers the instant between creating the file and locking it.
constexpr auto kStaleAfter = std::chrono::minutes(1);

// The file an export writes until it is whole, with the lock that tells other exports it is in use.
struct TemporaryExport {
    fs::path path;
    platform::Fd lock;
};

// A new, empty file beside `output`, hidden, with the same extension (ffmpeg picks the container
// by it): the export is written there and takes the final name only when it is whole, so an
// export that fails, is cancelled or is killed never harms an earlier one, and two exports of the
// same take at once each write a file of their own.
Result<TemporaryExport> create_file_beside(const fs::path& output) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%06x", unsigned(random()) & 0xffffffu);
        fs::path temp = output.parent_path() / ("." + output.stem().string() + std::string(kTemporaryMark) + tag +
                                                output.extension().string());
        platform::Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.is_open()) {
            // Held until the export returns; a killed export's lock goes with its process.
            (void)::flock(fd.get(), LOCK_EX | LOCK_NB);
            return TemporaryExport{std::move(temp), std::move(fd)};
        }
        if (errno != EEXIST || attempt == 100)
            return fail("Could not create " + temp.string() + ": " + errno_text(errno));
    }
}

// ffmpeg names the file it writes by the temporary name, which means nothing to the user.
std::string with_final_name(std::string text, const fs::path& temporary, const fs::path& output) {
    const std::string from = ffmpeg_file_argument(temporary), to = ffmpeg_file_argument(output);
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// `outer`, caused by `cause`: the cause's chain goes below the outer one's.
Error caused_by(const Error& outer, Error cause) {
    const auto& chain = outer.chain();
    for (auto part = chain.rbegin(); part != chain.rend(); ++part) cause = std::move(cause).context(*part);
    return cause;
}

// What the encoder was given, to be found in the file it wrote.
struct Sent {
    std::uint64_t pictures = 0;
    bool sound = false;                  // the recording's sound went in
    std::optional<double> sound_length;  // seconds of it, when the recording's sound could be measured
};

// Sound encoders add up to a frame of priming and of padding: two frames of AAC at 48 kHz are 43 ms.
constexpr double kSoundSlack = 2048.0 / 48000;

// The seconds of sound the encoder is given: the recording's, or the kept stretches of it, which the
// filter graph lays from time 0 on, silence before the first sound.
double sound_sent(const Span& recorded, std::span<const Piece> pieces, bool trimmed) {
    if (!trimmed) return recorded.second - std::max(recorded.first, 0.0);
    double length = 0;
    for (const Piece& p : pieces)
        length += std::max(0.0, std::min(p.end, recorded.second) - std::max(p.start, 0.0)) / p.rate;
    return length;
}

// ffmpeg's exit code alone does not prove the file whole: a broken or full disk, or a broken ffmpeg,
// can leave a file without its end, or with fewer pictures or less sound than it was given.
Result<void> check_written(const fs::path& file, const Sent& sent, const ExportPlan& plan) {
    const std::uint32_t fps = plan.fps;
    const Mp4Index index = TRY(plan.format == ExportFormat::Mp4 ? read_mp4_index(file) : read_media_index(file));
    if (index.pictures != sent.pictures)
        return fail("The file holds " + std::to_string(index.pictures) + " pictures where " +
                    std::to_string(sent.pictures) + " were sent");
    if (!sent.sound) return {};
    if (!index.sound) return fail("The file has no sound, though the recording has");
    if (!sent.sound_length) return {};
    const double length = index.sound->second - index.sound->first;
    if (std::abs(length - *sent.sound_length) > 1.0 / fps + kSoundSlack) {
        char text[128];
        std::snprintf(text, sizeof text, "The file's sound lasts %.2f s where %.2f s were sent", length,
                      *sent.sound_length);
        return fail(text);
    }
    return {};
}

// An output path inside the take folder would overwrite the take's own files.
bool inside(const fs::path& file, const fs::path& folder) {
    std::error_code ec;
    auto f = fs::weakly_canonical(fs::absolute(file), ec);
    auto d = fs::weakly_canonical(fs::absolute(folder), ec);
    auto rel = f.lexically_relative(d);
    return !rel.empty() && *rel.begin() != "..";
}

// A step of the export: its value, or the export's end, cancelled or failed.
template <class T>
using Step = std::expected<T, ExportFailure>;

// 1. ffmpeg, downloaded on first need while the panel shows the download.
Step<fs::path> find_or_fetch_ffmpeg(ExportProgress& progress, const std::atomic<bool>& cancel) {
    if (auto found = find_ffmpeg()) return *found;
    progress.fetching = true;
    progress.total = 1000;
    auto got = ensure_ffmpeg([&](float f) { progress.done = saturating_count(double(f) * 1000); },
                             [&] { return cancel.load(); });
    // Nothing is known of the frames yet: the download's numbers are not theirs.
    progress.total = 0;
    progress.done = 0;
    progress.fetching = false;
    if (cancel) return std::unexpected(Cancelled{});
    if (!got) return failed(got.error());
    return *got;
}

// 2. The take as last saved.
Step<Scene> read_take(const TakeFiles& files) {
    auto take = load_take(files);
    if (!take) return failed(take.error().context("Reading the project"));
    // The decoder turns a recording stored on its side upright: the scene lays out the upright picture.
    fit_to_shown_picture(take->project, files.screen());
    Scene scene = Scene::make(take->project, take->log);
    if (scene.project.width == 0 || scene.project.height == 0)
        return failed(Error("The recording has no picture size"));
    return scene;
}

// What every frame is drawn with, settled before the first.
struct Frames {
    Scene scene;  // its project is the take's
    ExportPlan plan;
    Plate plate;
    Sent sent;
};

// 3. Sizes and the plate.
Step<void> plan_sizes(Frames& f, const ExportOptions& options) {
    f.plan.out = export_output_size(f.scene.project, options);
    const auto [W, H] = f.plan.out;
    auto plate = Plate::build(f.scene, W, H);
    if (!plate) return failed(plate.error());
    f.plate = std::move(*plate);
    const FrameLayout first = f.scene.layout(0, W, H);
    if (!(first.content.w >= 1 && first.content.h >= 1))
        return failed(Error("The padding leaves no room for the picture"));
    f.plan.decode = decode_size(f.scene.project, first);
    return {};
}

// 4. The kept timeline; the sound is trimmed only when something is cut and there is sound.
Step<void> plan_timeline(Frames& f, const StreamListing& listing, const fs::path& screen) {
    const Project& project = f.scene.project;
    f.plan.kept = project.kept_segments();
    f.plan.pieces = project.output_pieces();
    f.plan.mute_fast_sound = project.mute_fast_sound;
    const bool sped = std::ranges::any_of(f.plan.pieces, [](const Piece& p) { return p.rate != 1; });
    const bool cuts = f.plan.kept.size() != 1 || project.duration > kept_duration(f.plan.kept) || sped;
    auto sound = has_audio_stream(listing, f.plan.video);
    if (!sound) return failed(sound.error());
    // A format without sound leaves the recording's out.
    if (!has_sound(f.plan.format)) *sound = false;
    f.plan.trim_sound = cuts && *sound;
    f.sent.sound = *sound;
    if (*sound) f.plan.sound.streams = sound_stream_sources(listing.text);
    f.plan.sound.settings = project.sound;
    // Measured here, so the written file can be held against it; a recording whose sound can't be
    // measured is still exported, and the file then only has to have sound.
    if (*sound)
        if (auto span = sound_span(screen); span && *span)
            f.sent.sound_length =
                sound_sent(**span, f.plan.pieces, f.plan.trim_sound || needs_mixing(f.plan.sound));
    return {};
}

// 6, 7. The two processes, each with its standard error drained.
struct Processes {
    Ffmpeg decoder, encoder;
};

Step<Processes> start_processes(const fs::path& ffmpeg, const ExportPlan& plan) {
    auto decoder = start(ffmpeg, decoder_args(plan), platform::Stdio::Inherit, platform::Stdio::Pipe);
    if (!decoder) return failed(decoder.error());
    auto encoder = start(ffmpeg, encoder_args(plan), platform::Stdio::Pipe, platform::Stdio::Inherit);
    if (!encoder) return failed(encoder.error());
    if (!decoder->process.output.is_open()) return failed(Error("decoder output"));
    if (!encoder->process.input.is_open()) return failed(Error("encoder input"));
    return Processes{std::move(*decoder), std::move(*encoder)};
}

// 8. One frame read, one frame drawn, one frame written. Counts the frames written into `written`; why it stopped
// early, if it did.
std::optional<ExportFailure> draw_frames(const Frames& f, Processes& p, ExportProgress& progress,
                                         const std::atomic<bool>& cancel, std::uint64_t& written) {
    const auto [W, H] = f.plan.out;
    const auto [U, V] = f.plan.decode;
    std::vector<std::uint8_t> decoded(std::size_t(U) * V * 4), frame(std::size_t(W) * H * 4);
    FramePicker picker(f.plan.pieces, f.plan.fps);
    for (std::uint64_t n = 0;; ++n) {
        if (cancel) return Cancelled{};
        auto whole = platform::read_exactly(p.decoder.process.output, std::as_writable_bytes(std::span(decoded)));
        if (cancel) return Cancelled{};
        if (!whole) return whole.error();
        if (!*whole) {
            // Named by the file as ffmpeg was given it, as ffmpeg's own errors are.
            if (written == 0) return Error(kNoFrames).context(f.plan.video.string());
            return std::nullopt;
        }
        // The decoder resamples to fps, so frame n shows the recording at n / fps.
        const double t = f.plan.decode_from + double(n) / f.plan.fps;
        if (!picker.take(t)) continue;
        auto drawn = f.plate.draw(f.scene.layout(t, W, H), ImageRef{decoded, U, V}, MutableImageRef{frame, W, H});
        if (!drawn) return drawn.error();
        if (auto w = platform::write_all(p.encoder.process.input, std::as_bytes(std::span(frame))); !w)
            return w.error().context("Writing to the encoder");
        progress.done = ++written;
    }
}

// 9. Finish in order: end of stream for the encoder, stop both on an error, wait, join.
ExportResult finish(Processes& p, const std::optional<ExportFailure>& loop_error, const Frames& f,
                    const fs::path& screen, const fs::path& temporary, const fs::path& output,
                    const std::atomic<bool>& cancel) {
    Ffmpeg& decoder = p.decoder;
    Ffmpeg& encoder = p.encoder;
    encoder.process.input.close();
    decoder.process.output.close();
    if (loop_error) {
        decoder.process.kill();
        encoder.process.kill();
    }
    auto decoder_code = decoder.process.wait();
    if (!decoder_code) return failed(decoder_code.error());
    auto encoder_code = encoder.process.wait();
    if (!encoder_code) return failed(encoder_code.error());
    const std::string decoder_text = decoder.error_text();
    const std::string encoder_text = with_final_name(encoder.error_text(), temporary, output);

    if (cancel || (loop_error && std::holds_alternative<Cancelled>(*loop_error))) return std::unexpected(Cancelled{});
    // A decoder that failed is reported in its own words, never blamed on the recording's content.
    const bool decoder_failed = *decoder_code != 0 && !(loop_error && *decoder_code == 128 + SIGKILL);
    if (decoder_failed) return failed(ffmpeg_error(screen, decoder_text).context("Reading the recording failed"));
    if (loop_error) {
        const Error& e = std::get<Error>(*loop_error);
        if (encoder_text.empty()) return failed(e);
        return failed(caused_by(e, ffmpeg_error(output, encoder_text, true)));
    }
    if (*encoder_code != 0) return failed(ffmpeg_error(output, encoder_text, true).context("Encoding failed"));
    if (auto whole = check_written(temporary, f.sent, f.plan); !whole)
        return failed(
            std::move(whole).error().context("ffmpeg finished without an error, but the video it wrote is not whole"));
    return {};
}

// Steps 2 to 4: the take read and every size and stretch settled, to be written to `temporary`.
Step<Frames> plan_export(const TakeFiles& take, const fs::path& ffmpeg, const fs::path& temporary,
                         const ExportOptions& options, const std::atomic<bool>& cancel) {
    Frames f;
    f.scene = TRY(read_take(take));
    f.plan.video = ffmpeg_file_argument(take.screen());
    f.plan.output = ffmpeg_file_argument(temporary);
    f.plan.fps = std::max(options.fps, 1u);
    f.plan.format = options.format;
    f.plan.quality = options.quality;
    TRY(plan_sizes(f, options));

    // The preview and the export read the picture with one colour rule.
    auto listing = list_streams(ffmpeg, f.plan.video, cancel);
    if (cancel) return std::unexpected(Cancelled{});
    if (!listing) return failed(listing.error());
    f.plan.color_matrix = color_matrix_of_listing(listing->text);
    TRY(plan_timeline(f, *listing, take.screen()));
    return f;
}

// Steps 6 to 9: the frames drawn and encoded into `temporary`.
ExportResult encode(const fs::path& ffmpeg, Frames& f, const TakeFiles& take, const fs::path& temporary,
                    const fs::path& output, ExportProgress& progress, const std::atomic<bool>& cancel) {
    Processes p = TRY(start_processes(ffmpeg, f.plan));
    // A stalled ffmpeg would hold the frames' loop in a read or a write, or the finish in a wait.
    EndOnCancel end_on_cancel(cancel);
    end_on_cancel.add(p.decoder.process);
    end_on_cancel.add(p.encoder.process);

    std::uint64_t written = 0;
    const std::optional<ExportFailure> loop_error = draw_frames(f, p, progress, cancel, written);
    f.sent.pictures = written;
    return finish(p, loop_error, f, take.screen(), temporary, output, cancel);
}

// Writes the export into `temporary`; `output` is the name it will take, for the messages.
ExportResult run_export(const fs::path& take_folder, const fs::path& temporary, const fs::path& output,
                        const ExportOptions& options, ExportProgress& progress, const std::atomic<bool>& cancel) {
    const TakeFiles take{take_folder};
    const fs::path ffmpeg = TRY(find_or_fetch_ffmpeg(progress, cancel));
    Frames f = TRY(plan_export(take, ffmpeg, temporary, options, cancel));
    // The finishing filters measure the sound first: its noise, its loudness. (An estimate of the size does
    // without: they hardly change it.)
    if (needs_mixing(f.plan.sound))
        if (auto measured = measure_sound(ffmpeg, f.plan.video, f.plan.sound, f.plan.pieces, f.plan.mute_fast_sound,
                                          cancel);
            !measured) {
            if (cancel) return std::unexpected(Cancelled{});
            return failed(measured.error());
        }

    // 5. Progress counts frames from here on.
    progress.total =
        std::max<std::uint64_t>(saturating_count(std::ceil(output_duration(f.plan.pieces) * f.plan.fps)), 1);
    progress.done = 0;
    return encode(ffmpeg, f, take, temporary, output, progress, cancel);
}

// A file of its own in the system's temporary folder, with the extension ffmpeg reads the container from.
Result<fs::path> create_temporary_file(std::string_view extension) {
    std::error_code ec;
    fs::path folder = fs::temp_directory_path(ec);
    if (ec) folder = "/tmp";
    std::string name = (folder / "pellumo-estimate-XXXXXX.").string() + std::string(extension);
    platform::Fd fd(::mkstemps(name.data(), int(extension.size()) + 1));
    if (!fd.is_open()) return fail("Could not create " + name + ": " + errno_text(errno));
    return fs::path(name);
}

}  // namespace

std::vector<Piece> sample_pieces(std::span<const Piece> pieces, double from, double seconds) {
    const double to = from + seconds;
    std::vector<Piece> sample;
    for (const Piece& p : pieces) {
        const double out_from = std::max(p.out, from), out_to = std::min(p.out_end(), to);
        if (!(out_to > out_from)) continue;
        Piece part = p;
        part.start = p.start + (out_from - p.out) * p.rate;
        part.end = p.start + (out_to - p.out) * p.rate;
        part.out = out_from - from;
        sample.push_back(part);
    }
    return sample;
}

namespace {
// Seconds read past a sample: more than the longest gap between a recording's pictures.
constexpr double kEstimateReadPast = 0.5;
}  // namespace

std::vector<std::vector<Piece>> estimate_samples(std::span<const Piece> pieces) {
    const double total = output_duration(pieces);
    if (total <= kEstimateSamples * kEstimateSampleSeconds) return {std::vector<Piece>(pieces.begin(), pieces.end())};
    std::vector<std::vector<Piece>> samples;
    for (int k = 0; k < kEstimateSamples; ++k) {
        // The middles of equal parts of the output: its beginning, middle and end all count.
        const double middle = total * (2 * k + 1) / (2 * kEstimateSamples);
        samples.push_back(sample_pieces(pieces, middle - kEstimateSampleSeconds / 2, kEstimateSampleSeconds));
    }
    return samples;
}

Result<ExportEstimate> estimate_export(const fs::path& take_folder, const ExportOptions& options,
                                       const std::atomic<bool>& cancel) {
    const auto ffmpeg = find_ffmpeg();
    if (!ffmpeg) return fail("ffmpeg is not installed yet");
    const TakeFiles take{take_folder};
    const fs::path sample_file = TRY(create_temporary_file(format_name(options.format)));
    auto outcome = [&]() -> Result<ExportEstimate> {
        auto planned = plan_export(take, *ffmpeg, sample_file, options, cancel);
        if (!planned) return fail(failure_text(planned.error()));
        const double total = output_duration(planned->plan.pieces);
        // Bytes of an export of `pieces` alone.
        auto encoded_size = [&](const std::vector<Piece>& pieces) -> Result<double> {
            Frames f = *planned;
            f.plan.pieces = pieces;
            f.plan.kept.clear();
            for (const Piece& p : pieces) f.plan.kept.push_back({p.start, p.end});
            // The decoder reads only the sample's stretch of the recording, and the sound is cut to it.
            f.plan.decode_from = pieces.front().start;
            // A little past the stretch: the resampler closes a frame only on the recording's next picture, and a
            // recorder's pictures fall off the export's grid, so a stretch read to its end alone loses its last
            // frame (a one-frame stretch, every frame). The frames past it are not taken.
            f.plan.decode_for = pieces.back().end - f.plan.decode_from + kEstimateReadPast;
            f.plan.trim_sound = f.sent.sound;
            f.sent.sound_length.reset();
            ExportProgress progress;
            if (auto encoded = encode(*ffmpeg, f, take, sample_file, sample_file, progress, cancel); !encoded)
                return fail(failure_text(encoded.error()));
            std::error_code ec;
            const auto size = fs::file_size(sample_file, ec);
            if (ec) return fail(ec.message());
            return double(size);
        };
        double sampled = 0, bytes = 0;
        const auto samples = estimate_samples(planned->plan.pieces);
        for (const auto& pieces : samples) {
            if (pieces.empty()) continue;
            bytes += TRY(encoded_size(pieces));
            sampled += output_duration(pieces);
        }
        if (!(sampled > 0)) return fail("The video has no frames");
        if (samples.size() == 1) return ExportEstimate{std::uint64_t(bytes), planned->plan.out};
        // Every sample starts afresh: the file's header, and a whole first picture where the file goes on from the
        // one before (a key frame, a GIF's full frame). The whole file pays that once; one frame alone measures it.
        const double start = TRY(encoded_size(sample_pieces(samples.front(), 0, 1.0 / planned->plan.fps)));
        const double per_second = std::max(bytes - double(samples.size()) * start, 0.0) / sampled;
        return ExportEstimate{std::uint64_t(start + per_second * total), planned->plan.out};
    }();
    std::error_code ec;
    fs::remove(sample_file, ec);
    return outcome;
}

float ExportProgress::fraction() const {
    const std::uint64_t t = total.load(), d = done.load();
    if (t == 0) return 0;
    return std::min(float(d) / float(t), 1.0f);
}

std::string failure_text(const ExportFailure& failure) {
    if (std::holds_alternative<Cancelled>(failure)) return Cancelled::kMessage;
    return std::get<Error>(failure).text();
}

ExportResult export_take(const fs::path& take_folder, const fs::path& output, std::uint32_t long_side,
                         std::uint32_t fps, ExportProgress& progress, const std::atomic<bool>& cancel) {
    return export_take(take_folder, output, ExportOptions{.size = long_side, .fps = fps}, progress, cancel);
}

ExportResult export_take(const fs::path& take_folder, const fs::path& output, const ExportOptions& options,
                         ExportProgress& progress, const std::atomic<bool>& cancel) {
    // Refused before anything is written or deleted: the take's own files are never the output.
    if (inside(output, take_folder)) return failed(Error("The video can't be written inside the take folder"));
    remove_stale_exports(output);
    auto temp = create_file_beside(output);
    if (!temp) return failed(temp.error());
    auto result = run_export(take_folder, temp->path, output, options, progress, cancel);
    if (result && ::rename(temp->path.c_str(), output.c_str()) != 0)
        result = failed(Error("Could not save " + output.string() + ": " + errno_text(errno)));
    if (!result) ::unlink(temp->path.c_str());
    return result;
}

bool is_temporary_export(std::string_view name, const fs::path& output) {
    const std::string prefix = "." + output.stem().string() + std::string(kTemporaryMark);
    const std::string extension = output.extension().string();
    if (name.size() != prefix.size() + kTagDigits + extension.size() || !name.starts_with(prefix) ||
        !name.ends_with(extension))
        return false;
    const auto tag = name.substr(prefix.size(), kTagDigits);
    return std::all_of(tag.begin(), tag.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

bool remove_stale_export(const fs::path& file) {
    // Never through a link, and only a plain file: what the export itself made.
    platform::Fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd.is_open() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // an export is writing it
    const auto changed =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    if (std::chrono::system_clock::now() - changed < kStaleAfter) return false;
    return ::unlink(file.c_str()) == 0;
}

void remove_stale_exports(const fs::path& output) {
    const fs::path folder = output.parent_path().empty() ? fs::path(".") : output.parent_path();
    std::error_code ec;
    std::vector<fs::path> stale;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (is_temporary_export(it->path().filename().string(), output)) stale.push_back(it->path());
    for (const auto& file : stale) (void)remove_stale_export(file);
}

OutputSize decode_size(const Project& project, const FrameLayout& first) {
    float z = 1;
    for (const auto& zoom : project.zooms)
        if (!std::isnan(zoom.scale)) z = std::max(z, zoom.scale);
    float d = std::ceil(first.content.w * z);
    d = std::min(d, float(project.width));
    d = std::max(d, 2.0f);
    return {even_size(d), even_size(float(project.height) * d / float(project.width))};
}

namespace {

// Limits of the levels (H.264, table A-1): macroblocks a second, macroblocks a picture, and the
// bitrate in kbit/s of the Main profile (High allows 1.25 times it).
struct Level {
    int number;
    std::uint64_t mbs_per_second, mbs_per_picture, kbits;
};
constexpr Level kLevels[] = {
    {10, 1485, 99, 64},
    {11, 3000, 396, 192},
    {12, 6000, 396, 384},
    {13, 11880, 396, 768},
    {20, 11880, 396, 2000},
    {21, 19800, 792, 4000},
    {22, 20250, 1620, 4000},
    {30, 40500, 1620, 10000},
    {31, 108000, 3600, 14000},
    {32, 216000, 5120, 20000},
    {40, 245760, 8192, 20000},
    {41, 245760, 8192, 50000},
    {42, 522240, 8704, 50000},
    {50, 589824, 22080, 135000},
    {51, 983040, 36864, 240000},
    {52, 2073600, 36864, 240000},
    {60, 4177920, 139264, 240000},
    {61, 8355840, 139264, 480000},
    {62, 16711680, 139264, 800000},
};

}  // namespace

std::string level_text(int level) { return std::to_string(level / 10) + "." + std::to_string(level % 10); }

int h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t across = (std::uint64_t(width) + 15) / 16, down = (std::uint64_t(height) + 15) / 16;
    const std::uint64_t picture = across * down, rate = picture * std::max(fps, 1u);
    const std::uint64_t bits = export_bitrate(width, height, std::max(fps, 1u));
    for (const Level& l : kLevels) {
        // Neither side may be longer than the square root of eight times the picture's limit.
        const bool sides = across * across <= 8 * l.mbs_per_picture && down * down <= 8 * l.mbs_per_picture;
        if (picture <= l.mbs_per_picture && rate <= l.mbs_per_second && sides && bits <= l.kbits * 1250)
            return l.number;
    }
    return kLevels[std::size(kLevels) - 1].number;
}

std::optional<std::string> playability_note(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const int level = h264_level(width, height, fps);
    if (level <= kCommonH264Level) return std::nullopt;
    return std::to_string(width) + " × " + std::to_string(height) + " at " + std::to_string(fps) +
           " fps needs H.264 level " + level_text(level) +
           ": many phones, TVs and computers can't play it (they stop at level " + level_text(kCommonH264Level) + ")";
}

std::uint64_t export_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps) {
    const std::uint64_t b = std::uint64_t(width) * height * fps / 10;
    return b <= 2'000'000 ? 2'000'000 : b;
}

std::string audio_filter_graph(std::span<const Span> kept) { return audio_filter_graph(output_pieces(kept, {}), true); }

std::string audio_filter_graph(std::span<const Piece> pieces, bool mute_fast) {
    return pieces_graph("[1:a]aresample=async=1:first_pts=0", pieces, mute_fast, "[aout]");
}

bool FramePicker::take(double t) {
    const Piece* piece = piece_at(pieces_, t);
    if (!piece) return false;
    // Without speeds every kept frame goes out, as it always has. With them, a frame goes out when the output's
    // next frame time has come (a hair early, for rounding), so the frames follow the output's clock through every
    // piece and the picture ends with the sound.
    if (sped_ && !(output_time(pieces_, t) * fps_ + 1e-6 >= double(taken_))) return false;
    ++taken_;
    return true;
}

std::vector<std::string> decoder_args(const ExportPlan& p) {
    // The picture keeps its own timestamps (-copyts) and frame n is the picture shown at n / fps:
    // a sound that starts before it must not shift it.
    std::vector<std::string> a{"-v", "error", "-nostdin", "-copyts"};
    // A size estimate reads a stretch from the middle; the export reads the whole recording.
    if (p.decode_for > 0) a.insert(a.end(), {"-ss", fixed6(p.decode_from), "-t", fixed6(p.decode_for)});
    const std::string start = p.decode_for > 0 ? fixed6(p.decode_from) : "0";
    a.insert(a.end(), {"-i", p.video.string(), "-map", "0:v:0", "-vf",
                       "fps=" + std::to_string(p.fps) + ":start_time=" + start +
                           ",scale=" + std::to_string(p.decode.width) + ":" + std::to_string(p.decode.height) +
                           ":flags=bicubic" + (p.color_matrix.empty() ? "" : ":in_color_matrix=" + p.color_matrix),
                       "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
    return a;
}

std::vector<std::string> sound_args(const ExportPlan& p) {
    const std::vector<Piece> pieces = p.pieces.empty() ? output_pieces(p.kept, {}) : p.pieces;
    if (needs_mixing(p.sound))
        return {"-filter_complex", mixed_sound_graph(p.sound, pieces, p.mute_fast_sound, 1, MixStage::Finished),
                "-map", "0:v:0", "-map", "[aout]"};
    if (p.trim_sound)
        return {"-filter_complex", audio_filter_graph(pieces, p.mute_fast_sound), "-map", "0:v:0", "-map", "[aout]"};
    // The recording's file may run on past the take's end (a stop from the tray's menu): its sound stops with
    // the picture. The picture lasts to the end of its last frame, which starts before the take's end: cut at
    // the take's end, the encoder would drop that frame.
    const double picture = std::ceil(output_duration(pieces) * p.fps) / p.fps;
    return {"-map", "0:v:0", "-map", "1:a:0?", "-t", fixed6(picture)};
}

std::vector<std::string> encoder_args(const ExportPlan& p) {
    const bool sound = has_sound(p.format);
    std::vector<std::string> a{"-v",
                               "error",
                               "-y",
                               "-f",
                               "rawvideo",
                               "-pix_fmt",
                               "rgba",
                               "-s",
                               std::to_string(p.out.width) + "x" + std::to_string(p.out.height),
                               "-r",
                               std::to_string(p.fps),
                               "-i",
                               "-"};
    if (sound) {
        a.insert(a.end(), {"-i", p.video.string()});
        const std::vector<std::string> mapping = sound_args(p);
        a.insert(a.end(), mapping.begin(), mapping.end());
    } else {
        a.insert(a.end(), {"-map", "0:v:0"});
    }
    const auto tail = format_args({p.format, p.quality, 0, p.fps}, p.out, p.output.string());
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
}

}  // namespace pellumo
