/*
 * Tests the shell's recording states, its sidebar, the tray's texts and the delete dialog by
 * driving the real root view rendered into a test page. Each test builds an App, which points the
 * library at a temporary folder through an environment variable, wires the command and event
 * queues, and counts the window and quit callbacks. A test then acts as the user (clicks, changes
 * and key events dispatched to places in the page) or as the capture thread (events pushed, then
 * handled). It reads back the commands sent, the state cell and the rendered HTML. App turns the
 * countdown off, so a start goes straight to Starting unless a test turns it back on.
 */
#include "app/shell.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <tuple>

#include "app/ui/test_page.h"
#include "testing/scoped.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

using testing::TempDir;

// The Trash is in the user's data folder, which the desktop reads once per process.
class DataHome : public ::testing::Environment {
public:
    // gtest runs this once, before any test, so every test in the process shares this data folder,
    // and the Trash moves of the delete tests land under a temporary folder.
    void SetUp() override { ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1); }

private:
    // Lives as long as the environment object, which gtest owns once it is added.
    TempDir dir_;
};
// Adding the environment at namespace scope registers it before the tests run, without touching
// main.
const auto* const kDataHome = ::testing::AddGlobalTestEnvironment(new DataHome);

// The shell over a library of the test's own, with queues standing in for the capture thread.
struct App {
    // Declared before `library`, whose initializer reads it; members are initialized in
    // declaration order.
    TempDir dir;
    fs::path library = dir.path() / "lib";
    ui::TestPage page;
    // The callbacks set below only count, so `hidden`, `shown` and `quits` tell a test which
    // window and program effects a step had.
    Shell shell;
    int shown = 0, hidden = 0, quits = 0;

    // The variable is set before make_app_state, so the shell lists this library and makes its new
    // take folders in it; it stays set for the App's life.
    explicit App(std::vector<std::string> takes = {}) {
        ::setenv("PELLUMO_LIBRARY", library.c_str(), 1);
        for (const auto& name : takes) make_take(name);
        shell.commands = std::make_shared<Queue<CaptureCommand>>();
        shell.events = std::make_shared<Queue<CaptureEvent>>();
        shell.hide_window = [this] { ++hidden; };
        shell.show_window = [this] { ++shown; };
        shell.quit = [this] { ++quits; };
        // Built after the takes exist, so the newest of them is selected from the start.
        shell.state = make_app_state(page.ui);
        // The root is a function run again on each render, so the page always shows what the
        // shell's cells hold at that moment.
        page.ui.set_root([this] { return root_view(page.ui, shell); });
        page.ui.render();
        // What follows a start is the same with or without the countdown, which has tests of its own.
        EXPECT_TRUE(shell.state.countdown.get()) << "on by default";
        // Goes through the real checkbox rather than setting the cell, so the view's own change
        // handler is part of every App.
        set_countdown(false);
    }
    // An ASSERT in a void helper returns only from the helper: the test is marked failed but its
    // caller goes on.
    void set_countdown(bool on) {
        ASSERT_TRUE(page.act("type=\"checkbox\"", "change", "on", on));
        page.ui.render();
        ASSERT_EQ(shell.state.countdown.get(), on);
    }
    // Clearing the variable keeps one App's library out of the next test;
    // ProblemsBecomeTheErrorLine changes it mid-test and relies on this.
    ~App() { ::unsetenv("PELLUMO_LIBRARY"); }

    // The screen file of 1,234,567 bytes reads as "1 MB" and the project of 125.9 seconds at
    // 1920×1080 as "2:05 · 1920×1080" in the sidebar.
    fs::path make_take(const std::string& name, bool with_project = true) {
        fs::create_directories(library / name);
        std::ofstream(library / name / kScreenFile) << std::string(1'234'567, 'x');
        if (with_project) {
            EXPECT_TRUE(Project::from_recording(125.9, 1920, 1080, EventLog{}).save(library / name / kProjectFile));
        }
        return library / name;
    }
    // The cell only hands out a const reference; the cast lets a test edit the state in place
    // without `set`, as PausesAndResumesARunningRecording does to move a start 65 seconds back.
    RecState& rec() { return const_cast<RecState&>(shell.state.rec_state.get()); }
    template <class S>
    bool in() {
        return std::holds_alternative<S>(shell.state.rec_state.get().value);
    }
    // Rendering after each step keeps the HTML checks in step with the state.
    void toggle() {
        toggle_recording(shell);
        page.ui.render();
    }
    // Pushes one event and handles it at once, as one round of the watcher would, without the
    // countdown and tray parts of that round.
    void send(CaptureEvent e) {
        shell.events->push(std::move(e));
        handle_capture_events(shell);
        page.ui.render();
    }
    // Drains the queue, so each call returns only what was sent since the last one; tests also
    // call it bare to drop a Start they don't check.
    std::vector<CaptureCommand> sent() {
        std::vector<CaptureCommand> out;
        while (auto c = shell.commands->try_pop()) out.push_back(std::move(*c));
        return out;
    }
    // A raw substring match: attribute order, escaping and spacing in the expected text must match
    // the renderer exactly.
    bool has(const std::string& text) const { return page.html().find(text) != std::string::npos; }
};

