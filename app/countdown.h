#pragma once
// The 3-2-1 shown before a recording starts: a dark square with the number in the middle of the monitor under the
// pointer (the one that is about to be recorded). It takes no focus and no clicks; Escape pressed anywhere cancels
// (on X11 through a grab of the key on the root window while it shows).
#include <functional>
#include <memory>

namespace pellumo {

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

    // Shows `number`; the first call after a hide places the square on the monitor under the pointer.
    void show(int number);
    // Returns once the X server has taken the square off the screen, so a grab after it can't contain it.
    void hide();
    bool shown() const;

    struct Parts;

private:
    std::unique_ptr<Parts> p_;
};

enum class CountdownEnd { Done, Cancelled, NoDisplay };
// The whole countdown for a program without a main loop of its own (the command line): `seconds` numbers, a second
// each, then the square is off the screen. Escape or `cancelled` (asked now and then) end it early.
CountdownEnd run_countdown(int seconds, const std::function<bool()>& cancelled);

}  // namespace pellumo
