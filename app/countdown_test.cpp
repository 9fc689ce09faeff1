// The countdown on a real X server: its square on the screen, the real capture thread after it, and the take's
// first picture decoded by ffmpeg.
#include "app/countdown.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "app/shell.h"
#include "app/ui/test_page.h"
#include "testing/rigs.h"
#include "testing/scoped.h"

// Last: its macros (None, Bool, Status) would rename what the headers above declare.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint32_t kDesk = 0x40a040;  // the screen's colour: neither of the countdown's
constexpr int kWidth = 640, kHeight = 480;

bool near(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {16, 8, 0})
        if (std::abs(int((a >> shift) & 0xff) - int((b >> shift) & 0xff)) > tolerance) return false;
    return true;
}

// GTK opens one display for the life of the process, so the tests share one X server, ended when the process ends.
// It has two monitors side by side, LEFT and RIGHT, which GTK reads as it opens the display.
constexpr int kMonitorWidth = kWidth / 2;
bool open_display() {
    static const testing::VirtualDisplay display(kWidth, kHeight);
    static const bool opened = [] {
        const std::string size = std::to_string(kMonitorWidth) + "/100x" + std::to_string(kHeight) + "/100";
        return testing::run({"xrandr", "--setmonitor", "LEFT", size + "+0+0", "none"}).code == 0 &&
               testing::run(
                   {"xrandr", "--setmonitor", "RIGHT", size + "+" + std::to_string(kMonitorWidth) + "+0", "none"})
                       .code == 0 &&
               gtk_init_check(nullptr, nullptr);
    }();
    return opened;
}

// How many pixels of the screen are the countdown's square and its number, as the X server holds them now, and
// where the square's are.
struct Seen {
    int square = 0, number = 0;
    int left = kWidth, top = kHeight, right = -1, bottom = -1;  // the square's bounds, inclusive
};
Seen countdown_on_screen() {
    Display* d = XOpenDisplay(nullptr);
    Seen seen;
    if (!d) return seen;
    XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, kWidth, kHeight, AllPlanes, ZPixmap);
    for (int y = 0; image && y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const auto pixel = std::uint32_t(XGetPixel(image, x, y)) & 0xffffff;
            seen.number += pixel == kCountdownNumber;
            if (pixel != kCountdownBackground) continue;
            ++seen.square;
            seen.left = std::min(seen.left, x), seen.right = std::max(seen.right, x);
            seen.top = std::min(seen.top, y), seen.bottom = std::max(seen.bottom, y);
        }
    if (image) XDestroyImage(image);
    XCloseDisplay(d);
    return seen;
}

// The shell as the window runs it, with the countdown's real square; the capture thread is the real one when asked.
struct App {
    testing::TempDir dir;
    fs::path library = dir.path() / "lib";
    testing::ScopedEnv library_env{"PELLUMO_LIBRARY", library.c_str()};
    ui::TestPage page;
    Shell shell;

    explicit App(bool capture) {
        if (capture) {
            const CaptureThread thread = spawn_capture_thread();
            shell.commands = thread.commands;
            shell.events = thread.events;
        } else {
            shell.commands = std::make_shared<Queue<CaptureCommand>>();
            shell.events = std::make_shared<Queue<CaptureEvent>>();
        }
        shell.overlay = std::make_unique<CountdownOverlay>([this] { cancel_countdown(shell); });
        shell.state = make_app_state(page.ui);
        page.ui.set_root([this] { return root_view(page.ui, shell); });
        page.ui.render();
    }
    template <class S>
    bool in() const {
        return std::holds_alternative<S>(shell.state.rec_state.get().value);
    }
    // Runs GTK's loop and takes the capture thread's events until `done`; the limit only ends a test that failed.
    bool run_until(const std::function<bool()>& done) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit) return false;
            while (g_main_context_iteration(nullptr, FALSE)) {}
            handle_capture_events(shell);
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    bool countdown_shows() {
        return run_until([] {
            const Seen seen = countdown_on_screen();
            return seen.square > 1000 && seen.number > 100;
        });
    }
};

