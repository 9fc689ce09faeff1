#include "app/editor/panels.h"

#include <charconv>
#include <cmath>

#include "library/library.h"

namespace pellumo {

using namespace ui;

namespace {

// Set once at start, before any panel is made.
CopyFile& copy_file() {
    static CopyFile copy;
    return copy;
}

constexpr ExportFormat kFormats[] = {ExportFormat::Mp4, ExportFormat::WebM, ExportFormat::Gif};
constexpr ExportQuality kQualities[] = {ExportQuality::Small, ExportQuality::Balanced, ExportQuality::Best};

// The size estimate as the panel shows it.
struct EstimateShown {
    bool pending = false;
    std::optional<std::uint64_t> bytes;  // none while unknown: not yet made, or it failed (no ffmpeg yet)
    bool operator==(const EstimateShown&) const = default;
};

// What the export panel keeps for the life of the editor.
struct ExportPanel {
    Cell<ExportOptions> settings;
    Cell<ExportState> state;
    Cell<float> progress;
    Cell<bool> fetching;
    Cell<EstimateShown> estimate;
    Project project;                                             // as the editor last rendered it, saved
    std::optional<std::pair<ExportOptions, Project>> estimated;  // what the estimate shown or under way is for
    std::shared_ptr<std::atomic<bool>> estimate_cancel;
    std::shared_ptr<void> estimate_job;  // dropping it leaves a stale estimate unshown
    std::shared_ptr<void> watcher;       // samples the running export ten times a second
    std::shared_ptr<void> job;           // the export under way; dropping it leaves its outcome unshown

    ExportPanel(Ui& ui, std::filesystem::path folder)
        : settings(ui.cell(ExportOptions{})),
          state(ui.cell(ExportState{})),
          progress(ui.cell(0.0f)),
          fetching(ui.cell(false)),
          estimate(ui.cell(EstimateShown{})) {
        // The panel owns the timer, so `this` outlives every tick.
        watcher = ui.every(std::chrono::milliseconds(100), [this, &ui, folder = std::move(folder)] {
            const auto* running = std::get_if<ExportState::Running>(&state.get().value);
            if (!running) {
                refresh_estimate(ui, folder);
                return;
            }
            // Only a changed sample writes a cell, so a stalled export doesn't render at all.
            if (const float f = running->progress->fraction(); f != progress.get()) progress.set(f);
            if (const bool g = running->progress->fetching.load(); g != fetching.get()) fetching.set(g);
        });
    }
    ~ExportPanel() {
        if (estimate_cancel) *estimate_cancel = true;
    }

