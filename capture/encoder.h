#pragma once
// The encoder of "screen.mov": H.264 video and, when there is a microphone, AAC stereo sound in a
// fragmented MPEG-4 file. Pictures are converted on the caller's thread; encoding and writing
// happen on the encoder's own worker, "pellumo-encoder".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "capture/screen.h"
#include "core/error.h"

namespace pellumo {

struct EncoderSettings {
    std::filesystem::path path;
    std::uint32_t width = 0, height = 0;       // the recording size, both even
    std::uint32_t fps = 60;
    std::optional<std::uint32_t> sample_rate;  // 44100 or 48000; no sound stream without it
};

// Bits a second for the picture: 0.04 bits a pixel a frame, at least 2 Mb/s and at most 40 Mb/s.
std::uint32_t video_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

inline constexpr std::uint32_t kSoundBitrate = 192'000;
// A killed recording keeps everything up to its last complete fragment.
inline constexpr std::int64_t kFragmentMicroseconds = 500'000;
// Fast enough to keep up with 1080p at 60 frames a second on two cores while capturing.
inline constexpr const char* kX264Preset = "ultrafast";

class Encoder {
public:
    // Creates (or truncates) the file and writes its header.
    static Result<std::unique_ptr<Encoder>> create(const EncoderSettings& settings);
    // Without finish() the file keeps the fragments written so far.
    ~Encoder();

    // A picture taken `timestamp` (100 ns units) after the first one. A picture of another size
    // than the recording's is placed at the top-left of a black one; what sticks out is cut off.
    Result<void> add_video(const Frame& frame, std::int64_t timestamp);
    // 16-bit stereo PCM at the sample rate, timed by the number of sound frames before it.
    Result<void> add_sound(std::span<const std::uint8_t> pcm);
    // Ends both streams and waits until the whole file is written.
    Result<void> finish();

    struct Worker;

private:
    explicit Encoder(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> worker_;
};

}  // namespace pellumo
