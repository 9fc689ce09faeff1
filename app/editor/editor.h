#pragma once
// The editor of one take: its state, the edit protocol (every change snapshotted for undo and saved to
// "project.json"), the preview stage, transport and timeline, and the bridge to the page's preview script.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/ui/ui.h"
#include "base/error.h"
#include "core/events.h"
#include "core/history.h"
#include "core/project.h"

namespace pellumo {

struct AnalysisState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Running {
        // False while the level track is wanted only for the timeline's waveform: the pause panel's box stays
        // free, and checking it makes the analysis one for the pauses.
        bool for_pauses = true;
        bool operator==(const Running&) const = default;
    };
    struct Ready {
        std::shared_ptr<const Loudness> loudness;
        bool operator==(const Ready&) const = default;
    };
    struct NoSound {
        bool operator==(const NoSound&) const = default;
    };
    struct Failed {
        std::string text;
        bool operator==(const Failed&) const = default;
    };
    std::variant<Idle, Running, Ready, NoSound, Failed> value;
    bool operator==(const AnalysisState&) const = default;
};

// The part of the take the timeline's window shows, as the page reports it while the timeline scrolls and zooms: the
// timeline draws the blocks of that part (and of a window's width on each side) only.
struct TimelineWindow {
    double from = 0, to = 0;  // seconds of recording time; `to` <= `from` until the page tells: the whole take
    double pixels = 1000;     // the window's width
    bool operator==(const TimelineWindow&) const = default;
};

// The cells every control that edits the project receives. Copies share the cells.
struct EditContext {
    ui::Cell<Project> project;
    ui::Cell<History> history;
    ui::Cell<std::optional<Project>> pending;  // the project before the edit under way
    ui::Cell<std::filesystem::path> folder;
    ui::Cell<std::optional<std::string>> message;
};

struct EditorState {
    EditContext ctx;
    ui::Cell<std::optional<std::size_t>> selected_zoom;  // may point past the end after a removal: selects nothing
    ui::Cell<double> playhead;                           // seconds of recording time, as the script reports it
    ui::Cell<bool> playing;
    ui::Cell<bool> use_fallback;  // play through the in-window route instead of the loopback server
    ui::Cell<bool> video_failed;
    ui::Cell<AnalysisState> analysis;
    ui::Cell<bool> keys_shown;  // the list of keys over the editor
    // The inspector shows one of its upper sections at a time, so that it fits the window: the sound settings, the
    // pause settings, or the style (the zoom's settings while a zoom is selected).
    ui::Cell<bool> pauses_open;
    ui::Cell<bool> sound_open;
    ui::Cell<TimelineWindow> timeline_window;
    // The stretch selected on the timeline's lane, seconds of recording time: what Delete removes and a speed
    // applies to.
    ui::Cell<std::optional<Span>> selection = {};
};

// A message of the preview script.
struct Msg {
    struct Tick {
        double t = 0;  // seconds of recording time
        bool playing = false;
        bool operator==(const Tick&) const = default;
    };
    struct Key {
        std::string key;  // the browser's key value
        bool cmd = false, shift = false;
        bool operator==(const Key&) const = default;
    };
    // A trim handle dragged to `t`, seconds of recording time; `done` on release.
    struct Trim {
        std::string edge;  // "start" or "end"
        double t = 0;
        bool done = false;
        bool operator==(const Trim&) const = default;
    };
    // A zoom block dragged on the timeline. Pointer positions are fractions of the width the blocks are laid out
    // in, so the timeline's scale and scroll don't matter here. A gesture is numbered; `done` ends it.
    struct Drag {
        std::uint32_t gesture = 0;
        std::uint32_t zoom = 0;  // index of the zoom
        ZoomPart part = ZoomPart::Whole;
        double from = 0, to = 0;  // where the pointer went down, where it is now
        bool done = false;
        bool operator==(const Drag&) const = default;
    };
    // A point of the recording, in fractions of its size, picked on the preview as the focus of a zoom.
    struct Focus {
        std::uint32_t zoom = 0;
        double x = 0, y = 0;
        bool done = false;
        bool operator==(const Focus&) const = default;
    };
    // The timeline's window moved or changed its scale: what it shows now.
    struct View {
        TimelineWindow window;
        bool operator==(const View&) const = default;
    };
    // A stretch dragged out on the timeline's lane, seconds of recording time; a click (from = to) selects the
    // stretch between the split marks around it.
    struct Stretch {
        double from = 0, to = 0;
        bool operator==(const Stretch&) const = default;
    };
    // An edge of a cut or speed block dragged to `start`..`end`, seconds; `done` on release.
    struct Edge {
        std::string what;  // "cut" or "speed"
        std::uint32_t index = 0;
        double start = 0, end = 0;
        bool done = false;
        bool operator==(const Edge&) const = default;
    };
    std::variant<Tick, Key, Drag, Focus, Trim, View, Stretch, Edge> value;

    static Result<Msg> parse(std::string_view json);
    bool operator==(const Msg&) const = default;
};

// Applies one change to the project. The first change of an edit keeps the project as it was, for undo.
template <class Change>
decltype(auto) edit(const EditContext& ctx, Change&& change) {
    if (!ctx.pending.get()) ctx.pending.set(ctx.project.get());
    return ctx.project.update(std::forward<Change>(change));
}

// Ends the edit under way: one undo step and one save, unless the project came back to where it was. An edit that
// can't be saved is taken back (the message line says why): false then.
bool commit(const EditContext& ctx);
void undo(const EditContext& ctx);
void redo(const EditContext& ctx);
// Whether undo and redo would change anything, for their buttons.
bool can_undo(const EditContext& ctx);
bool can_redo(const EditContext& ctx);
void save_project(const EditContext& ctx);

// The source of the video element: the loopback address, or its token under "/media/" once that failed.
std::string video_source(const std::optional<std::string>& media_url, bool use_fallback);

// A number as the page reads it: the shortest decimal that reads back the same, without exponent.
std::string number_text(double v);

// The editor of the take in `folder`, its identity: another folder builds another editor with fresh state.
ui::Node editor(ui::Ui& ui, const std::filesystem::path& folder);

// The text assets the editor hands to the page.
std::string_view preview_script();

}  // namespace pellumo
