// `pellumo export TAKE_FOLDER... [--format mp4|webm|gif] [--quality small|balanced|best] [--size SIZE]
// [--fps RATE] [--output FILE]`: each take as a finished video beside its folder unless told otherwise,
// one after the other; a take that fails is named and the rest go on. Ctrl+C cancels and leaves no file.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    "usage: pellumo export TAKE_FOLDER... [--format mp4|webm|gif] [--quality small|balanced|best]\n"
    "                      [--size 1080p|1440p|4k] [--fps 30|60] [--output FILE]\n"
    "       a GIF's --size is its width, 480, 720 or 1080, and its --fps 10, 15 or 30\n";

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
    // `label` goes before every line: which take of several it is.
    ProgressDisplay(std::uint32_t fps, std::string label)
        : fps_(fps), terminal_(::isatty(STDERR_FILENO)), label_(std::move(label)) {}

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
        text_ = label_ + (fetching ? "Getting ffmpeg (first export only)… " + percent(fraction)
                                   : percent(fraction) + "  " + frames_text(progress.done, total, fps_, elapsed));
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
    std::string label_;
    bool drawn_ = false, counting_ = false, was_fetching_ = false;
    std::string text_, printed_;
    float fraction_ = 0;
    Clock::time_point frames_start_{}, last_line_{};
};

// "--size 720" and "--fps 15" mean something for the format chosen, which may come after them.
std::optional<std::string> apply_size_and_rate(ExportOptions& options, std::optional<std::string_view> size,
                                               std::optional<std::string_view> fps) {
    const bool gif = options.format == ExportFormat::Gif;
    if (size) {
        const auto sizes = size_options(options.format);
        auto chosen = std::ranges::find_if(sizes, [&](const SizeOption& o) {
            std::string label = o.label;
            for (char& c : label) c = char(std::tolower(static_cast<unsigned char>(c)));
            return label == *size || o.label == *size;
        });
        if (chosen == sizes.end())
            return gif ? "a GIF's --size must be 480, 720 or 1080" : "--size must be 1080p, 1440p or 4k";
        options.size = chosen->size;
    }
    if (fps) {
        const auto rates = rate_options(options.format);
        auto chosen = std::ranges::find_if(rates, [&](std::uint32_t r) { return std::to_string(r) == *fps; });
        if (chosen == rates.end()) return gif ? "a GIF's --fps must be 10, 15 or 30" : "--fps must be 30 or 60";
        options.fps = *chosen;
    }
    return std::nullopt;
}

enum class Outcome { Saved, Failed, Cancelled };

// One take's export with its progress; what went wrong is said on standard error.
Outcome export_one(const std::filesystem::path& folder, const std::filesystem::path& output,
                   const ExportOptions& options, const std::string& label, std::atomic<bool>& cancel) {
    // A take whose recorder was killed gets its project first, as the window's list gives it.
    auto project = load_take_project(folder);
    if (!project) {
        std::fprintf(stderr, "pellumo export: %s%s\n", label.c_str(),
                     project.error().context("Reading the project").text().c_str());
        return Outcome::Failed;
    }
    // What the export panel says of a size beyond common players.
    fit_to_shown_picture(*project, TakeFiles{folder}.screen());
    const OutputSize size = export_output_size(*project, options);
    if (options.format == ExportFormat::Mp4)
        if (auto note = playability_note(size.width, size.height, options.fps))
            std::fprintf(stderr, "%s%s\n", label.c_str(), note->c_str());

    ExportProgress progress;
    std::optional<ExportResult> result;
    std::atomic<bool> finished = false;
    std::thread worker([&] {
        result = export_take(folder, output, options, progress, cancel);
        finished = true;
    });
    ProgressDisplay display(options.fps, label);
    while (!finished) {
        display.show(progress);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    worker.join();
    display.finish(progress);

    if (!*result) {
        if (std::holds_alternative<Cancelled>(result->error())) return Outcome::Cancelled;
        std::fprintf(stderr, "pellumo export: %s%s\n", label.c_str(), failure_text(result->error()).c_str());
        return Outcome::Failed;
    }
    std::printf("Saved %s\n", output.string().c_str());
    std::fflush(stdout);
    return Outcome::Saved;
}

}  // namespace

int export_(Args args) {
    std::vector<std::filesystem::path> folders;
    std::optional<std::filesystem::path> output;
    std::optional<std::string_view> size, fps;
    ExportOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--size" || a == "--fps" || a == "--output" || a == "--format" || a == "--quality") {
            if (i + 1 == args.size()) return usage_error(std::string(a) + " needs a value");
            const std::string_view value = args[++i];
            if (a == "--size") {
                size = value;
            } else if (a == "--fps") {
                fps = value;
            } else if (a == "--format") {
                auto format = format_named(value);
                if (!format) return usage_error("--format must be mp4, webm or gif");
                const ExportQuality quality = options.quality;
                options = default_options(*format);
                options.quality = quality;
            } else if (a == "--quality") {
                auto quality = quality_named(value);
                if (!quality) return usage_error("--quality must be small, balanced or best");
                options.quality = *quality;
            } else {
                output = std::filesystem::path(value);
            }
        } else if (a.starts_with("-") && a != "-") {
            return usage_error("unknown option \"" + std::string(a) + "\"");
        } else {
            folders.emplace_back(a);
        }
    }
    if (folders.empty()) return usage_error("the take folder is missing");
    if (output && folders.size() > 1) return usage_error("--output names the file of one take only");
    if (auto wrong = apply_size_and_rate(options, size, fps)) return usage_error(*wrong);

    // Ctrl+C, a termination request or a hang-up cancels the export under way and the ones after it.
    std::atomic<bool> cancel = false;
    const StopSignals stop([&](int) { cancel = true; });
    std::vector<std::filesystem::path> failed;
    std::size_t saved = 0;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const auto& folder = folders[i];
        const std::string label = folders.size() == 1 ? ""
                                                      : std::to_string(i + 1) + "/" + std::to_string(folders.size()) +
                                                            " " + folder.filename().string() + ": ";
        const auto to = output ? *output : exported_video_path(folder, format_name(options.format));
        const Outcome outcome = export_one(folder, to, options, label, cancel);
        if (outcome == Outcome::Cancelled) {
            std::fprintf(stderr, "%s\n", Cancelled::kMessage);
            return stop.exit_code(130);
        }
        if (outcome == Outcome::Saved)
            ++saved;
        else
            failed.push_back(folder);
    }
    if (folders.size() > 1 && !failed.empty()) {
        std::string names;
        for (const auto& f : failed) names += "\n  " + f.string();
        std::fprintf(stderr, "%zu of %zu takes exported; these failed:%s\n", saved, folders.size(), names.c_str());
    }
    return failed.empty() ? 0 : 1;
}

}  // namespace pellumo::cli
