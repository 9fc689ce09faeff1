#pragma once
// The editor's inspector panels and the blocks of its timeline, a file each. The style and zoom panels own no state: they render
// from the project and the selection and change the project through `edit` and `commit`. The pause panel drives
// the sound analysis, and the export panel keeps the export under way, both on threads of their own.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/editor/controls.h"
#include "app/editor/editor.h"
#include "app/ui/html.h"
#include "core/pauses.h"
#include "core/take.h"
#include "export/export.h"

namespace pellumo {

ui::Node style_panel(const EditContext& ctx);
// The background's colour as a colour input takes it, "#rrggbb" in lower case: a gradient gives its top colour, and
// a text that is no colour gives black.
std::string color_input_value(const Background& background);
ui::Node zoom_panel(ui::Ui& ui, const EditContext& ctx, std::size_t index,
                    const ui::Cell<std::optional<std::size_t>>& selected_zoom);

// Pause removal on and off, the sound analysis it needs, and its settings: the two levels and whether what happens
// on screen (in the pointer `log`) is kept. The analysis of a take that has pause removal on but no level track
// starts on the panel's first render.
ui::Node pause_panel(ui::Ui& ui, const EditContext& ctx, const ui::Cell<AnalysisState>& analysis,
                     const std::shared_ptr<const EventLog>& log);
// Starts the sound analysis for the timeline's waveform when the take has no level track yet (`analysis` is Idle);
// the returned guard keeps its outcome wanted. Its failure leaves `analysis` Idle, unless the pause panel's box was
// checked meanwhile.
std::shared_ptr<void> find_level_track(ui::Ui& ui, const EditContext& ctx, const ui::Cell<AnalysisState>& analysis,
                                       std::shared_ptr<const EventLog> log);
// "Silence below" and "Pauses longer than" as their sliders show them: "-45 dB", "1.0 s".
std::string threshold_text(double db);
std::string min_pause_text(double secs);
// The two texts of the hint under the pause sliders: "3 cuts", then " · 0:12 → 0:09. The hatched ...".
std::pair<std::string, std::string> pause_hint(const Project& project);
// The hint's last sentence while what happens on screen is kept: " Kept for what happens on screen: 4.2 s, 2 clicks."
std::string action_hint(const KeptForAction& kept);

// The take's sound: a volume for each source it has (0 to 200 %, muted at 0), noise reduction with its strength
// and even loudness; the last two are heard in the export only, and the panel says so.
ui::Node sound_panel(const EditContext& ctx, const std::vector<SoundSource>& sources);
// "100 %", or "Muted" at 0.
std::string volume_text(double percent);
// The sound settings in a few words, for their folded heading: "Voice 100 % · Computer 80 % · noise reduced".
std::string sound_summary(const SoundSettings& sound, const std::vector<SoundSource>& sources);

struct ExportState {
    struct Idle {};
    struct Running {
        std::shared_ptr<ExportProgress> progress;  // written by the export thread
        std::shared_ptr<std::atomic<bool>> cancel;
    };
    struct Done {
        std::filesystem::path file;
    };
    struct Failed {
        std::string text;
    };
    std::variant<Idle, Running, Done, Failed> value;
};

// Exports the take in `folder` beside it, showing the progress; the format, quality, output size and frame rate are
// chosen here,
// with a note when the chosen size of the take's `project` is beyond what common players play.
ui::Node export_panel(ui::Ui& ui, const std::filesystem::path& folder, const Project& project);
// What the "Copy" beside a saved export does with its file: the program puts it on the desktop's clipboard.
using CopyFile = std::function<void(const std::filesystem::path&)>;
void set_copy_file(CopyFile copy);
// The progress bar's width and the hint beside it: "42%", or "Getting ffmpeg (first export only)… 42%".
std::string progress_width(float progress);
std::string progress_hint(float progress, bool fetching);
// A file's size as the panel says it: "850 KB", "4.2 MB", "37 MB", "1.3 GB".
std::string size_text(std::uint64_t bytes);
// The size estimate's line: "Estimating the size…", "About 4.2 MB", or nothing while it is unknown.
std::string estimate_text(bool pending, std::optional<std::uint64_t> bytes);

// The list of the editor's keys, shown over the editor until closed.
ui::Node keys_overlay(const ui::Cell<bool>& shown);

// The zoom blocks, then the cut blocks (only while pause removal is on), of the part of the take in the timeline's
// window and of a window's width on each side. A zoom block holds a grip at each edge; the preview script drags the
// block by them or by its middle. Where more lie there than can be told apart, they are drawn as bands of a few
// pixels each that say how many they hold (the selected zoom still as its block).
ui::Nodes timeline_blocks(const EditContext& ctx, const ui::Cell<std::optional<std::size_t>>& selected_zoom,
                          const TimelineWindow& window);
// The timeline as a whole: its zoom buttons, the time ruler (drawn by the page's script at the scale shown), the
// sound's waveform, the trimmed ends with their handles, the blocks and the playhead. The blocks and handles are
// placed in percent of the element "qx-timeline", which the script widens to zoom in and scrolls.
ui::Node timeline_view(ui::Ui& ui, const EditContext& ctx, const ui::Cell<std::optional<std::size_t>>& selected_zoom,
                       const ui::Cell<AnalysisState>& analysis, const TimelineWindow& window,
                       const std::optional<Span>& selection = std::nullopt);

// Cutting and speeding up by hand. The timeline's lane shows the split marks, the speed stretches (a block each,
// with its rate and a grip at each edge) and the selected stretch; a drag on it selects, and the stretch panel
// removes the selection as a cut by hand or gives it a speed. Each change is one undo step.
void split_at_playhead(const EditorState& st);
void remove_selection(const EditorState& st);
ui::Node stretch_panel(const EditorState& st);
ui::Node lane_view(const EditContext& ctx, const std::optional<Span>& selection);
// The waveform's outline for a level track, as SVG path data in seconds across (0 to `duration`) and 0 to 2 down,
// silence on the middle line y = 1: at most `columns` columns, each the loudest level it covers.
std::string waveform_path(const Loudness& loudness, double duration, std::size_t columns);

}  // namespace pellumo
