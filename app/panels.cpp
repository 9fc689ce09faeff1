/*
 * Builds the editor's side panels and timeline blocks as UI node trees from the current project
 * and a few state cells. Slider handlers call edit on each input and commit when the input reports
 * its change, while clicks and checkboxes go through change_now, which does both at once. Panels
 * that keep state across renders (the pause analysis, the export settings and job) get it from
 * ui.hold under a key made of the folder, and their handlers reach it through weak pointers. Long
 * work runs through ui.background, whose outcome handler writes a state cell that the next render
 * reads.
 */
#include "app/panels.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string_view>
#include <utility>

#include "app/library.h"
#include "core/pauses.h"
#include "core/zoom.h"
#include "export/analysis.h"

namespace pellumo {

using namespace ui;

namespace {

// Formats one number into a 64-byte buffer, so text longer than 63 characters is cut; "%.0f%%"
// with 5.0 gives "5%".
std::string printed(const char* format, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, v);
    return buf;
}

struct FrameOption {
    const char* label;
    Aspect aspect;
};
// Frame choices in button order; the one equal to style.aspect is marked on.
constexpr FrameOption kFrames[] = {
    {"Screen", Aspect::Source},
    {"16:9", Aspect::Landscape16x9},
    {"9:16", Aspect::Portrait9x16},
    {"1:1", Aspect::Square},
};
// Solid backgrounds offered as swatches, followed by gradients given as top and bottom colour
// pairs.
constexpr const char* kSwatchColors[] = {"#4f46e5", "#db2777", "#0ea5e9", "#22c55e",
                                         "#f59e0b", "#ef4444", "#1e293b", "#475569"};
constexpr std::pair<const char*, const char*> kSwatchGradients[] = {{"#f4f4f5", "#18181b"}};

// A discrete action: one change, one undo step, saved at once.
template <class Change>
void change_now(const EditContext& ctx, Change change) {
    edit(ctx, std::move(change));
    commit(ctx);
}

// Position as a share of the timeline: 3 s of 12 s gives number_text(25) followed by "%".
std::string percent_of(double v, double whole) { return number_text(v / whole * 100) + "%"; }

}  // namespace

// Builds a labelled range input. Each input event hands the parsed value to s.on_input, which
// edits the project; the change event, sent when the drag ends, commits, so the values in between
// are not committed one by one.
Node slider(Slider s) {
    return label(cls("field"),
        span(cls("row"), span(s.label), span(cls("value"), s.value_text)),
        input(attr("type", "range"), attr("min", number_text(s.min)), attr("max", number_text(s.max)),
              attr("step", number_text(s.step)), attr("value", number_text(s.value)),
              on_input([on_input = s.on_input](const Event& e) {
                  double v = 0;
                  const char* end = e.value.data() + e.value.size();
                  const auto r = std::from_chars(e.value.data(), end, v);
                  // The whole text must parse as a number: empty text or trailing characters leave
                  // the project untouched.
                  if (r.ec != std::errc() || r.ptr != end) return;
                  on_input(v);
              }),
              on_change([ctx = s.context](const Event&) { commit(ctx); })));
}

