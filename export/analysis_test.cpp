/*
 * Tests the sound-level analysis in two layers. The first layer is sound_levels and LevelMeter.
 * They turn raw bytes of 32-bit float samples into one level in dB for each 800-sample window,
 * with a floor for silence. The second layer is run_sound_analysis and analyse_sound. They run
 * ffmpeg on a take's screen.mov and return, and for a take write, a Loudness track to
 * loudness.json. Small shell scripts are passed as the ffmpeg path to produce each failure: no
 * samples, a failed start, a stall, and a failed extraction.
 */
#include "export/analysis.h"

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/project.h"
#include "testing/media.h"

namespace fs = std::filesystem;

namespace pellumo {
namespace {

// Trailing extra_bytes are filled with 0x7f and form no whole sample. The cases show they are
// dropped: 200 floats plus one byte is 801 bytes, which reads as 200 samples.
std::vector<std::byte> as_samples(const std::vector<float>& values, std::size_t extra_bytes = 0) {
    std::vector<std::byte> bytes(values.size() * 4 + extra_bytes, std::byte{0x7f});
    std::memcpy(bytes.data(), values.data(), values.size() * 4);  // this machine is little-endian, as ffmpeg's f32le
    return bytes;
}

// A constant 0.5 gives 20·log10(0.5) = -6.0206 dB in every window. The 1000-sample case shows that
// the 200-sample tail still gets a window of its own at the same level.
TEST(SoundLevels, WindowsOf800SamplesWithAFloor) {
    struct Case {
        const char* name;
        std::vector<float> samples;
        std::size_t extra_bytes;
        std::vector<float> levels;
    } cases[] = {
        {"digital silence", std::vector<float>(800, 0.0f), 0, {-180.0f}},
        {"full scale", std::vector<float>(800, 1.0f), 0, {0.0f}},
        {"half scale", std::vector<float>(800, 0.5f), 0, {-6.0206f}},
        {"a short last window", std::vector<float>(1000, 0.5f), 0, {-6.0206f, -6.0206f}},
        {"801 bytes are 200 samples", std::vector<float>(200, 1.0f), 1, {0.0f}},
        {"three stray bytes", {}, 3, {}},
        {"nothing", {}, 0, {}},
    };
    for (auto& c : cases) {
        auto levels = sound_levels(as_samples(c.samples, c.extra_bytes));
        // ASSERT rather than EXPECT, so that a length mismatch ends the test before the loop below
        // indexes past the shorter vector.
        ASSERT_EQ(levels.size(), c.levels.size()) << c.name;
        // The tolerance of 1e-3 covers the four-decimal rounding of the expected levels.
        for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], c.levels[i], 1e-3) << c.name;
    }
    // Each window is its own: loud samples in the second window leave the first silent.
    std::vector<float> mixed(1600, 0.0f);
    std::fill(mixed.begin() + 800, mixed.end(), 1.0f);
    // Exact equality holds only because both values are exact: the silence floor and 0 dB for full
    // scale.
    EXPECT_EQ(sound_levels(as_samples(mixed)), (std::vector<float>{-180.0f, 0.0f}));
}

// Pieces of 1, 3 and 5 bytes split samples across feed calls. The meter must carry a partial
// sample from one call to the next to match the whole-buffer result.
TEST(SoundLevels, PiecesOfAnySizeGiveTheSameLevels) {
    std::vector<float> samples(2050);
    // The sine is scaled by a ramp that restarts every 900 samples, so the windows' levels differ.
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(std::sin(double(i) * 0.1) * (i % 900) / 900.0);
    // 2050 samples fill windows of 800, 800 and 450, which is three levels. The 2 stray bytes must
    // be dropped by both paths.
    const auto bytes = as_samples(samples, 2);
    const auto whole = sound_levels(bytes);
    ASSERT_EQ(whole.size(), 3u);
    for (std::size_t piece : {1u, 3u, 5u, 4096u}) {
        LevelMeter meter;
        for (std::size_t at = 0; at < bytes.size(); at += piece)
            meter.feed(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
        EXPECT_EQ(meter.finish(), whole) << "pieces of " << piece;
    }
}

// Each test starts with the data home cleared and uses its own temporary folder as the take
// folder.
class Analysis : public ::testing::Test {
protected:
    void SetUp() override { testing::clear_data_home(); }
    testing::TempDir take;
};

TEST_F(Analysis, WritesTheLevelTrackOfTheTake) {
    ASSERT_TRUE(testing::make_screen(take.path() / "screen.mov", {.seconds = 3, .gap_start = 1, .gap_end = 2}));
    auto result = run_sound_analysis(take.path());
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->has_value());
    const Loudness& l = **result;
    EXPECT_EQ(l.window, 0.05);
    // 60 windows of 0.05 s make the 3 s of the recording.
    ASSERT_EQ(l.db.size(), 60u);  // 3 s of sound
    // A 0.5-scale sine has an RMS of 0.5/sqrt(2): about -9.03 dB. Windows 20..39 hold the gap.
    for (std::size_t k = 0; k < l.db.size(); ++k) {
        // The gap runs from 1 s to 2 s, which covers windows 20 to 39. Windows 19, 20, 39 and 40
        // sit at its edges and may mix sound and silence, so they are left unchecked.
        if (k >= 21 && k < 39) {
            EXPECT_LT(l.db[k], -90.0f) << k;
        } else if (k < 19 || k >= 41) {
            EXPECT_NEAR(l.db[k], -9.03f, 0.1f) << k;
        }
    }
    // The file written must load back equal to the track that was returned.
    auto written = Loudness::load(take.path() / "loudness.json");
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_EQ(*written, l);

    // The job always analyses again and replaces what was there.
    testing::write_file(take.path() / "loudness.json", "{\"window\":1.0,\"db\":[]}");
    ASSERT_TRUE(run_sound_analysis(take.path()));
    EXPECT_EQ(Loudness::load(take.path() / "loudness.json").value(), l);
}

