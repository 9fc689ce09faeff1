/*
 * Drives the recorder's window and tray from one set of reactive cells: the views read the cells,
 * and the handlers change them and push commands to the capture thread. The record state goes from
 * Idle, through an optional countdown, to Starting, Recording (possibly paused), Saving and back
 * to Idle. The user's presses move it forward, and handle_capture_events moves it on the capture
 * thread's answers. watch_events has to be called again and again: it drains those answers, ticks
 * the countdown and updates the tray. Quitting during a take waits until the take is saved.
 */
#include "app/shell.h"

#include <algorithm>
#include <cstdio>

#include "app/assets/assets.h"
#include "app/countdown.h"
#include "app/editor/editor.h"
#include "app/shortcut.h"
#include "app/tray.h"

namespace pellumo {

using namespace ui;

namespace {

// Lets std::visit take one lambda for each alternative of the record state.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// Only the argument's type counts: its value is ignored.
bool is(const RecState& s, auto alternative) { return std::holds_alternative<decltype(alternative)>(s.value); }


// The state moves to Saving without waiting for an answer; a later Finished or Failed event brings
// it back to Idle.
void stop_recording(Shell& shell, std::optional<std::chrono::steady_clock::time_point> began = std::nullopt) {
    // A capture thread that has ended drops the command; the state moves on all the same.
    shell.commands->push(CaptureCommand{CaptureCommand::Stop{began}});
    shell.state.rec_state.set(RecState{RecState::Saving{}});
}

// Whole minutes and seconds, rounded down, with no hours: 125.9 s gives "2:05" and 3725 s gives
// "62:05".
std::string clock_text(std::chrono::steady_clock::duration d) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    char clock[32];
    std::snprintf(clock, sizeof clock, "%lld:%02lld", static_cast<long long>(seconds / 60),
                  static_cast<long long>(seconds % 60));
    return clock;
}

// Drawn by the page itself: an emoji needs a font that not every desktop has.
Node trash_icon() {
    return svg(attr("viewBox", "0 0 16 16"), attr("width", "12"), attr("height", "12"), attr("aria-hidden", "true"),
               attr("fill", "none"), attr("stroke", "currentColor"), attr("stroke-width", "1.5"),
               attr("stroke-linecap", "round"), attr("stroke-linejoin", "round"),
               path(attr("d", "M2.5 4h11M6 4V2.5h4V4M4 4l.8 9.5h6.4L12 4M6.8 6.5v4.5M9.2 6.5v4.5")));
}

// Below a megabyte the size is told in kilobytes, so that a short take doesn't read "0 MB".
std::string size_text(std::uint64_t bytes) {
    // Kilobytes round down but never to zero for a nonempty take, since bytes > 0 counts as 1: 300
    // bytes gives "1 KB", 0 bytes "0 KB", and 2,500,000 bytes "2 MB".
    if (bytes < 1'000'000) return std::to_string(std::max<std::uint64_t>(bytes / 1000, bytes > 0)) + " KB";
    return std::to_string(bytes / 1'000'000) + " MB";
}

// Shows the duration and frame size only when the take's project loaded, then the size on disk.
// The trash button only sets deleting, leaving the move itself to the dialog.
Node take_item(AppState& st, const Take& take, bool selected, const std::string* note) {
    std::string meta;
    if (take.project)
        meta = format_duration(take.project->duration) + " · " + std::to_string(take.project->width) + "×" +
               std::to_string(take.project->height) + " · ";
    meta += size_text(take.size);
    const auto path = take.path;
    return li(key("take " + path.string()), cls_when(selected, "on"), on_click([st, path] { st.selected.set(path); }),
              span(cls("name"), take.name),
              span(cls("meta"), meta,
                   button(cls("link"), title("Show in Folder"),
                          on_click([path] { show_in_folder(TakeFiles{path}.screen()); }), "Folder")),
              when(note != nullptr, [&] { return span(cls("note"), *note); }),
              button(cls("item-trash"), title("Move to the Trash…"), on_click([st, path] { st.deleting.set(path); }),
                     trash_icon()));
}

// What a recording takes in besides the screen: the microphone (which one, by the name it is shown with) and the
// computer's sound.
Node sound_choices(AppState& st, const std::function<void(const RecordSettings&)>& choose) {
    const RecordSettings& now = st.record_settings.get();
    const auto& microphones = st.microphones.get();
    // Each change starts from the choices as they are when it comes, not as they were drawn.
    const auto with = [st, choose](auto change) {
        // Each handler applies its change to a copy of the current choices and hands the whole
        // result to choose.
        return [st, choose, change](const Event& e) {
            RecordSettings next = st.record_settings.get();
            change(next, e);
            choose(next);
        };
    };
    // An empty device name stands for the default microphone, which is always offered.
    const bool chosen_listed =
        now.microphone_device.empty() ||
        std::ranges::any_of(microphones, [&](const SoundDevice& d) { return d.name == now.microphone_device; });
    Nodes options;
    options.push_back(el("option", attr("value", ""), flag("selected", now.microphone_device.empty()),
                         "Default microphone"));
    // Devices are shown by their description, or by their name when they have none, but the saved
    // value is always the name.
    for (const SoundDevice& d : microphones)
        options.push_back(el("option", attr("value", d.name), flag("selected", d.name == now.microphone_device),
                             d.description.empty() ? d.name : d.description));
    // A microphone chosen before and not plugged in now stays the choice, and says so.
    if (!chosen_listed)
        options.push_back(el("option", attr("value", now.microphone_device), flag("selected", true),
                             now.microphone_device + " (not found)"));
    return div(cls("sources"),
               label(cls("check"),
                     input(attr("type", "checkbox"), attr("name", "microphone"), flag("checked", now.microphone),
                           on_change(with([](RecordSettings& s, const Event& e) { s.microphone = e.checked; }))),
                     "Microphone"),
               when(now.microphone,
                    [&] {
                        // The device list is shown only while the microphone is on.
                        return el("select", cls("device"), attr("name", "microphone-device"),
                                  attr("aria-label", "Which microphone"),
                                  on_change(with(
                                      [](RecordSettings& s, const Event& e) { s.microphone_device = e.value; })),
                                  std::move(options));
                    }),
               label(cls("check"),
                     input(attr("type", "checkbox"), attr("name", "computer-sound"), flag("checked", now.computer_sound),
                           on_change(with([](RecordSettings& s, const Event& e) { s.computer_sound = e.checked; }))),
                     "Computer sound"));
}

// The main button names what a press does in the present state. The pause button, the paused
// clock, the countdown line and the countdown and sound choices each appear only in the states
// that allow them.
Node sidebar(AppState& st, const std::function<void()>& toggle, const std::function<void()>& pause,
             const std::function<void()>& cancel, const std::function<void(const RecordSettings&)>& choose) {
    const RecState& rec = st.rec_state.get();
    const auto* recording = std::get_if<RecState::Recording>(&rec.value);
    const bool paused = recording && recording->paused;
    const auto* counting = std::get_if<RecState::Counting>(&rec.value);
    // Starting counts as on, so the button reads Stop and a press ends the start through
    // stop_recording.
    const bool on = is(rec, RecState::Starting{}) || is(rec, RecState::Recording{});
    const bool saving = is(rec, RecState::Saving{});
    const auto* starting = std::get_if<RecState::Starting>(&rec.value);
    const auto& takes = st.takes.get();
    const auto& selected = st.selected.get();
    const auto& notes = st.notes.get();
    // The key as the desktop names it: the user may have bound another one there.
    const auto& shortcut = st.shortcut.get();
    // With a known shortcut the hint reads "<shortcut> or Pellumo's icon in the notification area
    // records…"; without one it begins at the icon.
    const std::string hint = (shortcut ? *shortcut + " or Pellumo's icon in the " : "Pellumo's icon in the ") +
                             "notification area" + " records from any app. Its windows are left out.";
    return nav(
        cls("sidebar"),
        // Escape in the window (the Record button just pressed keeps the keyboard), for desktops where no program
        // may take the key from the whole screen.
        ui::on("keydown",
               [cancel](const Event& e) {
                   if (e.key == "Escape") cancel();
               }),
        header(h1("Pellumo"),
               button(cls(on ? "record on" : "record"), flag("disabled", saving), on_click(toggle),
                      saving     ? "Saving…"
                      : counting ? "Cancel"
                      : on       ? "Stop"
                                 : "Record"),
               when(recording != nullptr,
                    [&] { return button(cls("pause"), on_click(pause), paused ? "Resume" : "Pause"); })),
        when(paused,
             [&] { return p(cls("paused"), "Paused " + clock_text(recorded_so_far(*recording, *recording->paused))); }),
        when(counting != nullptr,
             [&] { return p(cls("waiting"), "Starting in " + std::to_string(counting->left) + "… Esc cancels."); }),
        when(!on && !saving && !counting,
             [&] {
                 // The countdown choice is a cell only, not part of the saved settings, so it
                 // lasts for this run.
                 const auto set = [st](const Event& e) { st.countdown.set(e.checked); };
                 return label(cls("check"),
                              input(attr("type", "checkbox"), flag("checked", st.countdown.get()), on_change(set)),
                              "Count down " + std::to_string(kCountdownSeconds) + " seconds");
             }),
        when(!on && !saving && !counting, [&] { return sound_choices(st, choose); }),
        when(starting && starting->choosing,
             [] {
                 return p(cls("waiting"),
                          "Waiting for you to choose the screen to share in the desktop's dialog. "
                          "Stop cancels.");
             }),
        p(cls("hint"), hint), when(st.error.get().has_value(), [&] { return p(cls("error"), *st.error.get()); }),
        when(takes.empty(), [] { return p(cls("empty"), "No recordings yet."); }),
        ul(cls("takes"), each(takes, [&](const Take& t) {
               // A take has a note only when it finished with losses; other takes get nullptr and
               // show none.
               const auto note = notes.find(t.path);
               // The selection matches only when both path strings are identical.
               return take_item(st, t, selected && selected->native() == t.path.native(),
                                note == notes.end() ? nullptr : &note->second);
           })));
}

// The wording changes when the take's folder is a link and when an exported video exists for it. A
// click on the backdrop outside the dialog cancels.
Node delete_dialog(AppState& st, const std::filesystem::path& folder) {
    std::error_code ec;
    // A check that fails counts as no exported video, so the extra sentence is left out.
    const bool exported = std::filesystem::is_regular_file(exported_video_path(folder), ec);
    const auto linked = linked_take_target(folder);
    // Cancel only clears deleting; confirm_delete closes the dialog as well.
    const auto cancel = [st] { st.deleting.set(std::nullopt); };
    const auto confirm = [st, folder] { confirm_delete(st, folder); };
    return div(
        cls("modal-backdrop"), on_click(cancel),
        div(cls("modal"), attr("tabindex", "0"), attr("role", "dialog"), attr("aria-modal", "true"),
            on_click([] {}),  // a click inside the dialog stops here
            on("keydown",
               [cancel, confirm](const Event& e) {
                   // Enter on a focused button is that button's own press, which the page makes a click.
                   if (e.key == "Enter" && e.on_self) confirm();
                   if (e.key == "Escape") cancel();
               }),
            h2("Move to the Trash?"), p(cls("delete-name"), folder.filename().string()),
            p(cls("hint"), (linked ? "This take is a link to \"" + linked->string() +
                                         "\": only the link goes to the "
                                         "Trash, and the folder it leads to stays where it is."
                                   : std::string("The recording and its edits go to the system Trash, so you can still "
                                                 "restore them from there.")) +
                               (exported ? " The video you exported is not touched." : "")),
            div(cls("modal-actions"), button(on_click(cancel), "Cancel", kbd("Esc")),
                button(cls("danger"), on_click(confirm), "Move to Trash", kbd("Enter")))));
}

}  // namespace

