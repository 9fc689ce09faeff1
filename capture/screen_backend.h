#pragma once
// Which desktop the screen is recorded from: X11, or the ScreenCast portal of a Wayland session.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pellumo {

enum class ScreenBackend { X11, Portal };

struct BackendChoice {
    ScreenBackend backend = ScreenBackend::X11;
    std::string reason;  // why, for the user: "WAYLAND_DISPLAY is set"
    bool operator==(const BackendChoice&) const = default;
};

// The environment variable's value, or nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// PELLUMO_CAPTURE=x11|portal decides; otherwise a Wayland session (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE=wayland) records through the portal, and anything else through X11.
BackendChoice choose_screen_backend(const EnvLookup& env);
BackendChoice choose_screen_backend();  // from this process's environment

// "the ScreenCast portal (WAYLAND_DISPLAY is set)": one line for help texts and notes.
std::string describe(const BackendChoice& choice);

}  // namespace pellumo
