#pragma once
// The global shortcut that starts and stops a recording. On X11: a grab of the "2" key with Control and Shift on
// the root window, matched by its keycode, not by the shifted symbol it types. In a Wayland session, where no
// program may grab keys: the desktop's GlobalShortcuts portal, which binds it and may let the user pick another key.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace pellumo {

// How the key is shown to the user when the desktop does not name it otherwise.
inline constexpr const char* kShortcutShown = "Ctrl+Shift+2";

struct PortalShortcutOptions {
    std::chrono::milliseconds call_limit{10'000};   // connecting, each call, and the answer to CreateSession
    std::chrono::milliseconds bind_limit{180'000};  // the answer to BindShortcuts, which may ask the user
};

class GlobalShortcut {
public:
    using OnPress = std::function<void()>;
    // The key the user presses, as the desktop names it ("Ctrl+Shift+2"), once it is bound and again whenever the
    // user changes it; the reason when nothing is bound.
    using OnBound = std::function<void(Result<std::string> trigger)>;

    virtual ~GlobalShortcut() = default;
    GlobalShortcut(const GlobalShortcut&) = delete;
    GlobalShortcut& operator=(const GlobalShortcut&) = delete;

    // The key to press as shown to the user; none while nothing is bound (or not yet).
    virtual std::optional<std::string> trigger() const = 0;

    // The way this session offers, chosen as the screen's recording is: the portal where the screen is recorded
    // through the portal, else the X grab. Nothing when the X key can't be grabbed.
    static std::unique_ptr<GlobalShortcut> for_session(OnPress on_press, OnBound on_bound);
    // X11: nothing when the key can't be grabbed (another program holds it, or the display is not X11).
    static std::unique_ptr<GlobalShortcut> grab(OnPress on_press);
    // The portal of the session bus, asked in the background on this thread's main context, so the program never
    // waits for it; `on_bound` hears how it went. Every step has a time limit.
    static std::unique_ptr<GlobalShortcut> bind(OnPress on_press, OnBound on_bound, PortalShortcutOptions options = {});

protected:
    GlobalShortcut() = default;
};

}  // namespace pellumo
