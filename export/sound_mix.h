#pragma once
// The export's sound: the recording's sound streams (the microphone's, the computer's) each at its
// volume, mixed, trimmed and joined to the output's pieces, then the two finishing filters: noise
// reduction (ffmpeg's afftdn, set to the noise floor measured first) and even loudness (EBU R128 by
// ffmpeg's loudnorm, measuring in a first pass and applying in the second).
#include <atomic>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/project.h"
#include "core/take.h"

namespace pellumo {

// What loudnorm's first pass measured, as it printed the numbers.
struct LoudnessMeasure {
    std::string input_i, input_tp, input_lra, input_thresh, target_offset;
    bool operator==(const LoudnessMeasure&) const = default;
};

struct SoundMix {
    std::vector<SoundSource> streams;  // the recording's sound streams, in the file's order
    SoundSettings settings;
    std::optional<double> noise_floor_db;     // measured; noise reduction needs it
    std::optional<LoudnessMeasure> loudness;  // measured; even loudness needs it
    bool operator==(const SoundMix&) const = default;
};

// Which source each sound stream of ffmpeg's listing of a recording holds, in order: a stream is the
// computer's sound when its handler says so, else the microphone's (as in every take from before).
std::vector<SoundSource> sound_stream_sources(std::string_view listing);

// Whether the sound takes the mixing path: another stream than the microphone's, or settings other
// than the defaults. Otherwise the recording's sound goes out as it always has.
bool needs_mixing(const SoundMix& mix);

// How far the graph goes: to the joined mix (to measure its noise), on to loudnorm's measuring pass, or
// the whole way.
enum class MixStage { Joined, MeasureLoudness, Finished };

// Trims one sound, "[in]" + head, to the pieces, fading each in and out, and joins them as `out`.
std::string pieces_graph(std::string_view head, std::span<const Piece> pieces, bool mute_fast, std::string_view out);

// The whole sound of the export from input `input` (the recording) as "[aout]".
std::string mixed_sound_graph(const SoundMix& mix, std::span<const Piece> pieces, bool mute_fast, int input,
                              MixStage stage);

// loudnorm's numbers from the text its measuring pass printed; nothing when they are not there or the
// sound is silent (nothing to bring up).
std::optional<LoudnessMeasure> parse_loudness_measure(std::string_view text);
// The level in dB below which a tenth of the sound's short windows (their levels given) lie: the noise
// between the words. Windows of digital silence don't count; nothing when all are.
inline constexpr float kDigitalSilenceDb = -120;
std::optional<double> noise_floor_of_levels(std::vector<float> levels);

// Runs the measuring passes the settings ask for on the recording and fills them into `mix`. Setting
// `cancel` ends ffmpeg and gives the error "Cancelled".
Result<void> measure_sound(const std::filesystem::path& ffmpeg, const std::filesystem::path& video, SoundMix& mix,
                           std::span<const Piece> pieces, bool mute_fast, const std::atomic<bool>& cancel);

}  // namespace pellumo
