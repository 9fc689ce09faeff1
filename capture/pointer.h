#pragma once
// The pointer sampler: a thread that watches the pointer and its two main buttons about 240 times
// a second while a recording runs, and the turning of what it saw into the take's pointer log.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "capture/screen.h"
#include "core/events.h"

namespace pellumo {

using Instant = std::chrono::steady_clock::time_point;

struct RawSample {
    Instant t;
    double x = 0, y = 0;  // desktop pixels
    bool operator==(const RawSample&) const = default;
};

struct RawClick {
    Instant t;
    double x = 0, y = 0;  // desktop pixels, read in the same tick
    Button button = Button::Left;
    bool operator==(const RawClick&) const = default;
};

struct RawPointerLog {
    std::vector<RawSample> samples;  // only when the position changed
    std::vector<RawClick> clicks;    // presses only
};

inline constexpr std::chrono::nanoseconds kPointerTick{4'167'000};

class PointerSampler {
public:
    // Starts the thread "pellumo-pointer". A missing reader gives ticks that read nothing.
    explicit PointerSampler(std::unique_ptr<PointerReader> reader);
    ~PointerSampler();  // raises the flag and waits
    PointerSampler(const PointerSampler&) = delete;
    PointerSampler& operator=(const PointerSampler&) = delete;

    void raise_stop() { stop_.store(true); }
    // Waits for the thread and hands over what it saw; once.
    RawPointerLog wait();

private:
    void run();

    std::unique_ptr<PointerReader> reader_;
    std::atomic<bool> stop_{false};
    RawPointerLog log_;  // the thread's own until it has ended
    std::thread thread_;
};

// Seconds from `from` to `to`, negative when `to` is earlier.
double seconds_between(Instant from, Instant to);

// The take's pointer log: times from the first frame, positions as fractions of the monitor (its
// real, unrounded size). The last position seen before the first frame becomes the sample at 0.
EventLog build_event_log(const RawPointerLog& raw, Instant first_frame, const Rect& monitor);

}  // namespace pellumo
