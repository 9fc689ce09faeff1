#include "platform/process.h"

#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

namespace pellumo::platform {
namespace {

std::span<const std::byte> bytes(std::string_view s) { return std::as_bytes(std::span(s.data(), s.size())); }

TEST(Process, PassesEveryArgumentAsItStands) {
    Command c{
        "/usr/bin/printf", {"[%s]\n", "two words", "$(id)", "*", "a;b", ""}, Stdio::Null, Stdio::Pipe, Stdio::Null};
    auto p = Process::start(c);
    ASSERT_TRUE(p) << p.error().text();
    auto out = read_to_end(p->output);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "[two words]\n[$(id)]\n[*]\n[a;b]\n[]\n");
    EXPECT_EQ(p->wait().value(), 0);
}

TEST(Process, PipesInputAndDrainsStandardError) {
    // cat copies its input to standard output; the shell's own diagnostics go to standard error.
    Command c{"/bin/sh", {"-c", "cat; echo oops >&2; exit 3"}, Stdio::Pipe, Stdio::Pipe, Stdio::Pipe};
    auto p = Process::start(c);
    ASSERT_TRUE(p);
    auto err = drain(std::move(p->errors));
    ASSERT_TRUE(write_all(p->input, bytes("hello")));
    p->input.close();
    std::byte buf[5];
    EXPECT_EQ(read_exactly(p->output, buf).value(), true);
    EXPECT_EQ(std::memcmp(buf, "hello", 5), 0);
    EXPECT_EQ(read_exactly(p->output, buf).value(), false);  // the end of the stream
    EXPECT_EQ(p->wait().value(), 3);
    EXPECT_EQ(err.get(), "oops\n");
}

TEST(Process, AMissingProgramIsAnError) {
    auto p = Process::start(Command{"/nonexistent/ffmpeg", {}});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().text(), "No such file or directory");
}

TEST(Process, KillEndsTheChildAndWritingToItFails) {
    Command c{"/bin/sleep", {"30"}, Stdio::Pipe, Stdio::Null, Stdio::Null};
    auto p = Process::start(c);
    ASSERT_TRUE(p);
    EXPECT_EQ(getpgid(p->pid()), p->pid());  // a group of its own: a terminal's Ctrl+C does not reach it
    p->kill();
    EXPECT_EQ(p->wait().value(), 128 + 9);
    // The child's end of the pipe is gone: we get an error instead of being ended by SIGPIPE.
    auto w = write_all(p->input, bytes("data"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "Broken pipe");
    p->kill();  // ending a reaped child again is harmless
}

TEST(Process, KillEndsWhatTheChildStartedToo) {
    Command c{"/bin/sh", {"-c", "sleep 600 & echo started; wait"}, Stdio::Null, Stdio::Pipe, Stdio::Null};
    auto p = Process::start(c);
    ASSERT_TRUE(p);
    std::string said;
    for (std::byte b[1]; said != "started\n";) {
        ASSERT_EQ(read_some(p->output, b).value_or(0), 1u) << said;
        said += char(b[0]);
    }
    p->kill();
    EXPECT_EQ(p->wait().value(), 128 + 9);
    // The sleeping grandchild holds the pipe too: the end of the stream comes only once it is gone.
    EXPECT_EQ(read_to_end(p->output).value_or("?"), "");
}

TEST(Process, KillFromAnotherThreadEndsAWait) {
    auto p = Process::start(Command{"/bin/sleep", {"600"}});
    ASSERT_TRUE(p);
    std::thread other([&] { p->kill(); });
    EXPECT_EQ(p->wait().value(), 128 + 9);
    other.join();
    p->kill();  // after the reaping, harmless
}

TEST(Process, DroppingARunningChildEndsIt) {
    pid_t pid;
    {
        auto p = Process::start(Command{"/bin/sleep", {"30"}});
        ASSERT_TRUE(p);
        pid = p->pid();
    }
    EXPECT_NE(::kill(pid, 0), 0);  // reaped: the pid no longer names a process of ours
}

}  // namespace
}  // namespace pellumo::platform
