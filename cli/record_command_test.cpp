// `pellumo record` and `pellumo takes` as a user runs them, on a virtual display.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "capture/pointer.h"
#include "capture/testing/rigs.h"
#include "capture/testing/wayland_rig.h"
#include "core/events.h"
#include "core/project.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

struct Pellumo {
    testing::TempDir library;
    testing::ScopedEnv env{"PELLUMO_LIBRARY", library.path().string()};

    testing::Ran run(std::vector<std::string> args) {
        args.insert(args.begin(), PELLUMO_BINARY);
        return testing::run(args);
    }
    platform::Process start(std::vector<std::string> args) {
        auto p = platform::Process::start({PELLUMO_BINARY, std::move(args), platform::Stdio::Null,
                                           platform::Stdio::Pipe, platform::Stdio::Pipe});
        if (!p) throw std::runtime_error(p.error().text());
        return std::move(*p);
    }
    // The one take folder, once its recording has created "screen.mov".
    std::optional<fs::path> take(milliseconds wait) {
        for (auto until = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < until;) {
            for (const auto& e : fs::directory_iterator(library.path()))
                if (fs::exists(e.path() / kScreenFile)) return e.path();
            std::this_thread::sleep_for(milliseconds(20));
        }
        return std::nullopt;
    }
};

TEST(RecordCommand, RecordsATakeAndListsIt) {
    testing::VirtualDisplay display(320, 200);
    Pellumo pellumo;
    auto r = pellumo.run({"record", "--seconds", "1.5", "--no-microphone"});
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    const fs::path folder = r.out.substr(0, r.out.size() - 1);
    EXPECT_EQ(folder.parent_path(), pellumo.library.path());
    for (const char* file : {kScreenFile, kEventsFile, kProjectFile}) EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
    auto project = Project::load(folder / kProjectFile);
    ASSERT_TRUE(project);
    // At least what was asked for, counted from the first frame's own capture time, which comes
    // before the command hears of it; the listing below shows it under two seconds.
    EXPECT_GE(project->duration, 1.5 - 1.0 / 60);

    auto listed = pellumo.run({"takes"});
    ASSERT_EQ(listed.code, 0);
    const std::string size = std::to_string(fs::file_size(folder / kScreenFile));
    EXPECT_EQ(listed.out.substr(0, listed.out.find('\t')), folder.filename().string());
    EXPECT_NE(listed.out.find("\t0:01\t320x200\t"), std::string::npos) << listed.out;
}

// How a script starts a job with `cmd &`: Ctrl+C ignored, inherited through exec.
platform::Command background_job(platform::Command command) {
    std::vector<std::string> args{"-c", "trap '' INT; exec \"$0\" \"$@\"", command.program.string()};
    args.insert(args.end(), command.args.begin(), command.args.end());
    command.program = "/bin/sh";
    command.args = std::move(args);
    return command;
}

TEST(RecordCommand, ABackgroundJobStartsWithCtrlCIgnored) {
    auto job = platform::Process::start(background_job({"/bin/grep", {"^SigIgn", "/proc/self/status"},
                                                        platform::Stdio::Null, platform::Stdio::Pipe}));
    ASSERT_TRUE(job);
    const std::string line = platform::read_to_end(job->output).value_or("");
    ASSERT_EQ(job->wait().value_or(-1), 0);
    const unsigned long ignored = std::stoul(line.substr(line.find(':') + 1), nullptr, 16);
    EXPECT_TRUE(ignored & (1ul << (SIGINT - 1))) << line;
}

