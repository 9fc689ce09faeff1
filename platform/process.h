#pragma once
// Child processes started from an argument list (never through a shell), with pipes to the
// streams the caller names.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pellumo::platform {

// One open file descriptor, closed when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }

    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }
    void close();

private:
    int fd_ = -1;
};

// Reads what is there, up to buf.size() bytes; 0 means the end of the stream.
Result<std::size_t> read_some(const Fd& fd, std::span<std::byte> buf);
// Fills buf completely: true when it did, false when the stream ended first (also mid-way).
Result<bool> read_exactly(const Fd& fd, std::span<std::byte> buf);
// Everything up to the end of the stream.
Result<std::string> read_to_end(const Fd& fd);
Result<void> write_all(const Fd& fd, std::span<const std::byte> data);

// Reads a stream to its end on a thread of its own, so that a child's standard error never fills
// its pipe and stalls it. Read errors end the text early. The future's get() joins the thread.
std::future<std::string> drain(Fd fd);

enum class Stdio { Inherit, Pipe, Null };

struct Command {
    std::filesystem::path program;  // run as given: no search of PATH
    std::vector<std::string> args;  // handed to the program one by one, after its own name
    Stdio in = Stdio::Inherit, out = Stdio::Inherit, err = Stdio::Inherit;
};

// A running child. The pipe ends exist for the streams the command pipes. A child that was never
// waited for is ended and reaped when its Process is dropped.
class Process {
public:
    static Result<Process> start(const Command& command);

    Process(Process&& other) noexcept;
    Process& operator=(Process&&) = delete;
    Process(const Process&) = delete;
    ~Process();

    Fd input;   // the child's standard input, when piped
    Fd output;  // its standard output, when piped
    Fd errors;  // its standard error, when piped

    pid_t pid() const { return pid_; }
    // Ends the child at once, with whatever it started in its process group (a script's own
    // children); one already ended is left alone. Safe to call from another thread while one waits.
    void kill();
    // The exit code, or 128 + the signal's number for a child ended by a signal.
    Result<int> wait();

private:
    explicit Process(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    // Held while the child is reaped and while it is killed, so a kill never reaches a process id
    // the system has already given to someone else.
    std::unique_ptr<std::mutex> reaping_ = std::make_unique<std::mutex>();
};

}  // namespace pellumo::platform
