#pragma once
// The encoder of "screen.mov": H.264 video and AAC stereo sound, the microphone's and the computer's
// each in a stream of its own when recorded, in a fragmented MPEG-4 file. Pictures are converted on the caller's thread; encoding and writing
// happen on the encoder's own worker, "pellumo-encoder".
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "capture/screen.h"
#include "base/error.h"
#include "core/take.h"

namespace pellumo {

struct EncoderSettings {
    std::filesystem::path path;
    std::uint32_t width = 0, height = 0;  // the recording size, both even
    std::uint32_t fps = 60;
    // 44100 or 48000 each. The microphone's stream comes first, the computer's sound after it; a
    // stream is left out without its rate.
    std::optional<std::uint32_t> sample_rate;
    std::optional<std::uint32_t> computer_sound_rate;
};

// Bits a second for the picture: 0.04 bits a pixel a frame, at least 2 Mb/s and at most 40 Mb/s.
std::uint32_t video_bitrate(std::uint32_t width, std::uint32_t height, std::uint32_t fps);

inline constexpr std::uint32_t kSoundBitrate = 192'000;
// How "screen.mov" is cut into fragments: a fragment starts at each key frame, and only there, so
// every place the file's index names is a whole picture to start decoding from. A killed recording
// keeps everything up to its last complete fragment (one key frame interval).
inline constexpr const char* kRecordingMovflags = "+empty_moov+delay_moov+default_base_moof+frag_keyframe";
// Fast enough to keep up with 1080p at 60 frames a second on two cores while capturing.
inline constexpr const char* kX264Preset = "ultrafast";
// The pictures waiting for the encoder take at most this much memory, and at most a second's worth.
inline constexpr std::size_t kWaitingPictureBytes = 256u << 20;

// Writes the length into the movie header of a finished (or recovered) fragmented file, where
// readers such as GStreamer, and so the webview's player, take it from.
Result<void> write_movie_duration(const std::filesystem::path& path, double seconds);

class Encoder {
public:
    // Creates (or truncates) the file and writes its header.
    static Result<std::unique_ptr<Encoder>> create(const EncoderSettings& settings);
    // Without finish() the file keeps the fragments written so far.
    ~Encoder();

    // A picture taken `timestamp` (100 ns units) after the first one. The file declares its
    // frame rate: the picture goes to the nearest free frame of the rate, and frames skipped on
    // the way show the picture before, which lasts longer. A picture of another size than the
    // recording's is placed at the top-left of a black one; what sticks out is cut off.
    Result<void> add_video(const Frame& frame, std::int64_t timestamp);
    // True while as many pictures wait to be encoded as the encoder holds (about a second's
    // worth): the caller drops the picture rather than convert it, and memory stays bounded.
    bool behind() const;
    // 16-bit stereo PCM at the sample rate. Without `at` it follows the sound before; with it,
    // it begins at that sound frame from time 0: a gap before it is filled with silence, and
    // whatever would overlap sound already written (or lie before 0) is left out.
    Result<void> add_sound(std::span<const std::uint8_t> pcm, std::optional<std::int64_t> at = std::nullopt,
                           SoundSource source = SoundSource::Microphone);
    // Ends both streams and waits until the whole file is written.
    Result<void> finish();
    // Frames of the time that show the picture before because no new one came in time (the
    // machine was busy); read after finish().
    std::uint64_t repeated_frames() const;

    struct Worker;

private:
    explicit Encoder(std::unique_ptr<Worker> worker);
    std::unique_ptr<Worker> worker_;
};

}  // namespace pellumo
