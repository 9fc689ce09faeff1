#include "capture/wayland/portal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "capture/recording.h"
#include "testing/rigs.h"
#include "testing/wayland_rig.h"
#include "core/events.h"
#include "core/project.h"
#include "platform/folders.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run;

constexpr std::uint32_t kWidth = 640, kHeight = 480;

// What a recording through the portal needs besides the desktop: the portal chosen, a data folder of its own for
// the remembered choice, and a folder for the take.
struct PortalCapture {
    testing::TempDir take, data;
    testing::ScopedEnv backend{"PELLUMO_CAPTURE", "portal"};
    testing::ScopedEnv data_home{"XDG_DATA_HOME", data.path().string()};
};

TEST(Portal, SaysWhenNoPortalIsThere) {
    testing::TempDir dir;
    testing::SessionBus bus(dir.path());
    auto session = PortalSession::open(PortalOptions{});
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().text().starts_with("The desktop offers no screen cast portal"))
        << session.error().text();
}

TEST(Portal, StartsASessionOnTheSharedMonitorAndKeepsItsToken) {
    testing::WaylandDesktop desktop(kWidth, kHeight);
    auto modes = portal_cursor_modes(10s);
    ASSERT_TRUE(modes) << modes.error().text();
    // What this rig offers decides which pointer path the other tests can reach through it.
    std::printf("cursor modes offered: %s%s%s\n", (*modes & kCursorHidden) ? "hidden " : "",
                (*modes & kCursorEmbedded) ? "embedded " : "", (*modes & kCursorMetadata) ? "metadata" : "");
    EXPECT_TRUE(*modes & kCursorHidden);

    testing::TempDir data;
    const fs::path token = data.path() / "Pellumo" / "screencast-restore-token";
    for (int take = 0; take < 2; ++take) {
        PortalOptions options;
        options.token_file = token;
        auto session = PortalSession::open(options);
        ASSERT_TRUE(session) << "take " << take << ": " << session.error().text();
        EXPECT_NE((*session)->node, 0u);
        EXPECT_TRUE((*session)->remote.is_open());
        EXPECT_EQ((*session)->area, (MonitorRect{0, 0, kWidth, kHeight}));
        EXPECT_EQ((*session)->cursor_metadata, (*modes & kCursorMetadata) != 0);
        std::ifstream in(token);
        std::string kept;
        EXPECT_TRUE(std::getline(in, kept) && !kept.empty()) << "take " << take << ": the restore token is kept";
        EXPECT_EQ(fs::status(token).permissions(), fs::perms::owner_read | fs::perms::owner_write)
            << "take " << take << ": only its user may read the token";
    }
}

TEST(Portal, ARefusedShareIsAClearError) {
    testing::WaylandDesktop desktop(kWidth, kHeight, testing::WaylandDesktop::Choice::Refuse);
    auto session = PortalSession::open(PortalOptions{});
    ASSERT_FALSE(session);
    EXPECT_TRUE(session.error().text().starts_with(kScreenCastRefused)) << session.error().text();
}

TEST(PortalRecording, AStopWhileTheDialogWaitsEndsTheStart) {
    testing::WaylandDesktop desktop(kWidth, kHeight, testing::WaylandDesktop::Choice::Wait);
    PortalCapture capture;
    CaptureThread thread = spawn_capture_thread();
    thread.commands->push({CaptureCommand::Start{capture.take.path(), StartOptions{30, false}}});
    thread.commands->push({CaptureCommand::Stop{}});
    // Far sooner than the time limit of a dialog nobody answers; the Stop may be seen before or
    // after the desktop is asked (and the window hears of that).
    auto event = thread.events->pop_for(60s);
    if (event && std::holds_alternative<CaptureEvent::Choosing>(event->value)) event = thread.events->pop_for(60s);
    thread.commands->close();
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed) << "not Failed";
    EXPECT_EQ(failed->text, kStartCancelled);
    EXPECT_FALSE(thread.events->pop_for(500ms)) << "nothing follows the failed start";
}

