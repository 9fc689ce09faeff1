// How long the program takes from its launch to its window on the screen (the sidebar's Record button painted) and
// to the preview of the newest take painted, beside a bare window with a webview painting a box; then how long the
// editor takes to open a one-hour take, and how long an edit takes from the input in the page to the
// page holding the re-rendered document and the new track, for takes of a minute, ten minutes and an hour, and for
// an hour crowded with 10000 zooms (the target: within twice the hour's 300). All run
// in the real webview on a virtual X server started here, beside a plain script round trip to the page and the
// page's own parsing of a whole track as JSON (the way every edit used to send it), timed in the same run.
//
// The work spans the program and WebKit's web process, so each figure is given twice: wall-clock time, the figure
// the targets are about (under 250 ms to open an hour; an edit within 16 ms, about the same for an hour as for a
// minute), and the processor time both processes
// spent meanwhile. On a busy machine the wall clock also counts waiting for a processor; the processor time doesn't,
// but it adds up work the two processes do side by side. The load average is printed for that reason.
//
// Last, takes the recorder made (`pellumo record` on the bench's screen, a tone in its microphone), with a sound server
// of the bench's own: the web process's memory, threads and sound streams as takes are switched twenty times (the
// growth against what opening one take costs; the targets: under 20 MB in all and one sound stream), and the
// processor time of the editor left alone, paused against playing (the target: under 2 % of a core paused).
//
// `app_bench --start` times the start alone, `app_bench --playback` the recorded takes alone.
#include <gtk/gtk.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <csignal>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/assets/assets.h"
#include "app/editor/editor.h"
#include "app/editor/track_feed.h"
#include "app/ui/gtk_loop.h"
#include "app/ui/ui.h"
#include "app/ui/webview.h"
#include "render/scene.h"
#include "platform/process.h"

using namespace pellumo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time, in milliseconds, of every thread of a process, from the scheduler's own accounts.
double process_cpu_ms(pid_t pid) {
    double total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        double ns = 0;
        if (in >> ns) total += ns / 1e6;
    }
    return total;
}

// Processor time, in milliseconds, of a process and all its threads, those that ended too: the kernel's totals, in
// clock ticks (of 10 ms), for spans of seconds.
double process_time_ms(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // After the name: the state is field 3, user and system time fields 14 and 15.
    for (int i = 3; i < 14; ++i) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    return (user + system) * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// WebKit's web process: the child of ours that runs the page.
pid_t web_process() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), {});
        const auto close = text.rfind(')');
        if (close == std::string::npos || text.find("(WebKitWebProces") == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        std::istringstream(text.substr(close + 2)) >> state >> ppid;
        if (ppid == getpid()) return std::stoi(entry.path().filename().string());
    }
    return 0;
}

// What a run measures: everything, or the start or the recorded takes alone.
enum class Run { everything, start, playback };

struct Cost {
    double wall = 0, cpu = 0;  // milliseconds
};

// Measures `work`, which returns once the page has done its part.
Cost measure(pid_t web, const std::function<void()>& work) {
    const double cpu0 = process_cpu_ms(getpid()) + process_cpu_ms(web);
    const auto start = Clock::now();
    work();
    return {ms_since(start), process_cpu_ms(getpid()) + process_cpu_ms(web) - cpu0};
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

Cost median(const std::vector<Cost>& v) {
    std::vector<double> wall, cpu;
    for (const auto& c : v) wall.push_back(c.wall), cpu.push_back(c.cpu);
    return {median(std::move(wall)), median(std::move(cpu))};
}

void print(const char* what, Cost c, Cost base, const char* base_name) {
    std::printf("  %-34s wall %7.1f ms  processor %7.1f ms  (%.2f x %s)\n", what, c.wall, c.cpu, c.wall / base.wall,
                base_name);
}

// Runs a program to its end: its standard output, or nothing when it could not run or failed.
std::optional<std::string> output_of(platform::Command command) {
    command.out = platform::Stdio::Pipe;
    auto child = platform::Process::start(command);
    if (!child) return std::nullopt;
    auto text = platform::read_to_end(child->output);
    auto code = child->wait();
    if (!text || !code || *code != 0) return std::nullopt;
    return *text;
}

// A process's resident memory in megabytes and its thread count, from its status.
struct Footprint {
    double mb = 0;
    int threads = 0;
};

Footprint footprint(pid_t pid) {
    Footprint f;
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("VmRSS:")) f.mb = std::atof(line.c_str() + 6) / 1024;
        if (line.starts_with("Threads:")) f.threads = std::atoi(line.c_str() + 8);
    }
    return f;
}

// The sound server's playback streams, or -1 when it can't be asked.
int sound_streams() {
    auto listed = output_of({"/usr/bin/pactl",
                             {"list", "short", "sink-inputs"},
                             platform::Stdio::Null,
                             platform::Stdio::Pipe,
                             platform::Stdio::Null});
    if (!listed) return -1;
    return int(std::count(listed->begin(), listed->end(), '\n'));
}

// A take of `seconds`: a zoom every 12 s (or `crowded` zooms of 0.3 s, as close as they go, from 5 s to 5 s before
// the end), the pointer sampled every 16 ms on a wandering path.
fs::path make_take(const fs::path& folder, double seconds, std::size_t crowded = 0) {
    fs::create_directories(folder);
    Project p;
    p.duration = seconds;
    p.width = 2560;
    p.height = 1440;
    if (crowded == 0)
        for (double t = 5; t + 4 < seconds; t += 12) p.zooms.push_back(Zoom{t, t + 4, 1.8f, 0.4f, 0.5f});
    for (std::size_t i = 0; i < crowded; ++i) {
        const double t = 5 + double(i) * (seconds - 10) / double(crowded);
        p.zooms.push_back(Zoom{t, t + 0.3, 1.8f, 0.4f, 0.5f});
    }
    EventLog log;
    for (double t = 0; t <= seconds; t += 0.016)
        log.cursor.push_back({t, float(0.5 + 0.4 * std::sin(t * 0.7)), float(0.5 + 0.4 * std::cos(t * 1.3))});
    if (!p.save(folder / kProjectFile)) std::abort();
    std::ofstream(folder / kEventsFile) << log.to_json();
    std::ofstream(folder / kScreenFile) << "stands in for the recording";
    return folder;
}