Node style_panel(const EditContext& ctx) {
    const Style& style = ctx.project.get().style;
    // Wraps a member setter into a slider handler that edits the style without committing; the
    // slider's change event commits.
    const auto set = [ctx](auto member) {
        return [ctx, member](double v) { edit(ctx, [&](Project& p) { member(p.style, v); }); };
    };
    return div(
        h2("Style"),
        div(cls("field"), span("Frame"),
            div(cls("segmented"), each(kFrames, [&](const FrameOption& f) {
                    // Each frame button commits its aspect at once through change_now.
                    return button(cls_when(style.aspect == f.aspect, "on"),
                                  on_click([ctx, a = f.aspect] { change_now(ctx, [a](Project& p) { p.style.aspect = a; }); }),
                                  f.label);
                }))),
        div(cls("field"), span("Background"),
            div(cls("swatches"),
                each(kSwatchColors, [&](const char* color) {
                    // A swatch is on only when the background is a Color matching it; a gradient
                    // background marks no colour swatch.
                    const auto* c = std::get_if<Color>(&style.background);
                    const bool on = c && c->color == color;
                    return button(cls(on ? "swatch on" : "swatch"), css("background", color),
                                  on_click([ctx, color] {
                                      change_now(ctx, [color](Project& p) { p.style.background = Color{color}; });
                                  }));
                }),
                each(kSwatchGradients, [&](const std::pair<const char*, const char*>& g) {
                    const auto* current = std::get_if<Gradient>(&style.background);
                    // A gradient swatch is on only when both its top and bottom match the pair.
                    const bool on = current && current->top == g.first && current->bottom == g.second;
                    return button(cls(on ? "swatch on" : "swatch"),
                                  css("background", std::string("linear-gradient(to bottom, ") + g.first + ", " +
                                                        g.second + ")"),
                                  on_click([ctx, g] {
                                      change_now(ctx, [g](Project& p) { p.style.background = Gradient{g.first, g.second}; });
                                  }));
                }))),
        div(slider({"Padding", printed("%.0f%%", style.padding * 100.0f), 0, 0.2, 0.005, style.padding,
                    set([](Style& s, double v) { s.padding = static_cast<float>(v); }), ctx}),
            slider({"Corners", printed("%.1f%%", style.radius * 100.0f), 0, 0.06, 0.002, style.radius,
                    set([](Style& s, double v) { s.radius = static_cast<float>(v); }), ctx}),
            slider({"Cursor size", printed("%.1f×", style.cursor_scale), 0.5, 3, 0.1, style.cursor_scale,
                    set([](Style& s, double v) { s.cursor_scale = static_cast<float>(v); }), ctx}),
            slider({"Cursor smoothing", printed("%.2f s", style.cursor_smoothing), 0, 0.3, 0.01,
                    style.cursor_smoothing, set([](Style& s, double v) { s.cursor_smoothing = v; }), ctx})),
        label(cls("check"),
              input(attr("type", "checkbox"), flag("checked", style.shadow),
                    on_change([ctx](const Event& e) {
                        change_now(ctx, [on = e.checked](Project& p) { p.style.shadow = on; });
                    })),
              "Shadow"),
        p(cls("hint"), "Click a zoom on the timeline to edit it. Z adds one at the playhead; Space plays; ←/→ step."));
}

Node zoom_panel(Ui& ui, const EditContext& ctx, std::size_t i, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    // The zoom is copied, so the handlers built below see its values as of this render.
    const Zoom z = project.zooms[i];
    const double duration = project.duration;
    // A handler can fire after the zoom list has shrunk, so each edit checks that index i still
    // exists before applying.
    const auto change = [ctx, i](auto apply) {
        return [ctx, i, apply](double v) {
            edit(ctx, [&](Project& p) {
                if (i < p.zooms.size()) apply(p, v);
            });
        };
    };
    return div(
        h2("Zoom " + std::to_string(i + 1)),
        div(slider({"Start", printed("%.2f s", z.start), 0, duration, 0.05, z.start,
                    change([i, z](Project& p, double v) { set_zoom_span(p.zooms, i, v, z.end, p.duration); }), ctx}),
            slider({"End", printed("%.2f s", z.end), 0, duration, 0.05, z.end,
                    change([i, z](Project& p, double v) { set_zoom_span(p.zooms, i, z.start, v, p.duration); }), ctx}),
            slider({"Zoom", printed("%.1f×", z.scale), 1.1, 4, 0.1, z.scale,
                    change([i](Project& p, double v) { p.zooms[i].scale = static_cast<float>(v); }), ctx}),
            slider({"Focus left–right", printed("%.0f%%", z.x * 100.0f), 0, 1, 0.01, z.x,
                    change([i](Project& p, double v) { p.zooms[i].x = static_cast<float>(v); }), ctx}),
            slider({"Focus top–bottom", printed("%.0f%%", z.y * 100.0f), 0, 1, 0.01, z.y,
                    change([i](Project& p, double v) { p.zooms[i].y = static_cast<float>(v); }), ctx})),
        div(cls("buttons"),
            button(on_click([&ui, start = z.start] { ui.evaluate("window.qx.seek(" + number_text(start) + ")"); }),
                   "Go to start"),
            button(cls("danger"), on_click([ctx, i, selected_zoom] {
                       // The selection is cleared before the zoom is removed, then the erase is
                       // committed as one step, skipped if i is already past the end.
                       selected_zoom.set(std::nullopt);
                       change_now(ctx, [i](Project& p) {
                           if (i < p.zooms.size()) p.zooms.erase(p.zooms.begin() + static_cast<std::ptrdiff_t>(i));
                       });
                   }),
                   "Delete"),
            button(on_click([selected_zoom] { selected_zoom.set(std::nullopt); }), "Done")));
}

