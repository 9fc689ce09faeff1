#pragma once
// What a recording needs of the desktop: where the pointer is, the monitor under it, frames of
// that monitor without the pointer drawn in, and the pointer with its two main buttons.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace pellumo {

// A monitor's place on the desktop, in physical pixels; left and top may be negative.
struct MonitorRect {
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
    bool operator==(const MonitorRect&) const = default;
};

// What a recording covers: the monitor under the pointer (the default), a monitor by its name, one window (followed
// as it moves, at the size it had at the start), or an area of the desktop.
struct RecordSource {
    enum class Kind { ScreenUnderPointer, Monitor, Window, Area };
    Kind kind = Kind::ScreenUnderPointer;
    std::string monitor;       // Monitor: its name, as RandR gives it ("DP-1")
    std::uint32_t window = 0;  // Window: the X window
    MonitorRect area;          // Area: desktop pixels
    bool operator==(const RecordSource&) const = default;
};

// What a user can choose to record.
struct MonitorChoice {
    std::string name;
    MonitorRect rect;
    bool primary = false;
    bool operator==(const MonitorChoice&) const = default;
};
struct WindowChoice {
    std::uint32_t id = 0;
    std::string title;
    MonitorRect rect;  // on the desktop
    bool operator==(const WindowChoice&) const = default;
};

struct PointerState {
    double x = 0, y = 0;               // desktop pixels
    bool left = false, right = false;  // buttons held down
    bool operator==(const PointerState&) const = default;
};

// One captured picture, valid only during the call that hands it over.
struct Frame {
    const std::uint8_t* bgra = nullptr;  // blue, green, red, unused; rows of `stride` bytes
    std::uint32_t width = 0, height = 0, stride = 0;
    std::int64_t timestamp = 0;  // when it was taken, 100 ns units on the monotonic clock
};

// Runs on the capture's own thread for every frame; an error ends the capture.
using FrameCallback = std::function<Result<void>(const Frame&)>;

struct CaptureSettings {
    std::uint32_t fps = 60;   // one frame per 1/fps seconds
    bool hide_border = true;  // some systems frame a captured monitor; we ask them not to
};

// A running capture. Frames keep coming on its thread until stop().
class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;
    // Stops the frames and waits for the capture's thread. The error that ended the capture
    // early (a failed grab, or the frame callback's own), if there was one.
    virtual Result<void> stop() = 0;
    // True once the frames stopped by themselves, with the error stop() returns, or without one when what was
    // recorded is gone (a window that closed).
    virtual bool ended() const = 0;
};

class PointerReader;

class Screen {
public:
    virtual ~Screen() = default;
    virtual std::optional<PointerState> pointer() = 0;
    // The monitor holding the point, else the primary one; an error saying why when no size can be read.
    virtual Result<MonitorRect> monitor_at(double x, double y) = 0;
    // The monitor a recording covers: the one under the pointer where the program may choose, else
    // the one the user shares.
    virtual Result<MonitorRect> recorded_monitor();
    // The part of the desktop a recording of `source` covers, in the coordinates the pointer reader and the capture
    // then use: a window's own, from its top-left corner, for a window. The backends that can't choose refuse all but
    // the screen under the pointer.
    virtual Result<MonitorRect> recorded_area(const RecordSource& source);
    virtual std::vector<MonitorChoice> monitors() { return {}; }
    virtual std::vector<WindowChoice> windows() { return {}; }
    // A reader of the pointer for the sampler's own thread; none when the desktop tells nothing of
    // the pointer (the take then has no pointer log).
    virtual Result<std::unique_ptr<PointerReader>> pointer_reader() = 0;
    // What the user should hear once about a take of this screen: no pointer, no clicks.
    virtual std::vector<std::string> notes() { return {}; }
    virtual Result<std::unique_ptr<ScreenCapture>> start_capture(const MonitorRect& monitor,
                                                                 const CaptureSettings& settings,
                                                                 FrameCallback on_frame) = 0;
};

// The desktop of this session, through the backend choose_screen_backend() names. `cancelled` is
// asked now and then while the desktop asks the user which monitor to share; `choosing` is told
// once when that question is put.
Result<std::unique_ptr<Screen>> open_screen(std::function<bool()> cancelled = {}, std::function<void()> choosing = {});
// X11: the display in $DISPLAY.
Result<std::unique_ptr<Screen>> open_x11_screen();
// The ScreenCast portal of the session bus, its choice remembered in the user's data folder.
Result<std::unique_ptr<Screen>> open_portal_screen(std::function<bool()> cancelled = {},
                                                   std::function<void()> choosing = {});

// X11: a connection of its own for a thread that only watches the pointer.
class PointerReader {
public:
    virtual ~PointerReader() = default;
    virtual std::optional<PointerState> read() = 0;
    // Whether the pointer is over a window of this very program (its window, the tray's menu and icon): a click
    // there is the user working the recorder, not the take's content. False where the desktop can't tell.
    virtual bool over_own_window() { return false; }
};
Result<std::unique_ptr<PointerReader>> open_pointer_reader();

}  // namespace pellumo
