#pragma once
// How the long-running commands stop: Ctrl+C (SIGINT), a termination request (SIGTERM) and a
// hang-up (SIGHUP) are taken by one thread of their own, whichever thread of the process the
// system picks, and turned into a clean stop: the take saved whole, an export cancelled.
//
// Every thread of the program is born with these three blocked: the block is set before any
// library's initialiser runs, so not even the threads that the window's libraries start when the
// program loads can be ended by them. main() gives the window and the short commands back the
// signal handling they were started with; a long command takes the signals with StopSignals.
#include <atomic>
#include <functional>
#include <thread>

namespace pellumo::cli {

// Puts back the signal mask the program was started with, in the calling thread.
void restore_inherited_signal_mask();

class StopSignals {
public:
    // Blocks the three in the calling thread, so every thread it starts from now on has them
    // blocked too, and starts watching. `on_stop` runs once, on the watching thread, at the first
    // of them; later ones are taken and ignored, so a second Ctrl+C never cuts the clean stop short.
    // A Ctrl+C ignored by inheritance (a script's `cmd &`) is listened to all the same when it is
    // sent to the process itself; a hang-up ignored by inheritance (nohup) stays ignored.
    explicit StopSignals(std::function<void(int signal)> on_stop = {});
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The number of the first signal that came, 0 while none has.
    int received() const { return received_.load(); }
    // 128 + the signal's number once one came (130 for Ctrl+C, 143 for SIGTERM, 129 for SIGHUP),
    // else `otherwise`.
    int exit_code(int otherwise) const;

private:
    void watch();
    void note(int signal);
    std::function<void(int)> on_stop_;
    std::atomic<int> received_{0};
    std::atomic<bool> stopping_{false};
    int signals_fd_ = -1, wake_fd_ = -1;
    std::thread thread_;
};

// SIGUSR1 and SIGUSR2, which `pellumo record` takes as pause and resume. They are blocked from the start as the
// stop signals are (their default would end the process), and read here when asked. Made before any thread is
// started, so that every thread has them blocked.
class PauseSignals {
public:
    PauseSignals();
    ~PauseSignals();
    PauseSignals(const PauseSignals&) = delete;
    PauseSignals& operator=(const PauseSignals&) = delete;
    // The next signal that came, 0 when none waits.
    int take();

private:
    int fd_ = -1;
};

}  // namespace pellumo::cli
