// Runs the built `pellumo export` and `pellumo analyse` on small takes made by ffmpeg.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/project.h"
#include "testing/https_server.h"
#include "testing/media.h"
#include "platform/process.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

// What one run of the built program gave back. The code stays -1 when the process could not be
// started or its wait failed.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// The program runs with no input, and both standard output and standard error come back as pipes
// for the test to read.
platform::Command pellumo_command(std::vector<std::string> args) {
    return {PELLUMO_BINARY, std::move(args), platform::Stdio::Null, platform::Stdio::Pipe, platform::Stdio::Pipe};
}

// Standard error is drained on its own while standard output is read to its end. A child that
// fills the error pipe with progress lines then can't block while the test waits on its output.
Outcome run_pellumo(std::vector<std::string> args) {
    auto process = platform::Process::start(pellumo_command(std::move(args)));
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return {};
    auto err = platform::drain(std::move(process->errors));
    Outcome run;
    run.out = platform::read_to_end(process->output).value_or("");
    run.err = err.get();
    // The exit code comes last: both pipes are read to their end first, so the process has closed
    // them.
    run.code = process->wait().value_or(-1);
    return run;
}

// Gives the first video stream's width, height and frame rate as one CSV line, such as
// "1920,1080,30/1\n", or an empty string when ffprobe can't run.
std::string probe_size(const fs::path& file) {
    return testing::run(testing::system_ffprobe(),
                        {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height,r_frame_rate",
                         "-of", "csv=p=0", file.string()})
        .value_or("");
}

// Each test gets a temporary directory holding one take folder. An export without --output lands
// beside the folder, named after it.
class Commands : public ::testing::Test {
protected:
    void SetUp() override {
        testing::clear_data_home();  // the program looks for ffmpeg in its own tools folder first
        // A take folder's name is what exported files are called, for example "2024-05-01
        // 10.12.33.mp4" in the same directory.
        folder = dir.path() / "2024-05-01 10.12.33";
        fs::create_directory(folder);
    }
    // Writes a recording made from `spec` and a project.json that gives only duration, width and
    // height. The project's duration is passed apart from the recording's length.
    void make_take(testing::ScreenSpec spec, double duration) {
        auto made = testing::make_screen(folder / "screen.mov", spec);
        ASSERT_TRUE(made) << made.error().text();
        Project p;
        p.duration = duration;
        p.width = spec.width;
        p.height = spec.height;
        ASSERT_TRUE(p.save(folder / "project.json"));
    }
    // Reads the project as the last command saved it; value() throws when it can't be read.
    Project project() { return Project::load(folder / "project.json").value(); }

    testing::TempDir dir;
    fs::path folder;
};

// Half a second at 30 fps is 15 frames, which the final progress line must count.
TEST_F(Commands, ExportWritesBesideTheTakeAndReportsProgress) {
    make_take({.seconds = 0.5}, 0.5);
    auto run = run_pellumo({"export", folder.string(), "--fps", "30"});
    ASSERT_EQ(run.code, 0) << run.err;
    const fs::path saved = dir.path() / "2024-05-01 10.12.33.mp4";
    EXPECT_EQ(run.out, "Saved " + saved.string() + "\n");
    EXPECT_EQ(probe_size(saved), "1920,1080,30/1\n");
    // Standard error is not a terminal here: plain lines, no bar redrawn with carriage returns, and
    // the last one is the final state however seldom lines are written.
    EXPECT_TRUE(run.err.ends_with("\n")) << run.err;
    // rfind starts one character before the trailing newline, so it finds the newline that ends
    // the line before the last. With "a\nb\n" it finds index 1, and the last line starts at 2.
    // With one line only, rfind gives npos and npos + 1 wraps to 0, the whole text.
    const std::string last = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("100%  15/15 frames")) << run.err;
    EXPECT_EQ(run.err.find('\r'), std::string::npos);

    // Naming the size and the output file: 1440p comes out at 2560 × 1440.
    auto other = run_pellumo(
        {"export", folder.string(), "--size", "1440p", "--fps", "30", "--output", (dir.path() / "other.mp4").string()});
    ASSERT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(probe_size(dir.path() / "other.mp4"), "2560,1440,30/1\n");
}

