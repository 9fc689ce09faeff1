// `pellumo demo` run as a newcomer would on a machine without a display or a sound server, and
// the voice it feeds to its own microphone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "testing/rigs.h"
#include "core/pauses.h"
#include "core/project.h"
#include "demo/voice.h"
#include "export/analysis.h"

namespace pellumo {
namespace {
namespace fs = std::filesystem;
using testing::Ran;
using testing::TempDir;

// The value after "Name: " on the line that starts so.
std::string line_value(const std::string& out, const std::string& name) {
    std::stringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(name + ": ")) return line.substr(name.size() + 2);
    return {};
}

// The processes running now whose environment holds `entry`.
std::vector<int> processes_with_env(const std::string& entry) {
    std::vector<int> found;
    for (const auto& proc : fs::directory_iterator("/proc")) {
        const std::string name = proc.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(proc.path() / "environ", std::ios::binary);
        for (std::string item; std::getline(environ, item, '\0');)
            if (item == entry) found.push_back(std::stoi(name));
    }
    return found;
}

// The demo as a newcomer meets it: no DISPLAY and no sound server anywhere it looks.
Ran run_demo(const TempDir& dir, const std::string& path, std::vector<std::string> extra = {}) {
    const fs::path runtime = dir.path() / "runtime", tmp = dir.path() / "tmp", library = dir.path() / "library";
    for (const auto& f : {runtime, tmp, library}) fs::create_directories(f);
    std::vector<std::string> argv{"env",
                                  "-u",
                                  "DISPLAY",
                                  "-u",
                                  "WAYLAND_DISPLAY",
                                  "-u",
                                  "PULSE_SERVER",
                                  "-u",
                                  "DBUS_SESSION_BUS_ADDRESS",
                                  "XDG_RUNTIME_DIR=" + runtime.string(),
                                  "HOME=" + dir.path().string(),
                                  "TMPDIR=" + tmp.string(),
                                  "PELLUMO_LIBRARY=" + library.string(),
                                  "PATH=" + path,
                                  PELLUMO_BINARY,
                                  "demo"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return testing::run(argv);
}

TEST(Demo, RecordsCutsAndExportsWithServersOfItsOwn) {
    TempDir dir;
    const Ran r = run_demo(dir, std::getenv("PATH"));
    ASSERT_EQ(r.code, 0) << r.err << r.out;

    const fs::path take = line_value(r.out, "Take folder"), video = line_value(r.out, "Video");
    EXPECT_EQ(take.parent_path(), dir.path() / "library");
    for (const char* file : {kScreenFile, kEventsFile, kProjectFile, kLoudnessFile})
        EXPECT_TRUE(fs::exists(take / file)) << file;

    double recorded = 0, kept = 0;
    ASSERT_EQ(
        std::sscanf(line_value(r.out, "Length").c_str(), "%lf s recorded, %lf s after the cuts", &recorded, &kept), 2)
        << r.out;
    std::size_t zooms = 0, clicks = 0, pauses = 0;
    ASSERT_EQ(std::sscanf(line_value(r.out, "Zooms").c_str(), "%zu, from %zu clicks", &zooms, &clicks), 2) << r.out;
    ASSERT_EQ(std::sscanf(line_value(r.out, "Pauses cut").c_str(), "%zu", &pauses), 1) << r.out;
    for (const char* step : {"display ", "sound ", "scene ", "recording ", "analysis ", "export "})
        EXPECT_NE(line_value(r.out, "Time").find(step), std::string::npos) << step;

    // What was printed is what the take holds: the hands' clicks, zooms made from them, the two pauses cut.
    auto project = Project::load(take / kProjectFile);
    ASSERT_TRUE(project) << project.error().text();
    const EventLog events = EventLog::load_or_empty(take / kEventsFile);
    EXPECT_EQ(events.clicks.size(), clicks);
    EXPECT_GE(clicks, 3u);
    EXPECT_EQ(project->zooms.size(), zooms);
    EXPECT_GE(zooms, 1u);
    ASSERT_TRUE(project->blanks.has_value());
    EXPECT_EQ(removed_cut_count(project->cuts), pauses);
    EXPECT_GE(pauses, 2u);
    EXPECT_NEAR(project->duration, recorded, 0.05);
    EXPECT_GE(recorded, 11.5);
    EXPECT_NEAR(kept_duration(project->kept_segments()), kept, 0.05);
    EXPECT_LT(kept, recorded - 3);  // each of the voice's two pauses loses 1.7 s

    // The MP4: 1080p at 30 fps, picture and sound, as long as what the cuts keep.
    auto info = testing::probe(video);
    ASSERT_TRUE(info) << video;
    const auto* picture = info->find("video");
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->codec_name, "h264");
    EXPECT_EQ(picture->width, 1920);
    EXPECT_EQ(picture->height, 1080);
    ASSERT_NE(info->find("audio"), nullptr);
    EXPECT_EQ(info->find("audio")->codec_name, "aac");
    EXPECT_NEAR(info->duration, kept, 0.25);
    EXPECT_NEAR(double(testing::frame_times(video).size()), kept * 30, 3);

    // Everything it started has ended and left nothing: no process of this run (each inherits its temporary
    // folder; the X server's display number may already serve another program), and the sound server's folder.
    EXPECT_EQ(processes_with_env("TMPDIR=" + (dir.path() / "tmp").string()), std::vector<int>{});
    EXPECT_TRUE(fs::is_empty(dir.path() / "tmp"));
}

TEST(Demo, SaysInOneLineWhatIsMissing) {
    TempDir dir, empty;
    struct Case {
        std::vector<std::string> args;
        std::string path, message;
    } cases[] = {
        {{}, empty.path().string(), "pellumo demo: Xvfb is not installed (Debian package xvfb)\n"},
        {{"--here"}, std::getenv("PATH"), "pellumo demo: --here needs a display to record, and none is reachable\n"},
    };
    for (const auto& c : cases) {
        const Ran r = run_demo(dir, c.path, c.args);
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(fs::is_empty(dir.path() / "library"));
    }
}

// The analysis finds the voice's two pauses and nothing else: its words never fall silent for long.
TEST(DemoVoice, PausesOnlyWhereTold) {
    const int rate = 16000;
    const Span pauses[] = {{3.0, 5.2}, {7.4, 9.6}};
    const auto samples = demo::speech_like_sound(14, pauses, rate);
    ASSERT_EQ(samples.size(), std::size_t(14 * rate));
    std::vector<float> floats(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) floats[i] = samples[i] / 32768.0f;
    const Loudness loudness{0.05, sound_levels(std::as_bytes(std::span(floats)))};
    const auto cuts = detect_pauses(loudness, 14, BlankParams{});
    std::string found;
    for (const auto& c : cuts) found += " " + std::to_string(c.start) + "-" + std::to_string(c.end);
    ASSERT_EQ(cuts.size(), 2u) << found;
    // Within the fade of a syllable at either edge.
    for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_NEAR(cuts[k].start, pauses[k].first + 0.25, 0.15) << found;
        EXPECT_NEAR(cuts[k].end, pauses[k].second - 0.25, 0.15) << found;
    }
}

TEST(DemoVoice, WritesAWavThatFfprobeReads) {
    TempDir dir;
    const auto samples = demo::speech_like_sound(1.5, {}, 48000);
    ASSERT_TRUE(demo::write_wav(dir.path() / "voice.wav", samples, 48000));
    auto info = testing::probe(dir.path() / "voice.wav");
    ASSERT_TRUE(info);
    const auto* sound = info->find("audio");
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->codec_name, "pcm_s16le");
    EXPECT_EQ(sound->sample_rate, 48000);
    EXPECT_EQ(sound->channels, 1);
    EXPECT_NEAR(info->duration, 1.5, 0.01);
}

}  // namespace
}  // namespace pellumo
