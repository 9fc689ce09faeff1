#pragma once
// Real parts for the Wayland recording tests, started by the test on a session bus of their own
// and ended by process id: PipeWire with its session manager, and a headless sway with the desktop
// portal and its wlroots backend, which shares the one output without asking.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "testing/rigs.h"
#include "platform/process.h"

namespace pellumo::testing {

// A session bus with no services to start on demand; DBUS_SESSION_BUS_ADDRESS points at it while
// this lives.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& folder);
    // Waits until a name has an owner on the bus.
    void wait_for_name(const std::string& name) const;

private:
    std::optional<platform::Process> daemon_;
    std::optional<ScopedEnv> env_;
};

// PipeWire and WirePlumber on a runtime folder of their own; PIPEWIRE_RUNTIME_DIR points there
// while this lives, so that PipeWire clients of this process connect to it.
class PipeWireServer {
public:
    explicit PipeWireServer(const std::filesystem::path& runtime);
    // Ends PipeWire and its session manager, as a user stopping them does; the socket's file stays.
    void stop();

private:
    std::optional<platform::Process> pipewire_, session_manager_;
    std::optional<ScopedEnv> env_;
};

// Our own GlobalShortcuts backend for the real desktop portal to forward to (no desktop here offers
// one), and how it answers BindShortcuts: "bind" names the key `trigger`; "refuse" answers as a user
// who cancelled; "leave-out" binds none of the shortcuts; "silent" never answers.
struct ShortcutsBackend {
    std::string mode = "bind";
    std::string trigger = "Ctrl+Shift+2";

    // Steering the running backend, on the session bus DBUS_SESSION_BUS_ADDRESS names. What
    // BindShortcuts was asked, one line per shortcut: "ID|DESCRIPTION|PREFERRED_TRIGGER".
    static std::string asked();
    static void press();                             // Activated, for every bound shortcut
    static void release();                           // Deactivated
    static void change(const std::string& trigger);  // ShortcutsChanged with the key renamed
};

// The desktop portal on a session bus of its own, with our shortcuts backend or none, and no
// compositor: for the global shortcut's tests.
class DesktopPortal {
public:
    explicit DesktopPortal(std::optional<ShortcutsBackend> shortcuts);
    ~DesktopPortal();

private:
    TempDir dir_;
    std::optional<SessionBus> bus_;
    std::optional<platform::Process> permission_store_, backend_, portal_;
};

class WaylandDesktop {
public:
    // Share: the one output is shared without asking. Refuse: the choice comes back empty, as when
    // the user closes the dialog. Wait: the choice never comes, as when nobody answers the dialog.
    // NoFormat: shared without asking, but the portal's backend finds no picture format it can offer
    // (as it does without our shim on a machine without a GPU) and ends the start itself.
    enum class Choice { Share, Refuse, Wait, NoFormat };
    // A headless output of that size; WAYLAND_DISPLAY is left as it was, for the test to set.
    // With `shortcuts`, the portal offers global shortcuts through our backend as well.
    WaylandDesktop(std::uint32_t width, std::uint32_t height, Choice choice = Choice::Share,
                   std::optional<ShortcutsBackend> shortcuts = std::nullopt);
    ~WaylandDesktop();
    const std::string& wayland_display() const { return wayland_display_; }  // a socket's full path
    const std::filesystem::path& folder() const { return dir_.path(); }

    // Our test client, fullscreen with the first picture; next_picture() shows the second.
    void show_picture();
    void next_picture();
    // Every frame of the output a new picture from now on.
    void animate();
    // Gives the output a new size, as a user choosing another mode does; returns once sway has it.
    void resize(std::uint32_t width, std::uint32_t height);
    // Stops PipeWire, leaving the portal and the compositor running.
    void stop_pipewire() { pipewire_->stop(); }

private:
    void wait_shown(char picture);

    TempDir dir_;
    std::string wayland_display_;
    std::vector<std::string> as_user_;  // how the compositor's own user is taken on
    std::optional<SessionBus> bus_;
    std::optional<platform::Process> compositor_;
    std::optional<PipeWireServer> pipewire_;
    std::optional<platform::Process> permission_store_, backend_, shortcuts_, portal_, client_;
};

// A desktop whose portal attaches the pointer to the pictures as cursor metadata, which the
// headless sway's portal backend does not: the real xdg-desktop-portal in front of a backend of
// our own (pellumo_test_screencast_backend) that shares, without asking, a monitor our PipeWire
// source draws in one colour.
class PointerDesktop {
public:
    PointerDesktop(std::uint32_t width, std::uint32_t height);
    ~PointerDesktop();
    // Puts the pointer there; returns once the source attaches it to the next pictures.
    void move_pointer(std::int32_t x, std::int32_t y);

private:
    TempDir dir_;
    std::optional<SessionBus> bus_;
    std::optional<PipeWireServer> pipewire_;
    std::optional<platform::Process> permission_store_, backend_, portal_;
};

}  // namespace pellumo::testing