// The page, with stopwatches on the document's patch and on the track: the moment the page has run a track script,
// everything sent before it (the patch of the render that made it) has run too.
struct TimedPage : ui::Page {
    ui::WebView& web;
    std::function<void()> on_track;
    Clock::time_point patch_sent, patch_done, track_sent, track_done;
    // The first patch after `watch_first` is set: the editor's document when a take opens.
    bool watch_first = false;
    Clock::time_point first_patch_sent, first_patch_done;
    explicit TimedPage(ui::WebView& web) : web(web) {}

    void evaluate(std::string script) override {
        if (script.starts_with("window.qx && window.qx.") && script.find("Track(") < 40) {
            track_sent = Clock::now();
            web.evaluate(std::move(script), [this] {
                track_done = Clock::now();
                if (on_track) on_track();
            });
        } else if (script.starts_with("window.pellumoUi.patch(")) {
            patch_sent = Clock::now();
            const bool first = std::exchange(watch_first, false);
            if (first) first_patch_sent = patch_sent;
            web.evaluate(std::move(script), [this, first] {
                patch_done = Clock::now();
                if (first) first_patch_done = patch_done;
            });
        } else {
            web.evaluate(std::move(script));
        }
    }
    std::shared_ptr<void> add_route(std::string name, ui::Route route) override {
        return web.add_route(std::move(name), std::move(route));
    }
    std::shared_ptr<void> listen(std::function<void(std::string)> receive) override {
        return web.listen(std::move(receive));
    }
};

// Where an edit's time went, milliseconds of wall time: the program's render (the document and the track), the
// page patching its document (from sending the patch to the page's answer), of which the page's patch script
// itself, and the page taking the track once the patch is done.
struct Split {
    double render = 0, patch = 0, script = 0, track = 0;
};

// Runs the main loop until `done` is set.
void run_until(const bool& done) {
    while (!done) g_main_context_iteration(nullptr, TRUE);
}

// A number the page's script computes.
double page_number(ui::WebView& web, const std::string& script) {
    struct Wait {
        bool done = false;
        double value = 0;
    } wait;
    webkit_web_view_evaluate_javascript(
        WEBKIT_WEB_VIEW(web.widget()), script.data(), gssize(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* w = static_cast<Wait*>(data);
            GError* error = nullptr;
            if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
                w->value = jsc_value_to_double(v);
                g_object_unref(v);
            } else {
                g_clear_error(&error);
            }
            w->done = true;
        },
        &wait);
    run_until(wait.done);
    return wait.value;
}

// ---- The program's start, timed by what the X server shows ----

// The screen as a person sees it: pixels read back from the X server.
class ScreenReader {
public:
    ScreenReader() : c_(xcb_connect(nullptr, nullptr)) {
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    }
    ~ScreenReader() { xcb_disconnect(c_); }

    // Where the top-level window titled `title` is, once it is mapped.
    std::optional<std::pair<int, int>> window_at(const std::string& title) {
        auto* tree = xcb_query_tree_reply(c_, xcb_query_tree(c_, root_), nullptr);
        if (!tree) return std::nullopt;
        std::optional<std::pair<int, int>> found;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
            auto* attrs = xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, children[i]), nullptr);
            const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
            std::free(attrs);
            if (!viewable) continue;
            auto* name = xcb_get_property_reply(
                c_, xcb_get_property(c_, 0, children[i], XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 0, 64), nullptr);
            if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                                    std::size_t(xcb_get_property_value_length(name))) == title) {
                auto* geometry = xcb_get_geometry_reply(c_, xcb_get_geometry(c_, children[i]), nullptr);
                if (geometry) found = std::pair(int(geometry->x), int(geometry->y));
                std::free(geometry);
            }
            std::free(name);
        }
        std::free(tree);
        return found;
    }

    // How many pixels of the box are within `tolerance` of the colour in each of red, green and blue.
    std::size_t count_near(int x, int y, int w, int h, std::uint32_t rgb, int tolerance) {
        auto* image = xcb_get_image_reply(c_,
                                          xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(x),
                                                        std::int16_t(y), std::uint16_t(w), std::uint16_t(h), ~0u),
                                          nullptr);
        if (!image) return 0;
        const std::uint8_t* px = xcb_get_image_data(image);
        const int bytes = xcb_get_image_data_length(image);
        const int want[3] = {int(rgb & 0xff), int(rgb >> 8 & 0xff), int(rgb >> 16 & 0xff)};  // blue, green, red
        std::size_t n = 0;
        for (int i = 0; i + 3 < bytes; i += 4)
            if (std::abs(px[i] - want[0]) <= tolerance && std::abs(px[i + 1] - want[1]) <= tolerance &&
                std::abs(px[i + 2] - want[2]) <= tolerance)
                ++n;
        std::free(image);
        return n;
    }

private:
    xcb_connection_t* c_;
    xcb_window_t root_ = 0;
};

constexpr std::uint32_t kRecordRed = 0xef4444;
constexpr std::uint32_t kTakeGreen = 0x22cc44;

