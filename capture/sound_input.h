#pragma once
// The sound a take records through the sound server (PulseAudio, or PipeWire's pulse server): a
// microphone, or the sound the computer plays (the monitor of the default output). Each is taken in
// its own rate, channel count and sample format, converted as it arrives and sent down its queue.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/queue.h"
#include "capture/pcm.h"
#include "core/take.h"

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

// Which sound to record.
struct SoundWanted {
    SoundSource source = SoundSource::Microphone;
    // A microphone by its device name or by the name it is shown with; empty: the default one.
    std::string device;
    bool operator==(const SoundWanted&) const = default;
};

// A microphone the sound server offers.
struct SoundDevice {
    std::string name;         // the server's name for it, which a recording asks for
    std::string description;  // what the user is shown
    bool is_default = false;
    bool operator==(const SoundDevice&) const = default;
};

// The microphones of the sound server, the default one among them; an error when no server answers.
// The monitors of outputs are left out (they are the computer's sound), unless one is the default.
Result<std::vector<SoundDevice>> list_microphones();

class SoundInput {
public:
    // Finds the source and builds its stream without starting it. An error saying why when there is
    // no sound server, no such source, or a sample format other than 16-bit or float.
    static Result<std::unique_ptr<SoundInput>> prepare(const SoundWanted& wanted);
    ~SoundInput();  // stops and releases the stream

    // Asks for the stream; a sound server takes a while before it runs, which wait_started()
    // waits for, so that other work can go on meanwhile.
    Result<void> start();
    Result<void> wait_started();
    // Afterwards no more chunks are sent.
    void stop();
    // When the stream ended by itself (the sound server or the source went away), if it did.
    std::optional<std::chrono::steady_clock::time_point> lost() const;

    SoundSource source() const;
    std::uint32_t rate() const;  // of the chunks: 44100 or 48000
    const std::shared_ptr<Queue<HeardSound>>& sound() const;

    struct Stream;

private:
    explicit SoundInput(std::unique_ptr<Stream> stream);
    std::unique_ptr<Stream> stream_;
};

}  // namespace pellumo
