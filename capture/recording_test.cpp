#include "capture/recording.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include "capture/recovery.h"
#include "testing/rigs.h"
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
    if (!event)
        ADD_FAILURE() << "no event";
    else if (auto* f = std::get_if<CaptureEvent::Failed>(&event->value))
        ADD_FAILURE() << "failed: " << f->text;
    else if (auto* done = std::get_if<CaptureEvent::Finished>(&event->value))
        return done->result;
    else
        ADD_FAILURE() << "not Finished";
    return {};
}

template <class Kind>
bool is_event(const std::optional<CaptureEvent>& event) {
    return event && std::holds_alternative<Kind>(event->value);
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
        if (c[0] == "sleep")
            std::this_thread::sleep_for(milliseconds(std::stoi(c[1])));
        else
            EXPECT_EQ(run(c).code, 0);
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
    // One frame a period, on the grid of the frame rate; the frames a busy machine dropped are
    // counted, so pictures and dropped frames fill the time exactly.
    for (double t : times) EXPECT_NEAR(t * 60, std::round(t * 60), 1e-3) << t;
    EXPECT_EQ(std::int64_t(times.size() + result.dropped_frames), std::llround(times.back() * 60) + 1);
    EXPECT_NEAR(times.back(), result.duration, 0.1);

    EXPECT_EQ(video->frame_rate, "60/1");
    const auto samples = testing::decode_sound(screen, 48000);
    EXPECT_NEAR(double(samples.size()) / 48000, result.duration, 0.1);
    // The sound is the tone wherever the sound server delivered it: a busy machine's server leaves
    // stretches silent, or skips a little.
    const auto tone = testing::heard_tone(samples, 48000);
    EXPECT_GE(tone.sounding, 10);
    EXPECT_NEAR(tone.hz, 440, 4.4);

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
    // The journal has done its work once the log is written.
    EXPECT_FALSE(fs::exists(take.path() / kPointerJournalFile));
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
    EXPECT_EQ(result.notes,
              std::vector<std::string>{"The take has no sound: no sound server could be reached: Connection refused."});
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

// Stopped from the tray, the take ends where the menu opened: what the user did on the way to "Stop Recording" is
// not part of it, though the file runs on to the Stop.
TEST(Recording, AStopThatBeganEarlierEndsTheTakeThere) {
    testing::VirtualDisplay display(320, 200);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::TempDir take;
    run({"xdotool", "mousemove", "100", "100"});
    Recorder recorder;
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    const auto started = Clock::now();
    act(started, {{"sleep", "300"}, {"xdotool", "mousedown", "1"}, {"sleep", "100"}, {"xdotool", "mouseup", "1"}});
    std::this_thread::sleep_for(milliseconds(300));
    const Instant began = Clock::now();
    const double began_at = since(started);
    // The way to the menu's item: a move and a click that the take must not keep.
    act(started, {{"xdotool", "mousemove", "300", "190"},
                  {"xdotool", "mousedown", "1"},
                  {"sleep", "100"},
                  {"xdotool", "mouseup", "1"},
                  {"sleep", "2000"}});
    recorder.thread.commands->push({CaptureCommand::Stop{began}});
    const RecordingResult result = finished(recorder.next());

    // The first frame came before `started`, by a frame and the event's trip; a take that ran on to the Stop would
    // be more than two seconds longer.
    EXPECT_GE(result.duration, began_at);
    EXPECT_LT(result.duration, began_at + 1.0);
    EXPECT_GT(testing::player_duration(take.path() / kScreenFile), result.duration + 1.5);
    auto log = EventLog::load(take.path() / kEventsFile);
    ASSERT_TRUE(log) << log.error().text();
    ASSERT_EQ(log->clicks.size(), 1u);
    EXPECT_EQ(std::pair(log->clicks[0].x, log->clicks[0].y), std::pair(100 / 320.0f, 100 / 200.0f));
    for (const CursorSample& s : log->cursor) EXPECT_LE(s.t, result.duration);
    EXPECT_LT(log->cursor.back().x, 0.5f) << "the move to the corner is left out";
}

// The colour of each picture of a file, in order: red, green or blue, whichever is strongest.
std::string picture_colours(const fs::path& file) {
    const auto out = run({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-vf", "scale=1:1",
                          "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    std::string colours;
    for (std::size_t i = 0; i + 3 <= out.out.size(); i += 3) {
        const auto r = std::uint8_t(out.out[i]), g = std::uint8_t(out.out[i + 1]), b = std::uint8_t(out.out[i + 2]);
        colours += r > g && r > b ? 'r' : g > b ? 'g' : 'b';
    }
    return colours;
}

// A paused stretch is not in the take at all: no picture, sound, pointer or click of it, and the take runs on from
// where the pause began, the sound as long as the picture.
TEST(Recording, LeavesAPauseOutOfPictureSoundAndPointer) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone({.rate = 48000, .channels = 2, .format = "s16le", .tone_hz = 440});
    testing::TempDir take;
    testing::paint_screen(0xff0000);
    run({"xdotool", "mousemove", "100", "100"});

    Recorder recorder;
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    const auto started = Clock::now();
    act(started, {{"sleep", "1500"}, {"xdotool", "mousemove", "40", "20"}, {"sleep", "300"}});
    // The pause takes effect somewhere between asking and hearing it did; so does the resume.
    const double pause_asked = since(started);
    recorder.thread.commands->push({CaptureCommand::Pause{}});
    recorder.thread.commands->push({CaptureCommand::Pause{}});  // already paused: changes nothing
    ASSERT_TRUE(is_event<CaptureEvent::Paused>(recorder.next()));
    const double paused = since(started);
    // What happens while paused: a picture, moves and a click, none of which the take may show.
    testing::paint_screen(0x00ff00);
    act(started, {{"xdotool", "mousemove", "200", "150"},
                  {"xdotool", "mousedown", "1"},
                  {"sleep", "100"},
                  {"xdotool", "mouseup", "1"},
                  {"sleep", "1500"},
                  {"xdotool", "mousemove", "160", "100"}});
    testing::paint_screen(0x0000ff);
    std::this_thread::sleep_for(milliseconds(300));
    const double resume_asked = since(started);
    recorder.thread.commands->push({CaptureCommand::Resume{}});
    ASSERT_TRUE(is_event<CaptureEvent::Resumed>(recorder.next()));
    const double resumed = since(started);
    const double shortest_pause = resume_asked - paused, longest_pause = resumed - pause_asked;
    const Act move = act(started, {{"sleep", "1500"}, {"xdotool", "mousemove", "280", "180"}});
    std::this_thread::sleep_for(milliseconds(1000));
    recorder.stop();
    const double stopped_at = since(started);
    const RecordingResult result = finished(recorder.next());

    // The take's length is the time recorded without the pause.
    EXPECT_GE(result.duration, stopped_at - longest_pause);
    EXPECT_LE(result.duration, stopped_at - shortest_pause + 0.15);
    const fs::path screen = take.path() / kScreenFile;
    EXPECT_NEAR(testing::player_duration(screen), result.duration, 0.1);
    const auto times = testing::frame_times(screen);
    ASSERT_GT(times.size(), 100u);
    // Every frame of the take's time is a picture or a counted drop: no hole where the pause was.
    EXPECT_EQ(std::int64_t(times.size() + result.dropped_frames), std::llround(times.back() * 60) + 1);
    const std::string colours = picture_colours(screen);
    ASSERT_EQ(colours.size(), times.size());
    EXPECT_EQ(colours.find('g'), std::string::npos) << "a picture from the pause";
    const std::size_t blue = colours.find('b');
    ASSERT_NE(blue, std::string::npos);
    EXPECT_EQ(colours.find('r', blue), std::string::npos);
    // The take goes on where the pause began.
    EXPECT_GE(times[blue], pause_asked - 0.05);
    EXPECT_LE(times[blue], paused + 0.1);

    const auto samples = testing::decode_sound(screen, 48000);
    EXPECT_NEAR(double(samples.size()) / 48000, result.duration, 0.1) << "no silence for the pause";
    const auto tone = testing::heard_tone(samples, 48000);
    EXPECT_GE(tone.sounding, 10);
    EXPECT_NEAR(tone.hz, 440, 4.4);

    auto log = EventLog::load(take.path() / kEventsFile);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_TRUE(log->clicks.empty());
    std::vector<std::pair<float, float>> places;
    for (std::size_t i = 0; i < log->cursor.size(); ++i) {
        places.push_back({log->cursor[i].x, log->cursor[i].y});
        if (i) {
            EXPECT_GE(log->cursor[i].t, log->cursor[i - 1].t);
        }
        EXPECT_LE(log->cursor[i].t, result.duration);
    }
    // The moves in the pause are left out; where the pointer was when the take went on is its next sample.
    EXPECT_EQ(places, (std::vector<std::pair<float, float>>{{100 / 320.f, 100 / 200.f},
                                                            {40 / 320.f, 20 / 200.f},
                                                            {160 / 320.f, 100 / 200.f},
                                                            {280 / 320.f, 180 / 200.f}}));
    ASSERT_EQ(log->cursor.size(), 4u);
    EXPECT_GE(log->cursor[2].t, pause_asked - 0.05);
    EXPECT_LE(log->cursor[2].t, paused + 0.1);
    EXPECT_GE(log->cursor[3].t, move.before + 1.5 - longest_pause - 0.05);
    EXPECT_LE(log->cursor[3].t, move.after - shortest_pause + 0.15);
}

// Declares a RandR monitor on part of the screen, as a second physical monitor would be.
void set_monitor(const std::string& name, int x, int y, int w, int h) {
    const std::string geometry =
        std::to_string(w) + "/100x" + std::to_string(h) + "/100+" + std::to_string(x) + "+" + std::to_string(y);
    ASSERT_EQ(run({"xrandr", "--setmonitor", name, geometry, "none"}).code, 0);
}

RecordSource monitor_source(std::string name) {
    return {.kind = RecordSource::Kind::Monitor, .monitor = std::move(name)};
}
RecordSource area_source(MonitorRect r) { return {.kind = RecordSource::Kind::Area, .area = r}; }

// What a recording covers is a monitor by name, an area, or the monitor under the pointer; the pointer log is relative
// to it, and positions off it fall outside 0…1.
TEST(Recording, RecordsTheChosenMonitorOrArea) {
    testing::VirtualDisplay display(640, 360);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    set_monitor("LEFT", 0, 0, 320, 360);
    set_monitor("RIGHT", 320, 0, 320, 360);
    testing::Desk desk;
    desk.fill(0, 0, 320, 360, 0xff0000);
    desk.fill(320, 0, 320, 360, 0x0000ff);
    struct Case {
        RecordSource source;
        int pointer_x, pointer_y;
        std::uint32_t width, height;
        char colour;
        float x, y;  // the pointer in the log
    } cases[] = {
        {monitor_source("RIGHT"), 480, 90, 320, 360, 'b', 0.5f, 0.25f},
        {monitor_source("LEFT"), 480, 90, 320, 360, 'r', 1.5f, 0.25f},
        {area_source({330, 10, 100, 50}), 380, 35, 100, 50, 'b', 0.5f, 0.5f},
        {area_source({0, 300, 41, 21}), 20, 310, 40, 20, 'r', 20 / 41.f, 10 / 21.f},  // rounded down to even
        {RecordSource{}, 100, 90, 320, 360, 'r', 100 / 320.f, 0.25f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source.monitor + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        run({"xdotool", "mousemove", std::to_string(c.pointer_x), std::to_string(c.pointer_y)});
        testing::TempDir take;
        Recorder recorder;
        recorder.start(take.path(), {.microphone = false, .source = c.source});
        ASSERT_TRUE(is_started(recorder.next()));
        std::this_thread::sleep_for(milliseconds(500));
        recorder.stop();
        const RecordingResult result = finished(recorder.next());
        EXPECT_EQ(std::pair(result.width, result.height), std::pair(c.width, c.height));
        const std::string colours = picture_colours(take.path() / kScreenFile);
        ASSERT_FALSE(colours.empty());
        EXPECT_EQ(colours, std::string(colours.size(), c.colour));
        auto log = EventLog::load(take.path() / kEventsFile);
        ASSERT_TRUE(log);
        ASSERT_EQ(log->cursor.size(), 1u);
        EXPECT_EQ(std::pair(log->cursor[0].x, log->cursor[0].y), std::pair(c.x, c.y));
    }

    const struct Wrong {
        RecordSource source;
        std::string text;
    } wrong[] = {
        {monitor_source("DP-9"), "There is no monitor named \"DP-9\" (there are LEFT, RIGHT, screen)"},
        {area_source({600, 0, 100, 100}), "The area 600,0,100,100 is not on the screen (640×360)"},
        {area_source({-1, 0, 100, 100}), "The area -1,0,100,100 is not on the screen (640×360)"},
        {{.kind = RecordSource::Kind::Window, .window = 0x7fffff}, "There is no window 8388607 to record"},
    };
    for (const auto& w : wrong) {
        testing::TempDir take;
        Recorder recorder;
        recorder.start(take.path(), {.microphone = false, .source = w.source});
        const auto event = recorder.next();
        ASSERT_TRUE(event && std::holds_alternative<CaptureEvent::Failed>(event->value)) << w.text;
        EXPECT_EQ(std::get<CaptureEvent::Failed>(event->value).text, w.text);
        EXPECT_FALSE(fs::exists(take.path())) << "a failed start leaves no take";
    }
}

// A window is followed as it moves, at the size it had at the start; the pointer log is relative to it, and the
// window's closing ends the take, which is kept.
TEST(Recording, FollowsAWindowThatMovesUntilItCloses) {
    testing::VirtualDisplay display(640, 360);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::Desk desk;
    desk.fill(0, 0, 640, 360, 0x0000ff);
    const xcb_window_t window = desk.window(20, 30, 160, 120, 0xff0000, "Notes");
    run({"xdotool", "mousemove", "100", "90"});  // the window's middle

    auto screen = open_screen();
    ASSERT_TRUE(screen);
    const auto windows = (*screen)->windows();
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0], (WindowChoice{window, "Notes", MonitorRect{20, 30, 160, 120}}));

    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path(),
                   {.microphone = false, .source = {.kind = RecordSource::Kind::Window, .window = window}});
    ASSERT_TRUE(is_started(recorder.next()));
    std::this_thread::sleep_for(milliseconds(500));
    desk.move(window, 400, 200);
    ASSERT_EQ(run({"xdotool", "mousemove", "440", "260"}).code, 0);  // a quarter in from its left, where it is now
    std::this_thread::sleep_for(milliseconds(500));
    desk.move(window, 470, 230);
    std::this_thread::sleep_for(milliseconds(300));
    desk.close(window);
    const RecordingResult result = finished(recorder.next());
    EXPECT_EQ(std::pair(result.width, result.height), std::pair(160u, 120u));
    EXPECT_EQ(result.notes, std::vector<std::string>{"The recorded window closed, which ended the take."});

    const std::string colours = picture_colours(take.path() / kScreenFile);
    ASSERT_GT(colours.size(), 30u);
    EXPECT_EQ(colours.find('b'), std::string::npos) << "the window followed wherever it went: " << colours;
    auto log = EventLog::load(take.path() / kEventsFile);
    ASSERT_TRUE(log);
    // A still pointer moves on the window as the window moves under it.
    std::vector<std::pair<float, float>> places;
    for (const auto& sample : log->cursor) places.push_back({sample.x, sample.y});
    ASSERT_GE(places.size(), 3u);
    EXPECT_EQ(places.front(), std::pair(0.5f, 0.5f));
    EXPECT_NE(std::find(places.begin(), places.end(), std::pair(0.25f, 0.5f)), places.end());
    EXPECT_EQ(places.back(), std::pair((440 - 470) / 160.f, (260 - 230) / 120.f));
}