// The take's first picture, rgb24.
std::string first_picture(const fs::path& file) {
    return testing::run({"ffmpeg", "-v", "error", "-i", file.string(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                         "rgb24", "-"})
        .out;
}

// The countdown is on the screen while it counts, and nowhere in the take that follows: its square is gone from
// the X server's screen before the first picture is taken.
TEST(Countdown, TheFirstPictureHasNoCountdownInIt) {
    ASSERT_TRUE(open_display());
    testing::VirtualMicrophone microphone;
    testing::paint_screen(kDesk);
    testing::run({"xdotool", "mousemove", "10", "10"});
    App app(true);

    toggle_recording(app.shell);
    ASSERT_TRUE(app.in<RecState::Counting>());
    ASSERT_TRUE(app.countdown_shows()) << "the square with its number is on the screen";
    advance_countdown(app.shell);
    advance_countdown(app.shell);
    ASSERT_TRUE(app.countdown_shows()) << "still there at the last number";
    advance_countdown(app.shell);
    ASSERT_FALSE(app.in<RecState::Counting>());
    const Seen after = countdown_on_screen();
    EXPECT_EQ(after.square, 0) << "gone once the recording is asked for";

    ASSERT_TRUE(app.run_until([&] { return !app.in<RecState::Starting>(); }));
    ASSERT_TRUE(app.in<RecState::Recording>()) << app.shell.state.error.get().value_or("");
    toggle_recording(app.shell);
    ASSERT_TRUE(app.run_until([&] { return app.in<RecState::Idle>(); }));
    ASSERT_FALSE(app.shell.state.error.get()) << *app.shell.state.error.get();
    const auto take = app.shell.state.selected.get();
    ASSERT_TRUE(take);

    const std::string picture = first_picture(*take / kScreenFile);
    ASSERT_EQ(picture.size(), std::size_t(kMonitorWidth * kHeight * 3)) << "the monitor under the pointer, LEFT";
    int off = 0;
    for (std::size_t i = 0; i < picture.size(); i += 3) {
        const std::uint32_t rgb = std::uint32_t(std::uint8_t(picture[i])) << 16 |
                                  std::uint32_t(std::uint8_t(picture[i + 1])) << 8 | std::uint8_t(picture[i + 2]);
        off += !near(rgb, kDesk, 24);
    }
    EXPECT_EQ(off, 0) << "pixels of the first picture that are not the screen's colour";
}

// Escape pressed anywhere, or the record toggle a second time, ends the countdown: the square goes, nothing is
// recorded and no take folder is left.
TEST(Countdown, EscapeOrASecondToggleCancels) {
    ASSERT_TRUE(open_display());
    testing::paint_screen(kDesk);
    struct Case {
        const char* how;
        std::function<void(App&)> cancel;
    } cases[] = {
        // Pressed with the keyboard on the screen, not on any window of ours.
        {"Escape",
         [](App&) {
             testing::run({"xdotool", "key", "Escape"});
         }},
        {"a second toggle", [](App& app) { toggle_recording(app.shell); }},
    };
    for (const auto& c : cases) {
        App app(false);
        // A second countdown counts from the start again and takes Escape again.
        for (const int round : {1, 2}) {
            toggle_recording(app.shell);
            const auto* counting = std::get_if<RecState::Counting>(&app.shell.state.rec_state.get().value);
            ASSERT_TRUE(counting) << c.how << round;
            EXPECT_EQ(counting->left, kCountdownSeconds) << c.how << round;
            ASSERT_TRUE(app.countdown_shows()) << c.how << round;
            advance_countdown(app.shell);
            c.cancel(app);
            ASSERT_TRUE(app.run_until([&] { return app.in<RecState::Idle>(); })) << c.how << round;
            EXPECT_FALSE(app.shell.overlay->shown()) << c.how << round;
            EXPECT_EQ(countdown_on_screen().square, 0) << c.how << round;
            EXPECT_FALSE(app.shell.commands->try_pop()) << c.how << round << ": nothing sent to the capture";
            EXPECT_FALSE(fs::exists(app.library) && !fs::is_empty(app.library)) << c.how << round << ": a take folder";
        }
    }
}

// The command line's countdown, which runs GTK's loop itself: to its end, or cut short by Escape or by a stop asked
// for meanwhile (Ctrl+C); either way the square is off the screen when it returns.
TEST(Countdown, OnItsOwnEndsAfterItsNumbersOrWhenCancelled) {
    ASSERT_TRUE(open_display());
    testing::paint_screen(kDesk);
    enum class Act { Wait, Escape, Stop };
    struct Case {
        const char* how;
        int seconds;  // long enough that only the cancel ends the ones cancelled
        Act act;
        CountdownEnd end;
    } cases[] = {
        {"to the end", 1, Act::Wait, CountdownEnd::Done},
        {"Escape", 600, Act::Escape, CountdownEnd::Cancelled},
        {"a stop", 600, Act::Stop, CountdownEnd::Cancelled},
    };
    for (const auto& c : cases) {
        bool seen = false, pressed = false, gave_up = false;
        const auto limit = std::chrono::steady_clock::now() + 60s;  // ends a test that failed, only
        const auto end = run_countdown(c.seconds, std::nullopt, [&] {
            seen = seen || countdown_on_screen().square > 1000;
            if (seen && c.act == Act::Escape && !pressed) {
                pressed = true;
                testing::run({"xdotool", "key", "Escape"});
            }
            gave_up = std::chrono::steady_clock::now() > limit;
            return (seen && c.act == Act::Stop) || gave_up;
        });
        EXPECT_FALSE(gave_up) << c.how << ": still counting";
        EXPECT_EQ(end, c.end) << c.how;
        EXPECT_TRUE(seen || c.act == Act::Wait) << c.how;
        EXPECT_EQ(countdown_on_screen().square, 0) << c.how;
    }
}

// The square stands in the middle of what is about to be recorded: the monitor under the pointer, or the monitor,
// window or area chosen.
TEST(Countdown, StandsInTheMiddleOfWhatIsRecorded) {
    ASSERT_TRUE(open_display());
    testing::paint_screen(kDesk);
    testing::Desk desk;
    const std::uint32_t window = desk.window(40, 60, 200, 300, 0x808080, "Notes");
    using Kind = RecordSource::Kind;
    struct Case {
        const char* what;
        int pointer_x;
        RecordSource source;
        int centre_x, centre_y;
    } cases[] = {
        {"the monitor under the pointer", 600, {}, kMonitorWidth * 3 / 2, kHeight / 2},
        {"the other monitor under the pointer", 20, {}, kMonitorWidth / 2, kHeight / 2},
        {"a monitor chosen", 20, {.kind = Kind::Monitor, .monitor = "RIGHT"}, kMonitorWidth * 3 / 2, kHeight / 2},
        {"a window", 600, {.kind = Kind::Window, .window = window}, 140, 210},
        {"an area", 20, {.kind = Kind::Area, .area = {300, 200, 300, 240}}, 450, 320},
    };
    for (const auto& c : cases) {
        testing::run({"xdotool", "mousemove", std::to_string(c.pointer_x), "20"});
        CountdownOverlay overlay([] {});
        overlay.show(2, countdown_place(c.source));
        Seen seen;
        const auto limit = std::chrono::steady_clock::now() + 60s;  // ends a test that failed, only
        while ((seen = countdown_on_screen()).number < 100 && std::chrono::steady_clock::now() < limit)
            while (g_main_context_iteration(nullptr, FALSE)) {}
        ASSERT_GT(seen.number, 100) << c.what;
        EXPECT_EQ(seen.right - seen.left + 1, 220) << c.what;
        EXPECT_EQ(seen.bottom - seen.top + 1, 220) << c.what;
        EXPECT_NEAR((seen.left + seen.right) / 2.0, c.centre_x, 1) << c.what;
        EXPECT_NEAR((seen.top + seen.bottom) / 2.0, c.centre_y, 1) << c.what;
        overlay.hide();
    }
}

}  // namespace
}  // namespace pellumo