Shell::Shell() = default;
Shell::~Shell() = default;

// The first listed take starts selected, and a note from loading the settings is the first error
// shown. Recording starts Idle, with the countdown on and no microphones listed yet.
AppState make_app_state(Ui& ui, LoadedSettings settings) {
    auto takes = list_takes();
    std::optional<std::filesystem::path> selected;
    if (!takes.empty()) selected = takes.front().path;
    return AppState{
        .rec_state = ui.cell(RecState{RecState::Idle{}}),
        .error = ui.cell(std::move(settings.note)),
        .notes = ui.cell(std::map<std::filesystem::path, std::string>{}),
        .takes = ui.cell(std::move(takes)),
        .selected = ui.cell(std::move(selected)),
        .deleting = ui.cell(std::optional<std::filesystem::path>{}),
        .shortcut = ui.cell(std::optional<std::string>{}),
        .countdown = ui.cell(true),
        .record_settings = ui.cell(std::move(settings.settings)),
        .microphones = ui.cell(std::vector<SoundDevice>{}),
    };
}

StartOptions start_options(const RecordSettings& settings) {
    // Recordings are 60 frames per second; a press on the program's own window or tray menu is the user working
    // the recorder.
    return StartOptions{.fps = 60,
                        .microphone = settings.microphone,
                        .microphone_device = settings.microphone_device,
                        .computer_sound = settings.computer_sound,
                        .drop_own_clicks = true};
}

