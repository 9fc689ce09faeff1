/*
 * Stands up and drives the outside world a test needs: an Xvfb display, a private PulseAudio
 * server with null sinks and an optional looping tone, a tone player that tells when its sound is
 * heard, X drawing and RandR mode changes, and a thread that keeps the screen busy. Programs are
 * started through find_program and the platform Process layer. Outside tools (pactl, sox, ffprobe,
 * ffmpeg, gst-discoverer) are driven through run(), whose output the probe and decode helpers
 * parse. The sound checks at the end measure a tone's frequency from its rising zero crossings.
 */
#include "testing/rigs.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellumo::testing {
namespace fs = std::filesystem;

// Tries each PATH entry for an executable file, using /usr/bin:/bin when PATH is unset; an empty
// entry means the working folder. An empty result means nothing was found.
fs::path find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

namespace {

[[noreturn]] void give_up(const std::string& what) { throw std::runtime_error(what); }

// argv[0] is looked up on PATH and the rest become arguments, with input always closed. Throws
// when the program is missing or won't start.
platform::Process start(const std::vector<std::string>& argv, platform::Stdio out, platform::Stdio err) {
    fs::path program = find_program(argv.at(0));
    if (program.empty()) give_up(argv[0] + " is not installed");
    platform::Command command{program, {argv.begin() + 1, argv.end()}, platform::Stdio::Null, out, err};
    auto process = platform::Process::start(command);
    if (!process) give_up("Can't start " + argv[0] + ": " + process.error().text());
    return std::move(*process);
}

// A null display name makes xcb use DISPLAY, so DISPLAY must name a running server first, such as
// a VirtualDisplay's.
xcb_connection_t* connect_display() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) give_up("Can't connect to the X display");
    return c;
}

}  // namespace

// Never fails on its own: a failed read gives empty output and a failed wait gives code -1, so
// callers need test only code.
Ran run(const std::vector<std::string>& argv) {
    platform::Process p = start(argv, platform::Stdio::Pipe, platform::Stdio::Pipe);
    auto err = platform::drain(std::move(p.errors));
    Ran ran;
    ran.out = platform::read_to_end(p.output).value_or("");
    ran.err = err.get();
    ran.code = p.wait().value_or(-1);
    return ran;
}

// -displayfd 1 has Xvfb pick a free display and print its number on standard output, which is
// piped here; standard error is discarded.
VirtualDisplay::VirtualDisplay(std::uint32_t width, std::uint32_t height)
    : server_(start({"Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset", "-nolisten", "tcp"},
                    platform::Stdio::Pipe, platform::Stdio::Null)) {
    // Xvfb writes its display number once it is ready for clients.
    std::string number;
    // Reads a byte at a time until a newline follows at least one character, so a leading newline
    // is skipped: "99\n" gives ":99". Output ending before that throws.
    for (char c = 0; number.empty() || c != '\n';) {
        std::byte b[1];
        auto n = platform::read_some(server_.output, b);
        if (!n || *n == 0) give_up("Xvfb ended before it was ready");
        c = char(b[0]);
        if (c != '\n') number += c;
    }
    name_ = ":" + number;
    // DISPLAY is set to this server through display_.
    display_.emplace("DISPLAY", name_);
}

