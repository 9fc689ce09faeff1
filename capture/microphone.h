#pragma once
// The default microphone (PulseAudio's default source, in its own rate, channel count and sample
// format), converted as it arrives and sent down the sound queue.
#include <chrono>
#include <memory>
#include <optional>

#include "capture/pcm.h"
#include "base/queue.h"
#include "base/error.h"

namespace pellumo {

// A converted buffer and when its first sound frame was heard, as the sound server's timing
// tells (its own latency taken off); nothing when the server gave no timing yet.
struct HeardSound {
    SoundChunk pcm;
    std::optional<std::chrono::steady_clock::time_point> start;
    // The first chunk of the stream, or the first after the source was suspended or sound was
    // lost: it goes where it was heard rather than right after the chunk before.
    bool after_gap = false;
};

class Microphone {
public:
    // Finds the default source and builds its stream without starting it. An error saying why when
    // there is no sound server, no source, or a sample format other than 16-bit or float.
    static Result<std::unique_ptr<Microphone>> prepare();
    ~Microphone();  // stops and releases the stream

    // Asks for the stream; a sound server takes a while before it runs, which wait_started()
    // waits for, so that other work can go on meanwhile.
    Result<void> start();
    Result<void> wait_started();
    // Afterwards no more chunks are sent.
    void stop();
    // When the stream ended by itself (the sound server went away), if it did.
    std::optional<std::chrono::steady_clock::time_point> lost() const;

    std::uint32_t rate() const;  // of the chunks: 44100 or 48000
    const std::shared_ptr<Queue<HeardSound>>& sound() const;

    struct Stream;

private:
    explicit Microphone(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace pellumo