// Starts that fail on the desktop's side: each says why, in far less than the time a dialog may take, and leaves no
// take behind. The user's refusal, the portal ending the start itself (its backend finds no picture format to share),
// and PipeWire stopped (the portal's backend would wait for it without end) are told apart.
TEST(PortalRecording, FailedStartsSayWhyAndLeaveNoTake) {
    using Choice = testing::WaylandDesktop::Choice;
    struct Case {
        const char* what;
        Choice choice;
        bool stop_pipewire, stop;
        std::string says;  // the start of the error
    } cases[] = {
        {"the user refuses", Choice::Refuse, false, false, kScreenCastRefused},
        {"no picture format to share", Choice::NoFormat, false, false,
         std::string(kScreenSharingFailed) + ": it ended the Start request without saying why"},
        {"PipeWire stopped", Choice::Share, true, false,
         "The desktop shares the screen through PipeWire, which does not answer: "},
        {"a Stop while the dialog waits", Choice::Wait, false, true, kStartCancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::WaylandDesktop desktop(kWidth, kHeight, c.choice);
        if (c.stop_pipewire) desktop.stop_pipewire();
        PortalCapture capture;
        const fs::path take = capture.take.path() / "2025-03-07 14.05.09";
        fs::create_directory(take);
        CaptureThread thread = spawn_capture_thread();
        thread.commands->push({CaptureCommand::Start{take, StartOptions{30, false}}});
        if (c.stop) thread.commands->push({CaptureCommand::Stop{}});
        auto event = thread.events->pop_for(60s);
        if (event && std::holds_alternative<CaptureEvent::Choosing>(event->value)) event = thread.events->pop_for(60s);
        thread.commands->close();
        ASSERT_TRUE(event) << "no answer in a minute";
        auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
        ASSERT_TRUE(failed) << "not Failed";
        EXPECT_TRUE(failed->text.starts_with(c.says)) << failed->text;
        if (c.choice != Choice::Refuse) {
            EXPECT_EQ(failed->text.find(kScreenCastRefused), std::string::npos) << failed->text;
        }
        EXPECT_FALSE(fs::exists(take)) << "the take's folder is taken away";
    }
}

// The window hears when the desktop's dialog asks which screen to share, and a Stop then ends the
// start; only the dialog's own answer would have let it go on.
TEST(PortalRecording, TheCaptureSaysWhenTheDesktopAsks) {
    testing::WaylandDesktop desktop(kWidth, kHeight, testing::WaylandDesktop::Choice::Wait);
    PortalCapture capture;
    CaptureThread thread = spawn_capture_thread();
    thread.commands->push({CaptureCommand::Start{capture.take.path(), StartOptions{30, false}}});
    auto choosing = thread.events->pop_for(60s);
    ASSERT_TRUE(choosing);
    if (auto* f = std::get_if<CaptureEvent::Failed>(&choosing->value)) FAIL() << f->text;
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Choosing>(choosing->value));

    thread.commands->push({CaptureCommand::Stop{}});
    auto event = thread.events->pop_for(60s);
    thread.commands->close();
    ASSERT_TRUE(event);
    auto* failed = std::get_if<CaptureEvent::Failed>(&event->value);
    ASSERT_TRUE(failed) << "not Failed";
    EXPECT_EQ(failed->text, kStartCancelled);
}

// The picture of every frame, scaled down to 8 × 6 pixels of red, green, blue.
struct Pictures {
    static constexpr int w = 8, h = 6;
    std::vector<std::uint8_t> rgb;
    std::size_t count() const { return rgb.size() / (w * h * 3); }
    std::array<int, 3> at(std::size_t frame, int x, int y) const {
        const std::uint8_t* p = rgb.data() + frame * w * h * 3 + (y * w + x) * 3;
        return {p[0], p[1], p[2]};
    }
};