// The script opens a socket in the rig's own folder with anonymous access and makes a null sink
// "mic" in the asked format. Its monitor is the default source, so recording the default source
// hears what is played into mic. With speakers, a 48 kHz stereo sink takes the default output, so
// other playback stays out of mic.
VirtualMicrophone::VirtualMicrophone(const Options& o) {
    const fs::path socket = dir_.path() / "native";
    const fs::path script = dir_.path() / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                          << "\nload-module module-null-sink sink_name=mic format=" << o.format << " rate=" << o.rate
                          << " channels=" << o.channels << "\n"
                          << (o.speakers ? "load-module module-null-sink sink_name=speakers rate=48000 channels=2\n"
                                           "set-default-sink speakers\n"
                                         : "set-default-sink mic\n")
                          << "set-default-source mic.monitor\n";
    const std::string runtime = dir_.path().string();
    // Its own runtime and home folders, no X display and no session bus, so it leaves nothing behind.
    server_.emplace(start({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + runtime,
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "pulseaudio", "-n", "-F", script.string(),
                           "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
                          platform::Stdio::Null, platform::Stdio::Null));
    // PULSE_SERVER points pactl, paplay and the code under test at this server.
    env_.emplace("PULSE_SERVER", "unix:" + socket.string());
    // Polls pactl info every 50 ms, up to 101 tries (about 5 seconds), until the server answers.
    for (int attempt = 0;; ++attempt) {
        if (run({"pactl", "info"}).code == 0) break;
        if (attempt == 100) give_up("The sound server did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!o.play_tone) return;
    const fs::path tone = dir_.path() / "tone.wav";
    // A 120-second, 16-bit sine at half volume, in the microphone's rate and channel count.
    Ran made = run({"sox", "-n", "-r", std::to_string(o.rate), "-c", std::to_string(o.channels), "-b", "16",
                    tone.string(), "synth", "120", "sine", std::to_string(o.tone_hz), "vol", "0.5"});
    if (made.code != 0) give_up("sox failed: " + made.err);
    // A player that runs dry skips what it sends late (the server keeps to its clock): the tone would jump.
    // Half a second of buffer outlasts a busy machine's scheduling; the server plays it out as it goes.
    player_.emplace(
        start({"paplay", "--device=mic", "--latency-msec=500", tone.string()}, platform::Stdio::Null,
              platform::Stdio::Null));
    // Wait until the tone is playing, so the source delivers sound from the start of a recording.
    for (int attempt = 0;; ++attempt) {
        // A native-protocol sink input is taken as paplay's stream having started.
        if (run({"pactl", "list", "short", "sink-inputs"}).out.find("protocol-native") != std::string::npos) break;
        if (attempt == 100) give_up("paplay did not start playing");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// The player goes before the server it plays into, and PULSE_SERVER stays set until both have
// gone.
VirtualMicrophone::~VirtualMicrophone() {
    player_.reset();
    server_.reset();
    env_.reset();
}

void VirtualMicrophone::suspend(bool suspended) {
    // A monitor source is suspended with its sink.
    if (run({"pactl", "suspend-sink", "mic", suspended ? "1" : "0"}).code != 0) give_up("pactl suspend-sink failed");
}

// SIGKILL gives the server no chance to close its clients; server_ still holds the process until
// the destructor resets it.
void VirtualMicrophone::kill_server() {
    if (server_) ::kill(server_->pid(), SIGKILL);
}

// Scans `pactl list short modules`, whose first tab-separated field is the module id, for a null
// sink naming this sink_name. Only the first match is unloaded, and no match throws.
void VirtualMicrophone::unload_sink(const std::string& name) {
    std::stringstream modules(run({"pactl", "list", "short", "modules"}).out);
    for (std::string line; std::getline(modules, line);)
        if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=" + name) != std::string::npos) {
            const std::string id = line.substr(0, line.find('\t'));
            if (run({"pactl", "unload-module", id}).code != 0) give_up("pactl unload-module failed");
            return;
        }
    give_up("no sink " + name + " to unload");
}

// One playback stream's state, shared between the test thread and the mainloop thread.
struct TonePlayer::Player {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    double hz = 0;
    // Set by begin_tone on the test thread and read by write on the loop thread, hence atomic.
    std::atomic<bool> tone{false};
    bool started = false;  // the loop thread's own
    std::int64_t n = 0;    // samples of the tone written
    // Fulfilled once, at the first write of the tone, with the time that sound is due at the sink.
    std::promise<std::chrono::steady_clock::time_point> heard;

    // On the loop's thread: silence, or the tone from the first write after it was asked for.
    void write(std::size_t bytes) {
        std::vector<std::int16_t> block(bytes / 2);
        // The first write after the tone is asked for fixes when it is heard: now plus the stream
        // latency, or minus it when the latency is negative. With 20 ms latency, a write at t
        // gives t + 20 ms. started keeps this to one time.
        if (tone && !started) {
            started = true;
            pa_usec_t latency = 0;
            int negative = 0;
            const auto now = std::chrono::steady_clock::now();
            if (pa_stream_get_latency(stream, &latency, &negative) != 0) latency = 0;
            heard.set_value(negative ? now - std::chrono::microseconds(latency)
                                     : now + std::chrono::microseconds(latency));
        }
        if (started)
            for (auto& sample : block) sample = std::int16_t(std::lround(16000 * std::sin(2 * M_PI * hz * double(n++) / 48000)));
        // Silence is written too, keeping the stream fed until the tone is asked for.
        pa_stream_write(stream, block.data(), block.size() * 2, nullptr, 0, PA_SEEK_RELATIVE);
    }
};

// Connects a mono 48 kHz 16-bit stream to the named sink and returns only once its latency report
// has settled.
TonePlayer::TonePlayer(const std::string& sink, double hz) : p_(new Player) {
    Player& p = *p_;
    p.hz = hz;
    p.loop = pa_threaded_mainloop_new();
    // Setup runs under the loop lock, and each wait releases it, so the loop thread can run the
    // callbacks that signal.
    pa_threaded_mainloop_start(p.loop);
    pa_threaded_mainloop_lock(p.loop);
    p.context = pa_context_new(pa_threaded_mainloop_get_api(p.loop), "pellumo-test");
    pa_context_set_state_callback(
        p.context, [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        p.loop);
    pa_context_connect(p.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    // Waits for each state change the callback signals; a state that is no longer good unlocks and
    // throws.
    while (pa_context_get_state(p.context) != PA_CONTEXT_READY) {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(p.context))) {
            pa_threaded_mainloop_unlock(p.loop);
            give_up("Can't reach the test's sound server");
        }
        pa_threaded_mainloop_wait(p.loop);
    }
    const pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
    p.stream = pa_stream_new(p.context, "tone", &spec, nullptr);
    pa_stream_set_write_callback(
        p.stream, [](pa_stream*, std::size_t bytes, void* player) { static_cast<Player*>(player)->write(bytes); }, &p);
    pa_stream_set_state_callback(
        p.stream, [](pa_stream*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        p.loop);
    // A short buffer asked as the latency of the whole way, as paplay --latency-msec does: the sink then plays
    // what is written about 20 ms later, and the timing says exactly when.
    pa_buffer_attr attr{};
    attr.maxlength = std::uint32_t(-1);
    // 20 ms at 48000 samples a second, 2 bytes a sample, is 1920 bytes; the -1 fields leave the
    // rest to the server.
    attr.tlength = std::uint32_t(pa_usec_to_bytes(20'000, &spec));
    attr.prebuf = std::uint32_t(-1);
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    // Gone with its sink, rather than moved to another one.
    const auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_DONT_MOVE);
    pa_stream_connect_playback(p.stream, sink.c_str(), &attr, flags, nullptr, nullptr);
    while (pa_stream_get_state(p.stream) != PA_STREAM_READY) {
        if (!PA_STREAM_IS_GOOD(pa_stream_get_state(p.stream))) {
            pa_threaded_mainloop_unlock(p.loop);
            give_up("Can't play into " + sink);
        }
        pa_threaded_mainloop_wait(p.loop);
    }
    pa_threaded_mainloop_unlock(p.loop);
    // A null sink that has just been woken renders far ahead of the clock at first (its block was long while
    // nothing played): its timing is settled once what it holds is down to the short buffer asked for.
    for (int attempt = 0;; ++attempt) {
        pa_usec_t latency = 0;
        int negative = 0;
        pa_threaded_mainloop_lock(p.loop);
        const bool known = pa_stream_get_latency(p.stream, &latency, &negative) == 0;
        pa_threaded_mainloop_unlock(p.loop);
        // Polls every 25 ms, up to 201 tries (about 5 seconds), until the latency is known and
        // under 100 ms, or negative.
        if (known && (negative || latency < 100'000)) break;
        if (attempt == 200) give_up("The sink " + sink + " never settled");
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
}

// Stream and context are dropped under the lock; the lock is released before the loop is stopped
// and freed.
TonePlayer::~TonePlayer() {
    pa_threaded_mainloop_lock(p_->loop);
    pa_stream_disconnect(p_->stream);
    pa_stream_unref(p_->stream);
    pa_context_disconnect(p_->context);
    pa_context_unref(p_->context);
    pa_threaded_mainloop_unlock(p_->loop);
    pa_threaded_mainloop_stop(p_->loop);
    pa_threaded_mainloop_free(p_->loop);
}

std::chrono::steady_clock::time_point TonePlayer::begin_tone() {
    // Fresh timing first, so that when the tone will be heard is not guessed on from an old report.
    pa_threaded_mainloop_lock(p_->loop);
    // The operation may be null, and then no wait happens.
    pa_operation* op = pa_stream_update_timing_info(
        p_->stream, [](pa_stream*, int, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
        p_->loop);
    while (op && pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(p_->loop);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(p_->loop);
    // The future is taken before the tone is switched on, and get() blocks until the loop thread's
    // next write sets it. A promise gives its future only once, so begin_tone is for one call per
    // player.
    auto heard = p_->heard.get_future();
    p_->tone = true;
    return heard.get();
}

struct ScreenModes::Connection {
    xcb_connection_t* c;
    xcb_window_t root;
    ~Connection() { xcb_disconnect(c); }
};

// Keeps one display connection and the first screen's root window for later mode changes.
ScreenModes::ScreenModes() : c_(new Connection{connect_display(), 0}) {
    c_->root = xcb_setup_roots_iterator(xcb_get_setup(c_->c)).data->root;
}
ScreenModes::~ScreenModes() = default;

// Adds a mode named for its size to the first output, then sets the screen size and the first crtc
// to it, in an order that depends on whether the screen grows.
void ScreenModes::set(std::uint32_t w, std::uint32_t h) {
    xcb_connection_t* c = c_->c;
    auto* res = xcb_randr_get_screen_resources_reply(c, xcb_randr_get_screen_resources(c, c_->root), nullptr);
    if (!res || res->num_crtcs < 1 || res->num_outputs < 1) give_up("The X server has no RandR output");
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_crtcs(res)[0];
    xcb_randr_output_t output = xcb_randr_get_screen_resources_outputs(res)[0];
    const xcb_timestamp_t config = res->config_timestamp;
    std::free(res);
    const std::string name = "pellumo-" + std::to_string(w) + "x" + std::to_string(h);
    xcb_randr_mode_info_t info{};
    info.width = std::uint16_t(w), info.height = std::uint16_t(h);
    // A dot clock of 60 times the pixel count with no blanking (the totals equal the visible size)
    // gives a 60 Hz mode: 640x480 gives 18,432,000.
    info.dot_clock = 60u * w * h;
    info.hsync_start = info.hsync_end = info.htotal = std::uint16_t(w);
    info.vsync_start = info.vsync_end = info.vtotal = std::uint16_t(h);
    info.name_len = std::uint16_t(name.size());
    auto* mode = xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, c_->root, info, std::uint32_t(name.size()), name.c_str()), nullptr);
    if (!mode) give_up("Can't make the screen mode " + name);
    const xcb_randr_mode_t id = mode->mode;
    std::free(mode);
    // Any error here is freed unread, so the call goes on whether or not adding the mode
    // succeeded.
    std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, id)));
    // A larger screen first, so that the monitor fits in it; a smaller one after the monitor shrank.
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, c_->root), nullptr);
    const bool grows = geometry && (w > geometry->width || h > geometry->height);
    std::free(geometry);
    auto set_size = [&] {
        // The size in millimetres is at 96 dots an inch, w * 25.4 / 96: 960 pixels gives 254 mm.
        if (auto* e =
                xcb_request_check(c, xcb_randr_set_screen_size_checked(c, c_->root, std::uint16_t(w), std::uint16_t(h),
                                                                       w * 254 / 960, h * 254 / 960))) {
            std::free(e);
            give_up("Can't set the screen size");
        }
    };
    if (grows) set_size();
    // The config timestamp read with the resources makes the server refuse this if the setup
    // changed in between; the crtc shows the new mode at 0,0 on the one output.
    auto* set = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config, 0, 0, id, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr);
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) give_up("Can't set the screen mode " + name);
    std::free(set);
    if (!grows) set_size();
}

// Sets the root background and clears it, so the whole screen shows rgb; the input-focus round
// trip waits until the server has done both before disconnecting.
void paint_screen(std::uint32_t rgb) {
    xcb_connection_t* c = connect_display();
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_disconnect(c);
}

struct Desk::Connection {
    xcb_connection_t* c;
    xcb_screen_t* screen;
    xcb_gcontext_t gc;
    ~Connection() { xcb_disconnect(c); }
    // A round trip: once its reply arrives, every earlier request has been handled.
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

Desk::Desk() : c_(new Connection{connect_display(), nullptr, 0}) {
    c_->screen = xcb_setup_roots_iterator(xcb_get_setup(c_->c)).data;
    c_->gc = xcb_generate_id(c_->c);
    xcb_create_gc(c_->c, c_->gc, c_->screen->root, 0, nullptr);
}
Desk::~Desk() = default;

// Draws straight on the root window with the one graphics context, then syncs, so the rectangle is
// there on return.
void Desk::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c_->c, c_->gc, XCB_GC_FOREGROUND, &rgb);
    // Values are cast to X's 16-bit fields, so larger ones wrap.
    const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c_->c, c_->screen->root, c_->gc, 1, &r);
    c_->sync();
}