// An empty library selects nothing and shows both placeholders; the Record button is there, not in
// its "on" form.
TEST(Shell, AnEmptyLibraryShowsThePlaceholders) {
    App app;
    EXPECT_FALSE(app.shell.state.selected.get());
    EXPECT_TRUE(app.has("<p class=\"empty\">No recordings yet.</p>"));
    EXPECT_TRUE(app.has("<p class=\"empty pad\">Record something to start editing.</p>"));
    EXPECT_TRUE(
        app.has("<p class=\"hint\">Pellumo's icon in the notification area records from any app. Its windows are "
                "left out.</p>"))
        << "no shortcut was registered";
    EXPECT_TRUE(app.has("<button class=\"record\" data-h="));
}

// With `settings_path` set, each choice is written to that file; without it the choices would last
// only for this run.
TEST(Shell, TheSoundChoicesGoWithTheNextStartAndAreKept) {
    App app;
    app.shell.settings_path = app.dir.path() / "config" / "Pellumo" / "settings.json";
    // The device list is set directly and rendered; the options follow "Default microphone" in the
    // order given here.
    app.shell.state.microphones.set({{"alsa_input.usb", "USB Headset", false}, {"alsa_input.pci", "Built-in", true}});
    app.page.ui.render();
    EXPECT_TRUE(app.has(">Default microphone</option><option value=\"alsa_input.usb\">USB Headset</option>"));
    ASSERT_TRUE(app.page.act("name=\"microphone-device\"", "change", "alsa_input.usb"));
    ASSERT_TRUE(app.page.act("name=\"computer-sound\"", "change", "on", true));
    app.page.ui.render();
    // `microphone` stays true from the defaults; only the device and computer sound were changed
    // through the page.
    const RecordSettings chosen{.microphone = true, .microphone_device = "alsa_input.usb", .computer_sound = true};
    EXPECT_EQ(app.shell.state.record_settings.get(), chosen);
    EXPECT_TRUE(app.has("<option value=\"alsa_input.usb\" selected>USB Headset</option>"));

    // The start reads the choices at that moment, so the Start command carries the device and
    // computer sound chosen above.
    app.toggle();
    auto sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& options = std::get<CaptureCommand::Start>(sent[0].value).options;
    EXPECT_EQ(std::tuple(options.microphone, options.microphone_device, options.computer_sound),
              std::tuple(true, std::string("alsa_input.usb"), true));
    // While recording the choices are neither shown nor changed, from here or from the tray.
    EXPECT_FALSE(app.has("name=\"computer-sound\""));
    // A change asked for while recording is dropped: the cell still holds what was chosen before
    // the start.
    choose_sound(app.shell, RecordSettings{.microphone = false});
    EXPECT_EQ(app.shell.state.record_settings.get(), chosen);

    // The next run of the program starts with them; a microphone no longer there stays chosen, and says so.
    const LoadedSettings kept = load_settings(*app.shell.settings_path);
    EXPECT_EQ(kept.settings, chosen);
    // A second page and shell play the next run; it lists no microphones, so the kept device shows
    // as its id followed by "(not found)", still selected.
    ui::TestPage page;
    Shell next;
    next.state = make_app_state(page.ui, kept);
    page.ui.set_root([&] { return root_view(page.ui, next); });
    page.ui.render();
    EXPECT_NE(page.html().find("<option value=\"alsa_input.usb\" selected>alsa_input.usb (not found)</option>"),
              std::string::npos);
}

TEST(Shell, UnreadableSoundChoicesFallBackToTheDefaultsWithANote) {
    TempDir dir;
    // The file ends right after the first key, so it can't be parsed.
    std::ofstream(dir.path() / "settings.json") << "{\"microphone\": ";
    ui::TestPage page;
    Shell shell;
    shell.state = make_app_state(page.ui, load_settings(dir.path() / "settings.json"));
    EXPECT_EQ(shell.state.record_settings.get(), RecordSettings{});
    ASSERT_TRUE(shell.state.error.get());
    // The note from the failed load becomes the first error line.
    EXPECT_TRUE(shell.state.error.get()->starts_with("Your recording choices couldn't be read, so the defaults are used"));
    // The defaults start at 60 fps with the microphone on and the app's own clicks dropped.
    EXPECT_EQ(start_options(shell.state.record_settings.get()),
              (StartOptions{.fps = 60, .microphone = true, .drop_own_clicks = true}));
}

