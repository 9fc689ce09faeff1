// `pellumo export TAKE_FOLDER [--size 1080p|1440p|4k] [--fps 30|60] [--output FILE]`: the take as a
// finished MP4, beside the take folder unless told otherwise. Ctrl+C cancels and leaves no file.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "app/library.h"
#include "cli/args.h"
#include "cli/commands.h"
#include "core/project.h"
#include "export/export.h"

namespace pellumo::cli {
namespace {

constexpr const char* kUsage = "usage: pellumo export TAKE_FOLDER [--size 1080p|1440p|4k] [--fps 30|60] [--output FILE]\n";

int usage_error(const std::string& message) { return cli::usage_error("export", message, kUsage); }

// Set by Ctrl+C (or a polite kill); the export reads it between frames.
std::atomic<bool> g_cancel = false;
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void on_interrupt(int) { g_cancel.store(true); }

void catch_interrupts() {
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

using Clock = std::chrono::steady_clock;

// "12/270 frames, 1.8x, 0:12 left": how far, how fast against real time, how long still.
std::string frames_text(std::uint64_t done, std::uint64_t total, std::uint32_t fps, double elapsed) {
    std::string text = std::to_string(done) + "/" + std::to_string(total) + " frames";
    if (done > 0 && elapsed > 0) {
        const double rate = double(done) / elapsed;  // frames per second of wall time
        char speed[32];
        std::snprintf(speed, sizeof speed, "%.1fx", rate / fps);
        text += std::string(", ") + speed;
        text += ", " + format_duration(double(total > done ? total - done : 0) / rate) + " left";
    }
    return text;
}

std::string percent(float fraction) { return std::to_string(int(fraction * 100)) + "%"; }

class ProgressDisplay {
public:
    explicit ProgressDisplay(std::uint32_t fps) : fps_(fps), terminal_(::isatty(STDERR_FILENO)) {}

    void show(const ExportProgress& progress) {
        const bool fetching = progress.fetching;
        const float fraction = progress.fraction();
        const auto now = Clock::now();
        if (!fetching && !counting_) {  // frames count from here; the download's time is not theirs
            counting_ = true;
            frames_start_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - frames_start_).count();
        std::string text = fetching ? "Getting ffmpeg (first export only)… " + percent(fraction)
                                    : percent(fraction) + "  " + frames_text(progress.done, progress.total, fps_, elapsed);
        if (terminal_) {
            constexpr int kWidth = 30;
            const int filled = int(fraction * kWidth);
            std::string bar = "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(kWidth - filled), '-') + "] ";
            std::fprintf(stderr, "\r\033[2K%s%s", bar.c_str(), text.c_str());
            std::fflush(stderr);
            drawn_ = true;
        } else if (now - last_line_ >= std::chrono::seconds(1) || fetching != was_fetching_) {
            // Logs get a plain line now and then, not a redrawn bar.
            std::fprintf(stderr, "%s\n", text.c_str());
            last_line_ = now;
        }
        was_fetching_ = fetching;
    }

    void finish() {
        if (drawn_) std::fputc('\n', stderr);
    }

private:
    std::uint32_t fps_;
    bool terminal_;
    bool drawn_ = false, counting_ = false, was_fetching_ = false;
    Clock::time_point frames_start_{}, last_line_{};
};

}  // namespace

int export_(Args args) {
    std::optional<std::filesystem::path> folder, output;
    std::uint32_t long_side = 1920, fps = 60;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--size" || a == "--fps" || a == "--output") {
            if (i + 1 == args.size()) return usage_error(std::string(a) + " needs a value");
            const std::string_view value = args[++i];
            if (a == "--size") {
                if (value == "1080p") long_side = 1920;
                else if (value == "1440p") long_side = 2560;
                else if (value == "4k" || value == "4K") long_side = 3840;
                else return usage_error("--size must be 1080p, 1440p or 4k");
            } else if (a == "--fps") {
                if (value == "30") fps = 30;
                else if (value == "60") fps = 60;
                else return usage_error("--fps must be 30 or 60");
            } else {
                output = std::filesystem::path(value);
            }
        } else if (auto wrong = take_folder_argument(a, folder)) {
            return usage_error(*wrong);
        }
    }
    if (!folder) return usage_error("the take folder is missing");
    if (!output) output = exported_video_path(*folder);

    catch_interrupts();
    ExportProgress progress;
    std::optional<ExportResult> result;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        result = export_take(*folder, *output, long_side, fps, progress, g_cancel);
        finished = true;
    });
    ProgressDisplay display(fps);
    while (!finished) {
        display.show(progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    display.show(progress);
    display.finish();

    if (!*result) {
        if (std::holds_alternative<Cancelled>(result->error())) {
            std::fprintf(stderr, "%s\n", Cancelled::kMessage);
            return 130;
        }
        std::fprintf(stderr, "pellumo export: %s\n", failure_text(result->error()).c_str());
        return 1;
    }
    std::printf("Saved %s\n", output->string().c_str());
    return 0;
}

}  // namespace pellumo::cli
