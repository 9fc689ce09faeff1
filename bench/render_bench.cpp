// How long the scene track of a ten-minute take and one composed export frame take, each beside a
// plain copy of the output frame timed in the same run. Times are processor time of this thread.
#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "render/compose.h"
#include "render/scene.h"

using namespace pellumo;

namespace {

// This thread's processor time in milliseconds: other work on a shared machine does not count.
double cpu_ms() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Timings of `work` in milliseconds of processor time. The fastest run is the figure compared:
// on a shared machine the others are slowed by whatever else runs, the fastest least.
struct Timing {
    double fastest = 0, median = 0;
};

Timing time_ms(int runs, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const double start = cpu_ms();
        work();
        times.push_back(cpu_ms() - start);
    }
    std::sort(times.begin(), times.end());
    return {times.front(), times[times.size() / 2]};
}

void print(const char* what, Timing t, Timing baseline) {
    std::printf("  %-28s%8.3f ms  %6.2f x copy   (median %.3f ms)\n", what, t.fastest, t.fastest / baseline.fastest,
                t.median);
}

Timing frame_copy(std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> from(std::size_t(w) * h * 4, 7), to(from.size());
    return time_ms(60, [&] {
        std::memcpy(to.data(), from.data(), from.size());
        asm volatile("" : : "r"(to.data()) : "memory");
    });
}

// A ten-minute take: 50 zooms spread over it, the pointer sampled every 4 ms on a wandering path.
Scene long_take() {
    Project p;
    p.duration = 600;
    p.width = 2560;
    p.height = 1440;
    for (int i = 0; i < 50; ++i) p.zooms.push_back(Zoom{i * 12.0 + 1, i * 12.0 + 5, 1.8f, 0.3f + i % 5 * 0.1f, 0.5f});
    p.blanks = BlankParams{};
    for (int i = 0; i < 20; ++i) p.cuts.push_back(Cut{i * 30.0 + 10, i * 30.0 + 12, false});
    EventLog log;
    for (int i = 0; i < 150000; ++i) {
        const double t = i * 0.004;
        log.cursor.push_back({t, float(0.5 + 0.4 * std::sin(t * 0.7)), float(0.5 + 0.4 * std::cos(t * 1.3))});
    }
    return Scene::make(p, log);
}

void bench_track() {
    const Scene scene = long_take();
    const Timing copy = frame_copy(1920, 1080);
    std::size_t frames = 0, bytes = 0;
    const Timing smooth = time_ms(15, [&] { (void)Scene::make(scene.project, EventLog{scene.cursor, {}}); });
    const Timing track = time_ms(15, [&] { frames = scene.track(30, 1920, 1080).frames.size() / kFrameStride; });
    const Track t = scene.track(30, 1920, 1080);
    const Timing json = time_ms(15, [&] { bytes = t.to_json().size(); });
    const Timing both = time_ms(15, [&] { bytes = scene.track(30, 1920, 1080).to_json().size(); });
    std::printf("track of a 10-minute take: %zu frames, %zu bytes of JSON\n", frames, bytes);
    print("1080p frame copy (baseline)", copy, copy);
    print("Scene::make (smoothing)", smooth, copy);
    print("Scene::track", track, copy);
    print("Track::to_json", json, copy);
    print("track and its JSON", both, copy);
}