// The folder names order by time, so "2025-03-08 09.00.00" is the newest; it is selected, its item
// carries class "on", and the editor is shown.
TEST(Shell, TheNewestTakeIsOpenAtStart) {
    App app({"2025-03-07 14.05.09", "2025-03-08 09.00.00"});
    ASSERT_TRUE(app.shell.state.selected.get());
    EXPECT_EQ(app.shell.state.selected.get()->filename(), "2025-03-08 09.00.00");
    EXPECT_TRUE(app.has("<li data-key=\"take " + (app.library / "2025-03-08 09.00.00").string() + "\" class=\"on\""));
    // 125.9 seconds reads as 2:05 and 1,234,567 bytes as 1 MB.
    EXPECT_TRUE(app.has("<span class=\"meta\">2:05 · 1920×1080 · 1 MB<button class=\"link\" title=\"Show in Folder\""));
    EXPECT_TRUE(app.has("class=\"editor\""));

    // Clicking the other take opens it; its Folder link and trash button don't select it.
    const std::string other = "data-key=\"take " + (app.library / "2025-03-07 14.05.09").string() + "\"";
    // The click lands on the item whose data-key names the older take's folder.
    ASSERT_TRUE(app.page.click(other));
    app.page.ui.render();
    EXPECT_EQ(app.shell.state.selected.get()->filename(), "2025-03-07 14.05.09");
}

// Idle, then Starting on the first press, Saving on the second, and no change on a third while
// saving.
TEST(Shell, ToggleStartsStopsAndIgnoresPressesWhileSaving) {
    App app;
    app.toggle();
    ASSERT_TRUE(app.in<RecState::Starting>());
    // The window is hidden as the recording starts, because X11 can't leave it out of the grab.
    EXPECT_EQ(app.hidden, 1) << "the window steps out of the recording";
    auto sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    const auto& start = std::get<CaptureCommand::Start>(sent[0].value);
    // The take's folder already exists under this test's library when Start is sent.
    EXPECT_EQ(start.folder.parent_path(), app.library);
    EXPECT_TRUE(fs::is_directory(start.folder));
    EXPECT_EQ(start.options, (StartOptions{.fps = 60, .microphone = true, .drop_own_clicks = true}));
    EXPECT_TRUE(app.has("<button class=\"record on\" data-h=") && app.has(">Stop</button>"));

    app.toggle();
    EXPECT_TRUE(app.in<RecState::Saving>());
    EXPECT_TRUE(std::holds_alternative<CaptureCommand::Stop>(app.sent().at(0).value));
    // While saving, the button is disabled and reads "Saving…".
    EXPECT_TRUE(app.has("<button class=\"record\" disabled data-h=") && app.has(">Saving…</button>"));

    app.toggle();
    EXPECT_TRUE(app.in<RecState::Saving>());
    EXPECT_TRUE(app.sent().empty()) << "a press while saving does nothing";

    // A Started that comes in after Stop was sent is ignored: the state stays Saving.
    app.send({CaptureEvent::Started{}});
    EXPECT_TRUE(app.in<RecState::Saving>()) << "Started after Stop leaves Saving";
}

// The hint names the key the desktop bound, which the user may have changed there; with none, the tray.
// A stop from the tray's menu carries where the user began to stop; a start ignores it.
TEST(Shell, AStopFromTheMenuEndsTheTakeWhereTheMenuOpened) {
    App app;
    // Two seconds back, as if the tray's menu had opened then.
    const auto opened = std::chrono::steady_clock::now() - seconds(2);
    // On a start the time is ignored and Start is sent as always.
    toggle_recording(app.shell, opened);
    ASSERT_TRUE(app.in<RecState::Starting>());
    ASSERT_TRUE(std::holds_alternative<CaptureCommand::Start>(app.sent().at(0).value));
    app.send({CaptureEvent::Started{}});
    toggle_recording(app.shell, opened);
    EXPECT_TRUE(app.in<RecState::Saving>());
    // On the stop the time is passed on as the Stop command's `at`.
    EXPECT_EQ(std::get<CaptureCommand::Stop>(app.sent().at(0).value).at, opened);
}

