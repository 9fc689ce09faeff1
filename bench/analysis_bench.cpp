// Sound analysis of a long recording against ffmpeg decoding the same sound to nowhere.
// Usage: analysis_bench [--minutes M] (60 by default). Prints wall times and their ratio.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "export/analysis.h"
#include "testing/media.h"

namespace fs = std::filesystem;
using namespace pellumo;
using Clock = std::chrono::steady_clock;

// Processor seconds used so far by this process, or by its ended children.
double cpu_seconds(int who) {
    rusage u{};
    // Sums user and system time, seconds plus microseconds, for the process itself or for its
    // ended and waited-for children.
    getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int main(int argc, char** argv) {
    double minutes = 60;
    // i + 1 < argc ignores a trailing --minutes with no value; atof gives 0 for text that is not a
    // number.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[++i]);
    const fs::path ffmpeg = testing::system_ffmpeg();
    testing::TempDir dir;
    const fs::path video = dir.path() / "screen.mov";
    // In seconds, printed by to_string with six decimals: 60 minutes gives "3600.000000".
    const std::string d = std::to_string(minutes * 60);
    std::printf("making a %g minute recording (tiny picture, 48 kHz AAC sound)...\n", minutes);
    std::fflush(stdout);
    // The picture is tiny and at five frames a second, so making the recording costs little beside
    // its sine-tone AAC sound.
    auto made = testing::run(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=5:d=" + d, "-f",
                                      "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + d, "-c:v", "libx264",
                                      "-preset", "ultrafast", "-c:a", "aac", video.string()});
    if (!made) return std::fprintf(stderr, "%s\n", made.error().text().c_str()), 1;

    auto start = Clock::now();
    // Decodes only the first sound stream to the null output, the same sound the analysis reads,
    // and measures wall time.
    auto baseline = testing::run(ffmpeg, {"-v", "error", "-i", video.string(), "-map", "0:a:0", "-f", "null", "-"});
    const double base = std::chrono::duration<double>(Clock::now() - start).count();
    if (!baseline) return std::fprintf(stderr, "%s\n", baseline.error().text().c_str()), 1;

    // Children's time counts only processes already ended and waited for, so the ffmpeg runs
    // inside analyse_sound are measured by the difference.
    const double self_before = cpu_seconds(RUSAGE_SELF), children_before = cpu_seconds(RUSAGE_CHILDREN);
    start = Clock::now();
    auto levels = analyse_sound(ffmpeg, video);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    const double self_cpu = cpu_seconds(RUSAGE_SELF) - self_before;
    const double ffmpeg_cpu = cpu_seconds(RUSAGE_CHILDREN) - children_before;
    // Fails both when the analysis returned an error and when it succeeded with no levels.
    if (!levels || !*levels) return std::fprintf(stderr, "analysis failed\n"), 1;

    std::printf(
        "ffmpeg -map 0:a:0 -f null: %.2f s\nanalyse_sound: %.2f s (%zu levels)\nanalyse_sound / ffmpeg = %.3f\n", base,
        ours, (*levels)->db.size(), ours / base);
    std::printf("processor time of analyse_sound: %.2f s ours (reading, levels), %.2f s ffmpeg (probe, extraction)\n",
                self_cpu, ffmpeg_cpu);
    return 0;
}
