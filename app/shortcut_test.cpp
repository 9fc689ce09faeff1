// The global shortcut through the real desktop portal (xdg-desktop-portal) and a GlobalShortcuts backend of the
// tests' own, each on a session bus of its own.
#include "app/shortcut.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "testing/rigs.h"
#include "testing/wayland_rig.h"

namespace pellumo {
namespace {

using namespace std::chrono_literals;
using testing::ShortcutsBackend;

// Runs this thread's main context, where the shortcut's answers arrive, until `done`; false after a minute, far
// longer than any answer here takes.
bool spin_until(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    GSource* tick = g_timeout_source_new(20);
    g_source_set_callback(
        tick, [](gpointer) { return gboolean(G_SOURCE_CONTINUE); }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
    return done();
}

// What the shortcut told so far.
struct Heard {
    int presses = 0;
    std::vector<Result<std::string>> bound;

    std::unique_ptr<GlobalShortcut> bind(PortalShortcutOptions options = {}) {
        return GlobalShortcut::bind([this] { ++presses; },
                                    [this](Result<std::string> t) { bound.push_back(std::move(t)); }, options);
    }
    std::string last() const {
        if (bound.empty()) return "(nothing yet)";
        return bound.back() ? *bound.back() : "error: " + bound.back().error().text();
    }
};

constexpr const char* kAsked = "toggle-recording|Start or stop a recording|CTRL+SHIFT+2";

TEST(PortalShortcut, TakesWhatTheDesktopBinds) {
    const struct Case {
        ShortcutsBackend backend;
        std::string heard;
    } cases[] = {
        {{"bind", "Ctrl+Shift+2"}, "Ctrl+Shift+2"},
        {{"bind", "Super+R"}, "Super+R"},  // the user picked another key in the desktop's dialog
        {{"bind", ""}, "error: The desktop bound the shortcut to no key it names"},
        {{"refuse", ""}, "error: The desktop did not allow the shortcut"},
        {{"leave-out", ""}, "error: The desktop did not bind the shortcut"},
    };
    for (const auto& c : cases) {
        const std::string what = c.backend.mode + " " + c.backend.trigger;
        testing::DesktopPortal portal(c.backend);
        Heard heard;
        auto shortcut = heard.bind();
        ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); })) << what;
        EXPECT_EQ(heard.bound.size(), 1u) << what;
        EXPECT_EQ(heard.last(), c.heard) << what;
        EXPECT_EQ(shortcut->trigger(), heard.bound.back() ? std::optional(*heard.bound.back()) : std::nullopt) << what;
        EXPECT_EQ(ShortcutsBackend::asked(), kAsked) << what;
        EXPECT_EQ(heard.presses, 0) << what;
    }
}

// A press toggles once; its release does nothing. The desktop's signals arrive in the order it sends them, so
// once the renamed key is heard, the release before it has been too.
TEST(PortalShortcut, EachPressTogglesOnce) {
    testing::DesktopPortal portal(ShortcutsBackend{"bind", "Ctrl+Shift+2"});
    Heard heard;
    auto shortcut = heard.bind();
    ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); }));
    ASSERT_EQ(heard.last(), "Ctrl+Shift+2");

    ShortcutsBackend::press();
    ASSERT_TRUE(spin_until([&] { return heard.presses == 1; }));
    ShortcutsBackend::release();
    ShortcutsBackend::change("Ctrl+Alt+9");
    ASSERT_TRUE(spin_until([&] { return heard.last() == "Ctrl+Alt+9"; })) << heard.last();
    EXPECT_EQ(heard.presses, 1) << "the release toggled too";
    EXPECT_EQ(shortcut->trigger(), "Ctrl+Alt+9") << "the hint follows a key changed in the desktop's settings";

    ShortcutsBackend::press();
    ShortcutsBackend::release();
    ShortcutsBackend::press();
    ShortcutsBackend::change("Ctrl+Shift+2");
    ASSERT_TRUE(spin_until([&] { return heard.last() == "Ctrl+Shift+2"; })) << heard.last();
    EXPECT_EQ(heard.presses, 3);
}

// No portal, a portal without global shortcuts, or one whose dialog nobody answers: nothing is bound, and the
// program hears so without waiting for more than the step's own limit.
TEST(PortalShortcut, WithoutAnAnswerNothingIsBound) {
    // Limits far beyond the test's own wait: an answer within it did not come from a limit.
    const PortalShortcutOptions patient{.call_limit = 600s, .bind_limit = 600s};
    {
        testing::TempDir dir;
        testing::SessionBus bus(dir.path());
        Heard heard;
        auto shortcut = heard.bind(patient);
        ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); })) << "no portal on the bus";
        EXPECT_TRUE(heard.last().starts_with("error: The desktop offers no global shortcuts portal")) << heard.last();
    }
    {
        testing::DesktopPortal portal(std::nullopt);
        Heard heard;
        auto shortcut = heard.bind(patient);
        ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); })) << "a portal without global shortcuts";
        EXPECT_TRUE(heard.last().starts_with("error: The desktop offers no global shortcuts portal")) << heard.last();
        EXPECT_FALSE(shortcut->trigger());
    }
    {
        testing::DesktopPortal portal(ShortcutsBackend{"silent", ""});
        Heard heard;
        auto shortcut = heard.bind({.call_limit = 600s, .bind_limit = 300ms});
        ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); })) << "a dialog nobody answers";
        EXPECT_EQ(heard.last(), "error: The desktop did not answer in time (BindShortcuts)");
        EXPECT_EQ(ShortcutsBackend::asked(), kAsked);
    }
}

// The shortcut follows the screen's recording: the portal where the screen is recorded through it, else the X
// key grab, which needs an X display (this test has none).
TEST(GlobalShortcut, FollowsTheWayTheScreenIsRecorded) {
    testing::DesktopPortal portal(ShortcutsBackend{"bind", "Ctrl+Shift+2"});
    {
        testing::ScopedEnv backend("PELLUMO_CAPTURE", "portal");
        Heard heard;
        auto shortcut = GlobalShortcut::for_session(
            [&] { ++heard.presses; }, [&](Result<std::string> t) { heard.bound.push_back(std::move(t)); });
        ASSERT_TRUE(shortcut);
        ASSERT_TRUE(spin_until([&] { return !heard.bound.empty(); }));
        EXPECT_EQ(heard.last(), "Ctrl+Shift+2");
    }
    {
        testing::ScopedEnv backend("PELLUMO_CAPTURE", "x11");
        EXPECT_FALSE(GlobalShortcut::for_session([] {}, [](Result<std::string>) {})) << "no X display to grab on";
    }
}

}  // namespace
}  // namespace pellumo
