#include "capture/recording.h"

#include <gtest/gtest.h>

#include <thread>

#include "capture/testing/rigs.h"
#include "core/project.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testing::run;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Talks to a capture thread as the application does.
struct Recorder {
    CaptureThread thread = spawn_capture_thread();
    ~Recorder() { thread.commands->close(); }

    void start(const fs::path& folder, StartOptions options = {}) {
        thread.commands->push({CaptureCommand::Start{folder, options}});
    }
    void stop() { thread.commands->push({CaptureCommand::Stop{}}); }
    std::optional<CaptureEvent> next(milliseconds wait = milliseconds(20'000)) { return thread.events->pop_for(wait); }
};

RecordingResult finished(const std::optional<CaptureEvent>& event) {
    if (!event) ADD_FAILURE() << "no event";
    else if (auto* f = std::get_if<CaptureEvent::Failed>(&event->value)) ADD_FAILURE() << "failed: " << f->text;
    else if (auto* done = std::get_if<CaptureEvent::Finished>(&event->value)) return done->result;
    else ADD_FAILURE() << "not Finished";
    return {};
}

bool is_started(const std::optional<CaptureEvent>& event) {
    return event && std::holds_alternative<CaptureEvent::Started>(event->value);
}

// Moves and clicks as a person would, noting when each happened.
struct Act {
    double before, after;  // seconds since the recording started
};
Act act(Clock::time_point started, const std::vector<std::vector<std::string>>& commands) {
    Act a{since(started), 0};
    for (const auto& c : commands) {
        if (c[0] == "sleep") std::this_thread::sleep_for(milliseconds(std::stoi(c[1])));
        else EXPECT_EQ(run(c).code, 0);
    }
    a.after = since(started);
    return a;
}

TEST(Recording, RecordsScreenSoundAndPointerIntoTheTake) {
    testing::VirtualDisplay display(640, 360);
    testing::VirtualMicrophone microphone({.rate = 48000, .channels = 2, .format = "s16le", .tone_hz = 440});
    testing::TempDir take;
    run({"xdotool", "mousemove", "320", "180"});

    Recorder recorder;
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    const auto started = Clock::now();
    std::this_thread::sleep_for(milliseconds(400));
    const Act move = act(started, {{"xdotool", "mousemove", "160", "90"}});
    std::this_thread::sleep_for(milliseconds(300));
    const Act click = act(started, {{"xdotool", "mousedown", "1"}, {"sleep", "50"}, {"xdotool", "mouseup", "1"}});
    std::this_thread::sleep_for(milliseconds(300));
    act(started, {{"xdotool", "mousemove", "480", "270"}});
    std::this_thread::sleep_for(milliseconds(1500));
    recorder.stop();
    const double stopped_at = since(started);
    const RecordingResult result = finished(recorder.next());

    EXPECT_EQ(result.folder, take.path());
    EXPECT_EQ(std::pair(result.width, result.height), std::pair(640u, 360u));
    EXPECT_NEAR(result.duration, stopped_at, 0.1);

    const fs::path screen = take.path() / kScreenFile;
    auto info = testing::probe(screen);
    ASSERT_TRUE(info);
    const auto* video = info->find("video");
    const auto* sound = info->find("audio");
    ASSERT_TRUE(video && sound);
    EXPECT_EQ(video->codec_name, "h264");
    EXPECT_EQ(std::pair(video->width, video->height), std::pair(640, 360));
    EXPECT_EQ(sound->codec_name, "aac");
    EXPECT_EQ(sound->sample_rate, 48000);
    EXPECT_EQ(sound->channels, 2);

    const auto times = testing::frame_times(screen);
    ASSERT_GT(times.size(), 100u);
    EXPECT_DOUBLE_EQ(times.front(), 0.0);
    EXPECT_NEAR(testing::player_duration(screen), result.duration, 0.05);
    const double rate = double(times.size() - 1) / (times.back() - times.front());
    // One frame a period; a busy machine may make the grabbing thread miss a tick now and then.
    EXPECT_LE(rate, 60.5) << times.size() << " frames";
    EXPECT_GE(rate, 54) << times.size() << " frames";
    EXPECT_NEAR(times.back(), result.duration, 0.1);

    const auto samples = testing::decode_sound(screen, 48000);
    EXPECT_NEAR(double(samples.size()) / 48000, result.duration, 0.1);
    // Mostly: a busy machine can make the virtual microphone skip a little.
    EXPECT_GT(testing::tone_share({samples.begin() + 4800, samples.end() - 4800}, 48000, 440), 0.6);

    auto log = EventLog::load(take.path() / kEventsFile);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_GE(log->cursor.size(), 3u);
    EXPECT_EQ(log->cursor[0], (CursorSample{0.0, 0.5f, 0.5f}));
    auto at = [&](float x, float y) {
        for (const auto& s : log->cursor)
            if (s.x == x && s.y == y) return s.t;
        return -1.0;
    };
    EXPECT_GE(at(0.25f, 0.25f), move.before - 0.02);
    EXPECT_LE(at(0.25f, 0.25f), move.after + 0.15);
    EXPECT_GT(at(0.75f, 0.75f), at(0.25f, 0.25f));
    ASSERT_EQ(log->clicks.size(), 1u);
    EXPECT_EQ(log->clicks[0].button, Button::Left);
    EXPECT_EQ(std::pair(log->clicks[0].x, log->clicks[0].y), std::pair(0.25f, 0.25f));
    EXPECT_GE(log->clicks[0].t, click.before - 0.02);
    EXPECT_LE(log->clicks[0].t, click.after + 0.15);

    // The application's next step: the project, with an automatic zoom at the click.
    auto project = Project::create_for_take(take.path(), result.duration, result.width, result.height);
    ASSERT_TRUE(project) << project.error().text();
    ASSERT_EQ(project->zooms.size(), 1u);
    EXPECT_LE(project->zooms[0].start, log->clicks[0].t);
    EXPECT_GE(project->zooms[0].end, log->clicks[0].t);
    EXPECT_TRUE(fs::is_regular_file(take.path() / kProjectFile));
}

TEST(Recording, RoundsAnOddMonitorDownAndRecordsWithoutAMicrophone) {
    testing::VirtualDisplay display(641, 361);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::TempDir take, other;

    Recorder recorder;
    recorder.stop();  // nothing is recording: ignored
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    recorder.start(other.path());  // a recording runs already: ignored
    std::this_thread::sleep_for(milliseconds(1000));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    EXPECT_EQ(result.folder, take.path());
    EXPECT_EQ(std::pair(result.width, result.height), std::pair(640u, 360u));
    EXPECT_FALSE(recorder.next(milliseconds(300)));
    EXPECT_TRUE(fs::is_empty(other.path()));

    auto info = testing::probe(take.path() / kScreenFile);
    ASSERT_TRUE(info);
    ASSERT_EQ(info->streams.size(), 1u);
    EXPECT_EQ(info->streams[0].codec_type, "video");
    EXPECT_EQ(std::pair(info->streams[0].width, info->streams[0].height), std::pair(640, 360));
    // The pointer never moved: one sample at 0, where it was before the first frame.
    auto log = EventLog::load(take.path() / kEventsFile);
    ASSERT_TRUE(log);
    EXPECT_EQ(log->cursor.size(), 1u);
    EXPECT_TRUE(log->clicks.empty());
}

TEST(Recording, TakesEachMicrophoneFormatOrGoesWithoutSound) {
    testing::VirtualDisplay display(320, 200);
    struct Case { std::string format; std::uint32_t rate; int channels; int expected_rate; } cases[] = {
        {"float32le", 44100, 1, 44100},
        {"s16le", 16000, 1, 48000},
        {"s24le", 48000, 2, 0},  // not a format we take: the recording has no sound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.rate));
        testing::VirtualMicrophone microphone({.rate = c.rate, .channels = c.channels, .format = c.format, .tone_hz = 1000});
        testing::TempDir take;
        Recorder recorder;
        recorder.start(take.path());
        ASSERT_TRUE(is_started(recorder.next()));
        std::this_thread::sleep_for(milliseconds(1200));
        recorder.stop();
        const RecordingResult result = finished(recorder.next());
        auto info = testing::probe(take.path() / kScreenFile);
        ASSERT_TRUE(info);
        const auto* sound = info->find("audio");
        if (c.expected_rate == 0) {
            EXPECT_FALSE(sound);
            continue;
        }
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->sample_rate, c.expected_rate);
        EXPECT_EQ(sound->channels, 2);
        const auto samples = testing::decode_sound(take.path() / kScreenFile, c.expected_rate);
        EXPECT_NEAR(double(samples.size()) / c.expected_rate, result.duration, 0.15);
        EXPECT_GT(testing::tone_share({samples.begin() + 2400, samples.end() - 2400}, c.expected_rate, 1000), 0.6);
    }
}

TEST(Recording, StoppedBeforeAnyFrameNeverStarted) {
    testing::VirtualDisplay display(320, 200);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::TempDir take;
    Recorder recorder;
    // One frame a second: the stop comes long before the first frame.
    recorder.start(take.path(), StartOptions{.fps = 0, .microphone = true});
    recorder.stop();
    auto event = recorder.next();
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "The recording never started (no frame arrived)");
    EXPECT_FALSE(recorder.next(milliseconds(1500)));  // and no Started after it
    EXPECT_FALSE(fs::exists(take.path() / kEventsFile));
}

TEST(Recording, FailsWithoutADisplay) {
    testing::ScopedEnv no_display("DISPLAY", ":4093");
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path());
    auto event = recorder.next();
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->text, "Can't read the monitor's size");
}

}  // namespace
}  // namespace pellumo