// A choice equal to the current one is ignored, so nothing is written for it. A failed save still
// keeps the new choice for this run and shows an error.
void choose_sound(Shell& shell, const RecordSettings& settings) {
    AppState& st = shell.state;
    if (settings == st.record_settings.get()) return;
    // Only between recordings: a running one keeps what it started with.
    if (!is(st.rec_state.get(), RecState::Idle{})) return;
    st.record_settings.set(settings);
    if (!shell.settings_path) return;
    if (auto saved = save_settings(*shell.settings_path, settings); !saved)
        st.error.set("Can't keep your recording choices: " + saved.error().text());
}

namespace {

// Makes the take's folder and hands the start to the capture thread; our window steps out of the picture first.
void start_now(Shell& shell) {
    AppState& st = shell.state;
    auto folder = new_take_folder();
    // Going back to Idle also ends a countdown that led here.
    if (!folder) {
        st.error.set("Can't create the take's folder: " + folder.error().text());
        st.rec_state.set(RecState{RecState::Idle{}});
        return;
    }
    // An earlier error is cleared only once the folder exists.
    st.error.set(std::nullopt);
    if (shell.hide_window) shell.hide_window();
    shell.commands->push(CaptureCommand{CaptureCommand::Start{*folder, start_options(st.record_settings.get())}});
    // Starting lasts until the capture thread sends Choosing, Started or Failed.
    st.rec_state.set(RecState{RecState::Starting{}});
}

}  // namespace

