/*
 * Builds a fixed, repeatable speech-like signal and saves it as a WAV file. A seeded generator
 * picks each syllable's length, vowel, word ending and breath. Each sample sums harmonics of a
 * drifting fundamental, weighted by resonance curves and shaped by an envelope. The whole signal
 * is then scaled so its peak is 0.6 of full scale, and pauses are zeroed. write_wav writes those
 * samples as little-endian 16-bit mono PCM.
 */
#include "demo/voice.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <numbers>

namespace pellumo::demo {
namespace {

// The first two resonances of a few vowels, in Hz.
struct Vowel {
    double f1, f2;
};
constexpr Vowel kVowels[] = {{730, 1090}, {530, 1840}, {270, 2290}, {570, 840}, {300, 870}, {660, 1720}};

// A fixed sequence, so every demo speaks the same way.
class Dice {
public:
    // A wrapping 64-bit linear congruential step. The top 53 bits divided by 2^53 give a value in
    // [0, 1).
    double next() {  // 0 <= x < 1
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state_ >> 11) / double(1ULL << 53);
    }

private:
    std::uint64_t state_ = 0x9e3779b97f4a7c15ULL;
};

// Returns 1 at the centre and 0.5 one width away: f 820, centre 730, width 90 gives d 1 and so
// 0.5.
double resonance(double f, double centre, double width) {
    const double d = (f - centre) / width;
    return 1 / (1 + d * d);
}

// Each pause is half-open, [first, second).
bool inside(std::span<const Span> pauses, double t) {
    return std::ranges::any_of(pauses, [t](const Span& p) { return t >= p.first && t < p.second; });
}

}  // namespace

// The sample count is seconds × rate, truncated, so a negative length yields no samples.
std::vector<std::int16_t> speech_like_sound(double seconds, std::span<const Span> pauses, int rate) {
    const std::size_t count = std::size_t(std::max(0.0, seconds) * rate);
    std::vector<double> out(count, 0.0);
    Dice dice;
    double phase = 0;  // of the fundamental, in radians
    // Syllables follow each other; a word ends with a short breath-less gap.
    for (double t = 0; t < seconds;) {
        const double length = 0.14 + 0.16 * dice.next();  // of the syllable, seconds
        const Vowel v = kVowels[std::size_t(dice.next() * std::size(kVowels))];
        const bool last_of_word = dice.next() < 0.3;
        const double breath = 0.25 + 0.5 * dice.next();  // noise share at the onset
        // A syllable running past the end is cut at `count`.
        const std::size_t from = std::size_t(t * rate), to = std::min(count, std::size_t((t + length) * rate));
        for (std::size_t i = from; i < to; ++i) {
            const double s = double(i) / rate;
            const double u = (s - t) / length;  // 0..1 through the syllable
            // Intonation: a slow wave with a fall towards the end of each word.
            const double f0 = 125 + 18 * std::sin(2 * std::numbers::pi * 0.45 * s) - (last_of_word ? 20 * u : 0);
            phase += 2 * std::numbers::pi * f0 / rate;
            double voiced = 0;
            // Harmonics stop below 3400 Hz: at f0 125 that is k 1 to 27, since 27 × 125 = 3375.
            for (int k = 1; k * f0 < 3400; ++k) {
                const double f = k * f0;
                const double gain =
                    (resonance(f, v.f1, 90) + 0.6 * resonance(f, v.f2, 120) + 0.25 * resonance(f, 2600, 200)) / k;
                voiced += gain * std::sin(k * phase);
            }
            // The envelope is zero at both ends of the syllable, so joins do not click.
            const double envelope = std::pow(std::sin(std::numbers::pi * u), 0.7);
            // The breath noise fades linearly to nothing over the first fifth of the syllable.
            const double noise = (dice.next() * 2 - 1) * breath * std::max(0.0, 1 - u * 5);
            out[i] = envelope * (voiced + 0.3 * noise);
        }
        // Words end with a 60 to 140 ms gap, while syllables within a word are 10 ms apart. Gaps
        // stay zero because `out` starts zeroed.
        t += length + (last_of_word ? 0.06 + 0.08 * dice.next() : 0.01);
    }
    double peak = 0;
    for (double x : out) peak = std::max(peak, std::abs(x));
    std::vector<std::int16_t> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The peak is taken over the whole signal, pauses included. An all-zero signal stays zero
        // instead of dividing by zero.
        const double x = peak > 0 ? out[i] / peak * 0.6 : 0;
        samples[i] = inside(pauses, double(i) / rate) ? 0 : std::int16_t(std::lround(x * 32767));
    }
    return samples;
}

// A 44-byte header: RIFF size 36 + data, a 16-byte fmt chunk, format 1, one channel, then rate,
// rate × 2 bytes per second, block align 2 and 16 bits. One second at 48000 gives data 96000 and
// RIFF 96036.
Result<void> write_wav(const std::filesystem::path& path, std::span<const std::int16_t> samples, int rate) {
    auto le32 = [](std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    auto le16 = [](std::uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    const std::uint32_t data_size = std::uint32_t(samples.size() * 2);
    std::string header = "RIFF" + le32(36 + data_size) + "WAVEfmt " + le32(16) + le16(1) + le16(1) +
                         le32(std::uint32_t(rate)) + le32(std::uint32_t(rate) * 2) + le16(2) + le16(16) + "data" +
                         le32(data_size);
    std::string body(data_size, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto v = std::uint16_t(samples[i]);
        body[2 * i] = char(v & 0xff);
        body[2 * i + 1] = char(v >> 8);
    }
    std::ofstream file(path, std::ios::binary);
    file << header << body;
    file.close();
    // Checking after close also catches a failed open and any write failure on the final flush.
    if (!file) return fail("Can't write " + path.string());
    return {};
}

}  // namespace pellumo::demo
