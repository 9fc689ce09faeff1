// Recording a busy 1920×1080 screen at 60 frames a second for 30 seconds, against ffmpeg's own
// screen grabber encoding the same screen with the same encoder. Prints the frames delivered of
// those expected (unique pictures: ffmpeg pads late frames with copies) and the CPU time spent
// per recorded second by each recorder.
//
//   capture_bench [SECONDS]
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "capture/recording.h"
#include "testing/rigs.h"
#include "core/project.h"

namespace fs = std::filesystem;
using namespace pellumo;

namespace {

// Runs as three programs in one binary: with --draw it repaints the X root window forever, with
// --record it makes one recording through start_recording and finish_recording, and with neither
// flag it drives the benchmark. The benchmark opens a virtual display and starts a copy of itself
// as the drawer. It then runs its own recorder and two ffmpeg x11grab encodes one after another,
// each as a child process. measure takes each child's CPU from the change in getrusage's totals
// for children, and hashes every frame of the written file to count distinct pictures.
constexpr int kWidth = 1920, kHeight = 1080;

// Changes the whole picture 120 times a second, so that every grab at 60 sees a new one.
int draw_forever() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, screen->root, 0, nullptr);
    for (std::uint32_t k = 0;; ++k) {
        // Each pass paints 48 rectangles of 240 by 135 pixels in eight bands of six. For k = 0 and
        // i = 1 the rectangle lands at x = 331 % 1680 = 331, y = 135, and each step of k slides
        // every rectangle 7 pixels right.
        for (int i = 0; i < 48; ++i) {
            const std::uint32_t colour = (k * 2654435761u + std::uint32_t(i) * 40503u) & 0xffffff;
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
            const int x = int((k * 7 + std::uint32_t(i) * 331) % (kWidth - 240));
            const int y = (i % 8) * (kHeight / 8);
            const xcb_rectangle_t r{std::int16_t(x), std::int16_t(y), 240, std::uint16_t(kHeight / 8)};
            xcb_poly_fill_rectangle(c, screen->root, gc, 1, &r);
        }
        // Waiting for the reply to a round trip makes the server handle every drawing request sent
        // before it, so requests cannot pile up faster than the server draws; the reply is only
        // freed.
        std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        // About 1/120 s plus drawing time between passes, so a grabber at 60 frames a second finds
        // the picture changed at each grab.
        std::this_thread::sleep_for(std::chrono::microseconds(8333));
    }
}

int record_for(double seconds, const fs::path& folder) {
    auto events = std::make_shared<Queue<CaptureEvent>>();
    auto recording = start_recording(folder, StartOptions{60, false}, events);
    if (!recording) {
        std::fprintf(stderr, "%s\n", recording.error().text().c_str());
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto result = finish_recording(std::move(*recording));
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    return 0;
}

// Counts only children that have ended and been waited for, so the drawer, still running, is left
// out; 1.5 s user and 0.25 s system give 1.75.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measured {
    double cpu = 0;       // seconds of CPU, user and system
    long frames = 0;      // in the file
    long unique = 0;      // differing from the one before
    double duration = 0;  // of the file's picture
};

// Runs a recorder to its end and looks at what it wrote.
Measured measure(const std::vector<std::string>& argv, const fs::path& file) {
    // CPU is the difference of two totals taken around the run, so children that ended before this
    // call add nothing to this row.
    const double before = children_cpu_seconds();
    auto ran = testing::run(argv);
    Measured m;
    m.cpu = children_cpu_seconds() - before;
    if (ran.code != 0) std::fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), ran.err.c_str());
    // framemd5 prints one line per decoded frame with its hash after the last comma, and header
    // lines that start with '#'.
    auto hashes = testing::run({"ffmpeg", "-v", "error", "-i", file.string(), "-map", "0:v:0", "-f", "framemd5", "-"});
    std::stringstream lines(hashes.out);
    std::string previous;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const std::string hash = line.substr(line.rfind(',') + 1);
        ++m.frames;
        // previous starts empty, so the first frame always counts as unique; a frame repeating the
        // one before, as ffmpeg's padding does, adds to frames only.
        if (hash != previous) ++m.unique;
        previous = hash;
    }
    auto times = testing::frame_times(file);
    if (times.size() > 1) m.duration = times.back() - times.front();
    return m;
}

std::string load() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

}  // namespace

int main(int argc, char** argv) {
    // The two child modes come first, because the drawer and the recorder are this same program
    // started with these flags.
    if (argc >= 2 && std::string(argv[1]) == "--draw") return draw_forever();
    if (argc >= 4 && std::string(argv[1]) == "--record") return record_for(std::atof(argv[2]), argv[3]);
    const double seconds = argc >= 2 ? std::atof(argv[1]) : 30;
    const std::string self = fs::read_symlink("/proc/self/exe").string();

    testing::VirtualDisplay display(kWidth, kHeight);
    testing::TempDir dir;
    auto drawer = platform::Process::start(
        {self, {"--draw"}, platform::Stdio::Null, platform::Stdio::Null, platform::Stdio::Null});
    if (!drawer) return 1;
    // Gives the drawer a second to start painting before any recorder starts.
    std::this_thread::sleep_for(std::chrono::seconds(1));

    std::printf("Recording %.0f s of a 1920x1080 screen that changes 120 times a second, at 60 frames a second.\n",
                seconds);
    std::printf("Load average before: %s (2 cores)\n\n", load().c_str());
    // Sixty frames per recorded second, 1800 for the default 30 s; delivered is unique over this,
    // so 1710 unique frames show as 95.0%.
    const double expected = 60 * seconds;
    struct Row {
        std::string name;
        Measured m;
    };
    std::vector<Row> rows;
    fs::create_directories(dir.path() / "take");
    rows.push_back({"pellumo (x264 ultrafast)",
                    measure({self, "--record", std::to_string(seconds), (dir.path() / "take").string()},
                            dir.path() / "take" / kScreenFile)});
    // ultrafast is pushed right after this program's row, making it rows[1], the peer the closing
    // ratios divide by.
    for (const char* preset : {"ultrafast", "superfast"}) {
        const fs::path out = dir.path() / (std::string("ffmpeg-") + preset + ".mp4");
        rows.push_back({std::string("ffmpeg x11grab (x264 ") + preset + ")",
                        measure({"ffmpeg",      "-v",           "error",       "-y",
                                 "-f",          "x11grab",      "-framerate",  "60",
                                 "-video_size", "1920x1080",    "-draw_mouse", "0",
                                 "-i",          display.name(), "-t",          std::to_string(seconds),
                                 "-c:v",        "libx264",      "-preset",     preset,
                                 "-pix_fmt",    "yuv420p",      out.string()},
                                out)});
    }
    // The drawer is killed only after every recorder has finished, so the screen keeps changing
    // through all three runs.
    drawer->kill();
    std::printf("%-28s %10s %10s %12s %14s\n", "recorder", "frames", "unique", "delivered", "CPU s per s");
    for (const auto& r : rows)
        std::printf("%-28s %10ld %10ld %11.1f%% %14.3f\n", r.name.c_str(), r.m.frames, r.m.unique,
                    100.0 * double(r.m.unique) / expected, r.m.cpu / seconds);
    const Measured& ours = rows[0].m;
    const Measured& peer = rows[1].m;
    std::printf("\nCPU against the peer (ultrafast): %.2f×; unique frames against the peer: %.2f×\n",
                ours.cpu / peer.cpu, double(ours.unique) / double(peer.unique));
    std::printf("Load average after: %s\n", load().c_str());
    return 0;
}