// A press means what the state makes it: it cancels a countdown, stops a start or a take, does
// nothing while saving, and from Idle starts at once or begins counting down.
void toggle_recording(Shell& shell, std::optional<std::chrono::steady_clock::time_point> began) {
    AppState& st = shell.state;
    std::visit(Overloaded{
                   [&](const RecState::Counting&) { cancel_countdown(shell); },
                   [&](const RecState::Starting&) { stop_recording(shell, began); },
                   [&](const RecState::Recording&) { stop_recording(shell, began); },
                   [&](const RecState::Saving&) {},
                   [&](const RecState::Idle&) {
                       if (!st.countdown.get()) {
                           start_now(shell);
                           return;
                       }
                       st.error.set(std::nullopt);
                       // The first tick is due one second from now. advance_countdown sets each
                       // later one a second after the previous due time, not after the tick
                       // itself, so the count doesn't drift.
                       const auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                       st.rec_state.set(RecState{RecState::Counting{kCountdownSeconds, next}});
                       if (shell.overlay) shell.overlay->show(kCountdownSeconds, countdown_place(RecordSource{}));
                   },
               },
               st.rec_state.get().value);
}

// Runs once a tick is due. With 3 left it shows 2 and sets the next tick; at 1 it hides the
// overlay and starts the take.
void advance_countdown(Shell& shell) {
    const auto* counting = std::get_if<RecState::Counting>(&shell.state.rec_state.get().value);
    if (!counting) return;
    if (counting->left > 1) {
        const RecState::Counting next{counting->left - 1, counting->next + std::chrono::seconds(1)};
        shell.state.rec_state.set(RecState{next});
        if (shell.overlay) shell.overlay->show(next.left);
        return;
    }
    // Off the screen, as the X server knows it, before the first frame can be taken.
    if (shell.overlay) shell.overlay->hide();
    start_now(shell);
}

void cancel_countdown(Shell& shell) {
    // Does nothing outside Counting, so quit_app can call it in any state.
    if (!is(shell.state.rec_state.get(), RecState::Counting{})) return;
    if (shell.overlay) shell.overlay->hide();
    shell.state.rec_state.set(RecState{RecState::Idle{}});
}