// Sizes under a megabyte read in kilobytes.
TEST(Shell, ASmallTakesSizeReadsInKilobytes) {
    App app;
    // 776,000 bytes read as 776 KB, and 999 bytes still read as 1 KB.
    for (const auto& [name, bytes] :
         {std::pair{"2025-03-07 14.05.09", 776'000}, std::pair{"2025-03-07 14.05.10", 999}}) {
        app.make_take(name);
        std::ofstream(app.library / name / kScreenFile, std::ios::trunc) << std::string(bytes, 'x');
    }
    // make_take writes only files, so the cell is refilled from list_takes to show the new takes.
    app.shell.state.takes.set(list_takes());
    app.page.ui.render();
    EXPECT_TRUE(app.has("<span class=\"meta\">2:05 · 1920×1080 · 776 KB<button")) << app.page.html();
    EXPECT_TRUE(app.has("<span class=\"meta\">2:05 · 1920×1080 · 1 KB<button")) << app.page.html();
}

TEST(Shell, TheHintNamesTheBoundShortcut) {
    const std::string tail = "Pellumo's icon in the notification area records from any app. Its windows are left out.";
    const struct Case {
        std::optional<std::string> shortcut;
        std::string hint;
    } cases[] = {
        {std::nullopt, tail},
        {"Ctrl+Shift+2", "Ctrl+Shift+2 or " + tail},
        {"Super+R", "Super+R or " + tail},
    };
    App app;
    // Each case sets the shortcut cell and renders again; a bound key is put before the tray
    // sentence, joined by " or ".
    for (const auto& c : cases) {
        app.shell.state.shortcut.set(c.shortcut);
        app.page.ui.render();
        EXPECT_TRUE(app.has("<p class=\"hint\">" + c.hint + "</p>")) << c.shortcut.value_or("none") << "\n"
                                                                     << app.page.html();
    }
}

// While the desktop asks which screen to share, the window says so and Stop cancels; a late word from the
// capture thread changes nothing.
TEST(Shell, TheWindowSaysWhileTheDesktopAsksForTheScreen) {
    const std::string waiting =
        "<p class=\"waiting\">Waiting for you to choose the screen to share in the desktop's "
        "dialog. Stop cancels.</p>";
    App app;
    // Choosing while idle is ignored: no start was asked for.
    app.send({CaptureEvent::Choosing{}});
    EXPECT_TRUE(app.in<RecState::Idle>());
    EXPECT_FALSE(app.has(waiting));

    app.toggle();
    // Drops the Start, which this test doesn't check.
    app.sent();
    EXPECT_FALSE(app.has(waiting)) << "not before the desktop asks";
    app.send({CaptureEvent::Choosing{}});
    ASSERT_TRUE(app.in<RecState::Starting>());
    EXPECT_TRUE(app.has(waiting));
    EXPECT_TRUE(app.has(">Stop</button>"));

    // Stop while the desktop asks sends Stop and moves to Saving, and the waiting line goes.
    app.toggle();
    EXPECT_TRUE(std::holds_alternative<CaptureCommand::Stop>(app.sent().at(0).value));
    EXPECT_TRUE(app.in<RecState::Saving>());
    EXPECT_FALSE(app.has(waiting));
    app.send({CaptureEvent::Choosing{}});
    EXPECT_TRUE(app.in<RecState::Saving>());
    // The cancelled start comes back as Failed, which brings the state back to Idle.
    app.send({CaptureEvent::Failed{"The recording was cancelled before it started"}});
    EXPECT_TRUE(app.in<RecState::Idle>());
    EXPECT_FALSE(app.has(waiting));

    // Once the first frame is in, the question was answered.
    app.toggle();
    // Choosing followed by Started ends in Recording, with the waiting line gone.
    app.send({CaptureEvent::Choosing{}});
    app.send({CaptureEvent::Started{}});
    EXPECT_TRUE(app.in<RecState::Recording>());
    EXPECT_FALSE(app.has(waiting));
}

// Pause and Resume go to the capture thread only while a recording runs; paused, the window shows itself (nothing of
// a pause is recorded) with the time so far, and steps aside again before the take goes on.
TEST(Shell, PausesAndResumesARunningRecording) {
    App app;
    // With nothing recording, and again while only Starting, toggle_pause sends nothing.
    toggle_pause(app.shell);
    EXPECT_TRUE(app.sent().empty()) << "nothing to pause";
    app.toggle();
    app.sent();
    toggle_pause(app.shell);
    EXPECT_TRUE(app.sent().empty()) << "not before the first frame";
    app.send({CaptureEvent::Started{}});
    ASSERT_TRUE(app.in<RecState::Recording>());
    EXPECT_TRUE(app.has(">Pause</button>"));
    auto& r = std::get<RecState::Recording>(app.rec().value);
    // Moves the start 65 seconds back, so the paused time reads "1:05".
    r.start -= seconds(65);

    toggle_pause(app.shell);
    app.page.ui.render();
    auto sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CaptureCommand::Pause>(sent[0].value));
    // The window is shown only when the capture thread answers Paused, not when Pause is sent.
    const int shown = app.shown;
    app.send({CaptureEvent::Paused{}});
    EXPECT_EQ(app.shown, shown + 1);
    EXPECT_TRUE(app.has("<p class=\"paused\">Paused 1:05</p>")) << app.page.html();
    EXPECT_TRUE(app.has(">Resume</button>"));

    const int hidden = app.hidden;
    // Resume hides the window at once, before the capture thread has answered, so the window is
    // out of the picture when the take goes on.
    toggle_pause(app.shell);
    app.page.ui.render();
    sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<CaptureCommand::Resume>(sent[0].value));
    EXPECT_EQ(app.hidden, hidden + 1);
    EXPECT_FALSE(app.has("class=\"paused\""));
    EXPECT_TRUE(app.has(">Pause</button>"));

    // Stopped while paused, the take is saved as any other.
    toggle_pause(app.shell);
    app.toggle();
    EXPECT_TRUE(std::holds_alternative<CaptureCommand::Stop>(app.sent().back().value));
    EXPECT_TRUE(app.in<RecState::Saving>());
    EXPECT_FALSE(app.has(">Pause</button>") || app.has(">Resume</button>"));
}

