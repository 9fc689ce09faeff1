#pragma once
// The default microphone (PulseAudio's default source, in its own rate, channel count and sample
// format), converted as it arrives and sent down the sound queue.
#include <memory>

#include "capture/pcm.h"
#include "capture/queue.h"
#include "core/error.h"

namespace pellumo {

class Microphone {
public:
    // Finds the default source and builds its stream without starting it. Nothing when there is
    // no sound server, no source, or a sample format other than 16-bit or float.
    static std::unique_ptr<Microphone> prepare();
    ~Microphone();  // stops and releases the stream

    Result<void> start();
    // Afterwards no more chunks are sent.
    void stop();

    std::uint32_t rate() const;  // of the chunks: 44100 or 48000
    const std::shared_ptr<Queue<SoundChunk>>& sound() const;

    struct Stream;

private:
    explicit Microphone(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace pellumo
