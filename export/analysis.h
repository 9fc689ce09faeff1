#pragma once
// The sound level track behind pause detection: ffmpeg extracts the microphone's sound stream as mono
// 32-bit floats at 16 kHz, and every 0.05 s window gets its level in dB.
#include <atomic>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/events.h"

namespace pellumo {

inline constexpr std::size_t kAnalysisRate = 16000;  // samples per second
inline constexpr std::size_t kAnalysisWindow = 800;  // samples per level: 0.05 s

// Levels of a stream of little-endian float samples arriving in pieces of any size: one per window of
// 800 samples, the last window possibly shorter; 1 to 3 bytes short of a whole sample at the end are
// ignored. The samples themselves are never kept.
class LevelMeter {
public:
    void feed(std::span<const std::byte> bytes);
    std::vector<float> finish();

private:
    void add(float sample);
    std::vector<float> levels_;
    double sum_ = 0;          // of squares, in the current window
    std::size_t count_ = 0;   // samples in the current window
    std::byte partial_[4]{};  // a sample split between two pieces
    std::size_t partial_size_ = 0;
};

// The levels of samples held whole.
std::vector<float> sound_levels(std::span<const std::byte> samples);

// The level track of a video's microphone stream (its first sound stream not named as the computer's
// sound), or nothing when it has none. Setting `cancel`
// ends ffmpeg and gives the error "Cancelled".
Result<std::optional<Loudness>> analyse_sound(const std::filesystem::path& executable,
                                              const std::filesystem::path& video, const std::atomic<bool>& cancel);
Result<std::optional<Loudness>> analyse_sound(const std::filesystem::path& executable,
                                              const std::filesystem::path& video);

// The sound analysis job for a take: gets ffmpeg if needed, analyses "screen.mov" and writes
// "loudness.json" over any earlier one. Nothing (and no file) when the recording has no sound.
// A cancelled job ("Cancelled") writes nothing.
Result<std::optional<Loudness>> run_sound_analysis(const std::filesystem::path& take_folder,
                                                   const std::atomic<bool>& cancel);
Result<std::optional<Loudness>> run_sound_analysis(const std::filesystem::path& take_folder);

}  // namespace pellumo
