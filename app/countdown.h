#pragma once
// The 3-2-1 shown before a recording starts: a dark square with the number in the middle of the monitor under the
// pointer (the one that is about to be recorded). It takes no focus and no clicks; Escape pressed anywhere cancels
// (on X11 through a grab of the key on the root window while it shows).
#include <functional>
#include <memory>
#include <optional>

#include "capture/screen.h"

namespace pellumo {

// How many seconds a countdown counts.
inline constexpr int kCountdownSeconds = 3;

// The square's colours, also what a test looks for on the screen.
inline constexpr unsigned kCountdownBackground = 0x1a1a2e;
inline constexpr unsigned kCountdownNumber = 0xffffff;

class CountdownOverlay {
public:
    // `on_escape` runs on the GTK thread when Escape is pressed while the overlay shows.
    explicit CountdownOverlay(std::function<void()> on_escape);
    ~CountdownOverlay();
    CountdownOverlay(const CountdownOverlay&) = delete;
    CountdownOverlay& operator=(const CountdownOverlay&) = delete;

    // Shows `number`; the first call after a hide places the square in the middle of `over` (desktop pixels: the
    // monitor, window or area chosen), else of the monitor under the pointer.
    void show(int number, std::optional<MonitorRect> over = std::nullopt);
    // Returns once the X server has taken the square off the screen, so a grab after it can't contain it.
    void hide();
    bool shown() const;

    struct Parts;

private:
    std::unique_ptr<Parts> p_;
};

// Where the countdown shows: what a recording of `source` would cover now, as the X server knows it; none where the
// desktop asks later what to share (the portal), and then the square stands on the monitor under the pointer.
std::optional<MonitorRect> countdown_place(const RecordSource& source);

enum class CountdownEnd { Done, Cancelled, NoDisplay };
// The whole countdown for a program without a main loop of its own (the command line): `seconds` numbers, a second
// each, then the square is off the screen. Escape or `cancelled` (asked now and then) end it early.
CountdownEnd run_countdown(int seconds, std::optional<MonitorRect> over, const std::function<bool()>& cancelled);

}  // namespace pellumo
