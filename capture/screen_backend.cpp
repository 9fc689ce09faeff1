/*
 * Decides whether the screen is recorded through X11 or the ScreenCast portal and keeps the reason
 * for the user. The decision reads only through the lookup the caller passes, which lets tests
 * supply their own environment. The overload without arguments reads this process's environment,
 * and describe turns a choice into one line of text.
 */
#include "capture/screen_backend.h"

#include <cstdlib>

namespace pellumo {

BackendChoice choose_screen_backend(const EnvLookup& env) {
    std::string ignored;
    // A forced value beats the session checks. An unknown spelling is not an error: it is put in
    // front of the session's reason, so PELLUMO_CAPTURE=X11 (the match is case-sensitive) gives
    // "PELLUMO_CAPTURE=X11 is neither x11 nor portal; not a Wayland session".
    if (auto forced = env("PELLUMO_CAPTURE"); forced && !forced->empty()) {
        if (*forced == "x11") return {ScreenBackend::X11, "PELLUMO_CAPTURE=x11"};
        if (*forced == "portal") return {ScreenBackend::Portal, "PELLUMO_CAPTURE=portal"};
        ignored = "PELLUMO_CAPTURE=" + *forced + " is neither x11 nor portal; ";
    }
    // An empty WAYLAND_DISPLAY counts the same as an unset one.
    if (auto display = env("WAYLAND_DISPLAY"); display && !display->empty())
        return {ScreenBackend::Portal, ignored + "WAYLAND_DISPLAY is set"};
    if (auto type = env("XDG_SESSION_TYPE"); type && *type == "wayland")
        return {ScreenBackend::Portal, ignored + "XDG_SESSION_TYPE is wayland"};
    return {ScreenBackend::X11, ignored + "not a Wayland session"};
}

BackendChoice choose_screen_backend() {
    return choose_screen_backend([](std::string_view name) -> std::optional<std::string> {
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

std::string describe(const BackendChoice& choice) {
    return std::string(choice.backend == ScreenBackend::Portal ? "the ScreenCast portal" : "X11") + " (" +
           choice.reason + ")";
}

}  // namespace pellumo