TEST(Recording, TakesEachMicrophoneFormatOrGoesWithoutSound) {
    testing::VirtualDisplay display(320, 200);
    struct Case {
        std::string format;
        std::uint32_t rate;
        int channels;
        int expected_rate;
    } cases[] = {
        {"float32le", 44100, 1, 44100},
        {"s16le", 16000, 1, 48000},
        {"s24le", 48000, 2, 0},  // not a format we take: the recording has no sound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format + " " + std::to_string(c.rate));
        testing::VirtualMicrophone microphone(
            {.rate = c.rate, .channels = c.channels, .format = c.format, .tone_hz = 1000});
        testing::TempDir take;
        Recorder recorder;
        recorder.start(take.path());
        ASSERT_TRUE(is_started(recorder.next()));
        // The picture does not wait for the sound, and a busy sound server can take a second or
        // more before a new stream delivers: long enough that there is sound to look at.
        std::this_thread::sleep_for(milliseconds(3000));
        recorder.stop();
        const RecordingResult result = finished(recorder.next());
        auto info = testing::probe(take.path() / kScreenFile);
        ASSERT_TRUE(info);
        const auto* sound = info->find("audio");
        if (c.expected_rate == 0) {
            EXPECT_FALSE(sound);
            EXPECT_EQ(result.notes, std::vector<std::string>{"The take has no sound: the microphone's sample format, "
                                                             "s24le, is neither 16-bit nor float."});
            continue;
        }
        EXPECT_TRUE(result.notes.empty());
        ASSERT_TRUE(sound);
        EXPECT_EQ(sound->sample_rate, c.expected_rate);
        EXPECT_EQ(sound->channels, 2);
        const auto samples = testing::decode_sound(take.path() / kScreenFile, c.expected_rate);
        EXPECT_NEAR(double(samples.size()) / c.expected_rate, result.duration, 0.15);
        const auto tone = testing::heard_tone(samples, c.expected_rate);
        EXPECT_GE(tone.sounding, 10);
        EXPECT_NEAR(tone.hz, 1000, 10);
    }
}

