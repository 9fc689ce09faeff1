#pragma once
// The export: a take becomes a finished video, an H.264/AAC MP4 unless another format is asked for
// (export/format.h). One ffmpeg decodes "screen.mov" to raw RGBA frames, we draw every kept frame
// with the composer, and a second ffmpeg encodes the drawn frames with the recording's sound
// (trimmed to the kept stretches).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "core/project.h"
#include "export/format.h"
#include "export/sound_mix.h"
#include "render/scene.h"

namespace pellumo {

// Shared between the export thread and whoever shows its progress; each member stands alone.
struct ExportProgress {
    std::atomic<std::uint64_t> done{0};   // frames written; thousandths of the download while fetching
    std::atomic<std::uint64_t> total{0};  // frames expected; 1000 while fetching
    std::atomic<bool> fetching{false};    // ffmpeg is being downloaded

    // 0 while nothing is known, else done / total at most 1.
    float fraction() const;
};

// The outcome of an export the user cancelled. It is told apart by its type, never shown as an error.
struct Cancelled {
    static constexpr const char* kMessage = "Export cancelled";
    bool operator==(const Cancelled&) const = default;
};

using ExportFailure = std::variant<Cancelled, Error>;
using ExportResult = std::expected<void, ExportFailure>;

// "Export cancelled", or the error's whole chain.
std::string failure_text(const ExportFailure& failure);

// Writes the take's export to `output`. long_side is 1920, 2560 or 3840; fps 0 counts as 1. On any
// failure, cancelling included, nothing is left at `output`; the take folder is never changed.
ExportResult export_take(const std::filesystem::path& take_folder, const std::filesystem::path& output,
                         std::uint32_t long_side, std::uint32_t fps, ExportProgress& progress,
                         const std::atomic<bool>& cancel);
// The same in the format, quality, size and rate of `options`.
ExportResult export_take(const std::filesystem::path& take_folder, const std::filesystem::path& output,
                         const ExportOptions& options, ExportProgress& progress, const std::atomic<bool>& cancel);

// How large the export will be, from 0.6 s encoded at the middle of each fifth of the output (the whole of a
// short one), scaled to the whole: what the picture and the sound need in the format, at the quality, for this
// take's content.
inline constexpr int kEstimateSamples = 5;
inline constexpr double kEstimateSampleSeconds = 0.6;
struct ExportEstimate {
    std::uint64_t bytes = 0;
    OutputSize size;
};
// Needs ffmpeg installed; it writes only a temporary file of its own. Setting `cancel` ends it with an error.
Result<ExportEstimate> estimate_export(const std::filesystem::path& take_folder, const ExportOptions& options,
                                       const std::atomic<bool>& cancel);
// The stretch of `pieces` from output time `from` lasting `seconds`, placed from output time 0.
std::vector<Piece> sample_pieces(std::span<const Piece> pieces, double from, double seconds);
// The stretches an estimate encodes.
std::vector<std::vector<Piece>> estimate_samples(std::span<const Piece> pieces);

// An export is written to a hidden file beside its output and renamed when it is whole: "." + the
// output's stem + ".exporting-" + six hexadecimal digits + the output's extension. Whether `name` is
// such a file of `output`.
bool is_temporary_export(std::string_view name, const std::filesystem::path& output);
// Removes a temporary export that no export is writing any more (its export was killed): a running
// export holds a lock on its file, and one changed in the last minute is left alone too. Only a
// plain file is removed, never through a link. True when it was removed.
bool remove_stale_export(const std::filesystem::path& file);
// Removes the stale temporary exports of `output` from its folder; export_take does so first.
void remove_stale_exports(const std::filesystem::path& output);

// The H.264 level a picture of width x height at fps needs, as its number times ten (52 is level
// 5.2): the lowest whose limits on picture size, picture rate and bitrate it keeps. The export asks
// the encoder for it.
int h264_level(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// A level as H.264 names it: 52 is "5.2".
std::string level_text(int level);
// The highest level most players decode: the hardware decoders of phones, TVs and many computers
// stop at 5.2.
inline constexpr int kCommonH264Level = 52;
// What the user should know before exporting at a size beyond common players, or nothing:
// "3840 × 2880 at 60 fps needs H.264 level 6.0: many phones, TVs and computers can't play it (they
// stop at level 5.2)".
std::optional<std::string> playability_note(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

// The pieces of an export, open for checking.

// The size the decoder delivers: as large as the content needs at the strongest zoom, never
// larger than the recording.
OutputSize decode_size(const Project& project, const FrameLayout& first);
// Bits per second of the picture: W x H x fps / 10, at least 2 000 000.
std::uint64_t export_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);
// Trims the sound to the kept stretches, each faded in and out, and joins them as "[aout]".
std::string audio_filter_graph(std::span<const Span> kept);
// The same for the pieces of the output's timeline: a sped-up piece's sound is sped up with its pitch kept, and
// muted above kFastestHeardRate when `mute_fast` is set.
std::string audio_filter_graph(std::span<const Piece> pieces, bool mute_fast);

// Which frames of the decoder (frame n shows the recording at n / fps) the output shows, asked in order: every
// kept frame when nothing is sped up; otherwise the first frame at or after each of the output's frame times, so
// that a sped-up stretch shows every rate-th frame and the picture lasts as long as the sound.
class FramePicker {
public:
    FramePicker(std::span<const Piece> pieces, std::uint32_t fps)
        : pieces_(pieces), fps_(fps), sped_(std::ranges::any_of(pieces, [](const Piece& p) { return p.rate != 1; })) {}
    bool take(double t);

private:
    std::span<const Piece> pieces_;
    double fps_;
    bool sped_;
    std::uint64_t taken_ = 0;
};

struct ExportPlan {
    std::filesystem::path video;  // the take's "screen.mov"
    std::filesystem::path output;
    std::uint32_t fps = 1;
    double decode_from = 0, decode_for = 0;  // the recording's seconds the decoder reads; decode_for 0: all of it
    ExportFormat format = ExportFormat::Mp4;
    ExportQuality quality = ExportQuality::Balanced;
    OutputSize out, decode;
    std::vector<Span> kept;
    std::vector<Piece> pieces;  // the output's timeline; empty: the kept segments at rate 1
    bool mute_fast_sound = true;
    bool trim_sound = false;   // cuts or speeds are in effect and the recording has sound
    std::string color_matrix;  // the scaler's name of the matrix the picture is read with; empty: its default
    SoundMix sound;            // the recording's sound streams and what the project makes of them
};
std::vector<std::string> decoder_args(const ExportPlan& plan);
std::vector<std::string> encoder_args(const ExportPlan& plan);
// The encoder's arguments that choose its sound: the recording's as it is, trimmed, or mixed and finished.
std::vector<std::string> sound_args(const ExportPlan& plan);

}  // namespace pellumo