TEST_F(Analysis, ARecordingWithoutSoundHasNoTrackAndNoFile) {
    ASSERT_TRUE(testing::make_screen(take.path() / "screen.mov", {.seconds = 1, .sound = false}));
    auto result = run_sound_analysis(take.path());
    ASSERT_TRUE(result) << result.error().text();
    // Success holding an empty optional means the recording has no sound, which is not an error.
    EXPECT_FALSE(result->has_value());
    EXPECT_FALSE(fs::exists(take.path() / "loudness.json"));
}

TEST_F(Analysis, ASoundStreamOfNoSamplesGivesAnEmptyTrack) {
    // A stand-in for ffmpeg that lists a sound stream and then delivers no samples.
    auto fake = take.path() / "ffmpeg";
    // The script lists an audio stream on standard error and exits with echo's status, 0, without
    // writing any samples.
    testing::write_file(fake, "#!/bin/sh\necho '  Stream #0:1: Audio: aac' >&2\n");
    // The permissions are replaced by the owner's read, write and execute, so the script can run.
    fs::permissions(fake, fs::perms::owner_all);
    auto result = analyse_sound(fake, take.path() / "screen.mov");
    ASSERT_TRUE(result) << result.error().text();
    ASSERT_TRUE(result->has_value());
    EXPECT_TRUE((*result)->db.empty());
    EXPECT_EQ((*result)->to_json(), "{\"window\":0.05,\"db\":[]}");
}

// An empty recording, or an ffmpeg that fails before it lists anything, is an error that names the
// file, never "no sound".
TEST_F(Analysis, AnUnreadableRecordingOrABrokenFfmpegIsNoSilence) {
    const fs::path screen = take.path() / "screen.mov";
    // A zero-byte screen.mov must give an error that starts with the reading prefix and names the
    // file as empty.
    testing::write_file(screen, "");
    auto empty = analyse_sound(testing::system_ffmpeg(), screen);
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("Reading the recording failed: ")) << empty.error().text();
    EXPECT_NE(empty.error().text().find(screen.string() + " is empty: "), std::string::npos) << empty.error().text();

    // A real 0.5 s recording replaces the empty file, so the next failure can only come from the
    // script.
    ASSERT_TRUE(testing::make_screen(screen, {.seconds = 0.5}));
    auto fake = take.path() / "ffmpeg";
    testing::write_file(fake, "#!/bin/sh\necho 'ffmpeg: cannot open shared object file' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto broken = analyse_sound(fake, screen);
    ASSERT_FALSE(broken);
    // The expected text is a sentence about a missing library followed by the script's own stderr
    // line.
    EXPECT_EQ(broken.error().text(),
              "Reading the recording failed: ffmpeg can't run: a library it needs is missing or "
              "does not fit: ffmpeg: cannot open shared object file");
}

// Cancelling ends an ffmpeg that has stopped sending samples; nothing is written.
TEST_F(Analysis, CancelEndsAStalledFfmpeg) {
    // The script writes its PID here, and exec keeps that PID for sleep, so the recorded number is
    // the stalled process.
    const fs::path mark = take.path() / "stalled";
    auto fake = take.path() / "ffmpeg";
    testing::write_file(fake,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = -hide_banner ]; then echo '  Stream #0:1: Audio: aac' >&2; exit 1; fi\n"
                        "echo $$ > '" +
                            mark.string() + "'\nexec sleep 600\n");
    fs::permissions(fake, fs::perms::owner_all);
    std::atomic<bool> cancel = false;
    pid_t stalled = 0;
    std::thread user([&] {
        // The shell creates the file before echo writes to it, so an empty read is retried.
        while (!fs::exists(mark) || testing::read_file(mark).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stalled = std::stoi(testing::read_file(mark));
        cancel = true;
    });
    auto r = analyse_sound(fake, take.path() / "screen.mov", cancel);
    // Joined before the PID is read, so `stalled` is set.
    user.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "Cancelled");
    EXPECT_TRUE(r.error().cancelled());
    // kill with signal 0 only probes; failure means the sleeping process no longer exists.
    EXPECT_NE(::kill(stalled, 0), 0);
}

TEST_F(Analysis, FailuresCarryTheirReason) {
    // An ffmpeg that lists a sound stream but fails to extract it.
    auto fake = take.path() / "ffmpeg";
    testing::write_file(fake,
                        "#!/bin/sh\n"
                        "if [ \"$1\" = -hide_banner ]; then echo '  Stream #0:1: Audio: aac' >&2; exit 1; fi\n"
                        "printf '\\n  broken input \\n' >&2\nexit 1\n");
    fs::permissions(fake, fs::perms::owner_all);
    auto result = analyse_sound(fake, take.path() / "screen.mov");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(),
              "Reading the sound failed: " + (take.path() / "screen.mov").string() + ": broken input");

    // An ffmpeg path that does not exist fails with the system's text alone.
    auto missing = analyse_sound(take.path() / "nothing", take.path() / "screen.mov");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "No such file or directory");  // the probe's own text

    // loudness.json cannot be written: a folder stands in its place.
    ASSERT_TRUE(testing::make_screen(take.path() / "screen.mov", {.seconds = 0.5, .gap_start = 9, .gap_end = 9}));
    // A directory at loudness.json makes the write fail with "Is a directory".
    fs::create_directory(take.path() / "loudness.json");
    auto blocked = run_sound_analysis(take.path());
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().text(), "Can't write " + (take.path() / "loudness.json").string() + ": Is a directory");
}

}  // namespace
}  // namespace pellumo