Pictures decode(const fs::path& file) {
    auto r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "scale=8:6:flags=area", "-f", "rawvideo",
                  "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.code, 0) << r.err;
    return Pictures{std::vector<std::uint8_t>(r.out.begin(), r.out.end())};
}

bool near(std::array<int, 3> got, std::uint32_t rgb) {
    const int want[3] = {int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff)};
    for (int i = 0; i < 3; ++i)
        if (std::abs(got[i] - want[i]) > 24) return false;
    return true;
}

// The quadrants' centres in the scaled picture: top-left, top-right, bottom-left, bottom-right.
constexpr int kCentres[4][2] = {{2, 1}, {5, 1}, {2, 4}, {5, 4}};
constexpr std::uint32_t kFirst[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffffff};
constexpr std::uint32_t kSecond[4] = {0xffffff, 0xff0000, 0x00ff00, 0x0000ff};

bool shows(const Pictures& p, std::size_t frame, const std::uint32_t (&colours)[4]) {
    for (int q = 0; q < 4; ++q)
        if (!near(p.at(frame, kCentres[q][0], kCentres[q][1]), colours[q])) return false;
    return true;
}

TEST(PortalRecording, RecordsTheKnownPictureAndItsChange) {
    testing::WaylandDesktop desktop(kWidth, kHeight);
    desktop.show_picture();
    PortalCapture capture;
    constexpr std::uint32_t fps = 30;

    CaptureThread thread = spawn_capture_thread();
    thread.commands->push({CaptureCommand::Start{capture.take.path(), StartOptions{fps, false}}});
    // The portal is asked which screen to share before anything is recorded.
    auto choosing = thread.events->pop_for(60s);
    ASSERT_TRUE(choosing);
    if (auto* f = std::get_if<CaptureEvent::Failed>(&choosing->value)) FAIL() << f->text;
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Choosing>(choosing->value));
    auto first = thread.events->pop_for(60s);
    ASSERT_TRUE(first);
    if (auto* f = std::get_if<CaptureEvent::Failed>(&first->value)) FAIL() << f->text;
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Started>(first->value));
    const auto started = Clock::now();

    std::this_thread::sleep_until(started + 2s);
    const double asked = std::chrono::duration<double>(Clock::now() - started).count();
    desktop.next_picture();
    std::this_thread::sleep_until(started + 5s);
    thread.commands->push({CaptureCommand::Stop{}});
    auto last = thread.events->pop_for(60s);
    thread.commands->close();
    ASSERT_TRUE(last);
    if (auto* f = std::get_if<CaptureEvent::Failed>(&last->value)) FAIL() << f->text;
    const RecordingResult result = std::get<CaptureEvent::Finished>(last->value).result;

    EXPECT_EQ(result.width, kWidth);
    EXPECT_EQ(result.height, kHeight);
    const fs::path movie = capture.take.path() / "screen.mov";
    auto info = testing::probe(movie);
    ASSERT_TRUE(info);
    const auto* video = info->find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->width, int(kWidth));
    EXPECT_EQ(video->height, int(kHeight));
    EXPECT_EQ(video->frame_rate, "30/1");

    const Pictures pictures = decode(movie);
    // A picture for every frame of the take's time, also while the screen stood still.
    const double expected = result.duration * fps;
    EXPECT_NEAR(double(pictures.count()), expected, 0.1 * expected) << "duration " << result.duration;
    ASSERT_GT(pictures.count(), 0u);
    std::optional<std::size_t> changed;
    for (std::size_t i = 0; i < pictures.count(); ++i) {
        const bool second = shows(pictures, i, kSecond);
        if (!second) {
            EXPECT_TRUE(shows(pictures, i, kFirst)) << "frame " << i << " shows neither picture";
        }
        if (second && !changed) changed = i;
        if (changed) {
            EXPECT_TRUE(second) << "frame " << i << " went back to the first picture";
        }
    }
    ASSERT_TRUE(changed) << "the change never showed";
    const double at = double(*changed) / fps;
    EXPECT_GE(at, asked - 1.0 / fps) << "the change showed before it was made";
    EXPECT_LE(at, asked + 2.0) << "the change showed far later than it was made";

    // This portal tells nothing of the pointer: the take says so and has no pointer log.
    EXPECT_EQ(result.notes,
              std::vector<std::string>{
                  "This desktop's screen sharing tells nothing of the pointer: the take has no pointer."});
    std::ifstream in(capture.take.path() / "events.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto log = EventLog::parse(text);
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_TRUE(log->cursor.empty());
    EXPECT_TRUE(log->clicks.empty());
    // The data folder is read once a process: another test of this process may have named it first.
    const auto base = platform::user_data_folder();
    ASSERT_TRUE(base);
    const fs::path token = *base / "Pellumo" / "screencast-restore-token";
    EXPECT_TRUE(fs::exists(token));
    if (base->string().starts_with(fs::temp_directory_path().string())) fs::remove_all(*base);
}

