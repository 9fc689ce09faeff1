// Sound analysis of a long recording against ffmpeg decoding the same sound to nowhere.
// Usage: analysis_bench [--minutes M] (60 by default). Prints wall times and their ratio.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "export/analysis.h"
#include "export/test_support.h"

namespace fs = std::filesystem;
using namespace pellumo;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    double minutes = 60;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--minutes") == 0) minutes = std::atof(argv[++i]);
    const fs::path ffmpeg = test::system_ffmpeg();
    test::TempDir dir;
    const fs::path video = dir.path / "screen.mov";
    const std::string d = std::to_string(minutes * 60);
    std::printf("making a %g minute recording (tiny picture, 48 kHz AAC sound)...\n", minutes);
    std::fflush(stdout);
    auto made = test::run(ffmpeg, {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=gray:s=64x36:r=5:d=" + d,
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:d=" + d, "-c:v", "libx264",
                                   "-preset", "ultrafast", "-c:a", "aac", video.string()});
    if (!made) return std::fprintf(stderr, "%s\n", made.error().text().c_str()), 1;

    auto start = Clock::now();
    auto baseline = test::run(ffmpeg, {"-v", "error", "-i", video.string(), "-map", "0:a:0", "-f", "null", "-"});
    const double base = std::chrono::duration<double>(Clock::now() - start).count();
    if (!baseline) return std::fprintf(stderr, "%s\n", baseline.error().text().c_str()), 1;

    start = Clock::now();
    auto levels = analyse_sound(ffmpeg, video);
    const double ours = std::chrono::duration<double>(Clock::now() - start).count();
    if (!levels || !*levels) return std::fprintf(stderr, "analysis failed\n"), 1;

    std::printf("ffmpeg -map 0:a:0 -f null: %.2f s\nanalyse_sound: %.2f s (%zu levels)\nanalyse_sound / ffmpeg = %.3f\n",
                base, ours, (*levels)->db.size(), ours / base);
    return 0;
}
