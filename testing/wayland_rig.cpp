/*
 * Starts each test desktop as child processes in a fresh temporary folder: a private session bus
 * comes first, then PipeWire, the compositor, the permission store, the portal backends and
 * finally the portal. Each part is waited for by polling, either for its socket file or for its
 * name on the bus. Every child runs through a shell that appends its standard error to a log file
 * in that folder. The last part of that log goes into the error thrown when a part never comes up.
 * Destructors reset the optional members roughly in reverse start order, and the test client and
 * our backends are steered by text lines over pipes or by dbus-send.
 */
#include "testing/wayland_rig.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace pellumo::testing {
namespace fs = std::filesystem;

namespace {

// Throwing from a constructor destroys the members already emplaced, so a rig that fails halfway
// ends the parts it had started.
[[noreturn]] void give_up(const std::string& what) { throw std::runtime_error(what); }

// The rig's programs, with the environment they are given.
platform::Process start(const std::vector<std::string>& env, const std::vector<std::string>& argv, const fs::path& log,
                        platform::Stdio in = platform::Stdio::Null, platform::Stdio out = platform::Stdio::Null) {
    // The command becomes `/bin/sh -c 'exec "$@" 2>>"$0"' LOG /usr/bin/env ...`, where $0 is the
    // log and $@ is env with its arguments, so the program replaces the shell and only its
    // standard error goes to the log.
    std::vector<std::string> args;
    // Output goes to a log file in the rig's folder, kept for a failing test's message.
    args.insert(args.end(), {"-c", "exec \"$@\" 2>>\"$0\"", log.string(), "/usr/bin/env"});
    // env takes what it removes ("-u NAME") before what it sets.
    for (std::size_t i = 0; i + 1 < env.size(); ++i)
        if (env[i] == "-u") args.insert(args.end(), {env[i], env[i + 1]});
    // Example: env {"A=1", "-u", "DISPLAY"} with argv {"prog"} yields `env -u DISPLAY A=1 prog`:
    // the first loop takes the pair, and this one skips each "-u" together with its name.
    for (std::size_t i = 0; i < env.size(); ++i)
        if (env[i] == "-u")
            ++i;
        else
            args.push_back(env[i]);
    args.insert(args.end(), argv.begin(), argv.end());
    // The shell's own standard error is discarded; only the program started by exec writes to the
    // log.
    auto process = platform::Process::start({"/bin/sh", args, in, out, platform::Stdio::Null});
    if (!process) give_up("Can't start " + argv.at(0) + ": " + process.error().text());
    return std::move(*process);
}

std::string tail(const fs::path& log);

// `log`: where the part writes what went wrong, shown when it never comes up.
void wait_until(const std::string& what, const std::function<bool()>& ready, const fs::path& log = {}) {
    // 301 checks with 50 ms sleeps between them, so a part gets roughly 15 seconds plus the time
    // the checks themselves take.
    for (int attempt = 0;; ++attempt) {
        if (ready()) return;
        if (attempt == 300) give_up(what + " did not come up" + (log.empty() ? "" : ": " + tail(log)));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Returns the last 2000 characters of the log; a missing or unreadable log gives an empty string.
std::string tail(const fs::path& log) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// The portal's permission store, and the portal itself with the backends in `root`/portals, each waited for until
// it holds its name on the bus.
platform::Process start_permission_store(const std::vector<std::string>& env, const fs::path& root,
                                         const SessionBus& bus) {
    // Started before the portal, which is always started after this returns, once the store owns
    // its name.
    auto process = start(env, {"/usr/libexec/xdg-permission-store"}, root / "permission-store.log");
    bus.wait_for_name("org.freedesktop.impl.portal.PermissionStore");
    return process;
}

platform::Process start_portal(std::vector<std::string> env, const fs::path& root, const SessionBus& bus) {
    // Points the portal at the rig's own folder of backends, so it sees only the .portal files the
    // rig writes or copies there.
    env.push_back("XDG_DESKTOP_PORTAL_DIR=" + (root / "portals").string());
    auto process = start(env, {"/usr/libexec/xdg-desktop-portal"}, root / "portal.log");
    bus.wait_for_name("org.freedesktop.portal.Desktop");
    return process;
}

constexpr const char* kShortcutsName = "org.freedesktop.impl.portal.desktop.pellumotest";

// Our backend, offered to the portal through a .portal file in `portals` (the portal's folder of
// backends) for the desktop "sway".
platform::Process start_shortcuts_backend(const ShortcutsBackend& shortcuts, const fs::path& portals,
                                          const fs::path& log, const SessionBus& bus) {
    // UseIn=sway matches the XDG_CURRENT_DESKTOP that both rigs give the portal; the file is
    // written before the portal is started.
    std::ofstream(portals / "pellumotest.portal")
        << "[portal]\nDBusName=" << kShortcutsName
        << "\nInterfaces=org.freedesktop.impl.portal.GlobalShortcuts;\nUseIn=sway;\n";
    // The backend gets no display variables and reaches the bus through the
    // DBUS_SESSION_BUS_ADDRESS set by SessionBus, which this process still holds.
    auto process = start({"-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"},
                         {"/usr/bin/python3", PELLUMO_SHORTCUTS_BACKEND, shortcuts.mode, shortcuts.trigger}, log);
    bus.wait_for_name(kShortcutsName);
    return process;
}

// Calls a method of our backend's test interface; `args` are dbus-send typed values such as
// "string:Ctrl+A". A non-zero exit throws with dbus-send's error text, otherwise its output is
// returned.
std::string steer(const std::string& method, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"dbus-send",
                                  "--session",
                                  "--print-reply=literal",
                                  std::string("--dest=") + kShortcutsName,
                                  "/org/pellumo/test",
                                  "org.pellumo.test.Shortcuts." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = run(argv);
    if (ran.code != 0) give_up("The shortcuts backend did not take " + method + ": " + ran.err);
    return ran.out;
}

}  // namespace

// Example: a reply of "   a|b|c\n" becomes "a|b|c"; only the spaces before the first line are
// removed.
std::string ShortcutsBackend::asked() {
    std::string out = steer("Asked");
    // dbus-send indents the string and ends it with a new line.
    const auto first = out.find_first_not_of(' ');
    out.erase(0, first == std::string::npos ? out.size() : first);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}
void ShortcutsBackend::press() { steer("Press"); }
void ShortcutsBackend::release() { steer("Release"); }
void ShortcutsBackend::change(const std::string& trigger) { steer("Change", {"string:" + trigger}); }

// Order matters: the bus first so children inherit its address, then the permission store, then
// our backend so its .portal file and bus name exist before the portal starts.
DesktopPortal::DesktopPortal(std::optional<ShortcutsBackend> shortcuts) {
    const fs::path root = dir_.path(), runtime = root / "runtime";
    fs::create_directories(runtime);
    fs::create_directories(root / "portals");
    // Mode 0700, replacing whatever the folder was created with.
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    bus_.emplace(root);
    const std::vector<std::string> env{
        "XDG_RUNTIME_DIR=" + runtime.string(), "XDG_CURRENT_DESKTOP=sway", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY"};
    permission_store_.emplace(start_permission_store(env, root, *bus_));
    if (shortcuts)
        backend_.emplace(start_shortcuts_backend(*shortcuts, root / "portals", root / "shortcuts.log", *bus_));
    portal_.emplace(start_portal(env, root, *bus_));
}

// Reverse of the start order, with the bus last because every other part talks over it.
DesktopPortal::~DesktopPortal() {
    portal_.reset();
    backend_.reset();
    permission_store_.reset();
    bus_.reset();
}

// The config listens on a socket file in `folder` and lets any client send anywhere, eavesdrop and
// own any name; it names no service folders, so nothing is started on demand.
SessionBus::SessionBus(const fs::path& folder) {
    const fs::path config = folder / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << (folder / "bus").string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/></policy></busconfig>\n";
    // The daemon itself gets no extra environment; the address is exported only after it is
    // started.
    daemon_.emplace(start({}, {"dbus-daemon", "--nofork", "--config-file=" + config.string()}, folder / "bus.log"));
    env_.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "bus").string());
    // No log is passed, so a bus that never appears is reported without the daemon's output.
    wait_until("The session bus", [&] { return fs::exists(folder / "bus"); });
}

// dbus-send --session uses the address this object exported. The reply to NameHasOwner contains
// "boolean true" once some process holds the name.
void SessionBus::wait_for_name(const std::string& name) const {
    wait_until(name, [&] {
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus.NameHasOwner", "string:" + name})
                   .out.find("boolean true") != std::string::npos;
    });
}

// HOME and the config and state folders are set inside the runtime folder, so PipeWire and
// WirePlumber keep their files there.
PipeWireServer::PipeWireServer(const fs::path& runtime) {
    const std::vector<std::string> env{
        "XDG_RUNTIME_DIR=" + runtime.string(), "PIPEWIRE_RUNTIME_DIR=" + runtime.string(), "HOME=" + runtime.string(),
        "XDG_CONFIG_HOME=" + (runtime / "config").string(), "XDG_STATE_HOME=" + (runtime / "state").string()};
    pipewire_.emplace(start(env, {"pipewire"}, runtime / "pipewire.log"));
    // WirePlumber is started only once PipeWire's socket file pipewire-0 exists.
    wait_until(
        "PipeWire", [&] { return fs::exists(runtime / "pipewire-0"); }, runtime / "pipewire.log");
    session_manager_.emplace(start(env, {"wireplumber"}, runtime / "wireplumber.log"));
    env_.emplace("PIPEWIRE_RUNTIME_DIR", runtime.string());
}

// The session manager is ended before PipeWire; the socket file is not removed.
void PipeWireServer::stop() {
    session_manager_.reset();
    pipewire_.reset();
}

// Start order: sway, PipeWire, permission store, wlroots backend, optional shortcuts backend, then
// the portal. Each depends only on parts started before it.
WaylandDesktop::WaylandDesktop(std::uint32_t width, std::uint32_t height, Choice choice,
                               std::optional<ShortcutsBackend> shortcuts) {
    const fs::path root = dir_.path();
    const fs::path runtime = root / "runtime", sway_runtime = root / "sway", config = root / "config";
    for (const fs::path& p :
         {runtime, sway_runtime, config / "sway", config / "xdg-desktop-portal-wlr", root / "portals"})
        fs::create_directories(p);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    bus_.emplace(root);

    // Sets the headless output's mode, no background, no Xwayland and no borders, and makes the
    // test client fullscreen by its app_id.
    std::ofstream(config / "sway" / "config") << "output HEADLESS-1 mode " << width << "x" << height << "\n"
                                              << "swaybg_command -\nxwayland disable\ndefault_border none\n"
                                              << "for_window [app_id=\"pellumo-test-picture\"] fullscreen enable\n";
    // sway will not run as root: there it runs as nobody, in a runtime folder of its own.
    if (::geteuid() == 0) {
        // as_user_ is put in front of every sway and swaymsg command, so both run as the folder's
        // new owner.
        if (::chown(sway_runtime.c_str(), 65534, 65534) != 0) give_up("Can't hand the compositor its folder");
        as_user_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    }
    // Set after the chown, so the folder is 0700 for the compositor's user.
    fs::permissions(sway_runtime, fs::perms::owner_all, fs::perm_options::replace);
    std::vector<std::string> sway = as_user_;
    sway.insert(sway.end(), {"sway", "-c", (config / "sway" / "config").string()});
    // The headless wlroots backend with the pixman software renderer, one output and no input
    // devices. Display variables and the bus address are removed, so sway stays off the test bus.
    compositor_.emplace(start({"XDG_RUNTIME_DIR=" + sway_runtime.string(), "WLR_BACKENDS=headless",
                               "WLR_LIBINPUT_NO_DEVICES=1", "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=1", "-u",
                               "WAYLAND_DISPLAY", "-u", "DISPLAY", "-u", "DBUS_SESSION_BUS_ADDRESS"},
                              sway, root / "sway.log"));
    // A full path, so clients with a different XDG_RUNTIME_DIR can still reach sway's socket.
    wayland_display_ = (sway_runtime / "wayland-1").string();
    wait_until(
        "sway", [&] { return fs::exists(wayland_display_); }, root / "sway.log");

    pipewire_.emplace(runtime);
    const std::vector<std::string> portal_env{"XDG_RUNTIME_DIR=" + runtime.string(),
                                              "XDG_CONFIG_HOME=" + config.string(),
                                              "XDG_CURRENT_DESKTOP=sway",
                                              "WAYLAND_DISPLAY=" + wayland_display_,
                                              "-u",
                                              "DISPLAY"};
    // Share and NoFormat pick HEADLESS-1 with no chooser; Refuse runs `false` as the chooser; the
    // last branch (Wait) runs `sleep 600`, so no choice arrives for ten minutes.
    std::ofstream(config / "xdg-desktop-portal-wlr" / "config")
        << (choice == Choice::Share || choice == Choice::NoFormat
                ? "[screencast]\nchooser_type=none\noutput_name=HEADLESS-1\n"
            : choice == Choice::Refuse ? "[screencast]\nchooser_type=simple\nchooser_cmd=false\n"
                                       : "[screencast]\nchooser_type=simple\nchooser_cmd=sleep 600\n");
    permission_store_.emplace(start_permission_store(portal_env, root, *bus_));
    std::vector<std::string> backend_env = portal_env;
    // Only NoFormat runs the backend without the screencopy shim, so it meets the missing DMA-BUF
    // format as it would without a GPU.
    if (choice != Choice::NoFormat) backend_env.push_back("LD_PRELOAD=" + std::string(PELLUMO_SCREENCOPY_SHIM));
    backend_.emplace(start(backend_env, {"/usr/libexec/xdg-desktop-portal-wlr"}, root / "portal-wlr.log"));
    // Waited for before the portal starts, so the portal finds the backend's name already owned.
    bus_->wait_for_name("org.freedesktop.impl.portal.desktop.wlr");
    // Only the wlroots backend is offered, so that no other portal backend is tried.
    fs::copy_file("/usr/share/xdg-desktop-portal/portals/wlr.portal", root / "portals" / "wlr.portal");
    if (shortcuts)
        shortcuts_.emplace(start_shortcuts_backend(*shortcuts, root / "portals", root / "shortcuts.log", *bus_));
    // The portal comes last, after every backend it may forward to is on the bus.
    portal_.emplace(start_portal(portal_env, root, *bus_));
}

WaylandDesktop::~WaylandDesktop() {
    // Clients before the compositor, the portal before what it uses.
    client_.reset();
    portal_.reset();
    shortcuts_.reset();
    backend_.reset();
    permission_store_.reset();
    pipewire_.reset();
    // The compositor ends after the portal backend and the client that connect to it.
    compositor_.reset();
    bus_.reset();
}

// The client gets pipes for its standard input and output. This returns once it prints "shown 0",
// that is, once its first picture has been committed.
void WaylandDesktop::show_picture() {
    client_.emplace(start({"WAYLAND_DISPLAY=" + wayland_display_}, {PELLUMO_TEST_PICTURE}, dir_.path() / "client.log",
                          platform::Stdio::Pipe, platform::Stdio::Pipe));
    wait_shown('0');
}

// Needs show_picture() first, since it writes to that client's pipe; returns on "shown 1".
void WaylandDesktop::next_picture() {
    const std::string line = "next\n";
    if (!platform::write_all(client_->input, std::as_bytes(std::span(line.data(), line.size()))))
        give_up("The test client is gone");
    wait_shown('1');
}

// Returns on "shown 2", which the client prints only for the first animated frame.
void WaylandDesktop::animate() {
    const std::string line = "animate\n";
    if (!platform::write_all(client_->input, std::as_bytes(std::span(line.data(), line.size()))))
        give_up("The test client is gone");
    wait_shown('2');
}

// No compositor here: our screen cast backend stands in for one. XDG_CURRENT_DESKTOP=pellumo-test
// matches the UseIn of the .portal file, and that file is written only after the backend owns its
// name.
PointerDesktop::PointerDesktop(std::uint32_t width, std::uint32_t height) {
    const fs::path root = dir_.path();
    const fs::path runtime = root / "runtime", config = root / "config";
    for (const fs::path& p : {runtime, config, root / "portals"}) fs::create_directories(p);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
    bus_.emplace(root);
    pipewire_.emplace(runtime);
    const std::vector<std::string> portal_env{"XDG_RUNTIME_DIR=" + runtime.string(),
                                              "XDG_CONFIG_HOME=" + config.string(),
                                              "XDG_CURRENT_DESKTOP=pellumo-test",
                                              "-u",
                                              "WAYLAND_DISPLAY",
                                              "-u",
                                              "DISPLAY"};
    permission_store_.emplace(start_permission_store(portal_env, root, *bus_));
    const std::string name = "org.freedesktop.impl.portal.desktop.pellumo_test";
    // The backend gets its bus name and the monitor's size as arguments, with pipes for pointer
    // commands and its answers.
    backend_.emplace(start(portal_env,
                           {PELLUMO_TEST_SCREENCAST_BACKEND, name, std::to_string(width), std::to_string(height)},
                           root / "backend.log", platform::Stdio::Pipe, platform::Stdio::Pipe));
    bus_->wait_for_name(name);
    // Only our backend is offered, for this desktop only.
    std::ofstream(root / "portals" / "pellumo-test.portal")
        << "[portal]\nDBusName=" << name
        << "\nInterfaces=org.freedesktop.impl.portal.ScreenCast;\nUseIn=pellumo-test\n";
    std::vector<std::string> frontend_env = portal_env;
    frontend_env.push_back("XDG_DESKTOP_PORTAL_DIR=" + (root / "portals").string());
    portal_.emplace(start(frontend_env, {"/usr/libexec/xdg-desktop-portal"}, root / "portal.log"));
    bus_->wait_for_name("org.freedesktop.portal.Desktop");
}

PointerDesktop::~PointerDesktop() {
    portal_.reset();
    backend_.reset();
    permission_store_.reset();
    pipewire_.reset();
    bus_.reset();
}

// Example: move_pointer(10, -5) sends "pointer 10 -5\n" and expects the line "moved".
void PointerDesktop::move_pointer(std::int32_t x, std::int32_t y) {
    const std::string line = "pointer " + std::to_string(x) + " " + std::to_string(y) + "\n";
    if (!platform::write_all(backend_->input, std::as_bytes(std::span(line.data(), line.size()))))
        give_up("The screen cast backend is gone");
    std::string answer;
    // Reads one byte at a time so nothing past the answer's newline is taken from the pipe.
    for (;;) {
        std::byte b[1];
        // An error and an end of file both count as "not one byte", and either throws with the
        // backend's log.
        if (platform::read_some(backend_->output, b).value_or(0) != 1)
            give_up("The screen cast backend ended: " + tail(dir_.path() / "backend.log"));
        if (char(b[0]) == '\n') break;
        answer += char(b[0]);
    }
    if (answer != "moved") give_up("The screen cast backend answered " + answer);
}

// Finds sway's command socket by its "sway-ipc." prefix in sway's runtime folder; if several
// match, the last one listed is used.
void WaylandDesktop::resize(std::uint32_t width, std::uint32_t height) {
    const fs::path sway_runtime = dir_.path() / "sway";
    std::string socket;
    for (const auto& e : fs::directory_iterator(sway_runtime))
        if (e.path().filename().string().starts_with("sway-ipc.")) socket = e.path().string();
    if (socket.empty()) give_up("sway has no command socket");
    const std::string mode = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> argv = as_user_;
    argv.insert(argv.end(), {"swaymsg", "-s", socket, "output", "HEADLESS-1", "mode", mode});
    const auto set = run(argv);
    if (set.code != 0) give_up("swaymsg could not set the mode: " + set.out + set.err);
    // Polls sway's outputs as JSON. For 800x600 it looks for "\"width\": 800,\n" and "\"height\":
    // 600".
    wait_until("The new mode", [&] {
        std::vector<std::string> ask = as_user_;
        ask.insert(ask.end(), {"swaymsg", "-s", socket, "-t", "get_outputs", "-r"});
        const auto r = run(ask);
        return r.out.find("\"width\": " + std::to_string(width) + ",\n") != std::string::npos &&
               r.out.find("\"height\": " + std::to_string(height)) != std::string::npos;
    });
}

// Collects the client's output into lines and drops every line until one equals "shown " plus
// `picture`. An end of file throws with the client's log.
void WaylandDesktop::wait_shown(char picture) {
    std::string line;
    for (;;) {
        std::byte b[1];
        if (platform::read_some(client_->output, b).value_or(0) != 1)
            give_up("The test client ended: " + tail(dir_.path() / "client.log"));
        if (char(b[0]) != '\n') {
            line += char(b[0]);
            continue;
        }
        if (line == std::string("shown ") + picture) return;
        line.clear();
    }
}

}  // namespace pellumo::testing
