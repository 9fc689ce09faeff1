/*
 * Turns device buffers of any channel count into 16-bit stereo at the output rate. Each buffer is
 * first spread into float left/right pairs in the reused stereo_ vector, then resampled by linear
 * interpolation. The read position and the last frame carry into the next call, so buffers cut
 * anywhere make one continuous stream.
 */
#include "capture/pcm.h"

#include <algorithm>
#include <cmath>

namespace pellumo {

std::uint32_t output_rate(std::uint32_t device_rate) { return device_rate == 44100 ? 44100 : 48000; }

PcmConverter::PcmConverter(std::uint32_t device_rate, unsigned channels)
    : channels_(std::max(channels, 1u)), rate_(output_rate(device_rate)), ratio_(double(device_rate) / double(rate_)) {}

namespace {

// Left is the first sample, right the second or, from a single-channel device, the first again;
// further channels are ignored, as is a trailing incomplete frame.
template <class Sample, class ToFloat>
void to_stereo(std::span<const Sample> samples, unsigned channels, std::vector<float>& out, ToFloat to_float) {
    const std::size_t frames = samples.size() / channels;
    out.resize(frames * 2);
    for (std::size_t k = 0; k < frames; ++k) {
        const Sample* frame = samples.data() + k * channels;
        out[2 * k] = to_float(frame[0]);
        out[2 * k + 1] = to_float(frame[channels > 1 ? 1 : 0]);
    }
}

void append_sample(SoundChunk& out, float v) {
    // Scaling by 32767 makes -1.0 come out as -32767, never -32768.
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    const auto s = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));  // rounds toward zero
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>(s >> 8));
}

}  // namespace

SoundChunk PcmConverter::convert(std::span<const std::int16_t> samples) {
    to_stereo(samples, channels_, stereo_, [](std::int16_t s) { return float(s) / 32768.0f; });
    return resample(stereo_);
}

SoundChunk PcmConverter::convert(std::span<const float> samples) {
    to_stereo(samples, channels_, stereo_, [](float s) { return s; });
    return resample(stereo_);
}

SoundChunk PcmConverter::resample(std::span<const float> stereo) {
    SoundChunk out;
    const std::size_t n = stereo.size() / 2;
    // An empty buffer leaves position_ and last_ untouched, so it does not disturb the stream.
    if (n == 0) return out;
    out.reserve(std::size_t(double(n) / ratio_ + 2) * 4);

    double p = position_;
    // Interpolating needs frame i+1, so a buffer's last frame is only held back: with ratio 1 and
    // n = 5, p runs 0 to 3, stops at 4, and position_ becomes -1, so the next buffer begins from
    // last_.
    while (p < double(n) - 1) {
        const double i = std::floor(p);
        const float f = float(p - i);
        const float* a = i < 0 ? last_ : &stereo[std::size_t(i) * 2];
        const float* b = &stereo[std::size_t(i + 1) * 2];
        append_sample(out, a[0] + (b[0] - a[0]) * f);
        append_sample(out, a[1] + (b[1] - a[1]) * f);
        p += ratio_;
    }
    position_ = p - double(n);
    last_[0] = stereo[(n - 1) * 2];
    last_[1] = stereo[(n - 1) * 2 + 1];
    return out;
}

}  // namespace pellumo
