/*
 * A watcher thread, started in the constructor and stopped by the destructor, checks the cancel
 * flag under the mutex and kills every child once the flag is set.
 */
#include "export/end_on_cancel.h"

#include <pthread.h>

#include <chrono>

namespace pellumo {

EndOnCancel::EndOnCancel(const std::atomic<bool>& cancel) : cancel_(cancel) {
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!done_ && !cancel_.load()) wake_.wait_for(lock, std::chrono::milliseconds(50));
        // done_ is checked first, so a destructor that runs before any cancel kills nothing.
        if (done_) return;
        cancelled_ = true;
        for (auto* child : children_) child->kill();
    });
    pthread_setname_np(thread_.native_handle(), "pellumo-cancel");
}

EndOnCancel::~EndOnCancel() {
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void EndOnCancel::add(platform::Process& child) {
    std::lock_guard lock(mutex_);
    children_.push_back(&child);
    // A child added after cancelling is killed at once, since the watcher has already finished.
    if (cancelled_) child.kill();
}

}  // namespace pellumo