// Several takes go one after the other, each with its own progress; a broken one is named and the rest go on.
TEST_F(Commands, ExportsSeveralTakesAndGoesOnAfterAFailure) {
    // Three takes: the first, a copy of it, and one whose project is valid but whose recording is
    // not a video.
    make_take({.seconds = 0.5}, 0.5);
    const fs::path first = folder, broken = dir.path() / "broken", last = dir.path() / "last";
    fs::create_directory(broken);
    fs::copy(first, last);
    fs::copy(first / "project.json", broken / "project.json");
    testing::write_file(broken / "screen.mov", "not a video");
    auto run = run_pellumo({"export", first.string(), broken.string(), last.string(), "--format", "gif", "--size",
                            "480", "--fps", "10", "--quality", "small"});
    // One failed take makes the exit code 1, though the other two were saved.
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.out, "Saved " + (dir.path() / "2024-05-01 10.12.33.gif").string() + "\nSaved " +
                           (dir.path() / "last.gif").string() + "\n");
    // A GIF's --size is a width: 480 keeps the 16:9 recording's shape, so it comes out 480 × 270.
    // Half a second at 10 fps is 5 frames.
    EXPECT_EQ(probe_size(dir.path() / "last.gif"), "480,270,10/1\n");
    EXPECT_FALSE(fs::exists(dir.path() / "broken.gif"));
    // Each take's last progress line says which it was and how it ended.
    EXPECT_NE(run.err.find("\n1/3 2024-05-01 10.12.33: 100%  5/5 frames"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("\n3/3 last: 100%  5/5 frames"), std::string::npos) << run.err;
    // The failing take's error carries its "2/3 broken: " label, so it can be told from the others
    // in a mixed log.
    EXPECT_NE(run.err.find("\npellumo export: 2/3 broken: Reading the recording failed: "), std::string::npos)
        << run.err;
    EXPECT_TRUE(run.err.ends_with("2 of 3 takes exported; these failed:\n  " + broken.string() + "\n")) << run.err;

    // All well: no summary, exit code 0.
    run = run_pellumo({"export", first.string(), last.string(), "--format", "webm", "--fps", "30"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.err.find("takes exported"), std::string::npos) << run.err;
    EXPECT_EQ(probe_size(dir.path() / "last.webm"), "1920,1080,30/1\n");
}

// The folder "x" doesn't exist, yet every case with code 2 fails on its arguments before any take
// is opened. The fixture's folder has neither project nor recording, so it fails with 1 when
// reading the project.
TEST_F(Commands, ExportFailuresExitNonZeroWithTheirChain) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"export"}, 2, "pellumo export: the take folder is missing\n"},
        {{"export", "x", "--size", "720p"}, 2, "pellumo export: --size must be 1080p, 1440p or 4k\n"},
        {{"export", "x", "--fps", "24"}, 2, "pellumo export: --fps must be 30 or 60\n"},
        {{"export", folder.string()}, 1, "pellumo export: Reading the project: "},
        {{"export", "x", "--format", "mov"}, 2, "pellumo export: --format must be mp4, webm or gif\n"},
        {{"export", "x", "--quality", "high"}, 2, "pellumo export: --quality must be small, balanced or best\n"},
        // A GIF's sizes are widths of its own, and its size may come before the format.
        {{"export", "x", "--size", "1080p", "--format", "gif"},
         2,
         "pellumo export: a GIF's --size must be 480, 720 or 1080\n"},
        {{"export", "x", "--format", "gif", "--fps", "60"}, 2, "pellumo export: a GIF's --fps must be 10, 15 or 30\n"},
        {{"export", "x", "y", "--output", "z.mp4"}, 2, "pellumo export: --output names the file of one take only\n"},
    };
    // A substring match, since a usage error is followed by the usage text.
    for (auto& c : cases) {
        auto run = run_pellumo(c.args);
        EXPECT_EQ(run.code, c.code) << run.err;
        EXPECT_TRUE(run.err.find(c.err) != std::string::npos) << run.err;
    }
    // None of these runs may leave an export of the fixture's take.
    EXPECT_FALSE(fs::exists(dir.path() / "2024-05-01 10.12.33.mp4"));
}

