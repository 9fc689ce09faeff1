// `pellumo analyse TAKE_FOLDER [--threshold-db DB] [--min-pause S]`: listens to the take, writes its
// level track and switches pause removal on as the editor's checkbox does, keeping kept pauses.
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "core/pauses.h"
#include "core/project.h"
#include "core/take.h"
#include "export/analysis.h"
#include "library/library.h"

namespace pellumo::cli {
namespace {

constexpr const char* kUsage = "usage: pellumo analyse TAKE_FOLDER [--threshold-db DB] [--min-pause S]\n";

int usage_error(const std::string& message) { return cli::usage_error("analyse", message, kUsage); }

int failure(const Error& e) {
    std::fprintf(stderr, "pellumo analyse: %s\n", e.text().c_str());
    return 1;
}

// The pause panel's hint: "1 cut · 2:05 → 1:40".
std::string cut_summary(const Project& p) {
    const std::size_t n = removed_cut_count(p.cuts);
    std::string text = n == 1 ? "1 cut" : std::to_string(n) + " cuts";
    return text + " · " + format_duration(p.duration) + " → " + format_duration(output_duration(p.output_pieces()));
}

}  // namespace

int analyse(Args args) {
    std::optional<std::filesystem::path> folder;
    std::optional<float> threshold_db;
    std::optional<double> min_pause;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view a = args[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--threshold-db" || a == "--min-pause") {
            if (i + 1 == args.size()) return usage_error(std::string(a) + " needs a value");
            auto v = parse_number<double>(args[++i]);
            if (a == "--threshold-db") {
                if (!v || *v > 0 || *v < -180) return usage_error("--threshold-db must be a level from -180 to 0");
                threshold_db = float(*v);
            } else {
                if (!v || !(*v > 0) || *v > 3600) return usage_error("--min-pause must be seconds above 0");
                min_pause = *v;
            }
        } else if (auto wrong = take_folder_argument(a, folder)) {
            return usage_error(*wrong);
        }
    }
    if (!folder) return usage_error("the take folder is missing");

    const TakeFiles take{*folder};
    // A take whose recorder was killed gets its project first, as the window's list gives it.
    auto project = load_take_project(*folder);
    if (!project) return failure(project.error().context("Reading the project"));
    // Both files are written once the whole take has been listened to: a take that can't take them
    // is told before that, not after.
    for (const auto& file : {take.loudness(), take.project()})
        if (auto writable = check_writable(file); !writable) return failure(writable.error());

    // Ctrl+C, a termination request or a hang-up stops the listening; the take is left as it was.
    std::atomic<bool> cancel = false;
    const StopSignals stop([&](int) { cancel = true; });
    std::fprintf(stderr, "Listening to the recording…\n");
    auto loudness = run_sound_analysis(*folder, cancel);
    if (stop.received()) {
        std::fprintf(stderr, "Analysis cancelled\n");
        return stop.exit_code(130);
    }
    if (!loudness) return failure(loudness.error());
    if (!*loudness) {
        std::printf("This recording has no sound, so there are no pauses to find.\n");
        return 0;
    }

    // What happens on screen is kept unless the project says otherwise.
    const auto action = action_stretches(EventLog::load_or_empty(take.events()), project->duration);
    if (!threshold_db && !min_pause) enable_pause_removal(*project, **loudness, action);
    if (threshold_db) change_pause_setting(*project, **loudness, ThresholdDb{*threshold_db}, action);
    if (min_pause) change_pause_setting(*project, **loudness, MinPauseSecs{*min_pause}, action);
    if (auto saved = project->save(take.project()); !saved)
        return failure(saved.error().context("Can't save the project"));
    std::printf("%s\n", cut_summary(*project).c_str());
    return 0;
}

}  // namespace pellumo::cli