// A take whose recording is one flat colour with a tone, made by ffmpeg: a recording with sound, as the recorder
// makes them, which the editor listens to for its waveform.
void make_flat_take(const fs::path& folder, int seconds) {
    fs::create_directories(folder);
    auto ffmpeg = platform::Process::start({"/usr/bin/ffmpeg",
                                            {"-v",
                                             "error",
                                             "-y",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "color=c=0x22cc44:size=1280x720:rate=30",
                                             "-f",
                                             "lavfi",
                                             "-i",
                                             "sine=frequency=440:sample_rate=48000",
                                             "-t",
                                             std::to_string(seconds),
                                             "-c:v",
                                             "libx264",
                                             "-preset",
                                             "ultrafast",
                                             "-pix_fmt",
                                             "yuv420p",
                                             "-c:a",
                                             "aac",
                                             "-movflags",
                                             "+faststart",
                                             "-f",
                                             "mp4",
                                             (folder / kScreenFile).string()}});
    if (!ffmpeg || ffmpeg->wait().value_or(1) != 0) std::abort();
    if (!Project::from_recording(seconds, 1280, 720, EventLog{}).save(folder / kProjectFile)) std::abort();
    std::ofstream(folder / kEventsFile) << EventLog{}.to_json();
}

// Takes the recorder made, as a user's are: `count` recordings of `seconds` of test bars moving across the whole
// screen while a tone plays into the microphone (the sound server's "mic"), by `pellumo record` into `library`.
std::vector<fs::path> record_takes(const fs::path& library, int count, int seconds) {
    auto bars = platform::Process::start({"/usr/bin/gst-launch-1.0",
                                          {"-q", "videotestsrc", "pattern=smpte", "horizontal-speed=4", "!",
                                           "video/x-raw,width=1920,height=1080", "!", "ximagesink"},
                                          platform::Stdio::Null,
                                          platform::Stdio::Null,
                                          platform::Stdio::Null});
    auto tone =
        platform::Process::start({"/usr/bin/gst-launch-1.0",
                                  {"-q", "audiotestsrc", "freq=330", "volume=0.3", "!", "pulsesink", "device=mic"},
                                  platform::Stdio::Null,
                                  platform::Stdio::Null,
                                  platform::Stdio::Null});
    if (!bars || !tone) {
        std::fprintf(stderr, "app_bench: gst-launch-1.0 did not start\n");
        std::exit(1);
    }
    for (int i = 0; i < 300; ++i) {
        const auto tree = output_of({"/usr/bin/xwininfo",
                                     {"-root", "-tree"},
                                     platform::Stdio::Null,
                                     platform::Stdio::Pipe,
                                     platform::Stdio::Null});
        if (tree && tree->find("1920x1080+") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    fs::create_directories(library);
    for (int i = 0; i < count; ++i) {
        if (!output_of({"/usr/bin/env",
                        {"PELLUMO_LIBRARY=" + library.string(), PELLUMO_PROGRAM, "record", "--seconds",
                         std::to_string(seconds)},
                        platform::Stdio::Null,
                        platform::Stdio::Null,
                        platform::Stdio::Inherit})) {
            std::fprintf(stderr, "app_bench: pellumo record failed\n");
            std::exit(1);
        }
        // Take folders are named by the second they start in.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    bars->kill();
    (void)bars->wait();
    tone->kill();
    (void)tone->wait();
    std::vector<fs::path> takes;
    for (const auto& entry : fs::directory_iterator(library)) takes.push_back(entry.path());
    std::sort(takes.begin(), takes.end());
    if (takes.size() != std::size_t(count)) {
        std::fprintf(stderr, "app_bench: the recorder made %zu takes, not %d\n", takes.size(), count);
        std::exit(1);
    }
    return takes;
}

// Milliseconds from the launch of `command` to its window titled "Pellumo" showing the Record button's red, and to
// the window showing the newest take's picture (when `preview`). A figure is -1 when it never came in 60 s.
struct StartTimes {
    double window = -1, preview = -1;
};

StartTimes time_start(const platform::Command& command, bool preview) {
    ScreenReader screen;
    const auto launch = Clock::now();
    auto program = platform::Process::start(command);
    if (!program) {
        std::fprintf(stderr, "app_bench: %s\n", program.error().text().c_str());
        std::exit(1);
    }
    StartTimes times;
    std::optional<std::pair<int, int>> at;
    while (ms_since(launch) < 60'000 && (times.window < 0 || (preview && times.preview < 0))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!at) at = screen.window_at("Pellumo");
        if (!at) continue;
        const auto [x, y] = *at;
        // The sidebar's header; then the middle of the editor's canvas, inside the picture whatever its frame.
        if (times.window < 0 && screen.count_near(x, y, 260, 80, kRecordRed, 24) > 300) times.window = ms_since(launch);
        if (preview && times.preview < 0 && screen.count_near(x + 560, y + 220, 160, 120, kTakeGreen, 40) > 10'000)
            times.preview = ms_since(launch);
    }
    program->kill();
    (void)program->wait();
    // The next start is timed on a screen without this one's window.
    const auto gone = Clock::now();
    while (screen.window_at("Pellumo") && ms_since(gone) < 10'000)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return times;
}

// The baseline: a window with a webview that paints a red box where the Record button is, and nothing more.
int bare_window() {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Pellumo");
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<body style='margin:0;background:#18181b'><div style='margin:16px 0 0 160px;"
                              "width:80px;height:30px;background:#ef4444'></div></body>",
                              "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// The program's start, each time in a home of its own (a first start: nothing cached) and then again in the same
// home, with a library of two takes (the newest five minutes long, never listened to: each start opens it without a
// level track), beside the bare window.
void measure_start(const fs::path& work) {
    const fs::path library = work / "start-library";
    make_flat_take(library / "2025-03-07 14.05.09", 10);
    make_flat_take(library / "2025-03-08 09.00.00", 300);
    setenv("PELLUMO_LIBRARY", library.c_str(), 1);
    const fs::path homes = work / "homes";
    auto in_home = [&](const fs::path& home) {
        fs::create_directories(home);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    };
    // A session bus of its own, as a desktop has; the tray and the shortcut ask it.
    auto program = platform::Command{"/usr/bin/dbus-run-session",
                                     {"--", PELLUMO_PROGRAM},
                                     platform::Stdio::Null,
                                     platform::Stdio::Null,
                                     platform::Stdio::Null};
    auto bare = platform::Command{"/usr/bin/dbus-run-session",
                                  {"--", "/proc/self/exe", "--bare-window"},
                                  platform::Stdio::Null,
                                  platform::Stdio::Null,
                                  platform::Stdio::Null};
    bare.args[1] = fs::read_symlink("/proc/self/exe").string();
    std::vector<double> bare_first, bare_again, first_window, first_preview, again_window, again_preview;
    for (int i = 0; i < 3; ++i) {
        in_home(homes / ("bare-" + std::to_string(i)));
        bare_first.push_back(time_start(bare, false).window);
        bare_again.push_back(time_start(bare, false).window);
        in_home(homes / ("program-" + std::to_string(i)));
        const StartTimes first = time_start(program, true);
        fs::remove(library / "2025-03-08 09.00.00" / kLoudnessFile);
        const StartTimes again = time_start(program, true);
        fs::remove(library / "2025-03-08 09.00.00" / kLoudnessFile);
        first_window.push_back(first.window), first_preview.push_back(first.preview);
        again_window.push_back(again.window), again_preview.push_back(again.preview);
    }
    std::printf("the program's start, from its launch, median of 3 (ms of wall time; -1: not within a minute):\n");
    std::printf("  %-34s first start %7.0f, started before %7.0f\n", "a bare window with a webview", median(bare_first),
                median(bare_again));
    std::printf("  %-34s first start %7.0f, started before %7.0f  (%.2f x the bare window)\n",
                "the window, its Record button", median(first_window), median(again_window),
                median(again_window) / median(bare_again));
    std::printf("  %-34s first start %7.0f, started before %7.0f  (%.2f x the bare window)\n",
                "the newest take's picture", median(first_preview), median(again_preview),
                median(again_preview) / median(bare_again));
    for (int i = 0; i < 3; ++i)
        std::printf("  %-34s each: bare %.0f/%.0f, window %.0f/%.0f, picture %.0f/%.0f\n", "", bare_first[i],
                    bare_again[i], first_window[i], again_window[i], first_preview[i], again_preview[i]);
    unsetenv("PELLUMO_LIBRARY");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--bare-window") return bare_window();
    // --start times the program's start alone; --playback the switching of recorded takes and the idle editor alone.
    const std::string only = argc > 1 ? argv[1] : "";
    if (!only.empty() && only != "--start" && only != "--playback") {
        std::fprintf(stderr, "usage: app_bench [--start | --playback]\n");
        return 2;
    }
    const Run run = only == "--start" ? Run::start : only == "--playback" ? Run::playback : Run::everything;
    // A virtual X server of our own; it tells us its display number on its standard output.
    auto xvfb =
        platform::Process::start({"/usr/bin/Xvfb",
                                  {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"},
                                  platform::Stdio::Null,
                                  platform::Stdio::Pipe,
                                  platform::Stdio::Null});
    if (!xvfb) {
        std::fprintf(stderr, "app_bench: %s\n", xvfb.error().text().c_str());
        return 1;
    }
    std::string display;
    char c;
    while (read(xvfb->output.get(), &c, 1) == 1 && c != '\n') display += c;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    // As the program sets it for its web process (app/app.cpp).
    setenv("MALLOC_ARENA_MAX", "2", 0);

    const fs::path work = fs::temp_directory_path() / ("pellumo-app-bench-" + std::to_string(getpid()));
    {
        std::ifstream load("/proc/loadavg");
        std::string one;
        load >> one;
        std::printf("load average over the last minute: %s on %u processors\n", one.c_str(),
                    std::thread::hardware_concurrency());
    }
    if (run != Run::playback) measure_start(work);
    if (run == Run::start) {
        fs::remove_all(work);
        xvfb->kill();
        (void)xvfb->wait();
        return 0;
    }
    // A sound server of our own, as a desktop has, started after the program's start was timed (which never had
    // one): the preview plays its sound into a sink that plays into nothing, and the recorder hears the monitor of
    // a sink "mic" that a tone is played into.
    const fs::path sound = work / "sound";
    fs::create_directories(sound);
    std::ofstream(sound / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                       << (sound / "native").string()
                                       << "\nload-module module-null-sink sink_name=speakers rate=48000 channels=2"
                                          "\nload-module module-null-sink sink_name=mic rate=48000 channels=2"
                                          "\nset-default-sink speakers\nset-default-source mic.monitor\n";
    auto pulse = platform::Process::start(
        {"/usr/bin/env",
         {"-u", "DISPLAY", "XDG_RUNTIME_DIR=" + sound.string(), "HOME=" + sound.string(),
          "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent", "/usr/bin/pulseaudio", "-n", "-F",
          (sound / "server.pa").string(), "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no"},
         platform::Stdio::Null,
         platform::Stdio::Null,
         platform::Stdio::Null});
    setenv("PULSE_SERVER", ("unix:" + (sound / "native").string()).c_str(), 1);
    for (int i = 0; i < 100 && sound_streams() < 0; ++i) usleep(100'000);
    if (!pulse || sound_streams() < 0) {
        std::fprintf(stderr, "app_bench: the sound server did not start\n");
        return 1;
    }
    // A home of the bench's own for the recorder and the web view.
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
        fs::create_directories(work / "home" / name);
        setenv(name, (work / "home" / name).c_str(), 1);
    }
    // Recorded before the bench's window shows, so the recordings hold the moving picture alone.
    const std::vector<fs::path> recorded = record_takes(work / "recorded", 3, 10);

    const fs::path hour = make_take(work / "hour", 3600);
    const fs::path ten = make_take(work / "ten", 600);
    const fs::path minute = make_take(work / "minute", 60);
    const fs::path crowded = make_take(work / "crowded", 3600, 10'000);

    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    ui::WebView web({.application_name = "Pellumo",
                     .data_folder = work / "webview",
                     .head = "<script>" + std::string(assets::morphdom_js) + "</script><script>" +
                             std::string(assets::page_js) + "</script>"});
    gtk_container_add(GTK_CONTAINER(window), web.widget());
    gtk_widget_show_all(window);

    TimedPage page(web);
    struct Layer {
        ui::Ui* ui = nullptr;
        double last_render = 0;              // milliseconds
        std::optional<double> first_render;  // the first render after it was cleared
    } held;
    ui::Ui layer(
        [&] {
            g_idle_add(
                [](gpointer d) {
                    auto* h = static_cast<Layer*>(d);
                    const auto start = Clock::now();
                    h->ui->render();
                    h->last_render = ms_since(start);
                    if (!h->first_render) h->first_render = h->last_render;
                    return gboolean(G_SOURCE_REMOVE);
                },
                &held);
        },
        page, std::make_shared<ui::GtkLoop>());
    held.ui = &layer;
    web.on_event([&](std::string_view address, const ui::Event& e) { layer.dispatch(address, e); });
    auto selected = layer.cell(std::optional<fs::path>{});
    layer.set_root(
        [&] { return ui::main_(ui::cls("main"), selected.get() ? editor(layer, *selected.get()) : ui::p("none")); });
    layer.render();

    // Runs the main loop for a while, so that one measurement doesn't pay for the painting of the last.
    auto settle = [] {
        bool idle = false;
        g_timeout_add(
            300,
            [](gpointer d) {
                *static_cast<bool*>(d) = true;
                return gboolean(G_SOURCE_REMOVE);
            },
            &idle);
        run_until(idle);
    };
    auto evaluate = [&](const std::string& script) {
        bool done = false;
        web.evaluate(script, [&] { done = true; });
        run_until(done);
    };
    evaluate("0");  // the page has loaded
    {
        std::ifstream load("/proc/loadavg");
        std::string one;
        load >> one;
        std::printf("load average over the last minute: %s on %u processors\n", one.c_str(),
                    std::thread::hardware_concurrency());
    }
    evaluate(std::string(preview_script()));
    // The page's own stopwatch on its patch script.
    evaluate(
        "(function () { var patch = window.pellumoUi.patch; window.pellumoUi.patch = function (h) {"
        " var t = performance.now(); patch(h); window.benchPatchMs = performance.now() - t; }; })()");
    const pid_t web_pid = web_process();

    // Opening: from selecting the take to the page holding its editor and its track.
    auto open = [&](const fs::path& folder) {
        bool done = false;
        page.on_track = [&] { done = true; };
        selected.set(folder);
        run_until(done);
        page.on_track = nullptr;
    };
    // Recorded takes opened one after another, as a user goes through the library: the web process's memory and
    // threads and the sound server's streams with no take open, after the first opening, after three more, and after
    // twenty more switches (the targets: under 20 MB of growth over those twenty, and one sound stream). Then the
    // editor shown and left alone, paused and playing: the processor time of the program and of its web process.
    auto measure_playback = [&] {
        // True once the page's `condition` holds, polled for up to `seconds`.
        auto page_holds = [&](const std::string& condition, double seconds) {
            const auto start = Clock::now();
            while (ms_since(start) < seconds * 1000) {
                if (page_number(web,
                                "(function () { var v = document.getElementById('qx-video');"
                                " return (" +
                                    condition + ") ? 1 : 0; })()") == 1)
                    return true;
                bool later = false;
                g_timeout_add(
                    50,
                    [](gpointer d) {
                        *static_cast<bool*>(d) = true;
                        return gboolean(G_SOURCE_REMOVE);
                    },
                    &later);
                run_until(later);
            }
            return false;
        };
        auto open_recorded = [&](const fs::path& folder) {
            open(folder);
            // Its first picture is in and the page's first play of it, unseen, is over: its player and its sound
            // stream are made, as when a user looks at a take.
            if (!page_holds("v && window.qx.track && v.readyState >= 2 && v.dataset.warmed === '1' && v.paused &&"
                            " !v.seeking",
                            120)) {
                std::fprintf(stderr, "app_bench: the recording of %s did not load\n", folder.c_str());
                std::exit(1);
            }
        };
        struct Step {
            Footprint web;
            int streams;
        };
        auto step = [&] {
            for (int i = 0; i < 3; ++i) settle();
            return Step{footprint(web_pid), sound_streams()};
        };
        const Step none = step();
        open_recorded(recorded[0]);
        const Step first = step();
        constexpr int kWarm = 3, kSwitches = 20;
        for (int i = 1; i <= kWarm; ++i) open_recorded(recorded[i % 3]);
        const Step warm = step();
        std::vector<double> each;
        for (int i = 1; i <= kSwitches; ++i) {
            open_recorded(recorded[(kWarm + i) % 3]);
            each.push_back(footprint(web_pid).mb);
        }
        const Step later = step();
        const double one = first.web.mb - none.web.mb;
        std::printf(
            "switching takes the recorder made (10 s of the whole 1920x1080 screen with a tone), the web process:\n");
        auto line = [](const char* what, const Step& s) {
            std::printf("  %-34s %7.1f MB, %3d threads, %d sound stream%s\n", what, s.web.mb, s.web.threads, s.streams,
                        s.streams == 1 ? "" : "s");
        };
        line("no take open", none);
        line("one take opened", first);
        line("after 3 more", warm);
        line("after 20 more switches", later);
        std::printf("  %-34s %+.1f MB (%.2f x one take's opening, %+.1f MB), %+d threads\n", "20 switches grew it by",
                    later.web.mb - warm.web.mb, (later.web.mb - warm.web.mb) / one, one,
                    later.web.threads - warm.web.threads);
        std::printf("  %-34s", "after each switch (MB)");
        for (const double mb : each) std::printf(" %.0f", mb);
        std::printf("\n");

        // The processor time of each process over `seconds` of the editor left alone, as a share of one core, and
        // how many times the page drew the stage meanwhile. From the processes' own totals, which keep the time of
        // threads that ended meanwhile.
        evaluate(
            "window.benchDraws = 0; (function () { var ask = window.requestAnimationFrame;"
            " window.requestAnimationFrame = function (f) { if (f === window.qx.draw) window.benchDraws++;"
            " return ask.call(window, f); }; })()");
        struct Share {
            double program = 0, web = 0, draws = 0;  // percent of a core, percent of a core, per second
        };
        auto left_alone = [&](double seconds) {
            const double draws0 = page_number(web, "window.benchDraws");
            const double ours0 = process_time_ms(getpid()), web0 = process_time_ms(web_pid);
            const auto start = Clock::now();
            bool done = false;
            g_timeout_add(
                guint(seconds * 1000),
                [](gpointer d) {
                    *static_cast<bool*>(d) = true;
                    return gboolean(G_SOURCE_REMOVE);
                },
                &done);
            run_until(done);
            const double wall = ms_since(start);
            return Share{(process_time_ms(getpid()) - ours0) / wall * 100,
                         (process_time_ms(web_pid) - web0) / wall * 100,
                         (page_number(web, "window.benchDraws") - draws0) / wall * 1000};
        };
        for (int i = 0; i < 5; ++i) settle();
        const Share opened = left_alone(10);
        // Played from a second in for six of its ten seconds.
        evaluate("window.qx.seek(1)");
        page_holds("v.paused && !v.seeking && v.readyState >= 2", 30);
        evaluate("window.qx.toggle()");
        if (!page_holds("!v.paused && v.currentTime > 1.05", 30)) {
            std::fprintf(stderr, "app_bench: the take did not play\n");
            std::exit(1);
        }
        // The frames the player dropped, as far as the engine counts them.
        const std::string dropped_frames =
            "(function () { var v = document.getElementById('qx-video');"
            " return v.getVideoPlaybackQuality ? v.getVideoPlaybackQuality().droppedVideoFrames"
            " : v.webkitDroppedFrameCount || 0; })()";
        const double from = page_number(web, "document.getElementById('qx-video').currentTime");
        const double dropped0 = page_number(web, dropped_frames);
        const Share playing = left_alone(6);
        const double played = page_number(web, "document.getElementById('qx-video').currentTime") - from;
        const double dropped = page_number(web, dropped_frames) - dropped0;
        evaluate("window.qx.toggle()");
        page_holds("v.paused", 30);
        for (int i = 0; i < 5; ++i) settle();
        const Share paused = left_alone(10);
        std::printf(
            "the editor shown and left alone (percent of a core; the page's drawings of the stage a second):\n");
        auto share = [&](const char* what, Share s) {
            std::printf("  %-34s program %6.2f %%, web process %6.2f %%, both %6.2f %%; %5.1f drawings/s", what,
                        s.program, s.web, s.program + s.web, s.draws);
        };
        share("playing", playing);
        std::printf("\n");
        std::printf("  %-34s played %.2f s of the recording in 6 s, %.0f frames dropped\n", "", played, dropped);
        for (const auto& [what, s] :
             {std::pair{"paused, since the take opened", opened}, {"paused, after playing", paused}}) {
            share(what, s);
            std::printf(" (%.3f x playing)\n", (s.program + s.web) / (playing.program + playing.web));
        }
        selected.set(std::nullopt);
        layer.render();
    };
    auto finish = [&] {
        gtk_widget_destroy(window);
        pulse->kill();
        (void)pulse->wait();
        fs::remove_all(work);
        xvfb->kill();
        (void)xvfb->wait();
        return 0;
    };
    if (run == Run::playback) {
        measure_playback();
        return finish();
    }
    // Three openings of the hour, each from the selection to the page holding its editor and its track.
    auto measure_openings = [&](const char* title) {
        std::vector<Cost> opens;
        // Where the wall time of each opening went, milliseconds from the selection: the program's first render of the
        // editor, the page's patch with the editor's document, the track's script sent, the page holding the track.
        std::vector<double> renders, patch_sent, patch_done, track_sent, track_done, patch_scripts;
        for (int i = 0; i < 3; ++i) {
            settle();
            held.first_render.reset();
            page.watch_first = true;
            Clock::time_point start;
            opens.push_back(measure(web_pid, [&] {
                start = Clock::now();
                open(hour);
            }));
            auto at = [&](Clock::time_point t) { return std::chrono::duration<double, std::milli>(t - start).count(); };
            renders.push_back(held.first_render.value_or(0));
            patch_sent.push_back(at(page.first_patch_sent));
            patch_done.push_back(at(page.first_patch_done));
            track_sent.push_back(at(page.track_sent));
            track_done.push_back(at(page.track_done));
            patch_scripts.push_back(page_number(web, "window.benchPatchMs || 0"));
            selected.set(std::nullopt);
            layer.render();
        }
        std::printf("%s:\n", title);
        print("median of 3", median(opens), median(opens), "itself");
        std::printf(
            "  %-34s each opening: the program's first render; from the selection, the editor's patch sent, the\n"
            "  %-34s page holding it (its patch script), the track sent, the page holding it (ms of wall time)\n",
            "", "");
        for (std::size_t i = 0; i < opens.size(); ++i)
            std::printf("  %-34s %6.1f; %6.1f, %6.1f (%5.1f), %6.1f, %6.1f  (processor %6.1f)\n", "", renders[i],
                        patch_sent[i], patch_done[i], patch_scripts[i], track_sent[i], track_done[i], opens[i].cpu);
    };

    // In a fresh page, as when the program has just started, and again below once the page's engine has run more.
    measure_openings(
        "opening a one-hour take (108001 track frames) in a fresh page, until the page holds the editor and the track");

    // Baselines: a script to the page and back, and the page taking a track (the editor's own script text).
    auto track_text = [](const fs::path& folder) {
        const Project p = *Project::load(folder / kProjectFile);
        const OutputSize size = output_size(p, kTrackLongSide);
        return Scene::make(p, EventLog::load_or_empty(folder / kEventsFile))
            .track(kTrackFps, size.width, size.height)
            .to_json();
    };
    std::vector<Cost> trips, hour_tracks, ten_tracks, hour_bytes, hour_base64, videos, loads, feeds;
    const std::string hour_script = "window.qx && window.qx.setTrack(" + track_text(hour) + ")";
    // The hour's track as the bytes of its floats in base64 script text, the way the editor used to send it.
    const std::string hour_base64_script = [&] {
        const Project p = *Project::load(hour / kProjectFile);
        const OutputSize size = output_size(p, kTrackLongSide);
        const Track t =
            Scene::make(p, EventLog::load_or_empty(hour / kEventsFile)).track(kTrackFps, size.width, size.height);
        return "window.qx && window.qx.setTrack(function (head) { var b = Uint8Array.fromBase64(\"" +
               base64({reinterpret_cast<const char*>(t.frames.data()), t.frames.size() * sizeof(float)}) +
               "\"); head.frames = new Float32Array(b.buffer); return head; }(" + t.head_json() + "))";
    }();
    const std::string ten_script = "window.qx && window.qx.setTrack(" + track_text(ten) + ")";
    // The hour's track as the editor sends it now, and the program's part of opening: reading the pointer log, then
    // smoothing it, building the track and writing its bytes.
    const Project hour_project = *Project::load(hour / kProjectFile);
    std::string hour_bytes_script;
    for (int i = 0; i < 5; ++i) {
        trips.push_back(measure(web_pid, [&] { evaluate("0"); }));
        settle();
        // A script text the engine has run before is not parsed again; the editor never sends the same track twice.
        const std::string fresh = "/* " + std::to_string(i) + " */ ";
        const std::string hour_once = fresh + hour_script, ten_once = fresh + ten_script,
                          base64_once = fresh + hour_base64_script;
        hour_tracks.push_back(measure(web_pid, [&] { evaluate(hour_once); }));
        settle();
        ten_tracks.push_back(measure(web_pid, [&] { evaluate(ten_once); }));
        settle();
        hour_base64.push_back(measure(web_pid, [&] { evaluate(base64_once); }));
        settle();
        // What every editor's document brings: a video element with a source, which the engine sets up at once.
        videos.push_back(measure(web_pid, [&] {
            evaluate(
                "(function () { var d = document.createElement('div'); d.innerHTML = '<video preload=\"auto\" "
                "src=\"http://127.0.0.1:9/bench-" +
                std::to_string(i) +
                ".mov\"></video>';"
                " document.body.appendChild(d); d.remove(); })()");
        }));
        std::shared_ptr<const EventLog> log;
        loads.push_back(measure(
            web_pid, [&] { log = std::make_shared<const EventLog>(EventLog::load_or_empty(hour / kEventsFile)); }));
        feeds.push_back(measure(web_pid, [&] { hour_bytes_script = *TrackFeed(log).update(hour_project); }));
        settle();
        hour_bytes.push_back(measure(web_pid, [&] { evaluate(hour_bytes_script); }));
    }
    std::printf("baselines:\n");
    std::printf("  %-34s wall %7.2f ms\n", "a script round trip", median(trips).wall);
    print("the page taking an hour's track", median(hour_tracks), median(hour_tracks), "itself");
    print("the page taking ten minutes' track", median(ten_tracks), median(ten_tracks), "itself");
    print("the hour's track as base64 text", median(hour_base64), median(hour_tracks),
          "the page taking the hour's track as JSON");
    print("a video element in the page", median(videos), median(trips), "a script round trip");
    std::printf("parts of opening an hour:\n");
    print("reading its pointer log", median(loads), median(hour_tracks), "the page taking the hour's track as JSON");
    print("its track, built and in bytes", median(feeds), median(hour_tracks),
          "the page taking the hour's track as JSON");
    print("the page taking those bytes", median(hour_bytes), median(hour_tracks),
          "the page taking the hour's track as JSON");
    std::printf("  %-34s script text: %.2f MB; as plain base64 floats %.2f MB\n", "", hour_bytes_script.size() / 1e6,
                hour_base64_script.size() / 1e6);

    measure_openings(
        "opening a one-hour take (108001 track frames) after those, until the page holds the editor and the track");

    // An edit's round trip, from the input in the page to the page holding the re-rendered document and the new
    // track: "z" and Ctrl+Z adding and removing a zoom at the playhead; the zoom's scale slider dragged (one input
    // event a step); the padding slider dragged, which changes the track's head alone.
    struct Trips {
        Cost cost;
        Split split;  // medians of each part
    };
    // The samples of one kind of edit on one take, gathered over the rounds.
    struct Samples {
        std::vector<Cost> costs;
        std::vector<double> renders, patches, scripts, tracks;
        Trips medians() const {
            return Trips{median(costs), {median(renders), median(patches), median(scripts), median(tracks)}};
        }
    };
    auto round_trips = [&](Samples& into, int count, const std::function<std::string(int)>& input) {
        for (int i = 0; i < count; ++i) {
            settle();
            into.costs.push_back(measure(web_pid, [&] {
                bool done = false;
                page.on_track = [&] { done = true; };
                web.evaluate(input(i));
                run_until(done);
                page.on_track = nullptr;
            }));
            into.renders.push_back(held.last_render);
            into.scripts.push_back(page_number(web, "window.benchPatchMs || 0"));
            into.patches.push_back(
                std::chrono::duration<double, std::milli>(page.patch_done - page.patch_sent).count());
            into.tracks.push_back(
                std::chrono::duration<double, std::milli>(page.track_done - std::max(page.track_sent, page.patch_done))
                    .count());
        }
    };
    auto key = [](const char* k, bool ctrl) {
        return std::string("document.dispatchEvent(new KeyboardEvent('keydown', {key: '") + k +
               "', bubbles: true, ctrlKey: " + (ctrl ? "true" : "false") + "}))";
    };
    auto slide = [](const char* range, double value) {
        return std::string("(function () { var s = document.querySelector('input[type=range]") + range +
               "'); s.value = '" + std::to_string(value) +
               "'; s.dispatchEvent(new Event('input', {bubbles: true})); })()";
    };
    struct Edits {
        Trips keys, zoom_slider, padding_slider;
    };
    struct EditSamples {
        Samples keys, zoom_slider, padding_slider;
    };
    // One round of edits on a take, opened from the project it was made with: the edits leave a zoom behind.
    auto edits = [&](const fs::path& folder, const std::string& project_text, EditSamples& e) {
        std::ofstream(folder / kProjectFile, std::ios::trunc) << project_text;
        settle();
        open(folder);
        // The page stays busy for some seconds after an editor opens (its video failing, then its fallback), which
        // would cost the first edits tens of milliseconds each.
        for (int i = 0; i < 20; ++i) settle();
        round_trips(e.keys, 8, [&](int i) { return key("z", i % 2 == 1); });
        // A zoom at the playhead, selected, so that the inspector shows its sliders.
        evaluate(key("z", false));
        settle();
        round_trips(e.zoom_slider, 8, [&](int i) { return slide("[min=\"1.1\"]", i % 2 ? 2.0 : 2.5); });
        evaluate(key("Escape", false));
        settle();
        round_trips(e.padding_slider, 4, [&](int i) { return slide("[max=\"0.2\"]", i % 2 ? 0.05 : 0.07); });
        selected.set(std::nullopt);
        layer.render();
    };
    // The takes take turns, a few edits of each kind at a time, so that a machine whose load changes during the
    // run weighs on the minute and the hour alike.
    const fs::path folders[] = {minute, ten, hour, crowded};
    std::string projects[4];
    EditSamples samples[4];
    for (int t = 0; t < 4; ++t) {
        std::ifstream in(folders[t] / kProjectFile);
        projects[t].assign(std::istreambuf_iterator<char>(in), {});
    }
    for (int round = 0; round < 3; ++round)
        for (int t = 0; t < 4; ++t) edits(folders[t], projects[t], samples[t]);
    auto all = [&](int t) {
        return Edits{samples[t].keys.medians(), samples[t].zoom_slider.medians(), samples[t].padding_slider.medians()};
    };
    const Edits minute_edits = all(0), ten_edits = all(1), hour_edits = all(2), crowded_edits = all(3);
    auto report = [&](const char* what, Trips Edits::*part) {
        std::printf("%s, input to re-rendered page with its track (median of three rounds):\n", what);
        const std::pair<const char*, const Edits*> takes[] = {{"one-minute take (1801 frames)", &minute_edits},
                                                              {"ten-minute take (18001 frames)", &ten_edits},
                                                              {"one-hour take (108001 frames)", &hour_edits},
                                                              {"the hour with 10000 zooms", &crowded_edits}};
        for (const auto& [name, e] : takes) {
            const Trips& t = e->*part;
            print(name, t.cost, median(trips), "a script round trip");
            std::printf(
                "  %-34s render %6.2f ms, page's patch %6.2f ms (its script %6.2f ms), page taking the track %6.2f "
                "ms\n",
                "", t.split.render, t.split.patch, t.split.script, t.split.track);
        }
        const Trips& h = hour_edits.*part;
        const Trips& m = minute_edits.*part;
        std::printf("  %-34s wall %7.2f x          processor %7.2f x   (render and track %.2f x)\n", "hour over minute",
                    h.cost.wall / m.cost.wall, h.cost.cpu / m.cost.cpu,
                    (h.split.render + h.split.track) / (m.split.render + m.split.track));
        // The target: an edit among 10000 zooms within twice the edit among the hour's 300.
        const Trips& c = crowded_edits.*part;
        std::printf("  %-34s wall %7.2f x          processor %7.2f x   (render and track %.2f x)\n",
                    "10000 zooms over 300", c.cost.wall / h.cost.wall, c.cost.cpu / h.cost.cpu,
                    (c.split.render + c.split.track) / (h.split.render + h.split.track));
    };
    report("an edit by key (z, Ctrl+Z)", &Edits::keys);
    report("the zoom's scale slider, one step", &Edits::zoom_slider);
    report("the padding slider, one step (the track's head alone)", &Edits::padding_slider);

    measure_playback();
    return finish();
}