// How a script starts a job with `cmd &`: Ctrl+C ignored, inherited through exec.
platform::Command background_job(platform::Command command) {
    // "$0" becomes the program and "$@" its arguments. exec keeps SIGINT ignored in the program,
    // as a shell's background job has it. The cases still expect the same exit code and cleanup as
    // in the foreground.
    std::vector<std::string> args{"-c", "trap '' INT; exec \"$0\" \"$@\"", command.program.string()};
    args.insert(args.end(), command.args.begin(), command.args.end());
    command.program = "/bin/sh";
    command.args = std::move(args);
    return command;
}

// Reads standard error until `text` shows, so a signal comes while the work is under way; what
// was read is added to `err`.
void read_until(platform::Process& process, std::string_view text, std::string* err = nullptr) {
    // Bytes go on being read until `text` appears, however the reads split it.
    std::string read;
    char buf[256];
    while (read.find(text) == std::string::npos) {
        auto n = platform::read_some(process.errors, std::as_writable_bytes(std::span(buf)));
        // End of file or a read error fails the test here, so a process that exits without
        // printing `text` can't make the loop spin.
        ASSERT_TRUE(n && *n > 0) << read;
        read.append(buf, *n);
    }
    if (err) *err += read;
}

TEST_F(Commands, EveryStopSignalCancelsTheExportAndLeavesNoFile) {
    // Ten seconds at 30 fps is 300 frames, enough that the export is still under way when the
    // signal arrives.
    make_take({.seconds = 10, .gap_start = 20, .gap_end = 20}, 10);
    const fs::path earlier = dir.path() / "2024-05-01 10.12.33.mp4";
    struct Case {
        int signal;
        bool background;
    } cases[] = {
        {SIGINT, false}, {SIGTERM, false}, {SIGHUP, false}, {SIGINT, true}, {SIGTERM, true}, {SIGHUP, true},
    };
    for (const auto& c : cases) {
        // The signal's name and whether it was a background job go into every failure message, to
        // tell the six cases apart.
        const std::string what = std::string(strsignal(c.signal)) + (c.background ? ", background" : "");
        auto command = pellumo_command({"export", folder.string(), "--fps", "30"});
        auto process = platform::Process::start(c.background ? background_job(command) : command);
        ASSERT_TRUE(process) << what;
        // frames_text writes " frames, " only once at least one frame is done and time has passed,
        // so the signal comes mid-export.
        read_until(*process, " frames, ");  // the first frames are written
        ::kill(process->pid(), c.signal);
        ::kill(process->pid(), c.signal);  // a second one changes nothing
        auto rest = platform::read_to_end(process->errors);
        // A stop ends with 128 plus the signal's number, 130 for SIGINT, as a shell reports a
        // process killed by it.
        EXPECT_EQ(process->wait().value_or(-1), 128 + c.signal) << what;
        EXPECT_NE(rest.value_or("").find("Export cancelled"), std::string::npos) << what << ": " << *rest;
        EXPECT_FALSE(fs::exists(earlier)) << what;
        // Nothing but the take folder may remain: neither the video nor any temporary file.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_TRUE(e.path() == folder) << what << ": left " << e.path();
    }
}

// Whether a running process was given `text` as one of its arguments.
bool in_a_command_line(const std::string& text) {
    // Each numeric entry under /proc is a process. Its cmdline holds the arguments, each ended by
    // a NUL byte.
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string pid = e.path().filename().string();
        // Entries whose names are not all digits are skipped, since they are not processes.
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string args = testing::read_file(e.path() / "cmdline");
        // Each argument is compared whole. For "ab\0c\0": at 0 it compares "ab", then at 3 it
        // compares "c", then at reaches 5, the size, and the loop ends.
        for (std::size_t at = 0; at < args.size(); at = args.find('\0', at) + 1) {
            if (args.compare(at, args.find('\0', at) - at, text) == 0) return true;
            // A last argument without a NUL would make find give npos, and npos + 1 wraps to 0.
            // Breaking here keeps the loop from starting over.
            if (args.find('\0', at) == std::string::npos) break;
        }
    }
    return false;
}