// Ctrl+C, a termination request and a hang-up each stop the recording cleanly, whichever of the
// program's threads the system hands the signal to, also when a script started it in the
// background with Ctrl+C ignored, and also when a second signal comes during the clean stop. Each
// case runs several times: a fault that strikes one run in ten still shows.
TEST(RecordCommand, EveryStopSignalSavesTheWholeTake) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone;
    struct Case { int signal; bool background; } cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, true},
    };
    constexpr int kRuns = 5;
    for (const auto& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            const std::string what = std::string(strsignal(c.signal)) + (c.background ? ", background" : "") +
                                     ", run " + std::to_string(run);
            Pellumo pellumo;
            platform::Command command{PELLUMO_BINARY, {"record"}, platform::Stdio::Null, platform::Stdio::Pipe,
                                      platform::Stdio::Pipe};
            auto recorder = platform::Process::start(c.background ? background_job(command) : command);
            ASSERT_TRUE(recorder) << what;
            std::string said;
            for (std::byte b[1]; said.find("Recording") == std::string::npos;) {
                auto n = platform::read_some(recorder->errors, b);
                ASSERT_TRUE(n && *n == 1) << what << ": " << said;
                said += char(b[0]);
            }
            auto out = platform::drain(std::move(recorder->output));
            auto err = platform::drain(std::move(recorder->errors));
            // The recording runs for a while in some runs; in others the signal comes at once.
            std::this_thread::sleep_for(milliseconds(150 * (run % 3)));
            ::kill(recorder->pid(), c.signal);
            if (run % 2 == 1) ::kill(recorder->pid(), c.signal);  // a second one during the clean stop
            EXPECT_EQ(recorder->wait().value_or(-1), 128 + c.signal) << what << ": " << err.get();
            const std::string printed = out.get();
            ASSERT_FALSE(printed.empty()) << what;
            const fs::path folder = printed.substr(0, printed.size() - 1);
            EXPECT_TRUE(Project::load(folder / kProjectFile)) << what;
            EXPECT_TRUE(EventLog::load(folder / kEventsFile)) << what;
            auto info = testing::probe(folder / kScreenFile);
            ASSERT_TRUE(info) << what;
            EXPECT_TRUE(info->find("video")) << what;
        }
    }
}