// -40 gives "-40 dB"; 0.5 gives "0.5 s".
std::string threshold_text(double db) { return printed("%.0f dB", db); }
std::string min_pause_text(double secs) { return printed("%.1f s", secs); }

// Split into the count and the rest so the caller passes them as two children; one cut reads "1
// cut", any other number "N cuts". The kept duration is the total of the project's kept segments.
std::pair<std::string, std::string> pause_hint(const Project& project) {
    const std::size_t n = removed_cut_count(project.cuts);
    std::string count = n == 1 ? "1 cut" : std::to_string(n) + " cuts";
    const double kept = kept_duration(project.kept_segments());
    // format_duration clamps at 0 and cuts to whole seconds.
    return {std::move(count), " · " + format_duration(project.duration) + " → " + format_duration(kept) +
                                  ". The hatched stretches on the timeline are cut; click one to keep it."};
}

namespace {

// What the pause panel keeps for the life of the editor.
struct PausePanel {
    // False until the first render, the only one allowed to start an analysis on its own.
    bool rendered = false;
    std::shared_ptr<void> job;  // the analysis under way; dropping it leaves its outcome unshown
};

// The analysis's outcome, back on the UI thread.
void analysis_finished(const EditContext& ctx, const Cell<AnalysisState>& analysis, bool switch_on,
                       Result<std::optional<Loudness>> outcome) {
    // Sorts the outcome into Failed with the error's text, NoSound for an empty result, or Ready;
    // the loudness is held by a shared pointer that the state and later handlers share.
    if (!outcome) {
        analysis.set({AnalysisState::Failed{outcome.error().text()}});
        return;
    }
    if (!*outcome) {
        analysis.set({AnalysisState::NoSound{}});
        return;
    }
    auto loudness = std::make_shared<const Loudness>(std::move(**outcome));
    analysis.set({AnalysisState::Ready{loudness}});
    // A project that already has cuts keeps them, and their keep flags, when it is analysed again on opening.
    const Project& project = ctx.project.get();
    // Removal is switched on when the user asked for it (switch_on) or when the project has blanks
    // enabled but no cuts yet.
    if ((project.blanks && project.cuts.empty()) || switch_on)
        change_now(ctx, [&](Project& p) { enable_pause_removal(p, *loudness); });
}

void start_analysis(Ui& ui, PausePanel& panel, const EditContext& ctx, const Cell<AnalysisState>& analysis,
                    bool switch_on) {
    // Running is set before the work starts, so the next render disables the checkbox; assigning
    // job drops any earlier one.
    analysis.set({AnalysisState::Running{}});
    // The folder is copied into the worker, which runs away from the UI thread.
    panel.job = ui.background([folder = ctx.folder.get()] { return run_sound_analysis(folder); },
                              [ctx, analysis, switch_on](Result<std::optional<Loudness>> outcome) {
                                  analysis_finished(ctx, analysis, switch_on, std::move(outcome));
                              });
}

// Null unless the analysis is Ready.
std::shared_ptr<const Loudness> level_track(const AnalysisState& state) {
    const auto* ready = std::get_if<AnalysisState::Ready>(&state.value);
    return ready ? ready->loudness : nullptr;
}

}  // namespace