// A killed export (kill -9, a power cut) never takes the finished file's name: the earlier export
// stays as it was.
TEST_F(Commands, AKilledExportLeavesTheEarlierOne) {
    make_take({.seconds = 10, .gap_start = 20, .gap_end = 20}, 10);
    const fs::path earlier = dir.path() / "2024-05-01 10.12.33.mp4";
    testing::write_file(earlier, "an earlier export");
    auto process = platform::Process::start(pellumo_command({"export", folder.string(), "--fps", "30"}));
    ASSERT_TRUE(process);
    read_until(*process, " frames, ");
    process->kill();
    // SIGKILL can't be handled, so the exit code is 128 plus its number and no cleanup runs.
    EXPECT_EQ(process->wait().value_or(-1), 128 + SIGKILL);
    EXPECT_EQ(testing::read_file(earlier), "an earlier export");

    // What it was writing stays hidden beside the take until the library is next listed, once it is
    // older than a running export could leave it.
    std::vector<fs::path> left;
    // The export writes to a hidden file named after the take, starting with a dot, and exactly
    // one such file is expected.
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (e.path().filename().string().starts_with(".2024-05-01 10.12.33.exporting-")) left.push_back(e.path());
    ASSERT_EQ(left.size(), 1u);
    // The killed export's encoder runs on by itself to the end of its input, still writing the file.
    while (in_a_command_line(left[0].string())) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // PELLUMO_LIBRARY points `takes` at this directory, so listing the library looks beside this
    // take.
    testing::ScopedEnv library("PELLUMO_LIBRARY", dir.path().string());
    ASSERT_EQ(run_pellumo({"takes"}).code, 0);
    // The first listing comes right after the writing stopped, so the file is too new to remove.
    EXPECT_TRUE(fs::exists(left[0])) << "changed a moment ago: it could be an export under way";
    // Moving its time back an hour makes it older than a running export could leave it.
    fs::last_write_time(left[0], fs::file_time_type::clock::now() - std::chrono::hours(1));
    auto listed = run_pellumo({"takes"});
    ASSERT_EQ(listed.code, 0) << listed.err;
    // A listed take's line starts with its folder name and a tab.
    EXPECT_NE(listed.out.find("2024-05-01 10.12.33\t"), std::string::npos) << listed.out;
    EXPECT_FALSE(fs::exists(left[0]));
    EXPECT_EQ(testing::read_file(earlier), "an earlier export");
}

// A take whose recorder was killed before it wrote the project: every command that opens it
// recovers it first, as the window's list does.
TEST_F(Commands, EveryCommandRecoversATakeCutShort) {
    // Each case starts from a folder holding only a recording, 320 pixels wide and 4 seconds long,
    // with no project.json.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"track", folder.string(), "--fps", "10"}, "{\"fps\":10.0,"},
        {{"analyse", folder.string()}, "1 cut · 0:04 → 0:02\n"},
        {{"export", folder.string(), "--fps", "30"}, "Saved "},
    };
    for (const auto& c : cases) {
        // The folder is made anew for each command, so a project written by one case can't serve
        // the next.
        fs::remove_all(folder);
        fs::create_directory(folder);
        ASSERT_TRUE(testing::make_screen(folder / "screen.mov", {.seconds = 4, .gap_start = 1, .gap_end = 3}));
        auto run = run_pellumo(c.args);
        EXPECT_EQ(run.code, 0) << c.args[0] << ": " << run.err;
        EXPECT_TRUE(run.out.starts_with(c.out)) << c.args[0] << ": " << run.out;
        auto recovered = Project::load(folder / "project.json");
        ASSERT_TRUE(recovered) << c.args[0];
        // The recovered duration comes from the recording, within 0.05 s.
        EXPECT_NEAR(recovered->duration, 4, 0.05) << c.args[0];
        EXPECT_EQ(recovered->width, 320u) << c.args[0];
    }
}