TEST(Shell, AFinishedRecordingBecomesTheSelectedTake) {
    App app({"2025-03-07 14.05.09"});
    app.toggle();
    const auto folder = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    app.send({CaptureEvent::Started{}});
    ASSERT_TRUE(app.in<RecState::Recording>());
    app.toggle();
    // Gives the new folder a screen file before Finished is handled.
    std::ofstream(folder / kScreenFile) << "video";
    // Finished brings the state to Idle, shows the window again, writes the project with the
    // reported size and length, and selects the new take at the head of the list.
    app.send({CaptureEvent::Finished{{.folder = folder, .duration = 3.5, .width = 1280, .height = 720}}});

    EXPECT_TRUE(app.in<RecState::Idle>());
    EXPECT_EQ(app.shown, 1) << "the window comes back";
    EXPECT_EQ(app.shell.state.selected.get(), folder);
    ASSERT_EQ(app.shell.state.takes.get().size(), 2u);
    EXPECT_EQ(app.shell.state.takes.get()[0].path, folder) << "newest first";
    const auto project = Project::load(folder / kProjectFile);
    ASSERT_TRUE(project);
    EXPECT_EQ(project->duration, 3.5);
    EXPECT_EQ(project->width, 1280u);
    EXPECT_FALSE(app.shell.state.error.get());
}

// With the countdown on, a start shows 3, 2, 1 and only then makes the take's folder, steps out of the picture and
// starts; nothing of it is recorded.
TEST(Shell, TheCountdownStartsTheRecordingAfterItsLastNumber) {
    App app;
    app.set_countdown(true);
    app.toggle();
    // Each round checks the number shown and that nothing is recorded, hidden or made yet, then
    // advances once; after "1" the advance starts the recording.
    for (const int left : {3, 2, 1}) {
        const auto* counting = std::get_if<RecState::Counting>(&app.rec().value);
        ASSERT_TRUE(counting) << left;
        EXPECT_EQ(counting->left, left);
        EXPECT_TRUE(app.has("<p class=\"waiting\">Starting in " + std::to_string(left) + "… Esc cancels.</p>"));
        EXPECT_TRUE(app.has(">Cancel</button>"));
        EXPECT_FALSE(app.has("type=\"checkbox\"")) << "the choice is made by now";
        EXPECT_TRUE(app.sent().empty()) << "nothing recorded during the countdown";
        EXPECT_EQ(app.hidden, 0) << "the window stays, with its Cancel";
        EXPECT_FALSE(fs::exists(app.library) && !fs::is_empty(app.library)) << "no take folder yet";
        advance_countdown(app.shell);
        app.page.ui.render();
    }
    // Only now is the window hidden, the folder made and Start sent.
    ASSERT_TRUE(app.in<RecState::Starting>());
    EXPECT_EQ(app.hidden, 1);
    auto sent = app.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(fs::is_directory(std::get<CaptureCommand::Start>(sent[0].value).folder));
    EXPECT_TRUE(app.has(">Stop</button>"));

    // An advance outside a countdown, as from a late watcher round, does nothing.
    advance_countdown(app.shell);
    EXPECT_TRUE(app.in<RecState::Starting>()) << "no countdown to advance";
    EXPECT_TRUE(app.sent().empty());
}

