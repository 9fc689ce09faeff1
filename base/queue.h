#pragma once
// An unbounded first-in-first-out queue shared by threads: any number of senders and receivers.
// Its owner ends it with close(); receivers then take what is left and see the end.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace pellumo {

template <class T>
class Queue {
public:
    // False when the queue was closed: the item is dropped, as a send to a gone receiver is.
    bool push(T item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
        return true;
    }

    // The oldest item, or nothing when the queue is empty right now.
    std::optional<T> try_pop() {
        std::lock_guard lock(mutex_);
        return take();
    }

    // Waits for the oldest item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !items_.empty() || closed_; });
        return take();
    }

    // Waits at most `timeout` for the oldest item.
    template <class Rep, class Period>
    std::optional<T> pop_for(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return !items_.empty() || closed_; });
        return take();
    }

    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    // Refuses new items and wakes every waiting receiver; items already in stay to be taken.
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        ready_.notify_all();
    }

private:
    std::optional<T> take() {
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
    bool closed_ = false;
};

}  // namespace pellumo