TEST(RecordCommand, StopsOnCtrlCAndSavesTheTake) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone;
    Pellumo pellumo;
    platform::Process recorder = pellumo.start({"record"});
    auto out = platform::drain(std::move(recorder.output));
    auto err = platform::drain(std::move(recorder.errors));
    ASSERT_TRUE(pellumo.take(milliseconds(10'000)));
    std::this_thread::sleep_for(milliseconds(1500));
    ::kill(recorder.pid(), SIGINT);
    EXPECT_EQ(recorder.wait().value_or(-1), 130) << err.get();
    const std::string printed = out.get();
    const fs::path folder = printed.substr(0, printed.size() - 1);
    EXPECT_TRUE(fs::is_regular_file(folder / kProjectFile));
    auto info = testing::probe(folder / kScreenFile);
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->find("audio"));
}

TEST(RecordCommand, AKilledRecordingStillPlaysUpToItsLastFragment) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone;
    Pellumo pellumo;
    platform::Process recorder = pellumo.start({"record"});
    // Killed five seconds after it said it is recording, that is after its first frame.
    std::string said;
    for (std::byte b[1]; said.find("Recording") == std::string::npos;) {
        auto n = platform::read_some(recorder.errors, b);
        ASSERT_TRUE(n && *n == 1) << said;
        said += char(b[0]);
    }
    auto err = platform::drain(std::move(recorder.errors));
    auto take = pellumo.take(milliseconds(10'000));
    ASSERT_TRUE(take);
    std::this_thread::sleep_for(milliseconds(5000));
    recorder.kill();
    (void)recorder.wait();

    auto times = testing::frame_times(*take / kScreenFile);
    ASSERT_FALSE(times.empty()) << err.get();
    EXPECT_GE(times.back(), 4.0);
    auto info = testing::probe(*take / kScreenFile);
    ASSERT_TRUE(info);
    EXPECT_GE(info->duration, 4.0);
    EXPECT_TRUE(info->find("audio"));
}

TEST(RecordCommand, RefusesUnknownArguments) {
    Pellumo pellumo;
    for (auto args : {std::vector<std::string>{"record", "--seconds", "soon"}, {"record", "--seconds", "-1"},
                      {"record", "--loud"}, {"takes", "extra"}}) {
        auto r = pellumo.run(args);
        EXPECT_EQ(r.code, 2) << args[1];
        EXPECT_NE(r.err.find("usage: pellumo"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(pellumo.library.path()));
}

TEST(RecordCommand, ReportsAFailedStart) {
    testing::ScopedEnv no_display("DISPLAY", ":4093");
    Pellumo pellumo;
    auto r = pellumo.run({"record", "--seconds", "1"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "pellumo record: Can't read the monitor's size\n");
}

TEST(RecordCommand, SaysOnceWhatTheWaylandDesktopLeftOut) {
    testing::WaylandDesktop desktop(320, 240);
    desktop.show_picture();
    testing::TempDir data;
    testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    testing::ScopedEnv backend("PELLUMO_CAPTURE", "portal");
    Pellumo pellumo;
    auto help = pellumo.run({"record", "--help"});
    EXPECT_NE(help.out.find("The screen is recorded through the ScreenCast portal (PELLUMO_CAPTURE=portal).\n"),
              std::string::npos)
        << help.out;

    auto r = pellumo.run({"record", "--seconds", "1", "--no-microphone"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string note = "This desktop's screen sharing tells nothing of the pointer: the take has no pointer.\n";
    const auto at = r.err.find(note);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos) << "said once: " << r.err;
    EXPECT_NE(r.err.find("Recorded through the ScreenCast portal (PELLUMO_CAPTURE=portal).\n"), std::string::npos)
        << r.err;
    const fs::path folder = r.out.substr(0, r.out.size() - 1);
    auto project = Project::load(folder / kProjectFile);
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(project->width, 320u);
    EXPECT_EQ(project->height, 240u);
}

// Waits until the file holds the text; false after a long while.
bool wait_for_text(const fs::path& file, const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + milliseconds(20'000); std::chrono::steady_clock::now() < until;) {
        std::ifstream in(file);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

TEST(RecordCommand, AKilledRecorderLeavesATakeThatListsAndExports) {
    testing::VirtualDisplay display(320, 200);
    Pellumo pellumo;
    testing::run({"xdotool", "mousemove", "160", "100"});
    platform::Process recorder = pellumo.start({"record", "--no-microphone"});
    auto out = platform::drain(std::move(recorder.output));
    auto err = platform::drain(std::move(recorder.errors));
    auto folder = pellumo.take(milliseconds(20'000));
    ASSERT_TRUE(folder);
    const fs::path journal = *folder / kPointerJournalFile;
    ASSERT_TRUE(wait_for_text(journal, "\nfirst "));
    // Held long enough for the sampler to see it (a press shorter than its tick can be missed).
    testing::run({"xdotool", "mousemove", "80", "50", "mousedown", "1"});
    std::this_thread::sleep_for(milliseconds(100));
    testing::run({"xdotool", "mouseup", "1"});
    // The click is in the journal, and more than a second of picture in whole fragments.
    ASSERT_TRUE(wait_for_text(journal, "\nc "));
    for (auto until = std::chrono::steady_clock::now() + milliseconds(20'000);
         testing::frame_times(*folder / kScreenFile).size() < 70 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(milliseconds(100));
    ::kill(recorder.pid(), SIGKILL);
    recorder.wait();
    EXPECT_FALSE(fs::exists(*folder / kProjectFile));

    // Listed, it is recovered: a project from the recording itself and the pointer from the journal.
    auto listed = pellumo.run({"takes"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    EXPECT_NE(listed.out.find("\t320x200\t"), std::string::npos) << listed.out;
    auto project = Project::load(*folder / kProjectFile);
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_GT(project->duration, 1.0);
    EXPECT_EQ(std::pair(project->width, project->height), std::pair(320u, 200u));
    auto log = EventLog::load(*folder / kEventsFile);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_EQ(log->clicks.size(), 1u);
    EXPECT_EQ(std::pair(log->clicks[0].x, log->clicks[0].y), std::pair(0.25f, 0.25f));
    EXPECT_EQ(project->zooms.size(), 1u);
    EXPECT_FALSE(fs::exists(journal));
    // The webview's player takes the length from the movie header, written in on recovery.
    EXPECT_NEAR(testing::player_duration(*folder / kScreenFile), project->duration, 0.05);

    auto exported = pellumo.run({"export", folder->string(), "--output", (pellumo.library.path() / "out.mp4").string()});
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_TRUE(fs::is_regular_file(pellumo.library.path() / "out.mp4"));
}

}  // namespace
}  // namespace pellumo