std::chrono::steady_clock::duration recorded_so_far(const RecState::Recording& r,
                                                    std::chrono::steady_clock::time_point now) {
    // Measures from the start to now, or to the start of the present pause, less the earlier
    // pauses, and never goes below zero. Started at 0 s, with 10 s of earlier pauses, at 70 s: 60
    // s.
    return std::max(r.paused.value_or(now) - r.start - r.paused_before, std::chrono::steady_clock::duration{});
}

void toggle_pause(Shell& shell) {
    const auto* r = std::get_if<RecState::Recording>(&shell.state.rec_state.get().value);
    // Only a running take can pause: during Starting nothing happens.
    if (!r) return;
    RecState::Recording next = *r;
    const auto now = std::chrono::steady_clock::now();
    if (next.paused) {
        // The window steps aside before the take goes on, as it does at the start.
        if (shell.hide_window) shell.hide_window();
        shell.commands->push(CaptureCommand{CaptureCommand::Resume{}});
        // Paused at 30 s and resumed at 45 s adds 15 s to the paused time.
        next.paused_before += now - *next.paused;
        next.paused.reset();
    } else {
        shell.commands->push(CaptureCommand{CaptureCommand::Pause{}});
        next.paused = now;
    }
    shell.state.rec_state.set(RecState{next});
}

// When Idle it quits at once. Otherwise the take is stopped, unless it is already saving, and
// handle_capture_events quits once it sees Idle.
void quit_app(Shell& shell) {
    // A countdown is dropped, which leaves the state Idle, so the program quits now.
    cancel_countdown(shell);
    if (is(shell.state.rec_state.get(), RecState::Idle{})) {
        if (shell.quit) shell.quit();
        return;
    }
    // Ending now would lose the take: "screen.mov" is unfinished until the capture thread says Finished.
    shell.quitting = true;
    if (!is(shell.state.rec_state.get(), RecState::Saving{})) stop_recording(shell);
}

void handle_capture_events(Shell& shell) {
    AppState& st = shell.state;
    // Drains every waiting event in one call, in the order the events came.
    while (auto event = shell.events->try_pop()) {
        std::visit(Overloaded{
                       [&](const CaptureEvent::Choosing&) {
                           // An event that comes after the state has moved on, such as Started
                           // after Stop was pressed, is ignored.
                           if (is(st.rec_state.get(), RecState::Starting{}))
                               st.rec_state.set(RecState{RecState::Starting{.choosing = true}});
                       },
                       [&](const CaptureEvent::Started&) {
                           // The clock starts when the capture thread reports the start, not when
                           // Record was pressed.
                           if (is(st.rec_state.get(), RecState::Starting{}))
                               st.rec_state.set(RecState{RecState::Recording{std::chrono::steady_clock::now()}});
                       },
                       // Nothing of a pause is recorded: the window may show itself until the take goes on.
                       [&](const CaptureEvent::Paused&) {
                           if (shell.show_window && !shell.quitting) shell.show_window();
                       },
                       [&](const CaptureEvent::Resumed&) {},
                       [&](const CaptureEvent::Failed& f) {
                           st.error.set(f.text);
                           st.rec_state.set(RecState{RecState::Idle{}});
                           st.takes.set(list_takes());  // a take kept after an error mid-way is listed at once
                           if (shell.show_window && !shell.quitting) shell.show_window();
                       },
                       [&](const CaptureEvent::Finished& f) {
                           const RecordingResult& r = f.result;
                           // If the project can't be created, that is shown as an error, but the
                           // take is still listed and selected, and the state goes back to Idle.
                           auto project = Project::create_for_take(r.folder, r.duration, r.width, r.height);
                           if (!project) st.error.set("Can't save the project: " + project.error().text());
                           // What the take lost is said with the take, not as an error that outlives it.
                           if (const auto notes = recording_notes(r); !notes.empty()) {
                               std::string text;
                               // Several notes are joined by single spaces.
                               for (const auto& note : notes) text += (text.empty() ? "" : " ") + note;
                               st.notes.update([&](auto& all) { all[r.folder] = std::move(text); });
                           }
                           st.rec_state.set(RecState{RecState::Idle{}});
                           st.takes.set(list_takes());
                           st.selected.set(r.folder);
                           if (shell.show_window && !shell.quitting) shell.show_window();
                       },
                   },
                   event->value);
    }
    // Quitting waits until the events of the take have been handled and the state is Idle.
    if (shell.quitting && is(st.rec_state.get(), RecState::Idle{})) {
        shell.quitting = false;
        if (shell.quit) shell.quit();
    }
}