// A top-level window with a plain background and a WM_NAME title, mapped and synced before its id
// is returned.
std::uint32_t Desk::window(int x, int y, int w, int h, std::uint32_t rgb, const std::string& title) {
    const xcb_window_t id = xcb_generate_id(c_->c);
    xcb_create_window(c_->c, XCB_COPY_FROM_PARENT, id, c_->screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(w), std::uint16_t(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, c_->screen->root_visual,
                      XCB_CW_BACK_PIXEL, &rgb);
    xcb_change_property(c_->c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(title.size()), title.data());
    xcb_map_window(c_->c, id);
    c_->sync();
    return id;
}

void Desk::move(std::uint32_t window, int x, int y) {
    const std::uint32_t at[] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(c_->c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
    c_->sync();
}

void Desk::close(std::uint32_t window) {
    xcb_destroy_window(c_->c, window);
    c_->sync();
}

BusyScreen::BusyScreen() {
    xcb_connection_t* c = connect_display();
    // The connection is made here, so that a missing display throws in the constructor; the thread
    // then owns and closes it.
    thread_ = std::thread([this, c] {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, screen->root, 0, nullptr);
        const int w = screen->width_in_pixels, h = screen->height_in_pixels;
        // Each round draws 64 rectangles, in 16 rows of a sixteenth of the height, at shifting x
        // positions and colours, then syncs and sleeps 5 ms, until the destructor sets stop_.
        for (std::uint32_t k = 0; !stop_.load(); ++k) {
            for (int i = 0; i < 64; ++i) {
                const std::uint32_t colour = (k * 2654435761u + std::uint32_t(i) * 40503u) & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
                // x is taken modulo the screen width, so every rectangle starts on screen; each is
                // an eighth of the width plus one wide.
                const xcb_rectangle_t r{std::int16_t((k * 13 + std::uint32_t(i) * 37) % std::uint32_t(w)),
                                        std::int16_t((i % 16) * h / 16), std::uint16_t(w / 8 + 1),
                                        std::uint16_t(h / 16 + 1)};
                xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
            }
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        xcb_disconnect(c);
    });
}

// stop_ is checked once a round, so join waits for at most one round.
BusyScreen::~BusyScreen() {
    stop_.store(true);
    thread_.join();
}

// The first stream of that type, or null.
const MediaInfo::Stream* MediaInfo::find(const std::string& type) const {
    for (const auto& s : streams)
        if (s.codec_type == type) return &s;
    return nullptr;
}

// Parses ffprobe's default output, where [STREAM] and [FORMAT] sections hold key=value lines; a
// non-zero exit gives no info.
std::optional<MediaInfo> probe(const fs::path& file) {
    Ran r = run({"ffprobe", "-v", "error", "-show_entries",
                 "stream=codec_type,codec_name,width,height,sample_rate,channels,bit_rate,duration,r_frame_rate:format="
                 "duration",
                 "-of", "default", file.string()});
    if (r.code != 0) return std::nullopt;
    MediaInfo info;
    MediaInfo::Stream* stream = nullptr;
    bool in_format = false;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        if (line == "[STREAM]")
            stream = &info.streams.emplace_back();
        else if (line == "[/STREAM]")
            stream = nullptr;
        else if (line == "[FORMAT]")
            in_format = true;
        else if (line == "[/FORMAT]")
            in_format = false;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        // "N/A" becomes 0, as does any text strtod can't read.
        auto number = [&] { return value == "N/A" ? 0.0 : std::strtod(value.c_str(), nullptr); };
        // duration counts for the container inside [FORMAT], and for the stream inside [STREAM].
        if (in_format && key == "duration") info.duration = number();
        if (!stream) continue;
        if (key == "codec_type")
            stream->codec_type = value;
        else if (key == "codec_name")
            stream->codec_name = value;
        else if (key == "width")
            stream->width = int(number());
        else if (key == "height")
            stream->height = int(number());
        else if (key == "sample_rate")
            stream->sample_rate = int(number());
        else if (key == "channels")
            stream->channels = int(number());
        else if (key == "bit_rate")
            stream->bit_rate = long(number());
        else if (key == "duration")
            stream->duration = number();
        else if (key == "r_frame_rate")
            stream->frame_rate = value;
    }
    return info;
}

// gst-discoverer prints hours:minutes:seconds, so "Duration: 0:00:03.5" gives 3.5; -1 when no
// duration can be read.
double player_duration(const fs::path& file) {
    Ran r = run({"gst-discoverer-1.0", file.string()});
    const auto at = r.out.find("Duration: ");
    if (at == std::string::npos) return -1;
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(r.out.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

// The pts_time of each frame of the first video stream, in seconds; empty lines are skipped.
std::vector<double> frame_times(const fs::path& file) {
    Ran r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                 "csv=p=0", file.string()});
    std::vector<double> times;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

std::vector<float> decode_sound(const fs::path& file, int rate, int stream) {
    // Laid on the file's timeline, sample 0 at time 0: the encoder's priming before it is left out.
    Ran r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:" + std::to_string(stream), "-af",
                 "aresample=async=1:first_pts=0", "-ac", "1", "-ar", std::to_string(rate), "-f", "f32le", "-"});
    // Raw little-endian 32-bit floats, copied as they are; a trailing part of a sample is dropped.
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

// One handler name per audio stream, in stream order.
std::vector<std::string> sound_stream_names(const fs::path& file) {
    Ran r = run({"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream_tags=handler_name", "-of",
                 "csv=p=0", file.string()});
    std::vector<std::string> names;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    return names;
}

// Scaling each frame to one pixel by area averaging gives its mean colour in 3 bytes. Passthrough
// keeps ffmpeg from dropping or repeating frames, so colours pair with times by index, and any
// surplus on either side is ignored.
std::vector<FrameColor> frame_colors(const fs::path& file) {
    const std::vector<double> times = frame_times(file);
    Ran r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-fps_mode", "passthrough", "-vf",
                 "scale=1:1:flags=area", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    std::vector<FrameColor> colors;
    for (std::size_t k = 0; k < times.size() && 3 * k + 2 < r.out.size(); ++k)
        colors.push_back({times[k], std::uint8_t(r.out[3 * k]), std::uint8_t(r.out[3 * k + 1]),
                          std::uint8_t(r.out[3 * k + 2])});
    return colors;
}

namespace {

// Counts rising zero crossings and places each between its two samples by linear interpolation.
// The frequency is the periods between the first and last crossing over the samples they span: at
// 48000 Hz, 5 crossings from 0 to 480 give 4 periods in 480 samples, 400 Hz. Fewer than two
// crossings give 0.
double crossing_frequency(std::span<const float> s, int rate) {
    double first = -1, last = -1;
    int crossings = 0;
    for (std::size_t k = 1; k < s.size(); ++k)
        if (s[k - 1] < 0 && s[k] >= 0) {
            const double at = double(k - 1) + double(-s[k - 1]) / double(s[k] - s[k - 1]);
            if (first < 0) first = at;
            last = at;
            ++crossings;
        }
    if (crossings < 2) return 0;
    return double(crossings - 1) * rate / (last - first);
}

}  // namespace

// The share of whole windows (2400 samples at 48 kHz) whose frequency is within 1% of hz; a
// trailing part window isn't counted, and no whole window gives 0.
double tone_share(const std::vector<float>& samples, int rate, double hz) {
    // Twentieths of a second, so that a stretch lost by a busy sound server (a jump in the sine)
    // spoils only the window it falls in.
    const std::size_t window = std::size_t(rate) / 20;
    int windows = 0, matching = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window, ++windows)
        if (std::abs(crossing_frequency(std::span(samples).subspan(at, window), rate) - hz) <= hz * 0.01) ++matching;
    return windows ? double(matching) / windows : 0;
}

