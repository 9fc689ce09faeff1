// Runs the built `pellumo` program on small take folders.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/project.h"
#include "platform/process.h"
#include "render/scene.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

// The code stays -1 when the program could not be started or its exit status could not be read, so
// a test that expects 0, 1 or 2 fails rather than passing by accident.
struct Outcome {
    int code = -1;
    std::string out, err;
};

// Runs the built binary with no input and both output streams piped. A start failure is recorded
// as a test failure and gives an empty Outcome.
Outcome run_pellumo(std::vector<std::string> args) {
    platform::Command command{PELLUMO_BINARY, std::move(args), platform::Stdio::Null, platform::Stdio::Pipe,
                              platform::Stdio::Pipe};
    auto process = platform::Process::start(command);
    EXPECT_TRUE(process) << process.error().text();
    if (!process) return {};
    // The error stream is handed to drain before the output is read to its end, and its text is
    // only taken afterwards, so a program writing much to its error stream cannot stall while the
    // output is being read.
    auto err = platform::drain(std::move(process->errors));
    Outcome run;
    run.out = platform::read_to_end(process->output).value_or("");
    run.err = err.get();
    run.code = process->wait().value_or(-1);
    return run;
}

class TrackCommand : public testing::Test {
protected:
    // mkdtemp replaces the XXXXXX in place, which is why it is given the string's own writable
    // buffer. Each test gets a fresh folder and a 2-second 1280x720 project with one zoom and
    // pointer samples at t = 0, 1 and 2.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "pellumo-track-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        project.duration = 2;
        project.width = 1280;
        project.height = 720;
        project.zooms = {Zoom{0.5, 1.5, 2.0f, 0.3f, 0.7f}};
        events.cursor = {{0, 0.2f, 0.3f}, {1, 0.4f, 0.6f}, {2, 0.5f, 0.5f}};
    }
    void TearDown() override { fs::remove_all(folder); }

    void write(const char* name, const std::string& text) { std::ofstream(folder / name) << text; }

    fs::path folder;
    Project project;
    EventLog events;
};

// The expected text comes from the same Scene built in this process, so the command must print
// exactly the editor's track plus a newline. Without flags that is 30 fps at long side 1920. With
// long side 64, 1280x720 scales to 64x36 (720 x 64 / 1280). The flags may come before or after the
// folder.
TEST_F(TrackCommand, PrintsTheEditorsTrack) {
    ASSERT_TRUE(project.save(folder / kProjectFile));
    write(kEventsFile, events.to_json());
    const Scene scene = Scene::make(project, events);

    const OutputSize editor = output_size(project, 1920);
    Outcome run = run_pellumo({"track", folder.string()});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, scene.track(30, editor.width, editor.height).to_json() + "\n");

    const OutputSize small = output_size(project, 64);
    run = run_pellumo({"track", "--fps", "12.5", folder.string(), "--long-side", "64"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, scene.track(12.5, small.width, small.height).to_json() + "\n");
    EXPECT_NE(run.out.find(R"({"fps":12.5,"width":64,"height":36,)"), std::string::npos) << run.out;
}

// With no events file the output must equal a scene made from an empty log. The default long side
// 1920 turns 1280x720 into 1920x1080.
TEST_F(TrackCommand, AMissingLogMeansNoPointer) {
    ASSERT_TRUE(project.save(folder / kProjectFile));
    const Outcome run = run_pellumo({"track", folder.string(), "--fps", "1"});
    EXPECT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(run.out, Scene::make(project, {}).track(1, 1920, 1080).to_json() + "\n");
    EXPECT_NE(run.out.find(R"("frames":[0.0,0.0,1.0,0.0,0.0,0.0,)"), std::string::npos) << run.out;
}

// The project file is removed before every case, so the "missing" case has none. Each failure must
// exit 1, print nothing on standard output, and name both the file's path and the reason.
TEST_F(TrackCommand, AProjectThatCannotBeReadIsAnErrorNamingTheFile) {
    const std::string path = (folder / kProjectFile).string();
    struct Case {
        const char* what;
        std::optional<std::string> text;
        const char* reason;
    } cases[] = {
        {"missing", std::nullopt, "No such file or directory"},
        {"not JSON", "{\"duration\": ", "line 1"},
        {"without a width", R"({"duration": 1.0, "height": 720, "zooms": []})", "\"width\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        if (c.text) write(kProjectFile, *c.text);
        const Outcome run = run_pellumo({"track", folder.string()});
        EXPECT_EQ(run.code, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(path), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    }
}

// Each case must exit 2 with the usage on standard error and nothing on standard output.
// args.back() identifies the failing case.
TEST_F(TrackCommand, RefusesBadArguments) {
    ASSERT_TRUE(project.save(folder / kProjectFile));
    const std::vector<std::string> cases[] = {
        {"track"},
        {"track", folder.string(), "--fps"},
        {"track", folder.string(), "--fps", "0"},
        {"track", folder.string(), "--fps", "nan"},
        {"track", folder.string(), "--fps", "30x"},
        {"track", folder.string(), "--long-side", "-1920"},
        {"track", folder.string(), "--size", "4k"},
        {"track", folder.string(), folder.string()},
    };
    for (const auto& args : cases) {
        const Outcome run = run_pellumo(args);
        EXPECT_EQ(run.code, 2) << args.back();
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find("usage: pellumo track"), std::string::npos) << run.err;
    }
}

}  // namespace
}  // namespace pellumo
