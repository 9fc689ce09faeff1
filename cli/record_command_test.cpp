// `pellumo record` and `pellumo takes` as a user runs them, on a virtual display.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <set>
#include <thread>

#include "capture/pointer.h"
#include "testing/input_rig.h"
#include "testing/rigs.h"
#include "testing/wayland_rig.h"
#include "core/events.h"
#include "core/project.h"
#include "core/take.h"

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
        auto p = platform::Process::start(
            {PELLUMO_BINARY, std::move(args), platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe});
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
    for (const char* file : {kScreenFile, kEventsFile, kProjectFile})
        EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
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

// With --countdown the recording starts once the countdown is off the screen: the first picture is the screen alone.
TEST(RecordCommand, CountsDownOutsideThePicture) {
#ifndef PELLUMO_HAS_APP
    GTEST_SKIP() << "built without the window, whose countdown the command shows";
#endif
    testing::VirtualDisplay display(640, 360);
    ASSERT_EQ(testing::run({"xrandr", "--setmonitor", "LEFT", "320/100x360/100+0+0", "none"}).code, 0);
    ASSERT_EQ(testing::run({"xrandr", "--setmonitor", "RIGHT", "320/100x360/100+320+0", "none"}).code, 0);
    testing::run({"xdotool", "mousemove", "10", "10"});
    constexpr std::uint32_t kDesk = 0x40a040;
    testing::paint_screen(kDesk);
    // The countdown shows in the middle of what is recorded, so a square left on the screen would be in the picture.
    struct Case {
        std::vector<std::string> source;
        int width, height;
    } cases[] = {
        {{}, 320, 360},
        {{"--monitor", "RIGHT"}, 320, 360},
        {{"--area", "150,100,240,180"}, 240, 180},
    };
    for (const auto& c : cases) {
        Pellumo pellumo;
        std::vector<std::string> args{"record", "--countdown", "--seconds", "1", "--no-microphone"};
        args.insert(args.end(), c.source.begin(), c.source.end());
        auto r = pellumo.run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path folder = r.out.substr(0, r.out.size() - 1);
        const std::string picture = testing::run({"ffmpeg", "-v", "error", "-i", (folder / kScreenFile).string(),
                                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"})
                                        .out;
        ASSERT_EQ(picture.size(), std::size_t(c.width * c.height * 3)) << c.width;
        int off = 0;
        for (std::size_t i = 0; i < picture.size(); i += 3)
            for (int k = 0; k < 3; ++k)
                if (std::abs(int(std::uint8_t(picture[i + k])) - int((kDesk >> (16 - 8 * k)) & 0xff)) > 24) {
                    ++off;
                    break;
                }
        EXPECT_EQ(off, 0) << c.width << ": pixels of the first picture that are not the screen's colour";
    }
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
    auto job = platform::Process::start(
        background_job({"/bin/grep", {"^SigIgn", "/proc/self/status"}, platform::Stdio::Null, platform::Stdio::Pipe}));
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
    struct Case {
        int signal;
        bool background;
    } cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, true},
    };
    constexpr int kRuns = 5;
    for (const auto& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            const std::string what = std::string(strsignal(c.signal)) + (c.background ? ", background" : "") +
                                     ", run " + std::to_string(run);
            Pellumo pellumo;
            platform::Command command{
                PELLUMO_BINARY, {"record"}, platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe};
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

// SIGUSR1 pauses and SIGUSR2 resumes; --seconds counts the time recorded, so the pause lengthens the run, not the take.
TEST(RecordCommand, PausesOnSigusr1AndResumesOnSigusr2) {
    testing::VirtualDisplay display(320, 200);
    Pellumo pellumo;
    platform::Process recorder = pellumo.start({"record", "--seconds", "2", "--no-microphone"});
    std::string said;
    const auto wait_for = [&](const std::string& text, std::size_t from) {
        for (std::byte b[1]; said.find(text, from) == std::string::npos;) {
            auto n = platform::read_some(recorder.errors, b);
            if (!n || *n != 1) return false;
            said += char(b[0]);
        }
        return true;
    };
    ASSERT_TRUE(wait_for("Recording", 0)) << said;
    const auto started = std::chrono::steady_clock::now();
    ::kill(recorder.pid(), SIGUSR1);
    ASSERT_TRUE(wait_for("Paused\n", 0)) << said;
    std::this_thread::sleep_for(milliseconds(2000));
    ::kill(recorder.pid(), SIGUSR2);
    ASSERT_TRUE(wait_for("Recording", said.find("Paused"))) << said;
    auto out = platform::drain(std::move(recorder.output));
    auto err = platform::drain(std::move(recorder.errors));
    EXPECT_EQ(recorder.wait().value_or(-1), 0) << said << err.get();
    EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(4000)) << "the pause lengthens the run";
    const std::string printed = out.get();
    ASSERT_FALSE(printed.empty());
    auto project = Project::load(fs::path(printed.substr(0, printed.size() - 1)) / kProjectFile);
    ASSERT_TRUE(project);
    EXPECT_GE(project->duration, 2 - 1.0 / 60);
    EXPECT_LT(project->duration, 3.4) << "the two seconds paused are not in the take";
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
    // Killed once four seconds of picture are in whole fragments: whatever the machine's load, what was on disk
    // before the kill must still play after it.
    std::string said;
    for (std::byte b[1]; said.find("Recording") == std::string::npos;) {
        auto n = platform::read_some(recorder.errors, b);
        ASSERT_TRUE(n && *n == 1) << said;
        said += char(b[0]);
    }
    auto err = platform::drain(std::move(recorder.errors));
    auto take = pellumo.take(milliseconds(10'000));
    ASSERT_TRUE(take);
    double before_kill = 0;
    for (auto until = std::chrono::steady_clock::now() + milliseconds(60'000);
         before_kill < 4.0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(milliseconds(100));
        if (auto seen = testing::frame_times(*take / kScreenFile); !seen.empty()) before_kill = seen.back();
    }
    ASSERT_GE(before_kill, 4.0) << "the recording never reached four seconds";
    recorder.kill();
    (void)recorder.wait();

    auto times = testing::frame_times(*take / kScreenFile);
    ASSERT_FALSE(times.empty()) << err.get();
    EXPECT_GE(times.back(), before_kill);
    auto info = testing::probe(*take / kScreenFile);
    ASSERT_TRUE(info);
    EXPECT_GE(info->duration, before_kill);
    EXPECT_TRUE(info->find("audio"));
}

TEST(RecordCommand, RefusesUnknownArguments) {
    Pellumo pellumo;
    for (auto args : {std::vector<std::string>{"record", "--seconds", "soon"},
                      {"record", "--seconds", "-1"},
                      {"record", "--loud"},
                      {"takes", "extra"},
                      {"record", "--area", "1,2,3"},
                      {"record", "--area", "1,2,0,4"},
                      {"record", "--area", "a,b,c,d"},
                      {"record", "--window", "0x"},
                      {"record", "--window", "note"},
                      {"record", "--monitor"},
                      {"record", "--list", "--seconds", "1"},
                      {"record", "--monitor", "A", "--area", "0,0,10,10"}}) {
        auto r = pellumo.run(args);
        EXPECT_EQ(r.code, 2) << args[1];
        EXPECT_NE(r.err.find("usage: pellumo"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(pellumo.library.path()));
}

// --list names the monitors and windows; --monitor, --window (as --list prints it) and --area record them.
TEST(RecordCommand, ListsAndRecordsTheChosenMonitorWindowOrArea) {
    testing::VirtualDisplay display(640, 360);
    ASSERT_EQ(testing::run({"xrandr", "--setmonitor", "RIGHT", "320/100x360/100+320+0", "none"}).code, 0);
    ASSERT_EQ(testing::run({"xrandr", "--setmonitor", "LEFT", "320/100x360/100+0+0", "none"}).code, 0);
    // A window of its own, which ends with the connection that made it.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, root->root, 10, 20, 200, 100, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      root->root_visual, 0, nullptr);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 5, "Notes");
    xcb_map_window(c, window);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    Pellumo pellumo;
    const auto listed = pellumo.run({"record", "--list"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    char id[16];
    std::snprintf(id, sizeof id, "0x%x", window);
    EXPECT_NE(listed.out.find("  LEFT\t320x360+0+0\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("  RIGHT\t320x360+320+0\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("Windows:\n  " + std::string(id) + "\t200x100+10+20\tNotes\n"), std::string::npos)
        << listed.out;

    const struct Case {
        std::vector<std::string> choice;
        std::string size;
    } cases[] = {
        {{"--monitor", "RIGHT"}, "320x360"}, {{"--window", id}, "200x100"}, {{"--area", "10,10,101,50"}, "100x50"}};
    for (const auto& k : cases) {
        std::vector<std::string> args{"record", "--seconds", "0.5", "--no-microphone"};
        args.insert(args.end(), k.choice.begin(), k.choice.end());
        const auto r = pellumo.run(args);
        ASSERT_EQ(r.code, 0) << k.choice[0] << ": " << r.err;
        auto info = testing::probe(fs::path(r.out.substr(0, r.out.size() - 1)) / kScreenFile);
        ASSERT_TRUE(info);
        const auto* video = info->find("video");
        ASSERT_TRUE(video);
        EXPECT_EQ(std::to_string(video->width) + "x" + std::to_string(video->height), k.size) << k.choice[0];
    }
    const auto unknown = pellumo.run({"record", "--monitor", "TV", "--no-microphone"});
    EXPECT_EQ(unknown.code, 1);
    EXPECT_NE(unknown.err.find("There is no monitor named \"TV\" (there are "), std::string::npos) << unknown.err;
    xcb_disconnect(c);
}

// Without a display to record the user hears that none could be opened, which one, and why.
TEST(RecordCommand, SaysWhichDisplayCouldNotBeOpened) {
    testing::ScopedEnv backend("PELLUMO_CAPTURE", "x11");
    struct Case {
        std::optional<std::string> display;
        std::string err;
    } cases[] = {
        {std::nullopt,
         "pellumo record: No display could be opened: DISPLAY is not set, so there is no X display to record\n"},
        {":4093",
         "pellumo record: No display could be opened: the X display \":4093\" does not answer, or refused the "
         "connection\n"},
        {"not a display", "pellumo record: No display could be opened: DISPLAY=\"not a display\" names no X display\n"},
    };
    for (const auto& c : cases) {
        testing::ScopedEnv display("DISPLAY", c.display);
        Pellumo pellumo;
        auto r = pellumo.run({"record", "--seconds", "1"});
        EXPECT_EQ(r.code, 1) << c.display.value_or("unset");
        EXPECT_EQ(r.err, c.err);
    }
}

// A take recorded without sound says so, and why, unless the user asked for none.
TEST(RecordCommand, SaysWhyATakeHasNoSound) {
    testing::VirtualDisplay display(320, 200);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    struct Case {
        std::vector<std::string> args;
        std::string note;
    } cases[] = {
        {{"record", "--seconds", "0.5"},
         "The take has no sound: no sound server could be reached: Connection refused.\n"},
        {{"record", "--seconds", "0.5", "--no-microphone"}, ""},
        {{"record", "--seconds", "0.5", "--microphone", "none"}, ""},
        {{"record", "--seconds", "0.5", "--microphone", "none", "--computer-sound"},
         "The take has no computer sound: no sound server could be reached: Connection refused.\n"},
    };
    for (const auto& c : cases) {
        Pellumo pellumo;
        auto r = pellumo.run(c.args);
        ASSERT_EQ(r.code, 0) << r.err;
        if (c.note.empty())
            EXPECT_EQ(r.err.find("sound"), std::string::npos) << r.err;
        else
            EXPECT_NE(r.err.find(c.note), std::string::npos) << r.err;
        const fs::path folder = r.out.substr(0, r.out.size() - 1);
        auto info = testing::probe(folder / kScreenFile);
        ASSERT_TRUE(info);
        EXPECT_FALSE(info->find("audio"));
    }
}

// The microphone chosen by name, or none, and the computer's sound beside it, each in a sound stream of its own.
TEST(RecordCommand, RecordsTheChosenSources) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone server({.tone_hz = 440, .speakers = true});
    testing::TonePlayer played("speakers", 1000);
    (void)played.begin_tone();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> streams;
    } cases[] = {
        {{"--microphone", "mic.monitor", "--computer-sound"}, {kMicrophoneStreamName, kComputerSoundStreamName}},
        {{"--microphone", "none", "--computer-sound"}, {kComputerSoundStreamName}},
        {{}, {kMicrophoneStreamName}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"record", "--seconds", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Pellumo pellumo;
        auto r = pellumo.run(args);
        ASSERT_EQ(r.code, 0) << r.err;
        const fs::path screen = fs::path(r.out.substr(0, r.out.size() - 1)) / kScreenFile;
        EXPECT_EQ(testing::sound_stream_names(screen), c.streams) << c.args.size();
        EXPECT_NEAR(testing::heard_tone(testing::decode_sound(screen, 48000), 48000).hz,
                    c.streams[0] == kMicrophoneStreamName ? 440 : 1000, 10);
    }
    EXPECT_EQ(Pellumo().run({"record", "--microphone"}).code, 2);
}

// One take a line, whatever its folder's name holds: control characters are written as escapes.
TEST(RecordCommand, TakesWritesOddNamesOnOneLine) {
    struct Case {
        std::string name, shown;
    } cases[] = {
        {"2025-03-07 14.05.09", "2025-03-07 14.05.09"},
        {"two\nlines", "two\\nlines"},
        {"a\ttab", "a\\ttab"},
        {"carriage\rreturn", "carriage\\rreturn"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"back\\slash", "back\\\\slash"},
        {"c1 \xc2\x9b control", "c1 \\u009b control"},
        {"naïve ünïcode", "naïve ünïcode"},
    };
    Pellumo pellumo;
    for (const auto& c : cases) {
        fs::create_directory(pellumo.library.path() / c.name);
        std::ofstream(pellumo.library.path() / c.name / kScreenFile) << "x";
    }
    auto r = pellumo.run({"takes"});
    ASSERT_EQ(r.code, 0) << r.err;
    std::set<std::string> names;
    for (std::size_t at = 0; at < r.out.size();) {
        const auto nl = r.out.find('\n', at);
        const std::string line = r.out.substr(at, nl - at);
        EXPECT_EQ(std::count(line.begin(), line.end(), '\t'), 3) << line;
        names.insert(line.substr(0, line.find('\t')));
        at = nl + 1;
    }
    std::set<std::string> expected;
    for (const auto& c : cases) expected.insert(c.shown);
    EXPECT_EQ(names, expected);
}

// Without PELLUMO_LIBRARY the library is "Pellumo" in the Videos folder the desktop names, else in
// ~/Videos, as the README and the manual say.
TEST(RecordCommand, TheLibraryIsInTheVideosFolder) {
    testing::TempDir home;
    testing::ScopedEnv home_env("HOME", home.path().string());
    testing::ScopedEnv config("XDG_CONFIG_HOME", (home.path() / ".config").string());
    testing::ScopedEnv library("PELLUMO_LIBRARY", std::nullopt);
    fs::create_directories(home.path() / ".config");
    struct Case {
        std::string user_dirs;
        fs::path videos;
    } cases[] = {
        {"", home.path() / "Videos"},
        {"XDG_MUSIC_DIR=\"$HOME/Music\"\n", home.path() / "Videos"},
        {"XDG_VIDEOS_DIR=\"$HOME/Filme\"\n", home.path() / "Filme"},
    };
    for (const auto& c : cases) {
        fs::remove(home.path() / ".config" / "user-dirs.dirs");
        if (!c.user_dirs.empty()) std::ofstream(home.path() / ".config" / "user-dirs.dirs") << c.user_dirs;
        const fs::path take = c.videos / "Pellumo" / "2025-03-07 14.05.09";
        fs::create_directories(take);
        std::ofstream(take / kScreenFile) << "x";
        auto r = testing::run({PELLUMO_BINARY, "takes"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("2025-03-07 14.05.09\t")) << c.user_dirs << ": " << r.out;
        fs::remove_all(c.videos);
    }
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
    for (auto until = std::chrono::steady_clock::now() + milliseconds(20'000);
         std::chrono::steady_clock::now() < until;) {
        std::ifstream in(file);
        const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (all.find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
}

// Sets the environment for the recorders started while it lives.
struct ScopedEnvs {
    std::list<testing::ScopedEnv> all;
    explicit ScopedEnvs(const std::vector<std::pair<std::string, std::string>>& env) {
        for (const auto& [name, value] : env) all.emplace_back(name, value);
    }
};

constexpr const char* kNoMouse = "Clicks are not recorded: no mouse was found.\n";
constexpr const char* kMayNotRead =
    "Clicks are not recorded: this user may not read the mouse. To record them, join the \"input\" group (sudo "
    "usermod -aG input $USER) and log in again.\n";

// Where the desktop tells where the pointer is, the clicks come from the kernel's input devices;
// when they can't be read the user hears once why, and how to allow it where that is the cause.
TEST(RecordCommand, SaysOnceWhyClicksAreNotRecorded) {
    testing::PointerDesktop desktop(320, 240);
    desktop.move_pointer(160, 120);
    testing::TempDir data;
    testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    testing::ScopedEnv backend("PELLUMO_CAPTURE", "portal");
    Pellumo pellumo;
    const bool root = ::geteuid() == 0;
    struct Case {
        const char* name;
        std::function<bool(testing::InputDevices&)> make;  // false: can't be made here
        const char* note;
    } cases[] = {
        {"no input devices", [](auto&) { return true; }, kNoMouse},
        {"only a keyboard",
         [](auto& d) {
             d.add("event0", {testing::kKeyA, testing::kKeyS, testing::kKeyD});
             return true;
         },
         kNoMouse},
        {"a device node no driver answers", [](auto& d) { return d.add_node("event0"); }, kNoMouse},
        {"a mouse this user may not open",
         [](auto& d) {
             d.add("event0", {testing::kButtonLeft, testing::kButtonRight});
             d.forbid("event0");
             d.add("event1", {testing::kKeyA});
             d.forbid("event1");
             return true;
         },
         kMayNotRead},
        {"device nodes this user may not open",
         [root](auto& d) {
             if (!root || !d.add_node("event0") || !d.add_node("event1")) return false;
             d.forbid("event0");
             d.forbid("event1");
             return true;
         },
         kMayNotRead},
    };
    for (const Case& c : cases) {
        testing::InputDevices devices;
        if (!c.make(devices)) {
            std::printf("skipped here: %s\n", c.name);
            continue;
        }
        ScopedEnvs env(devices.environment());
        auto r = testing::run(testing::InputDevices::run_without_override(
            {PELLUMO_BINARY, "record", "--seconds", "1", "--no-microphone"}));
        ASSERT_EQ(r.code, 0) << c.name << ": " << r.err;
        const auto at = r.err.find(c.note);
        EXPECT_NE(at, std::string::npos) << c.name << ": " << r.err;
        if (at != std::string::npos) {
            EXPECT_EQ(r.err.find("Clicks are not recorded", at + 1), std::string::npos)
                << c.name << ", said once: " << r.err;
        }
        EXPECT_EQ(r.err.find("tells nothing of the pointer"), std::string::npos) << c.name << ": " << r.err;
        // The pointer is recorded all the same.
        const fs::path folder = r.out.substr(0, r.out.size() - 1);
        auto log = EventLog::load(folder / kEventsFile);
        ASSERT_TRUE(log) << c.name << ": " << log.error().text();
        ASSERT_FALSE(log->cursor.empty()) << c.name;
        EXPECT_EQ(std::pair(log->cursor[0].x, log->cursor[0].y), std::pair(0.5f, 0.5f)) << c.name;
        EXPECT_TRUE(log->clicks.empty()) << c.name;
        std::set<std::string> read;
        for (const auto& a : devices.answers())
            if (a.what != "has") read.insert(a.device + " (" + a.what + ")");
        EXPECT_TRUE(read.empty()) << c.name << ": read " << ::testing::PrintToString(read);
    }
}

// A press is a click at the moment the recorder first saw the button down, where the pointer was;
// any mouse counts; a device without a left button (a keyboard) is asked what it is and nothing
// more, and no device's events are read.
TEST(RecordCommand, RecordsTheClicksOfTheMiceWhereAndWhenTheyHappen) {
    testing::PointerDesktop desktop(320, 240);
    desktop.move_pointer(80, 60);
    testing::TempDir data;
    testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
    testing::ScopedEnv backend("PELLUMO_CAPTURE", "portal");
    testing::InputDevices devices;
    devices.add("event0", {testing::kButtonLeft, testing::kButtonRight, testing::kButtonMiddle});
    devices.add("event1", {testing::kKeyA, testing::kKeyS, testing::kKeyD});
    devices.add("event2", {testing::kButtonLeft, testing::kButtonRight});
    devices.add("event3", {testing::kButtonLeft, testing::kButtonRight});
    devices.forbid("event3");                  // one mouse out of reach is no reason to record no clicks
    devices.hold("event1", {testing::kKeyA});  // typing while recording: never to be seen

    Pellumo pellumo;
    std::optional<platform::Process> recorder;
    {
        ScopedEnvs env(devices.environment());
        auto argv = testing::InputDevices::run_without_override({PELLUMO_BINARY, "record", "--no-microphone"});
        auto p = platform::Process::start({argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                           platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe});
        ASSERT_TRUE(p) << p.error().text();
        recorder.emplace(std::move(*p));
    }
    auto out = platform::drain(std::move(recorder->output));
    auto err = platform::drain(std::move(recorder->errors));
    auto folder = pellumo.take(milliseconds(20'000));
    ASSERT_TRUE(folder);
    const fs::path journal = *folder / kPointerJournalFile;
    ASSERT_TRUE(wait_for_text(journal, "\nfirst "));
    auto first_frame = read_pointer_journal(journal);
    ASSERT_TRUE(first_frame && first_frame->first_frame);
    const std::int64_t first_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(first_frame->first_frame->time_since_epoch()).count();

    // Holds the button down until the recorder has seen it, then lets go until it has seen that.
    // The click's moment lies between the last answer "up" and the first answer "down".
    auto press = [&](const std::string& device, int button) -> std::pair<double, double> {
        const auto before = devices.answers();
        devices.hold(device, {button});
        auto down = devices.wait_held(device, {button}, before.size());
        EXPECT_TRUE(down) << device << " was never seen held";
        const std::size_t seen = devices.answers().size();
        devices.hold(device, {});
        EXPECT_TRUE(devices.wait_held(device, {}, seen)) << device << " was never seen let go";
        std::int64_t up = 0;
        for (const auto& a : before)
            if (a.what == "held" && a.device == device) up = a.at;
        EXPECT_GT(up, 0) << device << " was not read before the press";
        return {double(up - first_ns) / 1e9, double(down ? down->at - first_ns : 0) / 1e9};
    };
    // A pointer move the recorder has seen: it is in the journal.
    auto move = [&](int x, int y) {
        desktop.move_pointer(x, y);
        return wait_for_text(journal, " " + std::to_string(x) + " " + std::to_string(y) + "\n");
    };

    ASSERT_TRUE(move(80, 60));
    const auto left = press("event0", testing::kButtonLeft);
    ASSERT_TRUE(move(240, 180));
    const auto right = press("event2", testing::kButtonRight);
    // The middle button is not a click.
    press("event0", testing::kButtonMiddle);
    ::kill(recorder->pid(), SIGINT);
    EXPECT_EQ(recorder->wait().value_or(-1), 128 + SIGINT) << "stopped as by Ctrl+C";
    const std::string said = err.get();
    EXPECT_EQ(said.find("Clicks are not recorded"), std::string::npos) << said;
    EXPECT_EQ(out.get(), folder->string() + "\n");

    auto log = EventLog::load(*folder / kEventsFile);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_EQ(log->clicks.size(), 2u);
    const struct {
        Button button;
        float x, y;
        std::pair<double, double> between;
    } want[] = {{Button::Left, 0.25f, 0.25f, left}, {Button::Right, 0.75f, 0.75f, right}};
    for (std::size_t i = 0; i < 2; ++i) {
        const Click& got = log->clicks[i];
        std::printf("click %zu at %.4f s, between %.4f and %.4f\n", i, got.t, want[i].between.first,
                    want[i].between.second);
        EXPECT_EQ(got.button, want[i].button) << "click " << i;
        EXPECT_EQ(std::pair(got.x, got.y), std::pair(want[i].x, want[i].y)) << "click " << i;
        EXPECT_GT(got.t, want[i].between.first - 1e-6) << "click " << i << " before the last answer \"up\"";
        EXPECT_LE(got.t, want[i].between.second + 1e-6) << "click " << i << " after the first answer \"down\"";
    }

    // The keyboard was asked what it is, never what it holds; no device's events were read; the
    // mouse this user may not open was never asked anything.
    std::set<std::string> asked;
    for (const auto& a : devices.answers())
        if ((a.device != "event0" && a.device != "event2") || a.what == "read") asked.insert(a.device + " " + a.what);
    EXPECT_EQ(asked, std::set<std::string>{"event1 has"});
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
    std::ignore = recorder.wait();  // its status says only that it was killed
    EXPECT_FALSE(fs::exists(*folder / kProjectFile));

    // Opened by any command, it is recovered first: a project from the recording itself and the
    // pointer from the journal. The list shows it so.
    auto track = pellumo.run({"track", folder->string()});
    ASSERT_EQ(track.code, 0) << track.err;
    EXPECT_TRUE(fs::exists(*folder / kProjectFile));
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

    auto exported =
        pellumo.run({"export", folder->string(), "--output", (pellumo.library.path() / "out.mp4").string()});
    EXPECT_EQ(exported.code, 0) << exported.err;
    EXPECT_TRUE(fs::is_regular_file(pellumo.library.path() / "out.mp4"));
}

}  // namespace
}  // namespace pellumo
