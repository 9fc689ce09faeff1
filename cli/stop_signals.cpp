#include "cli/stop_signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pellumo::cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kStopSignals) sigaddset(&set, s);
    return set;
}

sigset_t g_inherited;            // the mask the program was started with
std::atomic<int> g_caught{0};    // a stop signal that reached a handler instead of the watcher
std::atomic<int> g_wake_fd{-1};  // the watcher's wake-up, while one watches

sigset_t pause_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    return set;
}

// Runs from the executable's pre-initialisers, before the initialiser of any shared library, so
// that no thread a library starts at load time can take a stop signal and end the process.
void block_at_load(int, char**, char**) {
    sigset_t set = stop_set();
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    pthread_sigmask(SIG_BLOCK, &set, &g_inherited);
}
[[gnu::used, gnu::section(".preinit_array")]] void (*g_block_at_load)(int, char**, char**) = block_at_load;

// Only a thread that unblocked a stop signal on its own gets here; it hands the signal on.
extern "C" void on_stop_signal(int signal) {
    const int saved = errno;
    int none = 0;
    g_caught.compare_exchange_strong(none, signal);
    if (int fd = g_wake_fd.load(); fd >= 0) {
        const std::uint64_t one = 1;
        (void)::write(fd, &one, sizeof one);
    }
    errno = saved;
}

void take_over(int signal) {
    struct sigaction old {};
    sigaction(signal, nullptr, &old);
    // An inherited hang-up or termination ignore is the user's choice (nohup); an inherited Ctrl+C
    // ignore is only the shell's way of starting a job in the background.
    if (old.sa_handler == SIG_IGN && signal != SIGINT) return;
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sa.sa_flags = SA_RESTART;
    sa.sa_mask = stop_set();
    sigaction(signal, &sa, nullptr);
}

}  // namespace

void restore_inherited_signal_mask() { pthread_sigmask(SIG_SETMASK, &g_inherited, nullptr); }

StopSignals::StopSignals(std::function<void(int)> on_stop) : on_stop_(std::move(on_stop)) {
    const sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signals_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    g_wake_fd = wake_fd_;
    for (int s : kStopSignals) take_over(s);
    thread_ = std::thread([this] { watch(); });
    pthread_setname_np(thread_.native_handle(), "pellumo-signals");
}

StopSignals::~StopSignals() {
    stopping_ = true;
    const std::uint64_t one = 1;
    (void)::write(wake_fd_, &one, sizeof one);
    thread_.join();
    // The handler and the block stay: a signal that comes while the program ends changes nothing.
    // The wake-up stays open too, so a handler that is running still writes to its own file.
    g_wake_fd = -1;
    ::close(signals_fd_);
}

int StopSignals::exit_code(int otherwise) const {
    const int s = received();
    return s ? 128 + s : otherwise;
}

void StopSignals::note(int signal) {
    int none = 0;
    if (received_.compare_exchange_strong(none, signal) && on_stop_) on_stop_(signal);
}

void StopSignals::watch() {
    pollfd fds[2] = {{signals_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (!stopping_) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info;
            if (::read(signals_fd_, &info, sizeof info) == sizeof info) note(int(info.ssi_signo));
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            (void)::read(wake_fd_, &count, sizeof count);
            if (int s = g_caught.exchange(0)) note(s);
        }
    }
}

PauseSignals::PauseSignals() {
    const sigset_t set = pause_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // An ignored signal is thrown away before anyone can read it.
    for (int s : {SIGUSR1, SIGUSR2}) {
        struct sigaction sa {};
        sa.sa_handler = SIG_DFL;
        sigaction(s, &sa, nullptr);
    }
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

PauseSignals::~PauseSignals() {
    if (fd_ >= 0) ::close(fd_);
}

int PauseSignals::take() {
    signalfd_siginfo info;
    if (fd_ >= 0 && ::read(fd_, &info, sizeof info) == sizeof info) return int(info.ssi_signo);
    return 0;
}

}  // namespace pellumo::cli
