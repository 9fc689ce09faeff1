// `pellumo export TAKE_FOLDER [--size 1080p|1440p|4k] [--fps 30|60] [--output FILE]`: the take as a
// finished MP4, beside the take folder unless told otherwise. Ctrl+C cancels and leaves no file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "core/project.h"
#include "core/take.h"
#include "export/export.h"
#include "export/media_index.h"
#include "library/library.h"

namespace pellumo::cli {
namespace {

constexpr const char* kUsage =
    "usage: pellumo export TAKE_FOLDER [--size 1080p|1440p|4k] [--fps 30|60] [--output FILE]\n";

int usage_error(const std::string& message) { return cli::usage_error("export", message, kUsage); }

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
        const std::uint64_t total = progress.total;
        // Between the download and the first frame nothing new is known: the last line stands,
        // also when the export ends there (a cancelled download).
        if (total == 0) return;
        const float fraction = progress.fraction();
        const auto now = Clock::now();
        if (!fetching && !counting_) {  // frames count from here; the download's time is not theirs
            counting_ = true;
            frames_start_ = now;
        }
        const double elapsed = std::chrono::duration<double>(now - frames_start_).count();
        text_ = fetching ? "Getting ffmpeg (first export only)… " + percent(fraction)
                         : percent(fraction) + "  " + frames_text(progress.done, total, fps_, elapsed);
        fraction_ = fraction;
        if (terminal_) {
            draw();
        } else if (now - last_line_ >= std::chrono::seconds(1) || fetching != was_fetching_) {
            // Logs get a plain line now and then, not a redrawn bar.
            print_line();
            last_line_ = now;
        }
        was_fetching_ = fetching;
    }

    // Ends the display with the final state, whatever the last redraw or line showed.
    void finish(const ExportProgress& progress) {
        show(progress);
        if (terminal_) {
            if (drawn_) std::fputc('\n', stderr);
        } else if (!text_.empty() && text_ != printed_) {
            print_line();
        }
    }

private:
    void draw() {
        constexpr int kWidth = 30;
        const int filled = int(fraction_ * kWidth);
        std::string bar =
            "[" + std::string(std::size_t(filled), '#') + std::string(std::size_t(kWidth - filled), '-') + "] ";
        std::fprintf(stderr, "\r\033[2K%s%s", bar.c_str(), text_.c_str());
        std::fflush(stderr);
        drawn_ = true;
    }
    void print_line() {
        std::fprintf(stderr, "%s\n", text_.c_str());
        printed_ = text_;
    }

    std::uint32_t fps_;
    bool terminal_;
    bool drawn_ = false, counting_ = false, was_fetching_ = false;
    std::string text_, printed_;
    float fraction_ = 0;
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
                if (value == "1080p")
                    long_side = 1920;
                else if (value == "1440p")
                    long_side = 2560;
                else if (value == "4k" || value == "4K")
                    long_side = 3840;
                else
                    return usage_error("--size must be 1080p, 1440p or 4k");
            } else if (a == "--fps") {
                if (value == "30")
                    fps = 30;
                else if (value == "60")
                    fps = 60;
                else
                    return usage_error("--fps must be 30 or 60");
            } else {
                output = std::filesystem::path(value);
            }
        } else if (auto wrong = take_folder_argument(a, folder)) {
            return usage_error(*wrong);
        }
    }
    if (!folder) return usage_error("the take folder is missing");
    if (!output) output = exported_video_path(*folder);
    // A take whose recorder was killed gets its project first, as the window's list gives it.
    auto project = load_take_project(*folder);
    if (!project) {
        std::fprintf(stderr, "pellumo export: %s\n", project.error().context("Reading the project").text().c_str());
        return 1;
    }
    // What the export panel says of a size beyond common players.
    fit_to_shown_picture(*project, TakeFiles{*folder}.screen());
    const OutputSize size = output_size(*project, long_side);
    if (auto note = playability_note(size.width, size.height, fps)) std::fprintf(stderr, "%s\n", note->c_str());

    // Ctrl+C, a termination request or a hang-up cancels the export.
    std::atomic<bool> cancel = false;
    const StopSignals stop([&](int) { cancel = true; });
    ExportProgress progress;
    std::optional<ExportResult> result;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        result = export_take(*folder, *output, long_side, fps, progress, cancel);
        finished = true;
    });
    ProgressDisplay display(fps);
    while (!finished) {
        display.show(progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    display.finish(progress);

    if (!*result) {
        if (std::holds_alternative<Cancelled>(result->error())) {
            std::fprintf(stderr, "%s\n", Cancelled::kMessage);
            return stop.exit_code(130);
        }
        std::fprintf(stderr, "pellumo export: %s\n", failure_text(result->error()).c_str());
        return 1;
    }
    std::printf("Saved %s\n", output->string().c_str());
    return 0;
}

}  // namespace pellumo::cli