void watch_events(Shell& shell) {
    handle_capture_events(shell);
    // Each call moves the countdown by at most one step, even if more than one tick is overdue.
    if (const auto* c = std::get_if<RecState::Counting>(&shell.state.rec_state.get().value);
        c && std::chrono::steady_clock::now() >= c->next)
        advance_countdown(shell);
    if (shell.tray) {
        refresh_tray(*shell.tray, shell.state.rec_state.get());
        const RecordSettings& sound = shell.state.record_settings.get();
        // The last argument says whether the recorder is idle, the only state in which
        // choose_sound accepts a change.
        shell.tray->show_sound_choices(sound.microphone, sound.computer_sound,
                                       is(shell.state.rec_state.get(), RecState::Idle{}));
    }
}

// Gives the tray its main item, whether that item can be pressed, the title, whether a take is on,
// and the pause item. 65 s into a running take the title is "● 1:05".
TrayText tray_text(const RecState& state, std::chrono::steady_clock::time_point now) {
    return std::visit(Overloaded{
                          [](const RecState::Idle&) {
                              return TrayText{"Start Recording", true, ""};
                          },
                          [](const RecState::Counting& c) {
                              return TrayText{"Cancel Countdown", true, std::to_string(c.left) + "…"};
                          },
                          [](const RecState::Starting&) {
                              return TrayText{"Stop Recording", true, "…", true};
                          },
                          [&](const RecState::Recording& r) {
                              const std::string clock = clock_text(recorded_so_far(r, now));
                              if (r.paused)
                                  return TrayText{"Stop Recording", true, "Paused " + clock, true, "Resume Recording"};
                              return TrayText{"Stop Recording", true, "● " + clock, true, "Pause Recording"};
                          },
                          [](const RecState::Saving&) {
                              // A save can't be stopped, so its item can't be pressed.
                              return TrayText{"Saving…", false, "saving"};
                          },
                      },
                      state.value);
}

void refresh_tray(Tray& tray, const RecState& state) {
    const TrayText t = tray_text(state, std::chrono::steady_clock::now());
    tray.show(t.item, t.enabled, t.title, t.recording);
    tray.show_pause(t.pause_item);
}

void confirm_delete(const AppState& st, const std::filesystem::path& folder) {
    // The dialog closes whether or not the move works; on failure the list stays as it was.
    st.deleting.set(std::nullopt);
    auto moved = move_to_trash(folder);
    if (!moved) {
        st.error.set("Could not move the take to the Trash: " + moved.error().text());
        return;
    }
    // Deleting the selected take selects the first remaining take, if there is one; any other
    // selection stays.
    if (const auto& selected = st.selected.get(); selected && *selected == folder) st.selected.set(std::nullopt);
    st.takes.set(list_takes());
    if (!st.selected.get()) {
        const auto& takes = st.takes.get();
        if (!takes.empty()) st.selected.set(takes.front().path);
    }
}

// Builds the whole window: the style sheet, the sidebar wired to the shell's handlers, the delete
// dialog while a take is being deleted, and the editor for the selected take.
Node root_view(Ui& ui, Shell& shell) {
    AppState& st = shell.state;
    const auto& selected = st.selected.get();
    const auto& deleting = st.deleting.get();
    // The handlers keep the shell's address, so the shell has to outlive the view.
    Shell* s = &shell;
    ui.effect_on(shell.dialog_seen, st.deleting.version(), [&ui, open = deleting.has_value()] {
        // The dialog takes the keyboard the moment it shows, so Enter and Escape answer it.
        if (open) ui.evaluate("var m = document.querySelector('.modal'); if (m) m.focus();");
    });
    return Node::fragment({
        style_sheet(assets::style_css),
        div(cls("app"),
            sidebar(
                st, [s] { toggle_recording(*s); }, [s] { toggle_pause(*s); }, [s] { cancel_countdown(*s); },
                [s](const RecordSettings& settings) { choose_sound(*s, settings); }),
            when(deleting.has_value(), [&] { return delete_dialog(st, *deleting); }),
            main_(cls("main"),
                  selected ? editor(ui, *selected) : p(cls("empty pad"), "Record something to start editing."))),
    });
}

}  // namespace pellumo
