/*
 * Tests the X11 screen backend on a virtual display. It checks which monitor is picked for a
 * point, how the pointer is read, the frames delivered for one monitor, and how a frame callback
 * error is passed back. Monitors are declared with xrandr and the pointer is moved with xdotool.
 * The capture tests paint known colours and let frames run for a fixed time. They then stop the
 * capture and check what the callback recorded.
 */
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/screen.h"
#include "testing/rigs.h"

namespace pellumo {
namespace {

using testing::run;

// Declares a RandR monitor on part of the screen, as a second physical monitor would be.
void set_monitor(const std::string& name, int x, int y, int w, int h) {
    // The /100 parts give a physical size in millimetres. For example, ("RIGHT", 320, 0, 320, 360)
    // gives "320/100x360/100+320+0", and "none" ties the monitor to no output.
    const std::string geometry =
        std::to_string(w) + "/100x" + std::to_string(h) + "/100+" + std::to_string(x) + "+" + std::to_string(y);
    ASSERT_EQ(run({"xrandr", "--setmonitor", name, geometry, "none"}).code, 0);
}

// The capture callback fills this on the capture's thread, and the test reads it after stop(),
// hence the mutex. centre and top_left keep the B, G and R bytes of two pixels per frame, with the
// fourth byte zeroed.
struct Seen {
    std::mutex mutex;
    std::vector<Frame> frames;
    std::vector<std::array<std::uint8_t, 4>> centre, top_left;
};

TEST(X11Screen, PicksTheMonitorUnderThePointerElseTheFirst) {
    testing::VirtualDisplay display(640, 360);
    auto screen = open_screen();
    ASSERT_TRUE(screen) << screen.error().text();
    EXPECT_EQ((*screen)->monitor_at(10, 10), (MonitorRect{0, 0, 640, 360}));
    // A point beyond every monitor still yields a rectangle rather than nothing.
    EXPECT_EQ((*screen)->monitor_at(5000, 10), (MonitorRect{0, 0, 640, 360}));

    set_monitor("LEFT", 0, 0, 320, 360);
    set_monitor("RIGHT", 320, 0, 320, 360);
    auto now = open_screen();
    ASSERT_TRUE(now);
    EXPECT_EQ((*now)->monitor_at(400, 10), (MonitorRect{320, 0, 320, 360}));
    // (319, 359) is the last pixel of LEFT, so right and bottom edges count as outside.
    EXPECT_EQ((*now)->monitor_at(319, 359), (MonitorRect{0, 0, 320, 360}));

    ASSERT_EQ(run({"xdotool", "mousemove", "123", "45"}).code, 0);
    auto p = (*now)->pointer();
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, (PointerState{123, 45, false, false}));
}

TEST(X11Screen, DeliversFramesOfTheMonitorWithoutThePointer) {
    testing::VirtualDisplay display(640, 360);
    testing::Desk painter;
    painter.fill(0, 0, 640, 360, 0x0000ff);    // blue
    painter.fill(320, 0, 320, 360, 0xff0000);  // red right half
    set_monitor("RIGHT", 320, 0, 320, 360);
    // The pointer sits at the centre of the captured monitor, so the centre-pixel check shows
    // whether the pointer was drawn into the frame.
    run({"xdotool", "mousemove", "480", "180"});  // over the middle of the captured monitor

    auto screen = open_screen();
    ASSERT_TRUE(screen);
    Seen seen;
    auto capture =
        (*screen)->start_capture(MonitorRect{320, 0, 320, 360}, CaptureSettings{60, true}, [&](const Frame& f) {
            std::lock_guard lock(seen.mutex);
            seen.frames.push_back(f);
            // Byte offset = row height/2 times stride plus column width/2 times 4. For 320x360
            // with stride 1280, that is 180*1280 + 160*4.
            const std::uint8_t* centre = f.bgra + std::size_t(f.height / 2) * f.stride + std::size_t(f.width / 2) * 4;
            seen.centre.push_back({centre[0], centre[1], centre[2], 0});
            seen.top_left.push_back({f.bgra[0], f.bgra[1], f.bgra[2], 0});
            return Result<void>{};
        });
    ASSERT_TRUE(capture) << capture.error().text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE((*capture)->stop());

    std::lock_guard lock(seen.mutex);
    // At 60 fps, 300 ms would give about 18 frames, so 5 leaves room for a slow machine.
    ASSERT_GE(seen.frames.size(), 5u);
    for (std::size_t k = 0; k < seen.frames.size(); ++k) {
        EXPECT_EQ(seen.frames[k].width, 320u);
        EXPECT_EQ(seen.frames[k].height, 360u);
        // Red all over: the pointer at the centre is not in the picture.
        EXPECT_EQ(seen.centre[k], (std::array<std::uint8_t, 4>{0, 0, 255, 0}));
        EXPECT_EQ(seen.top_left[k], (std::array<std::uint8_t, 4>{0, 0, 255, 0}));
        if (k > 0) {
            EXPECT_GT(seen.frames[k].timestamp, seen.frames[k - 1].timestamp);
        }
    }
}

TEST(X11Screen, AFrameCallbackErrorEndsTheCaptureAndComesBackFromStop) {
    testing::VirtualDisplay display(64, 48);
    auto screen = open_screen();
    ASSERT_TRUE(screen);
    int calls = 0;
    auto capture = (*screen)->start_capture(MonitorRect{0, 0, 64, 48}, CaptureSettings{60, true}, [&](const Frame&) {
        ++calls;
        return Result<void>(fail("the disk is full"));
    });
    ASSERT_TRUE(capture);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto stopped = (*capture)->stop();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text(), "the disk is full");
    // Only one call happens, because the first failing frame ends the capture and stop() returns
    // that error.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pellumo