Node pause_panel(Ui& ui, const EditContext& ctx, const Cell<AnalysisState>& analysis) {
    // Held per folder, so each recording's editor keeps its own panel across renders.
    auto panel = ui.hold<PausePanel>("editor " + ctx.folder.get().string() + "/pauses",
                                     [] { return std::make_shared<PausePanel>(); });
    // Only the first render starts an analysis unprompted, and only when the project already has
    // pause removal on and no analysis has run; std::exchange marks the render in the same step.
    if (!std::exchange(panel->rendered, true) && ctx.project.get().blanks &&
        std::holds_alternative<AnalysisState::Idle>(analysis.get().value))
        start_analysis(ui, *panel, ctx, analysis, false);

    const Project& project = ctx.project.get();
    const AnalysisState& state = analysis.get();
    const bool running = std::holds_alternative<AnalysisState::Running>(state.value);
    const bool no_sound = std::holds_alternative<AnalysisState::NoSound>(state.value);

    // Unticking switches removal off at once. Ticking uses a ready level track directly; from Idle
    // or Failed it starts an analysis with switch_on, so its finish turns removal on; while
    // Running or NoSound nothing happens. The panel is reached weakly so the handler does not keep
    // it alive.
    const auto on_check = [&ui, ctx, analysis, weak = std::weak_ptr<PausePanel>(panel)](const Event& e) {
        if (!e.checked) {
            change_now(ctx, [](Project& p) { disable_pause_removal(p); });
            return;
        }
        const AnalysisState& now = analysis.get();
        if (auto loudness = level_track(now)) {
            change_now(ctx, [&](Project& p) { enable_pause_removal(p, *loudness); });
        } else if (std::holds_alternative<AnalysisState::Idle>(now.value) ||
                   std::holds_alternative<AnalysisState::Failed>(now.value)) {
            if (auto panel = weak.lock()) start_analysis(ui, *panel, ctx, analysis, true);
        }
    };
    // Settings change only with a level track to find the pauses in.
    const auto setting = [ctx, analysis](auto make) {
        // `make` turns the slider value into a PauseSetting applied against the level track; input
        // edits, and the slider's change event commits.
        return [ctx, analysis, make](double v) {
            auto loudness = level_track(analysis.get());
            if (!loudness) return;
            edit(ctx, [&](Project& p) { change_pause_setting(p, *loudness, make(v)); });
        };
    };

    std::optional<Node> status;
    // At most one status line, for Running, NoSound or Failed; Idle and Ready show none.
    if (running)
        status = p(cls("hint"), "Listening to the recording…");
    else if (no_sound)
        status = p(cls("hint"), "This recording has no sound, so there are no pauses to find.");
    else if (const auto* failed = std::get_if<AnalysisState::Failed>(&state.value))
        status = p(cls("error"), failed->text);

    std::optional<Node> settings;
    if (project.blanks) {
        const BlankParams& b = *project.blanks;
        auto [count, rest] = pause_hint(project);
        // Silence threshold from -60 to -25 dB in 1 dB steps; shortest pause from 0.3 to 3 s in
        // 0.1 s steps.
        settings = div(
            slider({"Silence below", threshold_text(b.threshold_db), -60, -25, 1, b.threshold_db,
                    setting([](double v) { return PauseSetting{ThresholdDb{static_cast<float>(v)}}; }), ctx}),
            slider({"Pauses longer than", min_pause_text(b.min_pause_secs), 0.3, 3, 0.1, b.min_pause_secs,
                    setting([](double v) { return PauseSetting{MinPauseSecs{v}}; }), ctx}),
            p(cls("hint"), std::move(count), std::move(rest)));
    }

    return div(cls("blanks"),
        h2("Blanks"),
        label(cls("check"),
              input(attr("type", "checkbox"), flag("checked", project.blanks.has_value()),
                    flag("disabled", running || no_sound), on_change(on_check)),
              "Cut the pauses"),
        std::move(status),
        std::move(settings));
}

// to_chars in fixed form writes the shortest text that reads back as the same float, without
// locale: 0.5 gives "50%", 0.125 gives "12.5%".
std::string progress_width(float progress) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, progress * 100.0f, std::chars_format::fixed);
    return std::string(buf, r.ptr) + "%";
}