// Every way out of a countdown leaves nothing behind: no take folder, nothing sent, the window as it was; a quit
// ends the program at once.
TEST(Shell, ACountdownCancelsWithoutATrace) {
    // Each case cancels the countdown another way; only quitting calls `quit`, once.
    struct Case {
        const char* how;
        std::function<void(App&)> cancel;
        int quits;
    } cases[] = {
        {"a second toggle", [](App& app) { app.toggle(); }, 0},
        {"the Cancel button", [](App& app) { ASSERT_TRUE(app.page.click("class=\"record\"")); }, 0},
        {"Escape in the window",
         [](App& app) {
             ui::Event escape;
             escape.type = "keydown";
             escape.key = "Escape";
             // Escape is sent to the sidebar, where the window's key handling catches it.
             ASSERT_TRUE(app.page.ui.dispatch(app.page.address(R"(class="sidebar")"), escape));
         },
         0},
        {"quitting", [](App& app) { quit_app(app.shell); }, 1},
    };
    // A fresh App for each case, advanced once, so the count stands at 2 when it is cancelled.
    for (const auto& c : cases) {
        App app;
        app.set_countdown(true);
        app.toggle();
        advance_countdown(app.shell);
        ASSERT_TRUE(app.in<RecState::Counting>()) << c.how;
        c.cancel(app);
        app.page.ui.render();
        EXPECT_TRUE(app.in<RecState::Idle>()) << c.how;
        EXPECT_EQ(app.quits, c.quits) << c.how;
        EXPECT_TRUE(app.sent().empty()) << c.how;
        EXPECT_EQ(app.hidden, 0) << c.how;
        EXPECT_FALSE(fs::exists(app.library) && !fs::is_empty(app.library)) << c.how;
        EXPECT_TRUE(app.has(">Record</button>")) << c.how;
        // A step due from before the cancel starts nothing.
        advance_countdown(app.shell);
        EXPECT_TRUE(app.in<RecState::Idle>()) << c.how << ": a late step starts nothing";
    }
}

TEST(Shell, QuittingWhileRecordingSavesTheTakeFirst) {
    App idle;
    // Quit with nothing recording ends the program at once and sends nothing.
    quit_app(idle.shell);
    EXPECT_EQ(idle.quits, 1) << "with nothing recording the program ends at once";
    EXPECT_TRUE(idle.sent().empty());

    // Recording, starting or already saving: the take is finished and saved, then the program ends; a second
    // Exit meanwhile sends nothing more.
    for (const int stage : {0, 1, 2}) {
        // Stage 0 quits while Starting, 1 while Recording, 2 while already Saving.
        App app;
        app.toggle();
        const auto folder = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
        if (stage >= 1) app.send({CaptureEvent::Started{}});
        if (stage == 2) app.toggle();
        app.sent();
        quit_app(app.shell);
        // A second quit while the take is being saved sends no second Stop.
        quit_app(app.shell);
        const auto commands = app.sent();
        // In stage 2 the Stop was already sent by the toggle and drained above, so the quits add
        // nothing.
        EXPECT_EQ(commands.size(), stage == 2 ? 0u : 1u) << stage;
        for (const auto& c : commands) EXPECT_TRUE(std::holds_alternative<CaptureCommand::Stop>(c.value)) << stage;
        EXPECT_TRUE(app.in<RecState::Saving>()) << stage;
        EXPECT_EQ(app.quits, 0) << "not before the take is saved; stage " << stage;

        std::ofstream(folder / kScreenFile) << "video";
        app.send({CaptureEvent::Finished{{.folder = folder, .duration = 3.5, .width = 1280, .height = 720}}});
        EXPECT_TRUE(Project::load(folder / kProjectFile)) << stage;
        EXPECT_EQ(app.quits, 1) << stage;
        // When quitting, Finished neither shows the window again nor stops the project being
        // written before `quit` is called.
        EXPECT_EQ(app.shown, 0) << "the window doesn't come back only to go; stage " << stage;
    }

    // A recording that fails ends the program all the same.
    App failing;
    // Quits while Starting, then the start fails: the program ends all the same.
    failing.toggle();
    quit_app(failing.shell);
    failing.send({CaptureEvent::Failed{"Can't capture the screen: no monitor"}});
    EXPECT_EQ(failing.quits, 1);
}

