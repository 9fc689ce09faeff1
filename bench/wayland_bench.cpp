// Recording a changing 1920×1080 picture through the ScreenCast portal, beside the X11 backend
// recording a changing screen of the same size, in the same run.
//
//   wayland_bench [SECONDS]   records SECONDS (30 by default) at 60 frames a second with each
//                             backend and prints, for each, the new pictures in the file against
//                             the frames of its time, and this process's CPU per recorded second;
//                             then how many pictures the portal delivers when nothing is encoded
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "capture/recording.h"
#include "testing/rigs.h"
#include "testing/wayland_rig.h"
#include "capture/wayland/pipewire_stream.h"
#include "capture/wayland/portal.h"

namespace fs = std::filesystem;
using namespace pellumo;

namespace {

constexpr std::uint32_t kFps = 60;

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Pictures of the file that differ from the one before, judged on a 32 × 18 grey copy.
std::size_t new_pictures(const fs::path& file, std::size_t& frames) {
    auto r = testing::run({"ffmpeg", "-v", "error", "-i", file.string(), "-vf", "scale=32:18:flags=area", "-f",
                           "rawvideo", "-pix_fmt", "gray", "-"});
    constexpr std::size_t size = 32 * 18;
    frames = r.out.size() / size;
    std::size_t fresh = frames > 0 ? 1 : 0;
    for (std::size_t i = 1; i < frames; ++i)
        for (std::size_t k = 0; k < size; ++k)
            if (std::abs(int(std::uint8_t(r.out[i * size + k])) - int(std::uint8_t(r.out[(i - 1) * size + k]))) > 3) {
                ++fresh;
                break;
            }
    return fresh;
}

struct Leg {
    double seconds = 0, cpu = 0;
    std::size_t frames = 0, fresh = 0;
    std::uint64_t dropped = 0;
};

std::optional<Leg> record(double seconds) {
    testing::TempDir dir;
    auto events = std::make_shared<Queue<CaptureEvent>>();
    const double before = cpu_seconds();
    auto recording = start_recording(dir.path(), StartOptions{kFps, false}, events);
    if (!recording) {
        std::fprintf(stderr, "%s\n", recording.error().text().c_str());
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    auto result = finish_recording(std::move(*recording));
    const double after = cpu_seconds();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return std::nullopt;
    }
    Leg leg;
    leg.seconds = result->duration;
    leg.cpu = after - before;
    leg.dropped = result->dropped_frames;
    leg.fresh = new_pictures(dir.path() / "screen.mov", leg.frames);
    return leg;
}

// The pictures the portal's stream delivers with nobody encoding them: what the desktop sends.
std::optional<double> delivered_per_second(double seconds) {
    auto session = PortalSession::open(PortalOptions{});
    if (!session) return std::nullopt;
    auto stream = PipeWireStream::open(std::move((*session)->remote), (*session)->node, kFps, std::chrono::seconds(10));
    if (!stream) return std::nullopt;
    const auto before = (*stream)->pictures();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    return double((*stream)->pictures() - before) / seconds;
}

void print(const char* name, const Leg& leg) {
    const double expected = leg.seconds * kFps;
    std::printf("%-8s %6.1f s  %5zu frames  %5zu new pictures = %5.1f%% of %5.0f  dropped %4llu  CPU %.3f s per s\n",
                name, leg.seconds, leg.frames, leg.fresh, 100.0 * double(leg.fresh) / expected, expected,
                (unsigned long long)leg.dropped, leg.cpu / leg.seconds);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 30;
    std::printf("Recording a changing 1920x1080 picture for %.0f s at %u frames a second (CPU: this process).\n",
                seconds, kFps);
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    std::optional<Leg> x11, portal;
    {
        testing::VirtualDisplay display(1920, 1080);
        testing::BusyScreen busy;
        x11 = record(seconds);
    }
    {
        testing::WaylandDesktop desktop(1920, 1080);
        desktop.show_picture();
        desktop.animate();
        testing::TempDir data;
        testing::ScopedEnv data_home("XDG_DATA_HOME", data.path().string());
        testing::ScopedEnv backend("PELLUMO_CAPTURE", "portal");
        portal = record(seconds);
        if (auto rate = delivered_per_second(std::min(seconds, 10.0)))
            std::printf("The portal's stream alone, with nothing encoded, delivers %.1f pictures a second.\n", *rate);
    }
    if (!x11 || !portal) return 1;
    print("X11", *x11);
    print("portal", *portal);
    std::printf("portal / X11: new pictures %.2f, CPU per second %.2f\n",
                (double(portal->fresh) / portal->seconds) / (double(x11->fresh) / x11->seconds),
                (portal->cpu / portal->seconds) / (x11->cpu / x11->seconds));
    return 0;
}
