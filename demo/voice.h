#pragma once
// The demo's voice: sound with the rhythm and colour of speech (syllables of voiced vowels with
// a little breath at their onsets, words, an intonation) and true silence where the pauses go.
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/project.h"

namespace pellumo::demo {

// Mono 16-bit samples at `rate`, `seconds` long, silent (all zero) inside each of `pauses`.
std::vector<std::int16_t> speech_like_sound(double seconds, std::span<const Span> pauses, int rate);

// A plain PCM WAV file of mono 16-bit samples.
Result<void> write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples, int rate);

}  // namespace pellumo::demo