double tone_onset(const std::vector<float>& samples, int rate, double hz) {
    // The first loud sample of the first tenth of a second that holds the tone.
    const std::size_t tenth = std::size_t(rate) / 10, step = std::size_t(rate) / 1000;
    // Steps a millisecond at a time, skipping a step when its first two samples are near silent or
    // when the tenth of a second from there isn't within 2% of hz.
    for (std::size_t at = 0; at + tenth <= samples.size(); at += step) {
        if (std::abs(samples[at]) < 0.05 && std::abs(samples[at + 1]) < 0.05) continue;
        if (std::abs(crossing_frequency(std::span(samples).subspan(at, tenth), rate) - hz) > hz * 0.02) continue;
        // Back to where it begins, within the millisecond stepped over.
        std::size_t first = at;
        while (first > 0 && at - first < step && std::abs(samples[first - 1]) >= 1e-3) --first;
        return double(first) / rate;
    }
    return -1;
}

// Keeps windows of a twentieth of a second in which all eight parts have an RMS over 0.02 and
// measures each one's frequency. Returns their count and median (the upper middle for an even
// count); no such window gives the default HeardTone.
HeardTone heard_tone(const std::vector<float>& samples, int rate) {
    const std::size_t window = std::size_t(rate) / 20, part = window / 8;
    auto loud = [&](std::size_t at) {
        double sum = 0;
        for (std::size_t k = at; k < at + part; ++k) sum += double(samples[k]) * samples[k];
        return std::sqrt(sum / double(part)) > 0.02;
    };
    std::vector<double> found;
    for (std::size_t at = 0; at + window <= samples.size(); at += window) {
        bool sounding = true;
        for (std::size_t p = 0; p < 8 && sounding; ++p) sounding = loud(at + p * part);
        if (sounding) found.push_back(crossing_frequency(std::span(samples).subspan(at, window), rate));
    }
    if (found.empty()) return {};
    // A partial sort that puts only the middle value in place.
    std::nth_element(found.begin(), found.begin() + std::ptrdiff_t(found.size() / 2), found.end());
    return {int(found.size()), found[found.size() / 2]};
}

}  // namespace pellumo::testing
