#include "testing/rigs.h"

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
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pellumo::testing {
namespace fs = std::filesystem;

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

platform::Process start(const std::vector<std::string>& argv, platform::Stdio out, platform::Stdio err) {
    fs::path program = find_program(argv.at(0));
    if (program.empty()) give_up(argv[0] + " is not installed");
    platform::Command command{program, {argv.begin() + 1, argv.end()}, platform::Stdio::Null, out, err};
    auto process = platform::Process::start(command);
    if (!process) give_up("Can't start " + argv[0] + ": " + process.error().text());
    return std::move(*process);
}

xcb_connection_t* connect_display() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) give_up("Can't connect to the X display");
    return c;
}

}  // namespace

Ran run(const std::vector<std::string>& argv) {
    platform::Process p = start(argv, platform::Stdio::Pipe, platform::Stdio::Pipe);
    auto err = platform::drain(std::move(p.errors));
    Ran ran;
    ran.out = platform::read_to_end(p.output).value_or("");
    ran.err = err.get();
    ran.code = p.wait().value_or(-1);
    return ran;
}

VirtualDisplay::VirtualDisplay(std::uint32_t width, std::uint32_t height)
    : server_(start({"Xvfb", "-displayfd", "1", "-screen", "0",
                     std::to_string(width) + "x" + std::to_string(height) + "x24", "-noreset", "-nolisten", "tcp"},
                    platform::Stdio::Pipe, platform::Stdio::Null)) {
    // Xvfb writes its display number once it is ready for clients.
    std::string number;
    for (char c = 0; number.empty() || c != '\n';) {
        std::byte b[1];
        auto n = platform::read_some(server_.output, b);
        if (!n || *n == 0) give_up("Xvfb ended before it was ready");
        c = char(b[0]);
        if (c != '\n') number += c;
    }
    name_ = ":" + number;
    display_.emplace("DISPLAY", name_);
}

VirtualMicrophone::VirtualMicrophone(const Options& o) {
    const fs::path socket = dir_.path() / "native";
    const fs::path script = dir_.path() / "server.pa";
    std::ofstream(script) << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string()
                          << "\nload-module module-null-sink sink_name=mic format=" << o.format << " rate=" << o.rate
                          << " channels=" << o.channels << "\nset-default-sink mic\nset-default-source mic.monitor\n";
    const std::string runtime = dir_.path().string();
    // Its own runtime and home folders, no X display and no session bus, so it leaves nothing behind.
    server_.emplace(start({"env", "-u", "DISPLAY", "XDG_RUNTIME_DIR=" + runtime, "HOME=" + runtime,
                           "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "pulseaudio", "-n", "-F", script.string(),
                           "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
                          platform::Stdio::Null, platform::Stdio::Null));
    env_.emplace("PULSE_SERVER", "unix:" + socket.string());
    for (int attempt = 0;; ++attempt) {
        if (run({"pactl", "info"}).code == 0) break;
        if (attempt == 100) give_up("The sound server did not come up");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const fs::path tone = dir_.path() / "tone.wav";
    Ran made = run({"sox", "-n", "-r", std::to_string(o.rate), "-c", std::to_string(o.channels), "-b", "16",
                    tone.string(), "synth", "120", "sine", std::to_string(o.tone_hz), "vol", "0.5"});
    if (made.code != 0) give_up("sox failed: " + made.err);
    // A player that runs dry skips what it sends late (the server keeps to its clock): the tone would jump.
    // Half a second of buffer outlasts a busy machine's scheduling; the server plays it out as it goes.
    player_.emplace(
        start({"paplay", "--latency-msec=500", tone.string()}, platform::Stdio::Null, platform::Stdio::Null));
    // Wait until the tone is playing, so the source delivers sound from the start of a recording.
    for (int attempt = 0;; ++attempt) {
        if (run({"pactl", "list", "short", "sink-inputs"}).out.find("protocol-native") != std::string::npos) break;
        if (attempt == 100) give_up("paplay did not start playing");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

VirtualMicrophone::~VirtualMicrophone() {
    player_.reset();
    server_.reset();
    env_.reset();
}

void VirtualMicrophone::suspend(bool suspended) {
    // A monitor source is suspended with its sink.
    if (run({"pactl", "suspend-sink", "mic", suspended ? "1" : "0"}).code != 0) give_up("pactl suspend-sink failed");
}

void VirtualMicrophone::kill_server() {
    if (server_) ::kill(server_->pid(), SIGKILL);
}

struct ScreenModes::Connection {
    xcb_connection_t* c;
    xcb_window_t root;
    ~Connection() { xcb_disconnect(c); }
};

ScreenModes::ScreenModes() : c_(new Connection{connect_display(), 0}) {
    c_->root = xcb_setup_roots_iterator(xcb_get_setup(c_->c)).data->root;
}
ScreenModes::~ScreenModes() = default;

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
    info.dot_clock = 60u * w * h;
    info.hsync_start = info.hsync_end = info.htotal = std::uint16_t(w);
    info.vsync_start = info.vsync_end = info.vtotal = std::uint16_t(h);
    info.name_len = std::uint16_t(name.size());
    auto* mode = xcb_randr_create_mode_reply(
        c, xcb_randr_create_mode(c, c_->root, info, std::uint32_t(name.size()), name.c_str()), nullptr);
    if (!mode) give_up("Can't make the screen mode " + name);
    const xcb_randr_mode_t id = mode->mode;
    std::free(mode);
    std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, id)));
    // A larger screen first, so that the monitor fits in it; a smaller one after the monitor shrank.
    auto* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, c_->root), nullptr);
    const bool grows = geometry && (w > geometry->width || h > geometry->height);
    std::free(geometry);
    auto set_size = [&] {
        if (auto* e =
                xcb_request_check(c, xcb_randr_set_screen_size_checked(c, c_->root, std::uint16_t(w), std::uint16_t(h),
                                                                       w * 254 / 960, h * 254 / 960))) {
            std::free(e);
            give_up("Can't set the screen size");
        }
    };
    if (grows) set_size();
    auto* set = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config, 0, 0, id, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr);
    if (!set || set->status != XCB_RANDR_SET_CONFIG_SUCCESS) give_up("Can't set the screen mode " + name);
    std::free(set);
    if (!grows) set_size();
}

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
    void sync() { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }
};