TEST(Recording, TimeZeroIsTheFirstFramesOwnCaptureTime) {
    testing::TempDir dir;
    FrameHandler handler;
    auto encoder = Encoder::create({dir.path() / kScreenFile, 64, 64, 60, std::nullopt});
    ASSERT_TRUE(encoder);
    handler.encoder = std::move(*encoder);
    handler.first_frame = std::make_shared<FirstFrame>();
    handler.events = std::make_shared<Queue<CaptureEvent>>();
    // A first grab that took long to come back: time 0 is when the picture was taken.
    const auto taken = Clock::now() - milliseconds(200);
    const std::vector<std::uint8_t> pixels(64 * 64 * 4);
    const std::int64_t stamp =
        std::chrono::duration_cast<std::chrono::nanoseconds>(taken.time_since_epoch()).count() / 100;
    ASSERT_TRUE(handler.on_frame(Frame{pixels.data(), 64, 64, 256, stamp}));
    ASSERT_TRUE(handler.first_frame->instant);
    EXPECT_EQ(*handler.first_frame->instant, Instant(std::chrono::nanoseconds(stamp * 100)));
    EXPECT_TRUE(is_started(handler.events->try_pop()));
    ASSERT_TRUE(handler.encoder->finish());
}

TEST(PlaceSound, FollowsOnUnlessAfterAGapOrFarOff) {
    struct Case {
        std::int64_t next;
        std::optional<std::int64_t> heard;
        bool after_gap;
        std::int64_t at;
    } cases[] = {
        {0, std::nullopt, true, 0},  // no timing yet: straight on
        {1000, 1500, false, 1000},   // jitter within the tolerance
        {1000, 1000 - 12'000, false, 1000},
        {1000, 49'000, false, 49'000},    // a second's gap nobody told of: silence before it
        {1000, 1500, true, 1500},         // after a gap the server told of: where it was heard
        {0, 30'000, true, 30'000},        // the first chunk came after the first frame: silence at the start
        {0, -14'400, true, -14'400},      // heard before the first frame: that part is left out
        {48'000, 24'000, false, 24'000},  // a source that restarted behind: the overlap is left out
    };
    for (const auto& c : cases)
        EXPECT_EQ(place_sound(c.next, c.heard, c.after_gap, 12'000), c.at) << c.next << " " << c.heard.value_or(-1);
}

// The rgb24 pixels of the file's last picture.
std::string last_picture(const fs::path& file) {
    return run({"ffmpeg", "-v", "error", "-sseof", "-0.25", "-i", file.string(), "-f", "rawvideo", "-pix_fmt", "rgb24",
                "-"})
        .out;
}

TEST(Recording, GoesOnThroughScreenModeChanges) {
    struct Mode {
        std::uint32_t w, h;
    };
    struct Case {
        std::string name;
        Mode before, during;
        int x, y;
        int white;
    } cases[] = {
        // What the smaller screen does not cover is black, the rest is the screen, top-left.
        {"a smaller mode", {640, 360}, {320, 180}, 600, 340, 0},
        {"a smaller mode", {640, 360}, {320, 180}, 300, 170, 255},
        // A larger screen is cut to the take's size.
        {"a larger mode", {320, 180}, {640, 360}, 310, 170, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " at " + std::to_string(c.x) + "," + std::to_string(c.y));
        testing::VirtualDisplay display(640, 360);
        testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
        testing::ScreenModes modes;
        if (c.before.w != 640) modes.set(c.before.w, c.before.h);
        testing::paint_screen(0xffffff);
        testing::TempDir take;
        Recorder recorder;
        recorder.start(take.path());
        ASSERT_TRUE(is_started(recorder.next()));
        std::this_thread::sleep_for(milliseconds(300));
        modes.set(c.during.w, c.during.h);
        testing::paint_screen(0xffffff);
        std::this_thread::sleep_for(milliseconds(700));
        recorder.stop();
        const RecordingResult result = finished(recorder.next());
        EXPECT_EQ(std::pair(result.width, result.height), std::pair(c.before.w, c.before.h));
        EXPECT_TRUE(EventLog::load(take.path() / kEventsFile));
        const std::string pictures = last_picture(take.path() / kScreenFile);
        const std::size_t size = std::size_t(c.before.w) * c.before.h * 3;
        ASSERT_GE(pictures.size(), size);
        ASSERT_EQ(pictures.size() % size, 0u);
        const std::string picture = pictures.substr(pictures.size() - size);
        const std::size_t at = (std::size_t(c.y) * c.before.w + std::size_t(c.x)) * 3;
        for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(std::uint8_t(picture[at + std::size_t(ch)]), c.white, 8) << ch;
    }
}

// A small disk of its own, unmounted when dropped; nothing when this system does not allow it.
struct SmallDisk {
    fs::path path;
    bool mounted = false;
    SmallDisk(const fs::path& at, const std::string& size) : path(at) {
        fs::create_directories(path);
        mounted = run({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", path.string()}).code == 0;
    }
    ~SmallDisk() {
        if (mounted) run({"umount", path.string()});
    }
};

TEST(Recording, AFullDiskEndsTheTakeAndKeepsWhatWasRecorded) {
    testing::TempDir dir;
    SmallDisk disk(dir.path() / "disk", "1536k");
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    testing::VirtualDisplay display(640, 360);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    // Room kept aside for the files that follow the recording, given back after it failed.
    const fs::path spare = disk.path / "spare";
    std::ofstream(spare) << std::string(256 << 10, 'x');
    const fs::path take = disk.path / "take";
    fs::create_directory(take);
    testing::BusyScreen busy;

    Recorder recorder;
    recorder.start(take);
    ASSERT_TRUE(is_started(recorder.next()));
    // No Stop: the recording ends by itself once the disk is full.
    auto event = recorder.next(milliseconds(120'000));
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed);
    EXPECT_NE(failed->text.find("No space left on device"), std::string::npos) << failed->text;
    EXPECT_NE(failed->text.find("kept in \"" + take.string() + "\""), std::string::npos) << failed->text;
    recorder.stop();  // too late: nothing records any more
    EXPECT_FALSE(recorder.next(milliseconds(300)));

    // The file ends in the fragment the disk could not hold; what came before plays.
    auto video = read_recorded_video(take / kScreenFile);
    ASSERT_TRUE(video) << video.error().text();
    EXPECT_GT(video->duration, 0.5);
    EXPECT_GT(testing::frame_times(take / kScreenFile).size(), 30u);

    // With room again, the take gets its pointer log and project.
    fs::remove(spare);
    auto recovered = recover_take(take);
    ASSERT_TRUE(recovered) << recovered.error().text();
    if (*recovered) {
        EXPECT_NEAR((*recovered)->duration, video->duration, 1e-6);
    }
    auto project = Project::load(take / kProjectFile);
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(std::pair(project->width, project->height), std::pair(640u, 360u));
    EXPECT_GT(project->duration, 0.5);
    EXPECT_TRUE(EventLog::load(take / kEventsFile));
}

// A disk that is full before the first picture: nothing of the take can be written, and the error says so rather
// than point to a take that holds nothing; the empty take is taken away.
TEST(Recording, AFullDiskAtTheStartSaysNothingWasWrittenAndLeavesNoTake) {
    testing::TempDir dir;
    SmallDisk disk(dir.path() / "disk", "256k");
    if (!disk.mounted) GTEST_SKIP() << "mounting a tmpfs is not allowed here";
    testing::VirtualDisplay display(640, 360);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    const fs::path take = disk.path / "take";
    fs::create_directory(take);
    {
        std::ofstream fill(disk.path / "fill");
        const std::string block(4096, 'x');
        while (fill.write(block.data(), std::streamsize(block.size())) && fill.flush()) {}
    }
    testing::BusyScreen busy;

    Recorder recorder;
    recorder.start(take);
    auto event = recorder.next(milliseconds(120'000));
    if (is_started(event)) event = recorder.next(milliseconds(120'000));  // no Stop: it ends by itself
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->text.starts_with("Nothing of the recording could be written to \"" + take.string() +
                                         "\", so no take was kept: "))
        << failed->text;
    EXPECT_NE(failed->text.find("No space left on device"), std::string::npos) << failed->text;
    EXPECT_EQ(failed->text.find("kept in"), std::string::npos) << failed->text;
    EXPECT_FALSE(fs::exists(take)) << "no empty take is left in the library";
}

TEST(Recording, KeepsTheSoundInPlaceThroughAGap) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone({.rate = 48000, .channels = 2, .format = "s16le", .tone_hz = 440});
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    std::this_thread::sleep_for(milliseconds(1000));
    microphone.suspend(true);
    std::this_thread::sleep_for(milliseconds(1000));
    microphone.suspend(false);
    std::this_thread::sleep_for(milliseconds(2000));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    EXPECT_FALSE(result.sound_lost_at);
    const auto samples = testing::decode_sound(take.path() / kScreenFile, 48000);
    EXPECT_NEAR(double(samples.size()) / 48000, result.duration, 0.1);
    // The gap is silence where it happened, and the sound after it stays where it was heard: up
    // to the end, rather than moved earlier by the length of the gap.
    std::size_t longest = 0;
    for (std::size_t k = 0, run_length = 0; k < samples.size(); ++k) {
        run_length = std::abs(samples[k]) < 0.01f ? run_length + 1 : 0;
        longest = std::max(longest, run_length);
    }
    EXPECT_GT(double(longest) / 48000, 0.6);
    float end_peak = 0;
    for (auto it = samples.end() - 24000 - 4800; it < samples.end() - 4800; ++it)
        end_peak = std::max(end_peak, std::abs(*it));
    EXPECT_GT(end_peak, 0.2f);
}

TEST(Recording, KeepsThePictureWhenTheSoundServerGoes) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone microphone({.rate = 48000, .channels = 2, .format = "s16le", .tone_hz = 440});
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path());
    ASSERT_TRUE(is_started(recorder.next()));
    std::this_thread::sleep_for(milliseconds(800));
    microphone.kill_server();
    std::this_thread::sleep_for(milliseconds(1500));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    ASSERT_TRUE(result.sound_lost_at);
    EXPECT_GT(*result.sound_lost_at, 0.0);
    EXPECT_LT(*result.sound_lost_at, result.duration);
    const auto notes = recording_notes(result);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find("the sound server went away"), std::string::npos) << notes.back();
    // The picture went on after the sound, and the sound is made up with silence to its end.
    const auto times = testing::frame_times(take.path() / kScreenFile);
    ASSERT_FALSE(times.empty());
    EXPECT_GT(times.back(), *result.sound_lost_at);
    const auto samples = testing::decode_sound(take.path() / kScreenFile, 48000);
    EXPECT_NEAR(double(samples.size()) / 48000, times.back() + 1.0 / 60, 0.05);
}

// Paints the screen at the instant a tone is heard; where in the take's time that instant lies, as told by
// the first frame that shows the paint and the one before it.
struct Marked {
    Clock::time_point heard;
    double before = 0, after = 0;  // seconds from `heard` to the start and the end of the painting
};
Marked mark_tone(testing::TonePlayer& player, testing::Desk& desk, std::uint32_t rgb) {
    Marked m;
    m.heard = player.begin_tone();
    std::this_thread::sleep_until(m.heard);
    m.before = std::chrono::duration<double>(Clock::now() - m.heard).count();
    desk.fill(0, 0, 320, 200, rgb);
    m.after = std::chrono::duration<double>(Clock::now() - m.heard).count();
    return m;
}

// Where in the take's time the tone began, by the picture: between the last frame without the paint and the
// first with it, less the time from the tone to the painting. The file keeps each picture at the frame nearest
// its capture, so each end is good to half a frame; and a frame shows the screen as the X server copies it when
// it takes up the grab, which on a busy machine comes some milliseconds after the frame's time. Nothing when no
// frame shows it.
std::optional<Span> tone_by_picture(const std::vector<testing::FrameColor>& frames, const Marked& m,
                                    bool (*painted)(const testing::FrameColor&)) {
    constexpr double kHalfFrame = 0.5 / 60, kGrabTakenUp = 0.01;
    for (std::size_t k = 1; k < frames.size(); ++k)
        if (painted(frames[k]))
            return Span{frames[k - 1].t - kHalfFrame - m.after, frames[k].t + kHalfFrame + kGrabTakenUp - m.before};
    return std::nullopt;
}

TEST(Recording, RecordsTheMicrophoneAndTheComputerSoundEachInItsStreamInTime) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone server({.play_tone = false, .speakers = true});
    testing::Desk desk;
    desk.fill(0, 0, 320, 200, 0x000000);
    testing::TonePlayer voice("mic", 440), played("speakers", 1000);
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path(), {.microphone = true, .computer_sound = true});
    ASSERT_TRUE(is_started(recorder.next()));
    // The voice begins as the screen turns red, the computer's sound as it turns green.
    std::this_thread::sleep_for(milliseconds(800));
    const Marked voice_mark = mark_tone(voice, desk, 0xff0000);
    std::this_thread::sleep_for(milliseconds(800));
    const Marked played_mark = mark_tone(played, desk, 0x00ff00);
    std::this_thread::sleep_for(milliseconds(800));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    EXPECT_TRUE(result.notes.empty()) << result.notes.front();

    const fs::path screen = take.path() / kScreenFile;
    EXPECT_EQ(testing::sound_stream_names(screen),
              (std::vector<std::string>{kMicrophoneStreamName, kComputerSoundStreamName}));
    const auto frames = testing::frame_colors(screen);
    const auto voice_at = tone_by_picture(frames, voice_mark, [](const testing::FrameColor& c) { return c.r > 128; });
    const auto played_at =
        tone_by_picture(frames, played_mark, [](const testing::FrameColor& c) { return c.g > 128; });
    ASSERT_TRUE(voice_at && played_at);

    struct Case {
        int stream;
        double hz, other_hz;
        Span by_picture;
    } cases[] = {{0, 440, 1000, *voice_at}, {1, 1000, 440, *played_at}};
    for (const Case& c : cases) {
        const auto samples = testing::decode_sound(screen, 48000, c.stream);
        EXPECT_NEAR(double(samples.size()) / 48000, result.duration, 0.1) << c.stream;
        // Each tone in its own stream only, beginning where the picture says it began.
        EXPECT_GT(testing::tone_share(samples, 48000, c.hz), 0.2) << c.stream;
        EXPECT_LT(testing::tone_share(samples, 48000, c.other_hz), 0.05) << c.stream;
        const double onset = testing::tone_onset(samples, 48000, c.hz);
        EXPECT_GE(onset, c.by_picture.first - 0.02) << c.stream;
        EXPECT_LE(onset, c.by_picture.second + 0.02) << c.stream;
        std::printf("stream %d: tone at %.4f s, the picture says %.4f to %.4f s\n", c.stream, onset,
                    c.by_picture.first, c.by_picture.second);
    }
}

TEST(Recording, AComputerSoundThatGoesEndsItsStreamAndKeepsTheTake) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone server({.tone_hz = 440, .speakers = true});
    testing::TonePlayer played("speakers", 1000);
    (void)played.begin_tone();
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path(), {.microphone = true, .computer_sound = true});
    ASSERT_TRUE(is_started(recorder.next()));
    std::this_thread::sleep_for(milliseconds(1000));
    server.unload_sink("speakers");
    std::this_thread::sleep_for(milliseconds(1000));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    ASSERT_TRUE(result.computer_sound_lost_at);
    EXPECT_GT(*result.computer_sound_lost_at, 0.5);
    EXPECT_LT(*result.computer_sound_lost_at, result.duration - 0.5);
    EXPECT_FALSE(result.sound_lost_at);
    const auto notes = recording_notes(result);
    ASSERT_FALSE(notes.empty());
    EXPECT_NE(notes.back().find("The computer sound stopped at"), std::string::npos) << notes.back();

    // Both streams last the take; the computer's sound is silent from where it went, the voice goes on.
    const fs::path screen = take.path() / kScreenFile;
    const auto voice = testing::decode_sound(screen, 48000, 0), computer = testing::decode_sound(screen, 48000, 1);
    EXPECT_NEAR(double(voice.size()) / 48000, result.duration, 0.1);
    EXPECT_NEAR(double(computer.size()) / 48000, result.duration, 0.1);
    const auto lost_at = std::size_t((*result.computer_sound_lost_at + 0.1) * 48000);
    ASSERT_LT(lost_at, computer.size());
    EXPECT_GE(testing::heard_tone({computer.begin(), computer.begin() + std::ptrdiff_t(lost_at)}, 48000).sounding, 5);
    EXPECT_EQ(testing::heard_tone({computer.begin() + std::ptrdiff_t(lost_at), computer.end()}, 48000).sounding, 0);
    const auto tail = testing::heard_tone({voice.begin() + std::ptrdiff_t(lost_at), voice.end()}, 48000);
    EXPECT_GE(tail.sounding, 5);
    EXPECT_NEAR(tail.hz, 440, 4.4);
}

TEST(Recording, AMissingSourceIsLeftOutAndSaidWhy) {
    testing::VirtualDisplay display(320, 200);
    testing::VirtualMicrophone server({.tone_hz = 440, .speakers = true});
    testing::TonePlayer played("speakers", 1000);
    (void)played.begin_tone();
    testing::TempDir take;
    Recorder recorder;
    recorder.start(take.path(), {.microphone = true, .microphone_device = "Headset", .computer_sound = true});
    ASSERT_TRUE(is_started(recorder.next()));
    std::this_thread::sleep_for(milliseconds(1000));
    recorder.stop();
    const RecordingResult result = finished(recorder.next());
    EXPECT_EQ(result.notes,
              std::vector<std::string>{"The take has no microphone sound: there is no microphone called \"Headset\"."});
    // The computer's sound is the take's only sound stream, and named so.
    const fs::path screen = take.path() / kScreenFile;
    EXPECT_EQ(testing::sound_stream_names(screen), std::vector<std::string>{kComputerSoundStreamName});
    EXPECT_NEAR(testing::heard_tone(testing::decode_sound(screen, 48000), 48000).hz, 1000, 10);
}

TEST(ListMicrophones, NamesTheSourcesAndTheDefaultButNotTheOutputs) {
    testing::VirtualMicrophone server({.play_tone = false, .speakers = true});
    auto microphones = list_microphones();
    ASSERT_TRUE(microphones) << microphones.error().text();
    // The test's microphone is a monitor itself: as the default source it is listed; the speakers' monitor is not.
    ASSERT_EQ(microphones->size(), 1u);
    EXPECT_EQ((*microphones)[0].name, "mic.monitor");
    EXPECT_TRUE((*microphones)[0].is_default);
}

TEST(RecordingNotes, TellOfDroppedFramesAndLostSound) {
    struct Case {
        std::uint64_t dropped;
        std::optional<double> lost;
        std::vector<std::string> notes;
    } cases[] = {
        {0, std::nullopt, {}},
        {1, std::nullopt, {"1 frame dropped: the machine was busy."}},
        {12, std::nullopt, {"12 frames dropped: the machine was busy."}},
        {0, 1.44, {"The microphone stopped at 1.4 s: the sound server went away. The rest of the take is silent."}},
    };
    for (const auto& c : cases) {
        RecordingResult r;
        r.dropped_frames = c.dropped;
        r.sound_lost_at = c.lost;
        EXPECT_EQ(recording_notes(r), c.notes);
    }
}

TEST(Recording, AStopRacingTheFirstFrameEndsInOneWholeState) {
    testing::VirtualDisplay display(320, 200);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::TempDir take;
    Recorder recorder;
    // The first frame is taken at once, so a stop sent right after the start may come before it or after
    // it: either the recording never started, or it started and finished as a whole take.
    recorder.start(take.path(), StartOptions{.fps = 0, .microphone = true});
    recorder.stop();
    auto event = recorder.next();
    ASSERT_TRUE(event);
    if (auto* failed = std::get_if<CaptureEvent::Failed>(&event->value)) {
        EXPECT_EQ(failed->text, "The recording never started (no frame arrived)");
        EXPECT_FALSE(recorder.next(milliseconds(1500)));  // and no Started after it
        EXPECT_FALSE(fs::exists(take.path())) << "the folder made for it is taken away again";
        return;
    }
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Started>(event->value));
    event = recorder.next();
    ASSERT_TRUE(event);
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Finished>(event->value));
    EXPECT_TRUE(fs::exists(take.path() / kEventsFile));
}

// A start that fails takes away the folder made for it, and only that: a folder that held something before is left
// as it was.
TEST(Recording, AFailedStartTakesAwayOnlyTheFolderMadeForIt) {
    testing::ScopedEnv no_display("DISPLAY", ":4093");
    struct Case {
        const char* what;
        bool users_file;
    } cases[] = {{"a fresh folder", false}, {"a folder in use", true}};
    for (const auto& c : cases) {
        testing::TempDir dir;
        const fs::path take = dir.path() / "take";
        fs::create_directory(take);
        if (c.users_file) std::ofstream(take / "notes.txt") << "the user's";
        Recorder recorder;
        recorder.start(take);
        auto event = recorder.next();
        ASSERT_TRUE(event) << c.what;
        EXPECT_TRUE(std::holds_alternative<CaptureEvent::Failed>(event->value)) << c.what;
        EXPECT_EQ(fs::exists(take), c.users_file) << c.what;
        if (c.users_file) {
            EXPECT_TRUE(fs::exists(take / "notes.txt")) << c.what;
        }
    }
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
    EXPECT_EQ(failed->text,
              "No display could be opened: the X display \":4093\" does not answer, or refused the connection");
}

}  // namespace
}  // namespace pellumo
