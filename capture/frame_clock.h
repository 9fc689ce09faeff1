#pragma once
// The screen capture's clock, shared by the X11 and the portal captures.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace pellumo {

// Calls `tick` with each frame's time (100 ns units of the steady clock) `fps` times a second, on a thread of its
// own ("pellumo-frames"), the first at once. Ticks that come late are still taken, at once, so that a busy moment
// of a tenth of a second costs no frame; after a longer stall the missed ticks are skipped rather than made up in a
// burst. The first error of `tick` ends the clock.
class FrameClock {
public:
    using Tick = std::function<Result<void>(std::int64_t timestamp)>;
    FrameClock(std::uint32_t fps, Tick tick);
    FrameClock(const FrameClock&) = delete;
    FrameClock& operator=(const FrameClock&) = delete;
    ~FrameClock() { (void)stop(); }

    bool ended() const { return ended_.load(); }
    // Ends the clock and waits for its thread; the error that ended it, if one did.
    Result<void> stop();

private:
    void run(std::uint32_t fps);

    Tick tick_;
    std::atomic<bool> ended_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::optional<Error> error_;  // written by the clock's thread, read after it was joined
    std::thread thread_;          // last: it starts once everything it uses is made
};

}  // namespace pellumo
