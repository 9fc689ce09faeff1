// Recording under pressure.
//
//   recording_bench memory [SECONDS]   records a busy 1920×1080 screen at 60 frames a second for
//                                      SECONDS (600 by default) beside two CPU hogs and prints
//                                      the peak memory against the memory before the start
//   recording_bench start [TIMES]      how long after the request the first frame is taken, with
//                                      and without a microphone, against grabbing alone
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/recording.h"
#include "testing/rigs.h"

namespace fs = std::filesystem;
using namespace pellumo;
using Clock = std::chrono::steady_clock;

namespace {

// Resident memory of this process, in megabytes.
double resident_mb() {
    // VmRSS is given in kB, so dividing by 1024 gives MB: "VmRSS: 204800 kB" becomes 200. Without
    // the file or the line the result is 0.
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024;
    return 0;
}

int memory(double seconds) {
    testing::VirtualDisplay display(1920, 1080);
    // PULSE_SERVER points at a socket path that does not exist, so no sound server is reached.
    testing::ScopedEnv no_sound_server("PULSE_SERVER", "unix:/nonexistent/native");
    testing::TempDir dir;
    testing::BusyScreen busy;
    std::vector<platform::Process> hogs;
    // Two endless shell loops act as hogs. One that fails to start is simply left out.
    for (int k = 0; k < 2; ++k)
        if (auto hog = platform::Process::start({"/bin/sh",
                                                 {"-c", "while :; do :; done"},
                                                 platform::Stdio::Null,
                                                 platform::Stdio::Null,
                                                 platform::Stdio::Null}))
            hogs.push_back(std::move(*hog));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double before = resident_mb();

    auto events = std::make_shared<Queue<CaptureEvent>>();
    // 60 frames a second, and no microphone: start_once passes its microphone flag in this second
    // field.
    auto recording = start_recording(dir.path(), StartOptions{60, false}, events);
    if (!recording) {
        std::fprintf(stderr, "%s\n", recording.error().text().c_str());
        return 1;
    }
    std::printf("Recording %.0f s of a busy 1920x1080 screen at 60 frames a second beside 2 CPU hogs (2 cores).\n",
                seconds);
    double peak = before;
    const auto start = Clock::now();
    // Sampling is done once a second with sleep_until against the start time, so the wait doesn't
    // drift. Every 60 s a line is printed.
    for (int s = 1; Clock::now() - start < std::chrono::duration<double>(seconds); ++s) {
        std::this_thread::sleep_until(start + std::chrono::seconds(s));
        peak = std::max(peak, resident_mb());
        if (s % 60 == 0) std::printf("  %4d s: %7.1f MB now, %7.1f MB at most\n", s, resident_mb(), peak);
    }
    const auto stopping = Clock::now();
    auto result = finish_recording(std::move(*recording));
    const double stop_seconds = std::chrono::duration<double>(Clock::now() - stopping).count();
    // Memory is sampled once more after finishing, so anything used while stopping counts toward
    // the peak.
    peak = std::max(peak, resident_mb());
    for (auto& hog : hogs) hog.kill();
    if (!result) {
        std::fprintf(stderr, "%s\n", result.error().text().c_str());
        return 1;
    }
    std::printf("\nmemory before the start  %8.1f MB\n", before);
    std::printf("peak while recording     %8.1f MB  (%.2f× the start, +%.1f MB)\n", peak, peak / before, peak - before);
    std::printf("stop took                %8.2f s\n", stop_seconds);
    std::printf("frames dropped           %8llu of %.0f\n", static_cast<unsigned long long>(result->dropped_frames),
                result->duration * 60);
    return 0;
}

// Seconds from `requested` until the first frame was taken.
double first_frame_after(Clock::time_point requested, const ActiveRecording& rec) {
    // Polls every millisecond under the mutex until the first frame's instant is set. It does not
    // return until then.
    for (;;) {
        {
            std::lock_guard lock(rec.first_frame->mutex);
            if (rec.first_frame->instant)
                return std::chrono::duration<double>(*rec.first_frame->instant - requested).count();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

double start_once(bool microphone, const fs::path& folder) {
    auto events = std::make_shared<Queue<CaptureEvent>>();
    const auto requested = Clock::now();
    auto rec = start_recording(folder, StartOptions{60, microphone}, events);
    if (!rec) {
        std::fprintf(stderr, "%s\n", rec.error().text().c_str());
        std::exit(1);
    }
    const double latency = first_frame_after(requested, *rec);
    // Records another 300 ms before finishing. The finished result is discarded.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)finish_recording(std::move(*rec));
    return latency;
}

// The baseline: a grab of the same screen and nothing else.
double grab_once() {
    const auto requested = Clock::now();
    auto screen = open_screen();
    std::atomic<std::int64_t> first{-1};
    auto capture =
        (*screen)->start_capture(*(*screen)->monitor_at(0, 0), CaptureSettings{60, true}, [&](const Frame& f) {
            std::int64_t none = -1;
            // The compare-exchange succeeds only while the value is still -1, so only the first
            // frame's timestamp is kept.
            first.compare_exchange_strong(none, f.timestamp);
            return Result<void>{};
        });
    while (first.load() < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)(*capture)->stop();
    // The frame timestamp is multiplied by 100 to get nanoseconds, then read as a steady_clock
    // instant.
    const auto taken = Clock::time_point(std::chrono::nanoseconds(first.load() * 100));
    return std::chrono::duration<double>(taken - requested).count();
}

int start(int times) {
    testing::VirtualDisplay display(1920, 1080);
    testing::VirtualMicrophone microphone;
    testing::TempDir dir;
    std::printf("First frame after the request, 1920x1080, %d times each (median, worst):\n", times);
    auto row = [&](const char* name, auto once) {
        std::vector<double> ms;
        // Each row runs the start `times` times and sorts the results. The median is ms[size / 2],
        // e.g. the third of five, and the worst is the last.
        for (int k = 0; k < times; ++k) ms.push_back(once(k) * 1000);
        std::sort(ms.begin(), ms.end());
        std::printf("  %-28s %7.1f ms %7.1f ms\n", name, ms[ms.size() / 2], ms.back());
        return ms[ms.size() / 2];
    };
    const double grab = row("grabbing alone (baseline)", [&](int) { return grab_once(); });
    auto take = [&](int k, bool mic) {
        // Each run gets its own folder, such as "n0" or "m3".
        const fs::path folder = dir.path() / ((mic ? "m" : "n") + std::to_string(k));
        fs::create_directories(folder);
        return start_once(mic, folder);
    };
    const double without = row("recording, no microphone", [&](int k) { return take(k, false); });
    const double with = row("recording with a microphone", [&](int k) { return take(k, true); });
    // Both figures are ratios of medians to the grab-alone median.
    std::printf("\nagainst grabbing alone: %.2f× without a microphone, %.2f× with one (goal: under 150 ms)\n",
                without / grab, with / grab);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (mode == "memory") return memory(argc >= 3 ? std::atof(argv[2]) : 600);
    // At least one run, so each row's median is never taken from an empty list.
    if (mode == "start") return start(argc >= 3 ? std::max(1, std::atoi(argv[2])) : 5);
    std::fprintf(stderr, "usage: recording_bench memory [SECONDS] | start [TIMES]\n");
    return 2;
}
