#pragma once
// A main loop for tests of views: timers fire when the test says so, and what background work hands back waits
// until the test runs it, on the test's own thread as the UI thread.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/ui/ui.h"

namespace pellumo::ui {

class TestLoop final : public Loop {
public:
    std::shared_ptr<void> every(std::chrono::milliseconds period, std::function<void()> tick) override {
        auto timer = std::make_shared<Timer>(Timer{period, std::move(tick)});
        timers_.push_back(timer);
        return timer;
    }

    void post(std::function<void()> f) override {
        {
            std::lock_guard lock(mutex_);
            posted_.push_back(std::move(f));
        }
        arrived_.notify_all();
    }

    // One round of every timer still held.
    void tick() {
        auto timers = timers_;
        for (const auto& weak : timers)
            if (auto t = weak.lock()) t->tick();
    }
    std::size_t live_timers() const {
        std::size_t n = 0;
        for (const auto& weak : timers_) n += !weak.expired();
        return n;
    }
    std::chrono::milliseconds period_of_first() const {
        for (const auto& weak : timers_)
            if (auto t = weak.lock()) return t->period;
        return {};
    }

    // Waits until background work has posted something (a minute at most, for a test that would hang), then
    // runs everything posted so far. False when nothing came.
    bool run_posted() {
        std::deque<std::function<void()>> ready;
        {
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return !posted_.empty(); })) return false;
            ready.swap(posted_);
        }
        for (auto& f : ready) f();
        return true;
    }

private:
    struct Timer {
        std::chrono::milliseconds period;
        std::function<void()> tick;
    };
    std::vector<std::weak_ptr<Timer>> timers_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<std::function<void()>> posted_;
};

}  // namespace pellumo::ui