// A take the user may not write is told before its whole sound is listened to, with the file named.
TEST_F(Commands, AnalyseOfATakeItCannotWriteSaysSoFirst) {
    make_take({.seconds = 1}, 1);
    struct Case {
        std::string name;
        std::function<std::vector<std::string>()> prepare;
        std::string err;
    } cases[] = {
        {"read-only take",
         [&] {
             // Root writes anywhere: the command runs as an ordinary user then, the take being root's.
             fs::permissions(dir.path(), fs::perms(0755));
             fs::permissions(folder, fs::perms(0555));
             // Run as root, the command is started through setpriv under another user and group id
             // with no groups, since root writes anywhere.
             if (::geteuid() != 0) return std::vector<std::string>{PELLUMO_BINARY};
             return std::vector<std::string>{
                 "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--", PELLUMO_BINARY};
         },
         "pellumo analyse: Can't write " + (folder / "loudness.json").string() + ": Permission denied\n"},
        {"a folder where the levels go",
         [&] {
             // A directory where the level track's file goes makes writing it fail with "Is a
             // directory".
             fs::create_directory(folder / "loudness.json");
             return std::vector<std::string>{PELLUMO_BINARY};
         },
         "pellumo analyse: Can't write " + (folder / "loudness.json").string() + ": Is a directory\n"},
    };
    // The project's text before the runs: a failed analyse must leave it byte for byte.
    const std::string before = testing::read_file(folder / "project.json");
    for (const auto& c : cases) {
        std::vector<std::string> argv = c.prepare();
        platform::Command command{argv[0],
                                  {argv.begin() + 1, argv.end()},
                                  platform::Stdio::Null,
                                  platform::Stdio::Pipe,
                                  platform::Stdio::Pipe};
        command.args.insert(command.args.end(), {"analyse", folder.string()});
        auto process = platform::Process::start(command);
        ASSERT_TRUE(process) << c.name;
        auto err = platform::drain(std::move(process->errors));
        (void)platform::read_to_end(process->output);
        EXPECT_EQ(process->wait().value_or(-1), 1) << c.name;
        EXPECT_EQ(err.get(), c.err) << c.name;
        EXPECT_EQ(testing::read_file(folder / "project.json"), before) << c.name;
        // The folder is made writable again before the next case, and the stray loudness.json is
        // removed.
        fs::permissions(folder, fs::perms(0755));
        fs::remove_all(folder / "loudness.json");
    }
}

