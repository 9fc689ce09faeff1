/*
 * Finds programs on PATH, checks whether an X display and a PulseAudio server answer, and starts
 * private Xvfb and PulseAudio servers when they do not. Each child is wrapped in an OwnedProcess,
 * whose destructor sends SIGTERM, waits up to about 3 s, then kills and waits. start_display
 * learns the display number from Xvfb's own output and sets DISPLAY. OwnSoundServer::start writes
 * a config script into a fresh temporary folder, sets PULSE_SERVER and polls until the server
 * answers. play starts paplay against that server, and the destructor stops the player before the
 * server, then removes the folder.
 */
#include "demo/servers.h"

#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace pellumo::demo {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the first directory in PATH order that holds an executable of that name, skipping empty
// entries. When PATH is unset, it searches a fixed list of three directories instead.
std::optional<fs::path> find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty()) continue;
        fs::path candidate = fs::path(dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// xcb_connect reads DISPLAY and returns a connection object even on failure, so the object is
// disconnected whether or not the check passed.
bool display_reachable() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

// NOAUTOSPAWN keeps the probe from starting a server itself. The non-blocking loop polls every 10
// ms for up to 3 s and stops early once the context is ready or has failed. Every object is freed
// on every path.
bool sound_server_answers() {
    pa_mainloop* loop = pa_mainloop_new();
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "pellumo demo");
    bool ready = false;
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < give_up) {
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) ready = true;
            if (!PA_CONTEXT_IS_GOOD(state) || ready) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

OwnedProcess::~OwnedProcess() {
    if (!process_) return;
    const pid_t pid = process_->pid();
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // Looked at without reaping, so that the Process below still does its own wait.
    for (int attempt = 0; attempt < 300; ++attempt) {
        siginfo_t info{};
        // With WNOHANG a running child leaves the zeroed info untouched, so si_pid stays 0. Any
        // waitid error also ends the grace period early.
        if (::waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == pid) break;
        std::this_thread::sleep_for(10ms);
    }
    // Reached once the child has exited or about 300 × 10 ms has passed.
    process_->kill();
    (void)process_->wait();
}

namespace {

// Turns a missing program into an error that names the Debian package to install.
Result<fs::path> program(const std::string& name, const std::string& package) {
    auto path = find_program(name);
    if (!path) return fail(name + " is not installed (Debian package " + package + ")");
    return *path;
}

}  // namespace

// "-displayfd 1" makes Xvfb choose a free display number and write it to its standard output,
// which is the pipe read below. A call with 1280 and 720 asks for the screen "1280x720x24".
Result<OwnDisplay> start_display(int width, int height) {
    const fs::path xvfb = TRY(program("Xvfb", "xvfb"));
    auto started = platform::Process::start(
        {xvfb,
         {"-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten",
          "tcp", "-noreset"},
         platform::Stdio::Null,
         platform::Stdio::Pipe,
         platform::Stdio::Null});
    if (!started) return fail(started.error().context("Can't start Xvfb"));
    OwnedProcess server(std::move(*started));
    // Xvfb writes its display number once it is ready for clients.
    std::string number;
    // Reads one byte at a time up to the newline, so nothing after the number is consumed. For
    // "99\n" the name becomes ":99". On an early return, `server` is dropped and Xvfb is asked to
    // end.
    for (;;) {
        std::byte b[1];
        auto n = platform::read_some(server.get().output, b);
        if (!n || *n == 0) return fail("Xvfb ended before it was ready");
        if (char(b[0]) == '\n') break;
        number += char(b[0]);
    }
    OwnDisplay display{std::move(server), ":" + number};
    ::setenv("DISPLAY", display.name.c_str(), 1);
    return display;
}

// Both programs are looked up before anything is created, so a missing paplay fails with nothing
// left behind. The script makes a unix socket with anonymous access inside the folder, plus a mono
// 48 kHz null sink named voice whose monitor is the default source.
Result<OwnSoundServer> OwnSoundServer::start() {
    const fs::path pulseaudio = TRY(program("pulseaudio", "pulseaudio"));
    TRY(program("paplay", "pulseaudio-utils"));
    std::string pattern = (fs::temp_directory_path() / "pellumo-demo-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail("Can't create a folder for the sound server: " + errno_text(errno));
    const fs::path folder = pattern;
    const fs::path socket = folder / "native", script = folder / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                          << "\nload-module module-null-sink sink_name=voice rate=48000 channels=1"
                          << "\nset-default-sink voice\nset-default-source voice.monitor\n";
    // Its own runtime and home folders and no X display or session bus, so it leaves nothing behind.
    auto started =
        platform::Process::start({"/usr/bin/env",
                                  {"-u", "DISPLAY", "XDG_RUNTIME_DIR=" + folder.string(), "HOME=" + folder.string(),
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", pulseaudio.string(), "-n", "-F",
                                   script.string(), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
                                  platform::Stdio::Null,
                                  platform::Stdio::Null,
                                  platform::Stdio::Null});
    // No OwnSoundServer owns the folder yet, so it is removed here by hand.
    if (!started) {
        std::error_code ec;
        fs::remove_all(folder, ec);
        return fail(started.error().context("Can't start the sound server"));
    }
    OwnSoundServer server(folder, OwnedProcess(std::move(*started)));
    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    // PULSE_SERVER is set first because the probe connects to the default server. The loop allows
    // 100 retries 50 ms apart, and each probe may itself wait up to 3 s. A failing return drops
    // `server`, which ends the process and removes the folder.
    for (int attempt = 0; !sound_server_answers(); ++attempt) {
        if (attempt == 100) return fail("The sound server did not come up");
        std::this_thread::sleep_for(50ms);
    }
    return server;
}

// Returns as soon as paplay has started, not when playback ends. A second call replaces player_,
// which drops the earlier player and so asks it to end.
Result<void> OwnSoundServer::play(const fs::path& wav) {
    const fs::path paplay = TRY(program("paplay", "pulseaudio-utils"));
    auto started = platform::Process::start(
        // A buffer that outlasts a busy machine's pauses: a player that runs dry skips what it sends late.
        {paplay,
         {"--latency-msec=500", wav.string()},
         platform::Stdio::Null,
         platform::Stdio::Null,
         platform::Stdio::Null});
    if (!started) return fail(started.error().context("Can't play the voice"));
    player_.emplace(std::move(*started));
    return {};
}

// The player goes before the server it plays into. Errors while removing the folder are ignored.
OwnSoundServer::~OwnSoundServer() {
    if (!server_) return;  // moved from
    player_.reset();
    server_.reset();
    ::unsetenv("PULSE_SERVER");
    std::error_code ec;
    fs::remove_all(folder_, ec);
}

}  // namespace pellumo::demo
