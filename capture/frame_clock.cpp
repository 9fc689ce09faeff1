/*
 * Runs the tick loop. The thread sleeps until the next tick is due or stop() sets stopping_, then
 * calls the tick with the steady clock's time in 100 ns units. It keeps the first error for stop()
 * to return.
 */
#include "capture/frame_clock.h"

#include <pthread.h>

#include <chrono>

namespace pellumo {

namespace {
using Clock = std::chrono::steady_clock;
constexpr auto kCatchUp = std::chrono::milliseconds(100);
}  // namespace

FrameClock::FrameClock(std::uint32_t fps, Tick tick) : tick_(std::move(tick)), thread_([this, fps] { run(fps); }) {}

Result<void> FrameClock::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (error_) return fail(*error_);
    return {};
}

void FrameClock::run(std::uint32_t fps) {
    pthread_setname_np(pthread_self(), "pellumo-frames");
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = Clock::now();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, next, [&] { return stopping_; })) return;
        }
        const auto taken = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
        if (auto r = tick_(taken.count() / 100); !r) {
            error_ = std::move(r).error();
            ended_.store(true);
            return;
        }
        next += period;
        // Ticks up to 100 ms late fire at once; older ones are skipped. Example at 60 a second:
        // after a 250 ms stall, next advances until it is under 100 ms behind, so about six ticks
        // follow immediately.
        const auto now = Clock::now();
        while (next + kCatchUp <= now) next += period;
    }
}

}  // namespace pellumo
