#include "app/editor/panels.h"

#include <charconv>

#include "library/library.h"

namespace pellumo {

using namespace ui;

namespace {

struct SizeOption {
    const char* label;
    std::uint32_t long_side;
};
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

    explicit ExportPanel(Ui& ui)
        : settings(ui.cell(ExportSettings{})),
          state(ui.cell(ExportState{})),
          progress(ui.cell(0.0f)),
          fetching(ui.cell(false)) {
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
    auto progress = std::make_shared<ExportProgress>();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    const ExportSettings settings = panel.settings.get();
    const auto output = exported_video_path(folder);
    panel.job =
        ui.background([=] { return export_take(folder, output, settings.long_side, settings.fps, *progress, *cancel); },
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

std::string progress_hint(float progress, bool fetching) {
    const std::string percent = printed("%.0f%%", progress * 100.0f);
    return fetching ? "Getting ffmpeg (first export only)… " + percent : percent;
}

Node export_panel(Ui& ui, const std::filesystem::path& folder, const Project& project) {
    auto panel = ui.hold<ExportPanel>("editor " + folder.string() + "/export",
                                      [&] { return std::make_shared<ExportPanel>(ui); });
    const ExportSettings settings = panel->settings.get();
    const OutputSize out = output_size(project, settings.long_side);
    const auto note = playability_note(out.width, out.height, settings.fps);
    const ExportState& state = panel->state.get();
    const bool running = std::holds_alternative<ExportState::Running>(state.value);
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
            if constexpr (std::is_same_v<S, ExportState::Idle>) {
                return Nodes{button(key("export-start"), cls("primary wide"), on_click(start), "Export MP4")};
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
                                 button(key("export-again"), cls("primary"), on_click(start), "Export again"))};
            } else {
                return Nodes{p(cls("error"), s.text),
                             button(key("export-retry"), cls("primary"), on_click(start), "Try again")};
            }
        },
        state.value);

    return div(
        cls("export"), h2("Export"),
        div(cls("segmented"),
            each(kSizes,
                 [&](const SizeOption& o) {
                     return button(cls_when(settings.long_side == o.long_side, "on"), flag("disabled", running),
                                   on_click(choose([side = o.long_side](ExportSettings& s) { s.long_side = side; })),
                                   o.label);
                 })),
        div(cls("segmented"), each(kRates,
                                   [&](std::uint32_t fps) {
                                       return button(cls_when(settings.fps == fps, "on"), flag("disabled", running),
                                                     on_click(choose([fps](ExportSettings& s) { s.fps = fps; })),
                                                     std::to_string(fps) + " fps");
                                   })),
        when(note.has_value(), [&] { return p(cls("hint"), *note); }), std::move(body));
}

}  // namespace pellumo