TEST(Shell, ProblemsBecomeTheErrorLine) {
    App app;
    app.toggle();
    const auto folder = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    app.send({CaptureEvent::Failed{"Can't capture the screen: no monitor"}});
    EXPECT_TRUE(app.in<RecState::Idle>());
    // A failure shows the window again and puts the message in the error line.
    EXPECT_EQ(app.shown, 1);
    EXPECT_TRUE(app.has("<p class=\"error\">Can't capture the screen: no monitor</p>"));

    // A project that can't be written is reported, and the take is still listed and opened.
    app.toggle();
    // A new start clears the previous error.
    EXPECT_FALSE(app.shell.state.error.get()) << "a new recording clears the error";
    const auto second = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    std::ofstream(second / kScreenFile) << "video";
    // A directory at the project file's path makes the save fail.
    fs::create_directories(second / kProjectFile / "in the way");
    app.send({CaptureEvent::Finished{{.folder = second, .duration = 2.0, .width = 640, .height = 480}}});
    ASSERT_TRUE(app.shell.state.error.get());
    EXPECT_TRUE(app.shell.state.error.get()->starts_with("Can't save the project: "));
    // The take is still selected and first in the list even though its project couldn't be
    // written.
    EXPECT_EQ(app.shell.state.selected.get(), second);
    EXPECT_EQ(app.shell.state.takes.get().at(0).path, second);
    (void)folder;

    // What the machine cost the take is said after it; a take kept after a failure is listed.
    app.toggle();
    const auto third = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    std::ofstream(third / kScreenFile) << "video";
    app.send({CaptureEvent::Finished{
        {.folder = third, .duration = 2.0, .width = 640, .height = 480, .dropped_frames = 12}}});
    EXPECT_FALSE(app.shell.state.error.get()) << "what a take lost is said with the take, not as an error";
    const std::string third_item = "<li data-key=\"take " + third.string() + "\"";
    EXPECT_TRUE(app.has("<span class=\"note\">12 frames dropped: the machine was busy.</span>")) << app.page.html();
    // What the screen had to leave out (a Wayland desktop without clicks, say) is said once, after the machine's cost.
    app.toggle();
    const auto noted = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    std::ofstream(noted / kScreenFile) << "video";
    const std::string clicks = "Clicks are not recorded: no mouse was found.";
    app.send({CaptureEvent::Finished{
        {.folder = noted, .duration = 2.0, .width = 640, .height = 480, .dropped_frames = 1, .notes = {clicks}}}});
    EXPECT_FALSE(app.shell.state.error.get());
    EXPECT_TRUE(app.has("<span class=\"note\">1 frame dropped: the machine was busy. " + clicks + "</span>"));
    // Each note stays with its own take, below its name and size.
    const std::string html = app.page.html();
    // The note must come before this take's closing </li>, so it stays with its own item.
    const auto third_at = html.find(third_item);
    ASSERT_NE(third_at, std::string::npos);
    EXPECT_LT(html.find("12 frames dropped", third_at), html.find("</li>", third_at));
    app.toggle();
    const auto fourth = std::get<CaptureCommand::Start>(app.sent().at(0).value).folder;
    std::ofstream(fourth / kScreenFile) << "video";
    // The fourth take has a screen file when it fails, so it is listed first.
    app.send({CaptureEvent::Failed{"Writing the recording: No space left on device"}});
    EXPECT_EQ(app.shell.state.takes.get().at(0).path, fourth);

    // The library can't be made: nothing goes to the capture thread.
    std::ofstream(app.dir.path() / "file") << "x";
    ::setenv("PELLUMO_LIBRARY", (app.dir.path() / "file" / "lib").c_str(), 1);
    // A library path under a regular file can't be made, so the start stops before sending
    // anything and reports the folder error.
    app.toggle();
    EXPECT_TRUE(app.in<RecState::Idle>());
    EXPECT_TRUE(app.sent().empty());
    ASSERT_TRUE(app.shell.state.error.get());
    EXPECT_TRUE(app.shell.state.error.get()->starts_with("Can't create the take's folder: "))
        << *app.shell.state.error.get();
}