Desk::Desk() : c_(new Connection{connect_display(), nullptr, 0}) {
    c_->screen = xcb_setup_roots_iterator(xcb_get_setup(c_->c)).data;
    c_->gc = xcb_generate_id(c_->c);
    xcb_create_gc(c_->c, c_->gc, c_->screen->root, 0, nullptr);
}
Desk::~Desk() = default;

void Desk::fill(int x, int y, int w, int h, std::uint32_t rgb) {
    xcb_change_gc(c_->c, c_->gc, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), std::uint16_t(w), std::uint16_t(h)};
    xcb_poly_fill_rectangle(c_->c, c_->screen->root, c_->gc, 1, &r);
    c_->sync();
}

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
    thread_ = std::thread([this, c] {
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_gcontext_t gc = xcb_generate_id(c);
        xcb_create_gc(c, gc, screen->root, 0, nullptr);
        const int w = screen->width_in_pixels, h = screen->height_in_pixels;
        for (std::uint32_t k = 0; !stop_.load(); ++k) {
            for (int i = 0; i < 64; ++i) {
                const std::uint32_t colour = (k * 2654435761u + std::uint32_t(i) * 40503u) & 0xffffff;
                xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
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

BusyScreen::~BusyScreen() {
    stop_.store(true);
    thread_.join();
}

const MediaInfo::Stream* MediaInfo::find(const std::string& type) const {
    for (const auto& s : streams)
        if (s.codec_type == type) return &s;
    return nullptr;
}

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
        auto number = [&] { return value == "N/A" ? 0.0 : std::strtod(value.c_str(), nullptr); };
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

double player_duration(const fs::path& file) {
    Ran r = run({"gst-discoverer-1.0", file.string()});
    const auto at = r.out.find("Duration: ");
    if (at == std::string::npos) return -1;
    int h = 0, m = 0;
    double s = 0;
    if (std::sscanf(r.out.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s) != 3) return -1;
    return h * 3600 + m * 60 + s;
}

std::vector<double> frame_times(const fs::path& file) {
    Ran r = run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "frame=pts_time", "-of",
                 "csv=p=0", file.string()});
    std::vector<double> times;
    std::stringstream lines(r.out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) times.push_back(std::strtod(line.c_str(), nullptr));
    return times;
}

std::vector<float> decode_sound(const fs::path& file, int rate) {
    Ran r = run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:a:0", "-ac", "1", "-ar", std::to_string(rate),
                 "-f", "f32le", "-"});
    std::vector<float> samples(r.out.size() / sizeof(float));
    std::memcpy(samples.data(), r.out.data(), samples.size() * sizeof(float));
    return samples;
}

namespace {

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

double tone_share(const std::vector<float>& samples, int rate, double hz) {
    // Twentieths of a second, so that a stretch lost by a busy sound server (a jump in the sine)
    // spoils only the window it falls in.
    const std::size_t window = std::size_t(rate) / 20;
    int windows = 0, matching = 0;
    for (std::size_t at = 0; at + window <= samples.size(); at += window, ++windows)
        if (std::abs(crossing_frequency(std::span(samples).subspan(at, window), rate) - hz) <= hz * 0.01) ++matching;
    return windows ? double(matching) / windows : 0;
}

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
    std::nth_element(found.begin(), found.begin() + std::ptrdiff_t(found.size() / 2), found.end());
    return {int(found.size()), found[found.size() / 2]};
}

}  // namespace pellumo::testing