// The encoder's size is fixed for a take: a new mode of the shared monitor ends it, and what was
// recorded before is kept, playable, with its pointer log and the reason told.
TEST(PortalRecording, ANewSizeOfTheMonitorEndsTheTakeAndKeepsIt) {
    testing::WaylandDesktop desktop(kWidth, kHeight);
    desktop.show_picture();
    PortalCapture capture;

    CaptureThread thread = spawn_capture_thread();
    thread.commands->push({CaptureCommand::Start{capture.take.path(), StartOptions{30, false}}});
    auto choosing = thread.events->pop_for(60s);
    ASSERT_TRUE(choosing);
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Choosing>(choosing->value));
    auto first = thread.events->pop_for(60s);
    ASSERT_TRUE(first);
    if (auto* f = std::get_if<CaptureEvent::Failed>(&first->value)) FAIL() << f->text;
    ASSERT_TRUE(std::holds_alternative<CaptureEvent::Started>(first->value));
    // A change of picture before the new size, so the take holds more than its first frame.
    desktop.next_picture();
    desktop.resize(800, 600);

    // No Stop is sent: the take ends by itself.
    auto last = thread.events->pop_for(60s);
    thread.commands->close();
    ASSERT_TRUE(last) << "the take did not end after the size changed";
    auto* failed = std::get_if<CaptureEvent::Failed>(&last->value);
    ASSERT_TRUE(failed) << "not the early stop";
    EXPECT_EQ(failed->text, "The recording stopped early; what was recorded is kept in \"" +
                                capture.take.path().string() + "\": The monitor's size changed");

    auto info = testing::probe(capture.take.path() / "screen.mov");
    ASSERT_TRUE(info);
    const auto* video = info->find("video");
    ASSERT_TRUE(video);
    EXPECT_EQ(video->width, int(kWidth)) << "the size the take began with";
    EXPECT_EQ(video->height, int(kHeight));
    EXPECT_GT(info->duration, 0.0);
    const Pictures pictures = decode(capture.take.path() / "screen.mov");
    ASSERT_GT(pictures.count(), 0u) << "the file plays";
    for (std::size_t i = 0; i < pictures.count(); ++i)
        EXPECT_TRUE(shows(pictures, i, kFirst) || shows(pictures, i, kSecond))
            << "frame " << i << " shows neither picture";

    std::ifstream in(capture.take.path() / "events.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto log = EventLog::parse(text);
    EXPECT_TRUE(log) << "events.json: " << (log ? "" : log.error().text());
    EXPECT_FALSE(fs::exists(capture.take.path() / "pointer.journal")) << "the journal is gone once the log is written";
    auto project = Project::load(capture.take.path() / kProjectFile);
    ASSERT_TRUE(project) << project.error().text();
    EXPECT_EQ(project->width, kWidth);
    EXPECT_EQ(project->height, kHeight);
}

}  // namespace
}  // namespace pellumo