// A size beyond the H.264 level common players stop at is said before the export starts.
TEST_F(Commands, ExportSaysWhenTheSizeIsBeyondCommonPlayers) {
    // A 320 × 240 take exported at 4k: 3840 / 320 = 12, and 240 × 12 = 2880, the height the note
    // names.
    make_take({.width = 320, .height = 240, .seconds = 0.1, .sound = false}, 0.1);
    auto run = run_pellumo({"export", folder.string(), "--size", "4k", "--fps", "30"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(
        run.err.starts_with("3840 × 2880 at 30 fps needs H.264 level 6.0: many phones, TVs and computers can't "
                            "play it (they stop at level 5.2)\n"))
        << run.err;
    run = run_pellumo({"export", folder.string(), "--size", "1440p", "--fps", "30"});
    ASSERT_EQ(run.code, 0) << run.err;
    // At 1440p there is no note about H.264.
    EXPECT_EQ(run.err.find("H.264"), std::string::npos) << run.err;
}

// After a cancelled download the last progress line is the download's, not a count of frames.
TEST_F(Commands, ACancelledDownloadEndsOnTheDownloadsLine) {
    // An empty folder becomes the whole PATH, so the program finds no ffmpeg there.
    const fs::path empty = dir.path() / "no tools";
    fs::create_directory(empty);
    make_take({.seconds = 0.5}, 0.5);  // made before PATH loses ffmpeg
    // The test is skipped when ffmpeg sits in either of these folders.
    if (fs::exists("/usr/local/bin/ffmpeg") || fs::exists("/opt/homebrew/bin/ffmpeg")) GTEST_SKIP();
    testing::HttpsServer server(dir.path());
    // The feed serves a checksum list naming the archive that the second route serves.
    server.route("/checksums.sha256", testing::Response{.body = "0  ffmpeg-master-latest-linux64-gpl.zip\n"});
    server.route(
        "/ffmpeg-master-latest-linux64-gpl.zip",
        testing::Response{.body = std::string(1 << 23, 'z'), .piece = 16384, .pause = std::chrono::milliseconds(20)});
    testing::ScopedEnv path("PATH", empty.string());
    // PELLUMO_FFMPEG_FEED sends the download to the local HTTPS server, and PELLUMO_FFMPEG_FEED_CA
    // names its certificate authority.
    testing::ScopedEnv feed("PELLUMO_FFMPEG_FEED", server.base_url());
    testing::ScopedEnv ca("PELLUMO_FFMPEG_FEED_CA", server.ca_file().string());
    auto process = platform::Process::start(pellumo_command({"export", folder.string()}));
    ASSERT_TRUE(process);
    std::string rest;
    read_until(*process, "Getting ffmpeg", &rest);
    // Waiting for the archive's request means the signal comes while bytes are being fetched, not
    // before the download begins.
    while (server.requests("/ffmpeg-master-latest-linux64-gpl.zip") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(process->pid(), SIGINT);
    rest += platform::read_to_end(process->errors).value_or("");
    EXPECT_EQ(process->wait().value_or(-1), 130);
    ASSERT_TRUE(rest.ends_with("Export cancelled\n")) << rest;
    // With the cancellation message cut off, the line before it must be the download's, and no
    // frame count may appear anywhere.
    rest.resize(rest.size() - std::strlen("Export cancelled\n"));
    const std::string last = rest.substr(rest.rfind('\n', rest.size() - 2) + 1);
    EXPECT_TRUE(last.starts_with("Getting ffmpeg (first export only)… ")) << rest;
    EXPECT_EQ(rest.find("frames"), std::string::npos) << rest;
}

TEST_F(Commands, AnalyseOfAnUnreadableRecordingFails) {
    make_take({.seconds = 1}, 1);
    // An empty recording: analyse must say it can't read it, naming the file, and change nothing.
    testing::write_file(folder / "screen.mov", "");
    const std::string before = testing::read_file(folder / "project.json");
    auto run = run_pellumo({"analyse", folder.string()});
    EXPECT_EQ(run.code, 1);
    // The leading newline means the error follows the "Listening to the recording…" line.
    EXPECT_NE(run.err.find("\npellumo analyse: Reading the recording failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find((folder / "screen.mov").string() + " is empty: "), std::string::npos) << run.err;
    EXPECT_EQ(testing::read_file(folder / "project.json"), before);
}

TEST_F(Commands, AnalyseCutsThePausesAndKeepsKeptOnes) {
    // A 4-second take with its silence from 1 to 3 seconds gives one cut, with a little sound kept
    // at each side, about 1.25 to 2.75.
    make_take({.seconds = 4, .gap_start = 1, .gap_end = 3}, 4);
    auto run = run_pellumo({"analyse", folder.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "1 cut · 0:04 → 0:02\n");
    EXPECT_TRUE(fs::exists(folder / "loudness.json"));
    Project p = project();
    ASSERT_TRUE(p.blanks);
    // Without options, pause removal is switched on with the default settings, as the editor's
    // checkbox does.
    EXPECT_EQ(*p.blanks, BlankParams{});
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_NEAR(p.cuts[0].start, 1.25, 0.06);
    EXPECT_NEAR(p.cuts[0].end, 2.75, 0.06);

    // Longer minimum pauses than the silence: nothing is cut.
    run = run_pellumo({"analyse", folder.string(), "--min-pause", "3", "--threshold-db", "-50"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "0 cuts · 0:04 → 0:04\n");
    EXPECT_EQ(project().blanks->min_pause_secs, 3.0);
    EXPECT_EQ(project().blanks->threshold_db, -50.0f);

    // The user keeps the pause; analysing again keeps it kept.
    run = run_pellumo({"analyse", folder.string(), "--min-pause", "1"});
    ASSERT_EQ(run.out, "1 cut · 0:04 → 0:02\n");
    p = project();
    // Marking the cut kept, as the user would in the editor.
    p.cuts[0].keep = true;
    ASSERT_TRUE(p.save(folder / "project.json"));
    run = run_pellumo({"analyse", folder.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    // The summary counts only removed cuts, so the kept cut gives "0 cuts" while the project still
    // holds it.
    EXPECT_EQ(run.out, "0 cuts · 0:04 → 0:04\n");
    ASSERT_EQ(project().cuts.size(), 1u);
    EXPECT_TRUE(project().cuts[0].keep);
}

TEST_F(Commands, AnalyseATakeWithoutSound) {
    make_take({.seconds = 1, .sound = false}, 1);
    const std::string before = testing::read_file(folder / "project.json");
    auto run = run_pellumo({"analyse", folder.string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, "This recording has no sound, so there are no pauses to find.\n");
    // Without sound nothing is written: neither a level track nor a changed project.
    EXPECT_FALSE(fs::exists(folder / "loudness.json"));
    EXPECT_EQ(testing::read_file(folder / "project.json"), before);

    // "loud" is not a number, so it is a usage error with exit code 2, raised before the take is
    // read.
    auto bad = run_pellumo({"analyse", folder.string(), "--threshold-db", "loud"});
    EXPECT_EQ(bad.code, 2);
}

}  // namespace
}  // namespace pellumo