    // A new estimate whenever the choices or the saved project changed; the one under way, if any, is given up.
    void refresh_estimate(Ui& ui, const std::filesystem::path& folder) {
        const ExportOptions options = settings.get();
        if (estimated && estimated->first == options && estimated->second == project) return;
        if (estimate_cancel) *estimate_cancel = true;
        estimated.emplace(options, project);
        estimate_cancel = std::make_shared<std::atomic<bool>>(false);
        estimate.set({true, std::nullopt});
        estimate_job = ui.background(
            [folder, options, cancel = estimate_cancel] { return estimate_export(folder, options, *cancel); },
            [cell = estimate](Result<ExportEstimate> outcome) {
                cell.set({false, outcome ? std::optional(outcome->bytes) : std::nullopt});
            });
    }
};

void start_export(Ui& ui, ExportPanel& panel, const std::filesystem::path& folder) {
    auto progress = std::make_shared<ExportProgress>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const ExportOptions settings = panel.settings.get();
    // An estimate still under way would slow the export down: it is made again afterwards.
    if (panel.estimate.get().pending) {
        *panel.estimate_cancel = true;
        panel.estimate_job.reset();
        panel.estimated.reset();
        panel.estimate.set({});
    }
    const auto output = exported_video_path(folder, format_name(settings.format));
    panel.job = ui.background([=] { return export_take(folder, output, settings, *progress, *cancel); },
                              [state = panel.state, output](ExportResult outcome) {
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

std::string progress_width(float progress) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, progress * 100.0f, std::chars_format::fixed);
    return std::string(buf, r.ptr) + "%";
}

void set_copy_file(CopyFile copy) { copy_file() = std::move(copy); }

std::string size_text(std::uint64_t bytes) {
    // Decimal units, as file managers show sizes.
    const double b = double(bytes);
    // Each unit up to where rounding would make it read 1000 of itself (or 10.0 where whole ones are shown).
    if (b < 999.5e3) return printed("%.0f KB", std::max(1.0, std::round(b / 1e3)));
    if (b < 9.95e6) return printed("%.1f MB", b / 1e6);
    if (b < 999.5e6) return printed("%.0f MB", b / 1e6);
    return printed("%.1f GB", b / 1e9);
}

std::string estimate_text(bool pending, std::optional<std::uint64_t> bytes) {
    if (pending) return "Estimating the size…";
    if (!bytes) return "";
    return "About " + size_text(*bytes);
}

std::string progress_hint(float progress, bool fetching) {
    const std::string percent = printed("%.0f%%", progress * 100.0f);
    return fetching ? "Getting ffmpeg (first export only)… " + percent : percent;
}

Node export_panel(Ui& ui, const std::filesystem::path& folder, const Project& project) {
    auto panel = ui.hold<ExportPanel>("editor " + folder.string() + "/export",
                                      [&] { return std::make_shared<ExportPanel>(ui, folder); });
    panel->project = project;
    const ExportOptions settings = panel->settings.get();
    const OutputSize out = export_output_size(project, settings);
    const auto note =
        settings.format == ExportFormat::Mp4 ? playability_note(out.width, out.height, settings.fps) : std::nullopt;
    const ExportState& state = panel->state.get();
    const std::string estimate = estimate_text(panel->estimate.get().pending, panel->estimate.get().bytes);
    const bool running = std::holds_alternative<ExportState::Running>(state.value);
    const auto start = [&ui, folder, weak = std::weak_ptr<ExportPanel>(panel)] {
        if (auto panel = weak.lock()) start_export(ui, *panel, folder);
    };
    // The options stay as they are while an export runs, whatever reaches their handlers.
    const auto choose = [cell = panel->settings, state = panel->state](auto change) {
        return [cell, state, change] {
            if (std::holds_alternative<ExportState::Running>(state.get().value)) return;
            cell.update([&](ExportOptions& s) { change(s); });
        };
    };

    // Each state's buttons have keys of their own: a click meant for Cancel never reaches the "Export again" that
    // took its place.
    Nodes body = std::visit(
        [&](const auto& s) -> Nodes {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, ExportState::Idle>) {
                return Nodes{button(key("export-start"), cls("primary wide"), on_click(start),
                                    "Export " + std::string(format_label(settings.format)))};
            } else if constexpr (std::is_same_v<S, ExportState::Running>) {
                const float progress = panel->progress.get();
                return Nodes{
                    div(cls("progress"), div(cls("bar"), css("width", progress_width(progress)))),
                    div(cls("buttons"), span(cls("hint"), progress_hint(progress, panel->fetching.get())),
                        button(key("export-cancel"), on_click([cancel = s.cancel] { *cancel = true; }), "Cancel"))};
            } else if constexpr (std::is_same_v<S, ExportState::Done>) {
                return Nodes{p(cls("hint"), "Saved " + s.file.filename().string()),
                             div(cls("buttons"),
                                 button(key("export-show"), on_click([file = s.file] { show_in_folder(file); }),
                                        "Show in Folder"),
                                 button(key("export-copy"), on_click([file = s.file] {
                                            if (copy_file()) copy_file()(file);
                                        }),
                                        "Copy"),
                                 button(key("export-again"), cls("primary"), on_click(start), "Export again"))};
            } else {
                return Nodes{p(cls("error"), s.text),
                             button(key("export-retry"), cls("primary"), on_click(start), "Try again")};
            }
        },
        state.value);

    return div(
        cls("export"),
        // The formats beside the heading, size and rate on one row: the inspector fits the window down to the
        // export's last button.
        div(cls("head"), h2("Export"),
            div(cls("segmented"), each(kFormats,
                                       [&](ExportFormat f) {
                                           return button(
                                               cls_when(settings.format == f, "on"), flag("disabled", running),
                                               on_click(choose([f](ExportOptions& s) { s = with_format(s, f); })),
                                               std::string(format_label(f)));
                                       }))),
        div(cls(rate_options(settings.format).size() > 2 ? "pair even" : "pair"),
            div(cls("segmented"),
                each(size_options(settings.format),
                     [&](const SizeOption& o) {
                         return button(cls_when(settings.size == o.size, "on"), flag("disabled", running),
                                       on_click(choose([size = o.size](ExportOptions& s) { s.size = size; })), o.label);
                     })),
            div(cls("segmented"), each(rate_options(settings.format),
                                       [&](std::uint32_t fps) {
                                           return button(cls_when(settings.fps == fps, "on"), flag("disabled", running),
                                                         on_click(choose([fps](ExportOptions& s) { s.fps = fps; })),
                                                         std::to_string(fps) + " fps");
                                       }))),
        div(cls("segmented"), each(kQualities,
                                   [&](ExportQuality q) {
                                       return button(cls_when(settings.quality == q, "on"), flag("disabled", running),
                                                     on_click(choose([q](ExportOptions& s) { s.quality = q; })),
                                                     std::string(quality_label(q)));
                                   })),
        when(note.has_value(), [&] { return p(cls("hint"), *note); }),
        when(std::holds_alternative<ExportState::Idle>(state.value) && !estimate.empty(),
             [&] { return p(cls("hint estimate"), estimate); }),
        std::move(body));
}

}  // namespace pellumo
