#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace pellumo::platform {

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Fd::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<std::size_t> read_some(const Fd& fd, std::span<std::byte> buf) {
    for (;;) {
        ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n >= 0) return std::size_t(n);
        if (errno != EINTR) return fail(errno_text(errno));
    }
}

Result<bool> read_exactly(const Fd& fd, std::span<std::byte> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        std::size_t n = TRY(read_some(fd, buf.subspan(got)));
        if (n == 0) return false;
        got += n;
    }
    return true;
}

Result<std::string> read_to_end(const Fd& fd) {
    std::string text;
    std::byte buf[65536];
    for (;;) {
        std::size_t n = TRY(read_some(fd, buf));
        if (n == 0) return text;
        text.append(reinterpret_cast<const char*>(buf), n);
    }
}

Result<void> write_all(const Fd& fd, std::span<const std::byte> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd.get(), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno_text(errno));
        }
        data = data.subspan(std::size_t(n));
    }
    return {};
}

std::future<std::string> drain(Fd fd) {
    return std::async(std::launch::async, [fd = std::move(fd)] {
        std::string text;
        std::byte buf[4096];
        for (;;) {
            auto n = read_some(fd, buf);
            if (!n || *n == 0) return text;
            text.append(reinterpret_cast<const char*>(buf), *n);
        }
    });
}

namespace {

// A child that dies while we write to its pipe must give us an error to report, not end us.
void ignore_broken_pipes() {
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

struct Pipe {
    Fd read, write;
};

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errno_text(errno));
    // Frames and samples stream through these pipes; a 1 MiB buffer in place of the 64 KiB default
    // means far fewer wake-ups of writer and reader (a third less of our processor time in the sound
    // analysis). The system may refuse the size: the pipe works either way.
    ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<Process> Process::start(const Command& command) {
    ignore_broken_pipes();
    SpawnSetup setup;

    // Pipe ends are close-on-exec, so a child started by another thread never holds them open.
    Pipe pipes[3];
    const Stdio modes[3] = {command.in, command.out, command.err};
    for (int stream = 0; stream < 3; ++stream) {
        if (modes[stream] == Stdio::Pipe) {
            pipes[stream] = TRY(make_pipe());
            const Fd& child_end = stream == 0 ? pipes[stream].read : pipes[stream].write;
            posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), stream);
        } else if (modes[stream] == Stdio::Null) {
            posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        }
    }

    // The child gets a process group of its own, so a Ctrl+C in the terminal reaches only us and
    // we end our children ourselves; and it gets the default signal handling back.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> strings;
    strings.reserve(command.args.size() + 1);
    strings.push_back(command.program.string());
    strings.insert(strings.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, strings[0].c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return fail(errno_text(rc));

    Process p(pid);
    p.input = std::move(pipes[0].write);
    p.output = std::move(pipes[1].read);
    p.errors = std::move(pipes[2].read);
    return p;
}

Process::Process(Process&& other) noexcept
    : input(std::move(other.input)),
      output(std::move(other.output)),
      errors(std::move(other.errors)),
      pid_(std::exchange(other.pid_, -1)),
      reaped_(other.reaped_),
      status_(other.status_),
      reaping_(std::move(other.reaping_)) {}

Process::~Process() {
    input.close();
    output.close();
    errors.close();
    if (pid_ > 0 && !reaped_) {
        kill();
        (void)wait();
    }
}

void Process::kill() {
    if (pid_ <= 0) return;
    std::lock_guard lock(*reaping_);
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);  // the group the child was started in, while it still leads it
    ::kill(pid_, SIGKILL);
}

Result<int> Process::wait() {
    if (pid_ <= 0) return fail("no process");
    if (!reaped_) {
        // The end is awaited without reaping, so that a kill() meanwhile still names our child.
        for (siginfo_t info;;) {
            if (::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOWAIT) == 0) break;
            if (errno != EINTR) return fail(errno_text(errno));
        }
        std::lock_guard lock(*reaping_);
        for (;;) {
            if (::waitpid(pid_, &status_, 0) >= 0) break;
            if (errno != EINTR) return fail(errno_text(errno));
        }
        reaped_ = true;
    }
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) return 128 + WTERMSIG(status_);
    return 1;
}

}  // namespace pellumo::platform
