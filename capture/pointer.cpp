#include "capture/pointer.h"

#include <pthread.h>

namespace pellumo {

PointerSampler::PointerSampler(std::unique_ptr<PointerReader> reader) : reader_(std::move(reader)) {
    thread_ = std::thread([this] { run(); });
}

PointerSampler::~PointerSampler() {
    raise_stop();
    if (thread_.joinable()) thread_.join();
}

RawPointerLog PointerSampler::wait() {
    if (thread_.joinable()) thread_.join();
    return std::move(log_);
}

void PointerSampler::run() {
    pthread_setname_np(pthread_self(), "pellumo-pointer");
    std::optional<std::pair<double, double>> last;
    bool was_down[2] = {false, false};
    while (!stop_.load()) {
        const Instant now = std::chrono::steady_clock::now();
        if (auto p = reader_ ? reader_->read() : std::nullopt) {
            if (!last || last->first != p->x || last->second != p->y) {
                log_.samples.push_back({now, p->x, p->y});
                last = {p->x, p->y};
            }
            const bool down[2] = {p->left, p->right};
            for (int b = 0; b < 2; ++b) {
                if (down[b] && !was_down[b]) log_.clicks.push_back({now, p->x, p->y, b == 0 ? Button::Left : Button::Right});
                was_down[b] = down[b];
            }
        }
        std::this_thread::sleep_for(kPointerTick);
    }
}

double seconds_between(Instant from, Instant to) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count();
    return double(ns / 1'000'000'000) + double(ns % 1'000'000'000) / 1e9;
}

EventLog build_event_log(const RawPointerLog& raw, Instant first_frame, const Rect& monitor) {
    auto fx = [&](double x) { return float((x - monitor.left) / double(monitor.width)); };
    auto fy = [&](double y) { return float((y - monitor.top) / double(monitor.height)); };

    EventLog log;
    auto first_after = raw.samples.begin();
    while (first_after != raw.samples.end() && first_after->t < first_frame) ++first_after;
    if (first_after != raw.samples.begin()) {
        const RawSample& before = *std::prev(first_after);
        log.cursor.push_back({0.0, fx(before.x), fy(before.y)});
    }
    for (auto it = first_after; it != raw.samples.end(); ++it)
        log.cursor.push_back({seconds_between(first_frame, it->t), fx(it->x), fy(it->y)});
    for (const RawClick& c : raw.clicks)
        if (c.t >= first_frame) log.clicks.push_back({seconds_between(first_frame, c.t), fx(c.x), fy(c.y), c.button});
    return log;
}

}  // namespace pellumo