TEST(Shell, TrayTextFollowsTheState) {
    // 1000 seconds past the clock's epoch, so the times set back below stay positive.
    const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
    struct Case {
        RecState state;
        TrayText text;
    } cases[] = {
        {{RecState::Idle{}}, {"Start Recording", true, "", false}},
        {{RecState::Counting{2, t0}}, {"Cancel Countdown", true, "2…", false}},
        {{RecState::Starting{}}, {"Stop Recording", true, "…", true}},
        {{RecState::Recording{t0 - seconds(7)}}, {"Stop Recording", true, "● 0:07", true, "Pause Recording"}},
        {{RecState::Recording{t0 - seconds(750) - std::chrono::milliseconds(500)}},
         {"Stop Recording", true, "● 12:30", true, "Pause Recording"}},
        {{RecState::Saving{}}, {"Saving…", false, "saving", false}},
        // The time so far leaves the pauses out, and stands still while paused.
        {{RecState::Recording{t0 - seconds(100), std::nullopt, seconds(40)}},
         {"Stop Recording", true, "● 1:00", true, "Pause Recording"}},
        {{RecState::Recording{t0 - seconds(100), t0 - seconds(30), seconds(40)}},
         {"Stop Recording", true, "Paused 0:30", true, "Resume Recording"}},
    };
    for (const auto& c : cases) EXPECT_EQ(tray_text(c.state, t0), c.text) << c.text.title;
}

TEST(Shell, DeletingTheOpenTakeOpensTheNewestLeft) {
    App app({"2025-03-07 14.05.09", "2025-03-08 09.00.00"});
    const auto newest = app.library / "2025-03-08 09.00.00";
    // The first trash button is on the newest take, which is listed first.
    ASSERT_TRUE(app.page.click(R"(title="Move to the Trash…")"));
    app.page.ui.render();
    EXPECT_EQ(app.shell.state.deleting.get(), newest);
    EXPECT_EQ(app.shell.state.selected.get(), newest) << "the trash button doesn't select";
    EXPECT_TRUE(app.has("<p class=\"delete-name\">2025-03-08 09.00.00</p>"));
    EXPECT_FALSE(app.has("The video you exported is not touched."));
    // The page's last script moves the focus to the dialog.
    EXPECT_TRUE(app.page.scripts.back().find(".modal") != std::string::npos) << "the dialog takes the focus";

    ASSERT_TRUE(app.page.click(R"(class="modal")")) << "a click inside the dialog stops there";
    app.page.ui.render();
    EXPECT_TRUE(app.shell.state.deleting.get());

    // Enter on one of its buttons is that button's press, not the dialog's; on the dialog itself it confirms.
    ui::Event enter;
    enter.type = "keydown";
    enter.key = "Enter";
    // An Enter from a child of the dialog (`on_self` false) leaves it open.
    ASSERT_TRUE(app.page.ui.dispatch(app.page.address(R"(class="modal")"), enter));
    app.page.ui.render();
    EXPECT_EQ(app.shell.state.deleting.get(), newest);
    // An Enter on the dialog itself moves the take to the Trash in the data folder set above.
    enter.on_self = true;
    ASSERT_TRUE(app.page.ui.dispatch(app.page.address(R"(class="modal")"), enter));
    app.page.ui.render();
    EXPECT_FALSE(app.shell.state.deleting.get());
    EXPECT_FALSE(fs::exists(newest));
    // With the open take gone, the newest take left is selected.
    EXPECT_EQ(app.shell.state.selected.get(), app.library / "2025-03-07 14.05.09");
    EXPECT_EQ(app.shell.state.takes.get().size(), 1u);
}

TEST(Shell, TheDeleteDialogCancelsAndNamesAnExport) {
    App app({"2025-03-07 14.05.09"});
    // An export named as the take's folder plus ".mp4" beside it adds the sentence about the
    // exported video.
    std::ofstream(app.library / "2025-03-07 14.05.09.mp4") << "exported";
    app.shell.state.deleting.set(app.library / "2025-03-07 14.05.09");
    app.page.ui.render();
    EXPECT_TRUE(app.has("from there. The video you exported is not touched.</p>"));
    ui::Event escape;
    escape.type = "keydown";
    escape.key = "Escape";
    // Escape closes the dialog and leaves the take in place.
    ASSERT_TRUE(app.page.ui.dispatch(app.page.address(R"(class="modal")"), escape));
    app.page.ui.render();
    EXPECT_FALSE(app.shell.state.deleting.get());
    EXPECT_TRUE(fs::exists(app.library / "2025-03-07 14.05.09"));

    app.shell.state.deleting.set(app.library / "2025-03-07 14.05.09");
    app.page.ui.render();
    // A click on the backdrop also cancels; the cell is checked without a render.
    ASSERT_TRUE(app.page.click(R"(class="modal-backdrop")"));
    EXPECT_FALSE(app.shell.state.deleting.get());
}

}  // namespace
}  // namespace pellumo