std::string progress_hint(float progress, bool fetching) {
    // Rounds to whole percent, so 0.426 gives "43%"; while ffmpeg is being fetched the percent
    // follows a notice.
    const std::string percent = printed("%.0f%%", progress * 100.0f);
    return fetching ? "Getting ffmpeg (first export only)… " + percent : percent;
}

namespace {

struct SizeOption {
    const char* label;
    std::uint32_t long_side;
};
// Export sizes by the output's long side in pixels, then frame rates in fps.
constexpr SizeOption kSizes[] = {{"1080p", 1920}, {"1440p", 2560}, {"4K", 3840}};
constexpr std::uint32_t kRates[] = {30, 60};

// What the export panel keeps for the life of the editor.
struct ExportPanel {
    Cell<ExportSettings> settings;
    Cell<ExportState> state;
    Cell<float> progress;
    Cell<bool> fetching;
    std::shared_ptr<void> watcher;  // samples the running export ten times a second
    std::shared_ptr<void> job;      // the export under way; dropping it leaves its outcome unshown

    // Each cell is created from ui once, when the panel is first held; renders read them and
    // handlers write them.
    explicit ExportPanel(Ui& ui)
        : settings(ui.cell(ExportSettings{})),
          state(ui.cell(ExportState{})),
          progress(ui.cell(0.0f)),
          fetching(ui.cell(false)) {
        // Captures the cells by value and reads the running export's progress object, the one
        // export_take receives by reference; the fraction and the atomic fetching flag are sampled
        // on each tick.
        watcher = ui.every(std::chrono::milliseconds(100), [state = state, progress = progress, fetching = fetching] {
            const auto* running = std::get_if<ExportState::Running>(&state.get().value);
            if (!running) return;
            // Only a changed sample writes a cell, so a stalled export doesn't render at all.
            if (const float f = running->progress->fraction(); f != progress.get()) progress.set(f);
            if (const bool g = running->progress->fetching.load(); g != fetching.get()) fetching.set(g);
        });
    }
};

void start_export(Ui& ui, ExportPanel& panel, const std::filesystem::path& folder) {
    // progress and cancel are shared between the worker, which gets them by reference, and the
    // Running state, through which the watcher reads progress and Cancel sets the flag.
    auto progress = std::make_shared<ExportProgress>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Settings and output path are fixed here, so choices made later never reach this export.
    const ExportSettings settings = panel.settings.get();
    const auto output = exported_video_path(folder);
    panel.job = ui.background(
        [=] { return export_take(folder, output, settings.long_side, settings.fps, *progress, *cancel); },
        [state = panel.state, output](ExportResult outcome) {
            // A cancelled export returns to Idle without an error; any other failure shows
            // failure_text.
            if (outcome)
                state.set({ExportState::Done{output}});
            else if (std::holds_alternative<Cancelled>(outcome.error()))
                state.set({ExportState::Idle{}});
            else
                state.set({ExportState::Failed{failure_text(outcome.error())}});
        });
    panel.state.set({ExportState::Running{progress, cancel}});
}

}  // namespace

