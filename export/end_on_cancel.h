#pragma once
// Cancelling must stop a job even while its thread is blocked on a child that has stalled: reading
// its output, writing to its input, or waiting for its end. This ends the children instead.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/process.h"

namespace pellumo {

class EndOnCancel {
public:
    // Looks at `cancel` every 50 ms for as long as it lives; once it is set, every child added
    // (then or later) is ended. The children must outlive it.
    explicit EndOnCancel(const std::atomic<bool>& cancel);
    ~EndOnCancel();
    EndOnCancel(const EndOnCancel&) = delete;
    EndOnCancel& operator=(const EndOnCancel&) = delete;

    void add(platform::Process& child);

private:
    const std::atomic<bool>& cancel_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<platform::Process*> children_;
    bool cancelled_ = false, done_ = false;
    std::thread thread_;
};

}  // namespace pellumo
