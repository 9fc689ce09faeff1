#pragma once
// The microphone's sound as the encoder takes it: 16-bit stereo PCM at 44100 or 48000 frames a
// second, converted from whatever the device delivers right where it delivers it.
#include <cstdint>
#include <span>
#include <vector>

namespace pellumo {

// Interleaved left/right signed 16-bit little-endian samples; may be empty.
using SoundChunk = std::vector<std::uint8_t>;

// The encoder's sample rate for a device rate: 44100 stays, anything else becomes 48000.
std::uint32_t output_rate(std::uint32_t device_rate);

// Turns device buffers into a continuous stereo stream at the output rate by linear
// interpolation; the fractional read position and the last frame carry across buffers.
class PcmConverter {
public:
    PcmConverter(std::uint32_t device_rate, unsigned channels);

    SoundChunk convert(std::span<const std::int16_t> samples);  // s ÷ 32768
    SoundChunk convert(std::span<const float> samples);         // taken unchanged

    std::uint32_t rate() const { return rate_; }

private:
    SoundChunk resample(std::span<const float> stereo);  // interleaved float frames

    unsigned channels_;    // the device's, at least 1
    std::uint32_t rate_;   // output frames a second
    double ratio_;         // input frames advanced per output frame
    double position_ = 0;  // next read position in the next buffer; -1 is the previous buffer's last frame
    float last_[2] = {0, 0};
    std::vector<float> stereo_;  // reused between buffers
};

}  // namespace pellumo