Node export_panel(Ui& ui, const std::filesystem::path& folder) {
    // One panel per folder, kept across renders.
    auto panel = ui.hold<ExportPanel>("editor " + folder.string() + "/export",
                                      [&] { return std::make_shared<ExportPanel>(ui); });
    const ExportSettings settings = panel->settings.get();
    const ExportState& state = panel->state.get();
    const bool running = std::holds_alternative<ExportState::Running>(state.value);
    // Reaches the panel weakly, so a click arriving after the panel is gone does nothing.
    const auto start = [&ui, folder, weak = std::weak_ptr<ExportPanel>(panel)] {
        if (auto panel = weak.lock()) start_export(ui, *panel, folder);
    };
    // The options stay as they are while an export runs, whatever reaches their handlers.
    const auto choose = [cell = panel->settings, state = panel->state](auto change) {
        return [cell, state, change] {
            if (std::holds_alternative<ExportState::Running>(state.get().value)) return;
            cell.update([&](ExportSettings& s) { change(s); });
        };
    };

    // Each state's buttons have keys of their own: a click meant for Cancel never reaches the "Export again" that
    // took its place.
    Nodes body = std::visit(
        [&](const auto& s) -> Nodes {
            using S = std::decay_t<decltype(s)>;
            // Idle: only the start button.
            if constexpr (std::is_same_v<S, ExportState::Idle>) {
                return Nodes{button(key("export-start"), cls("primary wide"), on_click(start), "Export MP4")};
            } else if constexpr (std::is_same_v<S, ExportState::Running>) {
                // The bar and the hint read the progress cell the watcher updates, not the shared
                // progress object.
                const float progress = panel->progress.get();
                return Nodes{
                    div(cls("progress"), div(cls("bar"), css("width", progress_width(progress)))),
                    div(cls("buttons"), span(cls("hint"), progress_hint(progress, panel->fetching.get())),
                        button(key("export-cancel"), on_click([cancel = s.cancel] { *cancel = true; }), "Cancel"))};
            } else if constexpr (std::is_same_v<S, ExportState::Done>) {
                return Nodes{
                    p(cls("hint"), "Saved " + s.file.filename().string()),
                    div(cls("buttons"), button(key("export-show"), on_click([file = s.file] { show_in_folder(file); }),
                               "Show in Folder"),
                        button(key("export-again"), cls("primary"), on_click(start), "Export again"))};
            } else {
                // The remaining alternative, a failure: its text and a retry button.
                return Nodes{p(cls("error"), s.text), button(key("export-retry"), cls("primary"), on_click(start), "Try again")};
            }
        },
        state.value);

    return div(cls("export"),
        h2("Export"),
        div(cls("segmented"), each(kSizes, [&](const SizeOption& o) {
                // Size and rate buttons are disabled during an export, and choose ignores any
                // click that arrives then anyway.
                return button(cls_when(settings.long_side == o.long_side, "on"), flag("disabled", running),
                              on_click(choose([side = o.long_side](ExportSettings& s) { s.long_side = side; })),
                              o.label);
            })),
        div(cls("segmented"), each(kRates, [&](std::uint32_t fps) {
                return button(cls_when(settings.fps == fps, "on"), flag("disabled", running),
                              on_click(choose([fps](ExportSettings& s) { s.fps = fps; })),
                              std::to_string(fps) + " fps");
            })),
        std::move(body));
}

Nodes timeline_blocks(const EditContext& ctx, const Cell<std::optional<std::size_t>>& selected_zoom) {
    const Project& project = ctx.project.get();
    // A floor of 0.001 s keeps a zero-length project from dividing by zero; a zoom from 2 s to 4 s
    // in 10 s sits at left 20% with width 20%.
    const double d = std::max(project.duration, 0.001);
    const auto selected = selected_zoom.get();
    Nodes blocks;
    for (std::size_t i = 0; i < project.zooms.size(); ++i) {
        const Zoom& z = project.zooms[i];
        // The key joins index and start time, so a block whose zoom moved or was renumbered
        // becomes a new node.
        blocks.push_back(div(key(std::to_string(i) + "-" + number_text(z.start)),
                             cls(selected == i ? "zoom selected" : "zoom"),
                             css("left", percent_of(z.start, d)), css("width", percent_of(z.end - z.start, d)),
                             on_click([selected_zoom, i] { selected_zoom.set(i); }),
                             printed("%.1f×", z.scale)));
    }
    // Cuts are drawn only while pause removal is on; a click toggles that cut and commits it as
    // one step.
    if (project.blanks) {
        for (std::size_t i = 0; i < project.cuts.size(); ++i) {
            const Cut& c = project.cuts[i];
            blocks.push_back(div(key("cut-" + std::to_string(i) + "-" + number_text(c.start)),
                                 cls(c.keep ? "cut kept" : "cut"),
                                 css("left", percent_of(c.start, d)), css("width", percent_of(c.end - c.start, d)),
                                 title(c.keep ? "Kept — click to cut it" : "Cut — click to keep it"),
                                 on_click([ctx, i] { change_now(ctx, [i](Project& p) { toggle_cut(p, i); }); })));
        }
    }
    return blocks;
}

}  // namespace pellumo
