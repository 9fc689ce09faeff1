// The Wayland rig as a program of its own, for the tests that drive the whole desktop program from a script:
// a headless sway with the desktop portal and PipeWire on a session bus of their own. It prints the environment
// a program needs to use them, then "ready", and ends everything once its standard input closes.
//
// Usage: pellumo_wayland_rig [--wait | --no-format] [--stop-pipewire] [--shortcuts MODE TRIGGER]
//   --wait       the portal's screen chooser never answers, as a dialog nobody answers
//   --no-format  the portal's backend finds no picture format to share, and ends the start itself
//   --stop-pipewire  PipeWire is stopped once everything is up
//   --shortcuts  the portal offers global shortcuts through our test backend (see ShortcutsBackend)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "testing/wayland_rig.h"

int main(int argc, char** argv) {
    using pellumo::testing::ShortcutsBackend;
    using pellumo::testing::WaylandDesktop;
    WaylandDesktop::Choice choice = WaylandDesktop::Choice::Share;
    std::optional<ShortcutsBackend> shortcuts;
    bool stop_pipewire = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait") == 0) {
            choice = WaylandDesktop::Choice::Wait;
        } else if (std::strcmp(argv[i], "--no-format") == 0) {
            choice = WaylandDesktop::Choice::NoFormat;
        } else if (std::strcmp(argv[i], "--stop-pipewire") == 0) {
            stop_pipewire = true;
        } else if (std::strcmp(argv[i], "--shortcuts") == 0 && i + 2 < argc) {
            shortcuts = ShortcutsBackend{argv[i + 1], argv[i + 2]};
            i += 2;
        } else {
            std::fprintf(stderr, "usage: %s [--wait | --no-format] [--stop-pipewire] [--shortcuts MODE TRIGGER]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        WaylandDesktop desktop(1280, 720, choice, shortcuts);
        if (stop_pipewire) desktop.stop_pipewire();
        std::printf("DBUS_SESSION_BUS_ADDRESS=%s\n", std::getenv("DBUS_SESSION_BUS_ADDRESS"));
        std::printf("PIPEWIRE_RUNTIME_DIR=%s\n", std::getenv("PIPEWIRE_RUNTIME_DIR"));
        std::printf("WAYLAND_DISPLAY=%s\n", desktop.wayland_display().c_str());
        std::printf("ready\n");
        std::fflush(stdout);
        char buffer[256];
        while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {}
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pellumo_wayland_rig: %s\n", e.what());
        return 1;
    }
    return 0;
}