// An hour-long take as the editor sees it: a zoom every 12 s, the pointer sampled every 16 ms. The track is built
// beside the way it was built before, one full layout per frame, and a copy of its numbers.
void bench_hour_track() {
    Project p;
    p.duration = 3600;
    p.width = 2560;
    p.height = 1440;
    for (double t = 5; t + 4 < p.duration; t += 12) p.zooms.push_back(Zoom{t, t + 4, 1.8f, 0.4f, 0.5f});
    EventLog log;
    for (double t = 0; t <= p.duration; t += 0.016)
        log.cursor.push_back({t, float(0.5 + 0.4 * std::sin(t * 0.7)), float(0.5 + 0.4 * std::cos(t * 1.3))});
    const Scene scene = Scene::make(p, log);
    const OutputSize size = output_size(p, kTrackLongSide);
    Track track;
    const Timing built = time_ms(15, [&] { track = scene.track(kTrackFps, size.width, size.height); });
    const Timing by_layout = time_ms(5, [&] {
        std::vector<float> frames;
        const std::uint64_t last = scene.last_frame(kTrackFps);
        for (std::uint64_t i = 0; i <= last; ++i) {
            const FrameLayout f = scene.layout(i == 0 ? 0.0 : double(i) / kTrackFps, size.width, size.height);
            frames.insert(frames.end(), {f.view.x, f.view.y, f.view.size});
            if (f.pointer_visible)
                frames.insert(frames.end(), {f.pointer_x, f.pointer_y, f.pointer_height});
            else
                frames.insert(frames.end(), {0.0f, 0.0f, 0.0f});
        }
        if (frames.size() != track.frames.size() / kFrameStride * 6) std::abort();
    });
    // The same hour with every zoom following the pointer, click rings and a pointer that fades when still: the
    // scene steps the springs when it takes the project, then the track looks the focus up.
    Project following = p;
    for (Zoom& z : following.zooms) z.follow = true;
    following.style.click_rings = true;
    following.style.hide_still_pointer = true;
    for (double t = 7; t < p.duration; t += 3) log.clicks.push_back({t, 0.5f, 0.5f, Button::Left});
    Scene moving = Scene::make(p, log);
    const Timing set_plain = time_ms(15, [&] { moving.set_project(p); });
    const Timing set_following = time_ms(15, [&] { moving.set_project(following); });
    Track followed;
    const Timing built_following = time_ms(15, [&] { followed = moving.track(kTrackFps, size.width, size.height); });
    std::vector<float> copy(track.frames.size());
    const Timing copied = time_ms(15, [&] {
        std::memcpy(copy.data(), track.frames.data(), copy.size() * sizeof(float));
        asm volatile("" : : "r"(copy.data()) : "memory");
    });
    std::printf("track of a one-hour take: %zu frames, %zu zooms, %zu pointer samples (target: under 20 ms)\n",
                track.frames.size() / kFrameStride, p.zooms.size(), log.cursor.size());
    std::printf("  %-28s%8.3f ms\n", "copy of its numbers", copied.fastest);
    std::printf("  %-28s%8.3f ms  %6.2f x copy   (median %.3f ms)\n", "a layout per frame (before)", by_layout.fastest,
                by_layout.fastest / copied.fastest, by_layout.median);
    std::printf("  %-28s%8.3f ms  %6.2f x copy   (median %.3f ms)\n", "Scene::track", built.fastest,
                built.fastest / copied.fastest, built.median);
    std::printf(
        "the same, every zoom following the pointer, %zu clicks with rings, a fading pointer "
        "(target: under 20 ms more than the plain track and project)\n",
        log.clicks.size());
    std::printf("  %-28s%8.3f ms  (plain project %.3f ms)\n", "Scene::set_project", set_following.fastest,
                set_plain.fastest);
    std::printf("  %-28s%8.3f ms  %6.2f x the plain track\n", "Scene::track", built_following.fastest,
                built_following.fastest / built.fastest);
    std::printf("  %-28s%8.3f ms\n", "added in all",
                set_following.fastest + built_following.fastest - set_plain.fastest - built.fastest);
}

void bench_draw(std::uint32_t long_side, std::uint32_t source_w, std::uint32_t source_h, double target) {
    Project p;
    p.duration = 10;
    p.width = 2560;
    p.height = 1440;
    p.zooms = {Zoom{5, 10, 1.8f, 0.4f, 0.6f}};
    const EventLog log{{{0, 0.45f, 0.55f}}, {}};
    const Scene scene = Scene::make(p, log);
    const OutputSize size = output_size(p, long_side);
    const Plate plate = *Plate::build(scene, size.width, size.height);
    const Timing build = time_ms(3, [&] { (void)Plate::build(scene, size.width, size.height); });

    std::vector<std::uint8_t> source(std::size_t(source_w) * source_h * 4);
    for (std::size_t i = 0; i < source.size(); ++i)
        source[i] = (i % 4 == 3) ? 255 : std::uint8_t(i * 2654435761u >> 24);
    std::vector<std::uint8_t> out(std::size_t(size.width) * size.height * 4);
    const Timing copy = frame_copy(size.width, size.height);

    std::printf("Plate::draw %ux%u from a %ux%u source (target: %.0f x copy)\n", size.width, size.height, source_w,
                source_h, target);
    print("frame copy (baseline)", copy, copy);
    print("Plate::build (once)", build, copy);
    for (double t : {0.0, 7.5}) {
        const FrameLayout layout = scene.layout(t, size.width, size.height);
        const ImageRef src{source, source_w, source_h};
        const MutableImageRef dst{out, size.width, size.height};
        print(t == 0 ? "draw, whole view" : "draw, zoomed 1.8x",
              time_ms(60, [&] { (void)plate.draw(layout, src, dst); }), copy);
        // The masked source draw alone, by the rasteriser and by our loop.
        const CoverageMask mask{plate.content_mask, plate.mask_stride, plate.mask_rows};
        const auto mapping = *map_source(layout.content, layout.view, source_w, source_h);
        print("  source by cairo", time_ms(20, [&] { (void)blit_source_with_cairo(mapping, src, mask, dst); }), copy);
        print("  source by our loop", time_ms(60, [&] { blit_source(mapping, src, mask, plate.background, dst); }),
              copy);
    }
}

}  // namespace

int main() {
    bench_track();
    bench_hour_track();
    bench_draw(1920, 1690, 950, 4);
    bench_draw(3840, 3380, 1900, 5);
}
