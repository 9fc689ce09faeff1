/*
 * Checks choose_screen_backend against a table of made-up environments, each one answered by a
 * lookup backed by a map, and checks the one-line text describe gives for each backend.
 */
#include "capture/screen_backend.h"

#include <gtest/gtest.h>

#include <map>

namespace pellumo {
namespace {

TEST(ChooseScreenBackend, FollowsTheSessionUnlessForced) {
    using Env = std::map<std::string, std::string>;
    // Each case spells out the whole reason, which also pins the order of the checks. A forced x11
    // wins over WAYLAND_DISPLAY, an empty forced value is passed over, and the unknown X11 falls
    // back to the session checks with a note in front.
    struct Case {
        Env env;
        ScreenBackend backend;
        std::string reason;
    } cases[] = {
        {{}, ScreenBackend::X11, "not a Wayland session"},
        {{{"DISPLAY", ":0"}}, ScreenBackend::X11, "not a Wayland session"},
        {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, ScreenBackend::Portal, "WAYLAND_DISPLAY is set"},
        {{{"WAYLAND_DISPLAY", ""}}, ScreenBackend::X11, "not a Wayland session"},
        {{{"XDG_SESSION_TYPE", "wayland"}}, ScreenBackend::Portal, "XDG_SESSION_TYPE is wayland"},
        {{{"XDG_SESSION_TYPE", "x11"}}, ScreenBackend::X11, "not a Wayland session"},
        {{{"PELLUMO_CAPTURE", "x11"}, {"WAYLAND_DISPLAY", "wayland-0"}}, ScreenBackend::X11, "PELLUMO_CAPTURE=x11"},
        {{{"PELLUMO_CAPTURE", "portal"}}, ScreenBackend::Portal, "PELLUMO_CAPTURE=portal"},
        {{{"PELLUMO_CAPTURE", ""}, {"WAYLAND_DISPLAY", "w"}}, ScreenBackend::Portal, "WAYLAND_DISPLAY is set"},
        {{{"PELLUMO_CAPTURE", "X11"}},
         ScreenBackend::X11,
         "PELLUMO_CAPTURE=X11 is neither x11 nor portal; not a Wayland session"},
    };
    for (const auto& c : cases) {
        // A name missing from the map comes back as nothing, just as an unset variable does in the
        // process's environment.
        const auto choice = choose_screen_backend([&](std::string_view name) -> std::optional<std::string> {
            auto it = c.env.find(std::string(name));
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        });
        // Streaming the expected reason names the case that failed.
        EXPECT_EQ(choice, (BackendChoice{c.backend, c.reason})) << c.reason;
    }
}

TEST(ChooseScreenBackend, DescribesTheChoice) {
    EXPECT_EQ(describe({ScreenBackend::Portal, "WAYLAND_DISPLAY is set"}),
              "the ScreenCast portal (WAYLAND_DISPLAY is set)");
    EXPECT_EQ(describe({ScreenBackend::X11, "PELLUMO_CAPTURE=x11"}), "X11 (PELLUMO_CAPTURE=x11)");
}

}  // namespace
}  // namespace pellumo
