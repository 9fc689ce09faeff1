#pragma once
// The frame around everything: the recording state and the one toggle that starts and stops a recording, what
// the capture thread reports turned into state, the tray's texts, and the root view with the takes sidebar.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/countdown.h"
#include "app/settings.h"
#include "app/ui/ui.h"
#include "base/queue.h"
#include "capture/recording.h"
#include "library/library.h"

namespace pellumo {

class Tray;
class GlobalShortcut;

struct RecState {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    // The 3-2-1 before a start: nothing is recorded yet and no take folder exists, so a cancel leaves nothing.
    struct Counting {
        int left = kCountdownSeconds;                // the number shown
        std::chrono::steady_clock::time_point next;  // when the next number is due
        bool operator==(const Counting&) const = default;
    };
    struct Starting {           // Start was sent; no frame captured yet
        bool choosing = false;  // the desktop asks the user which screen to share
        bool operator==(const Starting&) const = default;
    };
    struct Recording {
        std::chrono::steady_clock::time_point start;                  // when Started was handled
        std::optional<std::chrono::steady_clock::time_point> paused;  // since when, while paused
        std::chrono::steady_clock::duration paused_before{};          // the pauses that ended
        bool operator==(const Recording&) const = default;
    };
    struct Saving {  // Stop was sent; the recording is being finished
        bool operator==(const Saving&) const = default;
    };
    std::variant<Idle, Counting, Starting, Recording, Saving> value;
    bool operator==(const RecState&) const = default;
};

struct AppState {
    ui::Cell<RecState> rec_state;
    ui::Cell<std::optional<std::string>> error;  // the last error, shown in the sidebar
    // What the user should know of a take made in this session (frames dropped, sound lost), shown with it.
    ui::Cell<std::map<std::filesystem::path, std::string>> notes;
    ui::Cell<std::vector<Take>> takes;  // newest first
    ui::Cell<std::optional<std::filesystem::path>> selected;
    ui::Cell<std::optional<std::filesystem::path>> deleting;  // the take the delete dialog asks about
    // The global shortcut's key as shown to the user ("Ctrl+Shift+2"); none while none is bound.
    ui::Cell<std::optional<std::string>> shortcut;
    // A recording started from here counts down first; kept for this run of the program.
    ui::Cell<bool> countdown;
    // What a recording takes in besides the screen, as the user last chose it (kept between runs), and the
    // microphones to choose from (empty when no sound server answers).
    ui::Cell<RecordSettings> record_settings;
    ui::Cell<std::vector<SoundDevice>> microphones;
};

// What the root view holds for the life of the program.
struct Shell {
    AppState state;
    std::shared_ptr<Queue<CaptureCommand>> commands;
    std::shared_ptr<Queue<CaptureEvent>> events;
    std::unique_ptr<Tray> tray;
    std::unique_ptr<GlobalShortcut> shortcut;   // none when the key couldn't be grabbed; its key is in the state
    std::unique_ptr<CountdownOverlay> overlay;  // the countdown's number on the screen; none without a display
    std::function<void()> hide_window;          // X11 can't leave our window out of a screen grab
    std::function<void()> show_window;          // `show_main_window`
    std::function<void()> quit;                 // ends the program's event loop
    bool quitting = false;                      // quit once the recording under way is saved
    std::shared_ptr<void> watcher;              // the 100 ms task
    std::shared_ptr<void> close_hook;           // the window's close button, answered by the shell
    std::uint64_t dialog_seen = 0;              // the `deleting` the dialog last took the focus for
    // Where the recording choices are kept; none: they last only for this run (the tests' shells).
    std::optional<std::filesystem::path> settings_path;

    Shell();
    ~Shell();
};

// The cells with their first values: the library's takes, the newest selected; the recording choices read
// (with the note of a file that could not be read as the first error).
AppState make_app_state(ui::Ui& ui, LoadedSettings settings = {});
// The options a recording from the window, the tray or the shortcut starts with.
StartOptions start_options(const RecordSettings& settings);
// Changes the recording choices and keeps them; a failure to keep them is said, the choice holds for this run.
void choose_sound(Shell& shell, const RecordSettings& settings);

// `began`: where the user began to stop, when it is earlier than now (the tray's menu opened); the take ends there.
void toggle_recording(Shell& shell, std::optional<std::chrono::steady_clock::time_point> began = std::nullopt);
// Shows the next number of a countdown, or after the last one starts the recording; nothing outside a countdown.
void advance_countdown(Shell& shell);
// Ends a countdown without recording anything; nothing outside a countdown.
void cancel_countdown(Shell& shell);
// Pauses a running recording, or resumes a paused one; nothing otherwise. A paused stretch is not in the take.
void toggle_pause(Shell& shell);
// The take's time so far: the time since the start without the pauses.
std::chrono::steady_clock::duration recorded_so_far(const RecState::Recording& r,
                                                    std::chrono::steady_clock::time_point now);
// Ends the program; a recording under way is stopped and its take saved first.
void quit_app(Shell& shell);
// Takes every event the capture thread has sent, oldest first, without waiting.
void handle_capture_events(Shell& shell);
// One round of `watch_events`: the capture events, the countdown when its next number is due, then the tray.
void watch_events(Shell& shell);

struct TrayText {
    std::string item;
    bool enabled = true;
    std::string title;       // beside the icon; empty for none
    bool recording = false;  // the icon shows that a recording runs
    std::string pause_item;  // "Pause Recording" or "Resume Recording"; empty: hidden
    bool operator==(const TrayText&) const = default;
};
TrayText tray_text(const RecState& state, std::chrono::steady_clock::time_point now);
void refresh_tray(Tray& tray, const RecState& state);

void confirm_delete(const AppState& state, const std::filesystem::path& folder);

ui::Node root_view(ui::Ui& ui, Shell& shell);

}  // namespace pellumo
