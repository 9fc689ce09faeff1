/*
 * Runs a sound analysis of the recording folder in the background, keeps its progress and result
 * in a shared AnalysisState cell, and builds the "Blanks" panel that cuts the pauses it finds. Two
 * paths start a run: find_level_track runs one for the timeline's waveform, and pause_panel runs
 * one on its first render or when its box is checked. Both paths hand the outcome to
 * analysis_finished, which sets the cell to Failed, NoSound or Ready and may switch pause removal
 * on. The Running state's for_pauses flag records whether the panel wants the outcome, so checking
 * the box during a waveform run takes that run over.
 */
#include "app/editor/panels.h"

#include <utility>

#include "core/pauses.h"
#include "export/analysis.h"
#include "library/library.h"

namespace pellumo {

using namespace ui;

namespace {

// What the pause panel keeps for the life of the editor.
struct PausePanel {
    // Set to true by the first pause_panel render through std::exchange, so the automatic analysis
    // start is tried at most once for each held panel.
    bool rendered = false;
    std::shared_ptr<void> job;  // the analysis under way; dropping it leaves its outcome unshown
};

// Where the take's pointer moves or clicks, which the pauses keep unless told not to.
std::vector<Span> action_of(const EventLog& log, const EditContext& ctx) {
    // Bounding by the project's duration keeps the action stretches inside the take.
    return action_stretches(log, ctx.project.get().duration);
}

// The analysis's outcome, back on the UI thread.
void analysis_finished(const EditContext& ctx, const Cell<AnalysisState>& analysis, bool switch_on,
                       const std::shared_ptr<const EventLog>& log, Result<std::optional<Loudness>> outcome) {
    // A failed Result stores the error's text in the cell, and the panel shows it as an error
    // line.
    if (!outcome) {
        analysis.set({AnalysisState::Failed{outcome.error().text()}});
        return;
    }
    // An empty optional means the recording has no sound, so there is no level track and removal
    // stays off.
    if (!*outcome) {
        analysis.set({AnalysisState::NoSound{}});
        return;
    }
    // Held as a shared const so the Ready state and the enabling edit use one level track, which
    // later handlers read back through level_track.
    auto loudness = std::make_shared<const Loudness>(std::move(**outcome));
    analysis.set({AnalysisState::Ready{loudness}});
    // A project that already has cuts keeps them, and their keep flags, when it is analysed again on opening.
    const Project& project = ctx.project.get();
    // switch_on is true when the user checked the box during the run. Without it, only a project
    // that has blank settings but no cuts yet gets its cuts computed.
    if ((project.blanks && project.cuts.empty()) || switch_on)
        change_now(ctx, [&](Project& p) { enable_pause_removal(p, *loudness, action_of(*log, ctx)); });
}

// Replacing panel.job drops any earlier job of the panel. The callback captures ctx, the cell and
// the log by value because it runs after this render has returned.
void start_analysis(Ui& ui, PausePanel& panel, const EditContext& ctx, const Cell<AnalysisState>& analysis,
                    const std::shared_ptr<const EventLog>& log, bool switch_on) {
    // This is a plain Running{}, unlike find_level_track, which sets for_pauses to false, so
    // running_for_pauses reports this run as the panel's own.
    analysis.set({AnalysisState::Running{}});
    // The folder is captured by value when the run starts, so the background work never reads ctx.
    panel.job = ui.background([folder = ctx.folder.get()] { return run_sound_analysis(folder); },
                              [ctx, analysis, log, switch_on](Result<std::optional<Loudness>> outcome) {
                                  analysis_finished(ctx, analysis, switch_on, log, std::move(outcome));
                              });
}

// True only in a Running state flagged for the pauses. Idle, Ready, NoSound, Failed and
// waveform-only runs all give false.
bool running_for_pauses(const AnalysisState& state) {
    const auto* running = std::get_if<AnalysisState::Running>(&state.value);
    return running && running->for_pauses;
}

// Null in every state but Ready, which callers use as "no level track to work with yet".
std::shared_ptr<const Loudness> level_track(const AnalysisState& state) {
    const auto* ready = std::get_if<AnalysisState::Ready>(&state.value);
    return ready ? ready->loudness : nullptr;
}

}  // namespace

// Does nothing and returns null unless the cell is Idle, so a call made while a run is under way,
// or after a result, starts no second run.
std::shared_ptr<void> find_level_track(Ui& ui, const EditContext& ctx, const Cell<AnalysisState>& analysis,
                                       std::shared_ptr<const EventLog> log) {
    if (!std::holds_alternative<AnalysisState::Idle>(analysis.get().value)) return nullptr;
    // for_pauses false marks the run as the waveform's, which does not switch pause removal on by
    // itself.
    analysis.set({AnalysisState::Running{.for_pauses = false}});
    return ui.background([folder = ctx.folder.get()] { return run_sound_analysis(folder); },
                         [ctx, analysis, log](Result<std::optional<Loudness>> outcome) {
                             // Checking the box while it ran made it the pause panel's analysis.
                             const bool asked = running_for_pauses(analysis.get());
                             if (!outcome && !asked) {
                                 // Nobody asked for pauses: the timeline goes without a waveform and the box
                                 // tries again when checked.
                                 analysis.set({AnalysisState::Idle{}});
                                 return;
                             }
                             // asked becomes switch_on, so a run the checkbox took over enables
                             // removal when it succeeds and shows Failed when it does not.
                             analysis_finished(ctx, analysis, asked, log, std::move(outcome));
                         });
}

// printf-style rounding: -32.6 gives "-33 dB", and 0.8 seconds gives "0.8 s".
std::string threshold_text(double db) { return printed("%.0f dB", db); }
std::string min_pause_text(double secs) { return printed("%.1f s", secs); }

// Returns the cut count and the rest separately so pause_panel can append action_hint to the
// second part before rendering both.
std::pair<std::string, std::string> pause_hint(const Project& project) {
    const std::size_t n = removed_cut_count(project.cuts);
    // For example, n = 1 gives "1 cut" and n = 4 gives "4 cuts".
    std::string count = n == 1 ? "1 cut" : std::to_string(n) + " cuts";
    const double kept = output_duration(project.output_pieces());
    // format_duration clamps at 0 and cuts to whole seconds.
    return {std::move(count), " · " + format_duration(project.duration) + " → " + format_duration(kept) +
                                  ". The hatched stretches on the timeline are cut; click one to keep it."};
}

// Below 0.05 s, %.1f would print 0.0, so with no clicks it says "nothing.". For example, 2.34 s
// and 3 clicks give " Kept for what happens on screen: 2.3 s, 3 clicks.".
std::string action_hint(const KeptForAction& kept) {
    std::string text = " Kept for what happens on screen: ";
    if (kept.seconds < 0.05 && kept.clicks == 0) return text + "nothing.";
    text += printed("%.1f s", kept.seconds);
    if (kept.clicks > 0) text += kept.clicks == 1 ? ", 1 click" : ", " + std::to_string(kept.clicks) + " clicks";
    return text + ".";
}

Node pause_panel(Ui& ui, const EditContext& ctx, const Cell<AnalysisState>& analysis,
                 const std::shared_ptr<const EventLog>& log) {
    // The key contains the folder path, so each recording gets its own PausePanel, which lasts
    // across renders.
    auto panel = ui.hold<PausePanel>("editor " + ctx.folder.get().string() + "/pauses",
                                     [] { return std::make_shared<PausePanel>(); });
    // Only on the first render, only with blank settings saved, and only if no run has started
    // yet. switch_on is false, so analysis_finished applies the "blanks but no cuts" rule.
    if (!std::exchange(panel->rendered, true) && ctx.project.get().blanks &&
        std::holds_alternative<AnalysisState::Idle>(analysis.get().value))
        start_analysis(ui, *panel, ctx, analysis, log, false);

    const Project& project = ctx.project.get();
    const AnalysisState& state = analysis.get();
    const bool running = running_for_pauses(state);
    const bool no_sound = std::holds_alternative<AnalysisState::NoSound>(state.value);

    // The panel is captured weakly so the handler does not keep it alive. Unchecking disables
    // removal at once, whatever state the analysis is in.
    const auto on_check = [&ui, ctx, analysis, log, weak = std::weak_ptr<PausePanel>(panel)](const Event& e) {
        if (!e.checked) {
            change_now(ctx, [](Project& p) { disable_pause_removal(p); });
            return;
        }
        const AnalysisState& now = analysis.get();
        if (std::holds_alternative<AnalysisState::Running>(now.value)) {
            // The waveform's analysis under way switches pause removal on when it is done.
            analysis.set({AnalysisState::Running{}});
        } else if (auto loudness = level_track(now)) {
            // With a level track already Ready, removal is switched on at once and no new run
            // starts.
            change_now(ctx, [&](Project& p) { enable_pause_removal(p, *loudness, action_of(*log, ctx)); });
        } else if (std::holds_alternative<AnalysisState::Idle>(now.value) ||
                   std::holds_alternative<AnalysisState::Failed>(now.value)) {
            // Idle and Failed start a fresh run with switch_on. NoSound falls through and does
            // nothing, and the box is disabled in that state anyway.
            if (auto panel = weak.lock()) start_analysis(ui, *panel, ctx, analysis, log, true);
        }
    };
    // Settings change only with a level track to find the pauses in.
    const auto setting = [ctx, analysis, log](auto make) {
        // The level track is read from the cell on each slider change, not at render time, so a
        // result that arrives later is used.
        return [ctx, analysis, log, make](double v) {
            auto loudness = level_track(analysis.get());
            if (!loudness) return;
            edit(ctx, [&](Project& p) { change_pause_setting(p, *loudness, make(v), action_of(*log, ctx)); });
        };
    };
    // The box is disabled without a level track, and the early return below covers a change that
    // arrives anyway.
    const auto on_keep_action = [ctx, analysis, log](const Event& e) {
        auto loudness = level_track(analysis.get());
        if (!loudness) return;
        change_now(
            ctx, [&](Project& p) { change_pause_setting(p, *loudness, KeepAction{e.checked}, action_of(*log, ctx)); });
    };

    // Only a run for the pauses shows "Listening…"; a waveform-only run shows no status line.
    std::optional<Node> status;
    if (running)
        status = p(cls("hint"), "Listening to the recording…");
    else if (no_sound)
        status = p(cls("hint"), "This recording has no sound, so there are no pauses to find.");
    else if (const auto* failed = std::get_if<AnalysisState::Failed>(&state.value))
        status = p(cls("error"), failed->text);

    std::optional<Node> settings;
    // The sliders, the keep box and the hint appear only while pause removal is on.
    if (project.blanks) {
        const BlankParams& b = *project.blanks;
        auto [count, rest] = pause_hint(project);
        const auto loudness = level_track(state);
        // What the action kept, against the pauses of silence alone: known once the level track is.
        if (b.keep_action && loudness) {
            // A copy with keep_action off gives the pauses that silence alone would cut, which
            // kept_for_action compares with the actual cuts.
            BlankParams silence_only = b;
            silence_only.keep_action = false;
            rest += action_hint(
                kept_for_action(project.cuts, detect_pauses(*loudness, project.duration, silence_only), log->clicks));
        }
        // Threshold runs from -60 to -25 dB in steps of 1, and the minimum pause from 0.3 to 3 s
        // in steps of 0.1.
        settings =
            div(slider({"Silence below", threshold_text(b.threshold_db), -60, -25, 1, b.threshold_db,
                        setting([](double v) { return PauseSetting{ThresholdDb{static_cast<float>(v)}}; }), ctx}),
                slider({"Pauses longer than", min_pause_text(b.min_pause_secs), 0.3, 3, 0.1, b.min_pause_secs,
                        setting([](double v) { return PauseSetting{MinPauseSecs{v}}; }), ctx}),
                label(cls("check"),
                      input(attr("type", "checkbox"), flag("checked", b.keep_action), flag("disabled", !loudness),
                            on_change(on_keep_action)),
                      "Keep what happens on screen"),
                p(cls("hint"), std::move(count), std::move(rest)));
    }

    // The main box is disabled while the panel's run is listening and when there is no sound, so
    // on_check cannot start a second run.
    return div(cls("blanks"), h2("Blanks"),
               label(cls("check"),
                     input(attr("type", "checkbox"), flag("checked", project.blanks.has_value()),
                           flag("disabled", running || no_sound), on_change(on_check)),
                     "Cut the pauses"),
               std::move(status), std::move(settings));
}

}  // namespace pellumo
