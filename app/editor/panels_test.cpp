// The pause and export panels: their texts, what each state shows, and the work they start run for real (the
// sound analysis and the export by ffmpeg) with the test's own thread as the UI thread.
#include "app/editor/panels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

#include "app/ui/test_page.h"
#include "testing/media.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;
using testing::ScreenSpec;

// A plain substring search over the rendered markup.
bool has(const std::string& html, const std::string& text) { return html.find(text) != std::string::npos; }

// The opening tag of the checkbox.
std::string checkbox(const std::string& html) {
    // Finds the first checkbox's type attribute, then cuts from the `<` before it to the `>` after
    // it, so flags such as " checked" and " disabled" can be looked for. In the pause panel this
    // first checkbox is the pause-removal box. With no checkbox the result is empty, so both flag
    // checks read false.
    const auto at = html.find("type=\"checkbox\"");
    if (at == std::string::npos) return {};
    return html.substr(html.rfind('<', at), html.find('>', at) - html.rfind('<', at) + 1);
}

// `min_pause_text` rounds to one decimal, so 2.96 shows as 3.0.
TEST(PanelTexts, ValuesHintsAndProgress) {
    EXPECT_EQ(threshold_text(-45), "-45 dB");
    EXPECT_EQ(threshold_text(-60), "-60 dB");
    EXPECT_EQ(threshold_text(-25), "-25 dB");
    EXPECT_EQ(min_pause_text(1.0), "1.0 s");
    EXPECT_EQ(min_pause_text(0.3), "0.3 s");
    EXPECT_EQ(min_pause_text(2.96), "3.0 s");

    struct Row {
        double duration;
        std::vector<Cut> cuts;
        std::string count, rest;
    };
    // Every hint's second text ends with this sentence; only the count and the two durations vary.
    const std::string tail = ". The hatched stretches on the timeline are cut; click one to keep it.";
    // Cuts whose third field is true are neither counted nor subtracted. In the fourth row the
    // three others span 1 + 1.5 + 1 = 3.5 s, so 70 s (1:10) becomes 66.5 s, shown as 1:06. The
    // first rows show that 125.9 s gives 2:05, so seconds are dropped, not rounded. Zero and
    // negative durations both show 0:00.
    const Row rows[] = {
        {125.9, {}, "0 cuts", " · 2:05 → 2:05" + tail},
        {125.9, {{10, 20, false}}, "1 cut", " · 2:05 → 1:55" + tail},
        {125.9, {{10, 20, true}}, "0 cuts", " · 2:05 → 2:05" + tail},
        {70, {{1, 2, false}, {3, 4, true}, {5, 6.5, false}, {8, 9, false}}, "3 cuts", " · 1:10 → 1:06" + tail},
        {0, {}, "0 cuts", " · 0:00 → 0:00" + tail},
        {-3, {}, "0 cuts", " · 0:00 → 0:00" + tail},
    };
    for (const Row& row : rows) {
        // A fresh project for each row, given default pause settings and then the row's cut list
        // set directly, with no analysis involved.
        Project project = Project::from_recording(row.duration, 1920, 1080, EventLog{});
        project.blanks = BlankParams{};
        project.cuts = row.cuts;
        EXPECT_EQ(pause_hint(project), std::make_pair(row.count, row.rest)) << row.duration << " " << row.cuts.size();
    }

    // The bar's width keeps a decimal where there is one (0.123 gives 12.3%). The hint rounds to
    // whole percent: 0.071 gives 7% and 0.996 gives 100%.
    EXPECT_EQ(progress_width(0), "0%");
    EXPECT_EQ(progress_width(0.5f), "50%");
    EXPECT_EQ(progress_width(0.123f), "12.3%");
    EXPECT_EQ(progress_width(1), "100%");
    EXPECT_EQ(progress_hint(0, false), "0%");
    EXPECT_EQ(progress_hint(0.071f, false), "7%");
    EXPECT_EQ(progress_hint(0.996f, false), "100%");
    EXPECT_EQ(progress_hint(0.42f, true), "Getting ffmpeg (first export only)… 42%");
}

// A take folder: a recording made by ffmpeg (or `garbage` in its place, or nothing) and its project.
struct Take {
    testing::TempDir dir;
    // The take folder inside the temporary directory. Exports are written beside it, in the
    // temporary directory itself.
    fs::path folder = dir.path() / "2024-05-01 10.12.33";

    // With a spec, ffmpeg makes the recording. A non-empty `garbage` then overwrites whatever is
    // there, or stands alone when there is no spec. The saved project takes its length and size
    // from the spec, or from ScreenSpec's defaults when there is none.
    explicit Take(std::optional<ScreenSpec> spec, std::string garbage = {}) {
        fs::create_directories(folder);
        if (spec) {
            EXPECT_TRUE(testing::make_screen(folder / kScreenFile, *spec));
        }
        if (!garbage.empty()) testing::write_file(folder / kScreenFile, garbage);
        const ScreenSpec s = spec.value_or(ScreenSpec{});
        EXPECT_TRUE(Project::from_recording(s.seconds, s.width, s.height, EventLog{}).save(folder / kProjectFile));
    }
    // Reads the project back from disk and dereferences it, so the file must load. The tests use
    // it to tell saved changes from changes held only in the cell.
    Project saved() const { return *Project::load(folder / kProjectFile); }
};

// The pause panel alone, on cells of the test's own.
struct PauseView {
    ui::TestPage page;
    EditContext ctx;
    ui::Cell<AnalysisState> analysis;
    std::shared_ptr<const EventLog> log;

    // The five cells are built in the order EditContext takes them: the project, the history, an
    // optional project, the folder and an optional text.
    PauseView(const fs::path& folder, Project project, AnalysisState state, EventLog events = {})
        : ctx{page.ui.cell(std::move(project)), page.ui.cell(History{}), page.ui.cell(std::optional<Project>{}),
              page.ui.cell(folder), page.ui.cell(std::optional<std::string>{})},
          analysis(page.ui.cell(std::move(state))),
          log(std::make_shared<const EventLog>(std::move(events))) {
        page.ui.set_root([this] { return pause_panel(page.ui, ctx, analysis, log); });
        // This first render is where the panel starts an analysis on its own, when the project has
        // pause removal on and the state is Idle.
        page.ui.render();
    }
    const std::string& html() const { return page.html(); }
    // Sends a change with "on" and the checked flag to the first element matching
    // `type="checkbox"`, then renders so the html shows the outcome.
    void check(bool on) {
        ASSERT_TRUE(page.act("type=\"checkbox\"", "change", "on", on));
        page.ui.render();
    }
    // Waits for the analysis's outcome and shows it.
    void finish() {
        // Runs what the worker thread posted back to the loop, and fails if nothing ever arrives.
        // The render afterwards shows the new state.
        ASSERT_TRUE(page.loop->run_posted()) << "the analysis never reported back";
        page.ui.render();
    }
};

// The sound panel alone: a volume for each source the take has, the two finishing filters, and what they save.
TEST(SoundPanel, ShowsTheTakesSourcesAndSavesEachChange) {
    // No recording file here: the sound panel only reads the sources it is given and saves the
    // project.
    Take take(std::nullopt);
    struct Row {
        std::vector<SoundSource> sources;
        std::vector<std::string> shown, hidden;
    } rows[] = {
        {{SoundSource::Microphone, SoundSource::ComputerSound},
         {">Microphone</span>", ">Computer sound</span>", "Reduce noise", "Even loudness"},
         {"no sound"}},
        {{SoundSource::ComputerSound}, {">Computer sound</span>"}, {">Microphone</span>"}},
        {{}, {"This recording has no sound."}, {"Reduce noise", "Even loudness", ">Microphone</span>"}},
    };
    // Rows share one take folder, so later rows load the project as the two-source row saved it.
    for (const Row& row : rows) {
        ui::TestPage page;
        EditContext ctx{page.ui.cell(Project::load(take.folder / kProjectFile).value()), page.ui.cell(History{}),
                        page.ui.cell(std::optional<Project>{}), page.ui.cell(take.folder),
                        page.ui.cell(std::optional<std::string>{})};
        page.ui.set_root([&] { return sound_panel(ctx, row.sources); });
        page.ui.render();
        for (const auto& text : row.shown) EXPECT_TRUE(has(page.html(), text)) << text;
        for (const auto& text : row.hidden) EXPECT_FALSE(has(page.html(), text)) << text;
        // Only the row with both sources goes on to edit and save.
        if (row.sources.size() != 2) continue;

        // The computer's sound muted, noise reduction on with its strength, even loudness on: each saved.
        ASSERT_TRUE(page.act("value=\"100\"", "input", "0"));  // the first slider at 100: the microphone's
        // No render comes between the input and the change, so the same slider still matches
        // `value="100"` for the change that saves it.
        ASSERT_TRUE(page.act("value=\"100\"", "change", "0"));
        page.ui.render();
        EXPECT_TRUE(has(page.html(), "<span>Microphone</span><span class=\"value\">Muted</span>"));
        // Turning noise reduction on shows its strength, 12 dB at first, and the note that it is
        // heard only in the export.
        ASSERT_TRUE(page.act(">Reduce noise", "change", "on", true));
        page.ui.render();
        EXPECT_TRUE(has(page.html(), "<span class=\"value\">12 dB</span>"));
        EXPECT_TRUE(has(page.html(), "heard in the export, not in the preview"));
        ASSERT_TRUE(page.act(">Even loudness", "change", "on", true));
        page.ui.render();
        // The check reads from disk, so each change has already been saved without an explicit
        // save. Fields not named in the expected value stay at their defaults.
        auto saved = Project::load(take.folder / kProjectFile);
        ASSERT_TRUE(saved) << saved.error().text();
        EXPECT_EQ(saved->sound, (SoundSettings{.microphone_volume = 0, .reduce_noise = 12, .even_loudness = true}));
    }
    // Volumes above 100 % read the same way; only 0 becomes "Muted".
    EXPECT_EQ(volume_text(150), "150 %");
}

TEST(PausePanel, EachAnalysisStateShowsItsElements) {
    Take take(std::nullopt);
    // Forty levels 0.05 s apart cover the 2 s project.
    const auto loudness = std::make_shared<const Loudness>(Loudness{0.05, std::vector<float>(40, -20.0f)});
    struct Row {
        AnalysisState state;
        bool blanks;
        bool disabled;
        std::string status;  // the status line's markup, empty for none
    };
    // The box is disabled only while Running and for NoSound. A Failed analysis leaves it free so
    // that another check can retry. Whether it is checked follows the project's pause settings,
    // not the state.
    const Row rows[] = {
        {{AnalysisState::Idle{}}, false, false, ""},
        {{AnalysisState::Running{}}, false, true, "<p class=\"hint\">Listening to the recording…</p>"},
        {{AnalysisState::Running{}}, true, true, "<p class=\"hint\">Listening to the recording…</p>"},
        {{AnalysisState::Ready{loudness}}, false, false, ""},
        {{AnalysisState::Ready{loudness}}, true, false, ""},
        {{AnalysisState::NoSound{}},
         false,
         true,
         "<p class=\"hint\">This recording has no sound, so there are no pauses to find.</p>"},
        {{AnalysisState::Failed{"Reading the sound: no such thing"}},
         true,
         false,
         "<p class=\"error\">Reading the sound: no such thing</p>"},
    };
    for (const Row& row : rows) {
        Project project = Project::from_recording(2, 1920, 1080, EventLog{});
        // Settings that differ from the defaults, so the sliders' shown values and attributes can
        // be traced to them.
        if (row.blanks) project.blanks = BlankParams{.threshold_db = -38, .min_pause_secs = 1.7};
        PauseView view(take.folder, project, row.state);
        const std::string& html = view.html();
        SCOPED_TRACE(html);
        // `rfind` from position 0 is a starts-with check: the panel opens with its heading, then
        // the label holding the box.
        EXPECT_EQ(html.rfind("<div class=\"blanks\"><h2>Blanks</h2><label class=\"check\"><input", 0), 0u);
        EXPECT_TRUE(has(html, "Cut the pauses</label>"));
        EXPECT_EQ(has(checkbox(html), " checked"), row.blanks);
        EXPECT_EQ(has(checkbox(html), " disabled"), row.disabled);
        // Each of the three status markers appears exactly when the row's expected status line
        // contains it.
        for (const char* line : {"Listening", "no sound", "class=\"error\""})
            EXPECT_EQ(has(html, line), has(row.status, line)) << line;
        if (!row.status.empty()) {
            // The status line comes right after the box's label.
            EXPECT_TRUE(has(html, "Cut the pauses</label>" + row.status));
        }
        EXPECT_EQ(has(html, "Silence below"), row.blanks);
        if (row.blanks) {
            EXPECT_TRUE(has(html, "<span>Silence below</span><span class=\"value\">-38 dB</span>"));
            EXPECT_TRUE(has(html, "min=\"-60\" max=\"-25\" step=\"1\" value=\"-38\""));
            EXPECT_TRUE(has(html, "<span>Pauses longer than</span><span class=\"value\">1.7 s</span>"));
            EXPECT_TRUE(has(html, "min=\"0.3\" max=\"3\" step=\"0.1\" value=\"1.7\""));
            // No cuts in a 2 s project, so both durations are 0:02.
            EXPECT_TRUE(has(html, "<p class=\"hint\">0 cuts · 0:02 → 0:02. The hatched"));
        }
        // Every state is rendered and none of them writes the project.
        EXPECT_FALSE(take.saved().blanks) << "showing a state edits nothing";
    }
}

TEST(PausePanel, SettingsChangeOnlyWithALevelTrack) {
    Take take(std::nullopt);
    // Loud, then 1.5 s of silence, then loud: one pause.
    std::vector<float> db(80, -20.0f);
    // Levels 20 to 49 at 0.05 s each are silent, from 1.0 s to 2.5 s.
    for (int k = 20; k < 50; ++k) db[k] = -70.0f;
    const auto loudness = std::make_shared<const Loudness>(Loudness{0.05, db});
    Project project = Project::from_recording(4, 1920, 1080, EventLog{});
    project.blanks = BlankParams{};

    // With a Failed analysis the slider is found and acted on, yet the project is left as it was.
    PauseView failed(take.folder, project, {AnalysisState::Failed{"no"}});
    EXPECT_TRUE(failed.page.act("min=\"-60\"", "input", "-30"));
    EXPECT_EQ(failed.ctx.project.get(), project);

    PauseView ready(take.folder, project, {AnalysisState::Ready{loudness}});
    // With the level track, the 1.5 s of silence is longer than 1.2 s and quieter than -30 dB, so
    // one cut appears at once.
    EXPECT_TRUE(ready.page.act("min=\"-60\"", "input", "-30"));
    EXPECT_TRUE(ready.page.act("min=\"0.3\"", "input", "1.2"));
    ready.page.ui.render();
    EXPECT_EQ(ready.ctx.project.get().blanks, (BlankParams{.threshold_db = -30, .min_pause_secs = 1.2}));
    ASSERT_EQ(ready.ctx.project.get().cuts.size(), 1u);
    EXPECT_TRUE(has(ready.html(), "<p class=\"hint\">1 cut · 0:04 → "));
    // Slider input changes only the project in memory; the change event that follows is what
    // writes it to disk.
    EXPECT_FALSE(take.saved().blanks) << "saved only on release";
    EXPECT_TRUE(ready.page.act("min=\"0.3\"", "change", "1.2"));
    EXPECT_EQ(take.saved(), ready.ctx.project.get());
}

TEST(PausePanel, WhatHappensOnScreenIsKeptUntilTheBoxSaysOtherwise) {
    Take take(std::nullopt);
    // 4 s, silent from 1 to 3.5 s, with a click at 3.01 s: its zoom's stretch (from 2.21 s) is kept.
    std::vector<float> db(80, -20.0f);
    // Silent from level 20 to level 69, that is from 1.0 s to 3.5 s of the 4 s.
    for (int k = 20; k < 70; ++k) db[k] = -70.0f;
    const auto loudness = std::make_shared<const Loudness>(Loudness{0.05, db});
    EventLog events;
    events.cursor.push_back({0, 0.5f, 0.5f});
    events.clicks.push_back({3.01, 0.5f, 0.5f, Button::Left});
    Project project = Project::from_recording(4, 1920, 1080, events);
    enable_pause_removal(project, *loudness, action_stretches(events, 4));
    ASSERT_EQ(project.cuts.size(), 1u);
    EXPECT_NEAR(project.cuts[0].end, 1.95, 1e-9);

    PauseView view(take.folder, project, {AnalysisState::Ready{loudness}}, events);
    // A pattern for `page.act` that reaches the keep box through the text of its label, since the
    // pause box also matches `type="checkbox"`.
    const std::string keep_box = "type=\"checkbox\"[^>]*>Keep what happens on screen";
    // The opening tag of the box.
    const auto box = [](const std::string& html) {
        const auto label = html.find(">Keep what happens on screen</label>");
        return label == std::string::npos ? std::string()
                                          : html.substr(html.rfind('<', label), label - html.rfind('<', label));
    };
    // The project as built keeps what happens on screen, so the box starts checked.
    EXPECT_TRUE(has(box(view.html()), " checked")) << view.html();
    EXPECT_FALSE(has(box(view.html()), " disabled"));
    EXPECT_TRUE(has(view.html(),
                    "on the timeline are cut; click one to keep it. Kept for what happens on screen: 1.3 s, "
                    "1 click.</p>"))
        << view.html();

    // Off: the pause of silence alone, the click with it; saved at once.
    EXPECT_TRUE(view.page.act(keep_box, "change", "on", false));
    view.page.ui.render();
    const Project saved = take.saved();
    EXPECT_FALSE(saved.blanks->keep_action);
    ASSERT_EQ(saved.cuts.size(), 1u);
    // Once the click's stretch no longer needs keeping, the one cut covers the silence 0.25 s
    // inside each edge: 1.0 + 0.25 = 1.25 and 3.5 − 0.25 = 3.25.
    EXPECT_NEAR(saved.cuts[0].start, 1.25, 1e-9);
    EXPECT_NEAR(saved.cuts[0].end, 3.25, 1e-9);
    EXPECT_FALSE(has(view.html(), "Kept for what happens")) << view.html();
    // Turning the box off is a single undo step.
    EXPECT_EQ(view.ctx.history.get().undo_depth(), 1u);

    // Without a level track the box can't redetect anything.
    PauseView listening(take.folder, project, {AnalysisState::Running{}}, events);
    // Without a level track the box keeps its check but cannot be changed.
    EXPECT_TRUE(has(box(listening.html()), " checked disabled")) << listening.html();

    // Zero time with no clicks reads "nothing". With no clicks the count is left out. Seconds keep
    // one decimal, so 4.25 shows as 4.2.
    EXPECT_EQ(action_hint({0, 0}), " Kept for what happens on screen: nothing.");
    EXPECT_EQ(action_hint({4.25, 0}), " Kept for what happens on screen: 4.2 s.");
    EXPECT_EQ(action_hint({12, 3}), " Kept for what happens on screen: 12.0 s, 3 clicks.");
}

TEST(PausePanel, CheckingAnalysesTheSoundThenCutsThePauses) {
    // A real 4 s recording whose sound has a gap from 1 s to 2.6 s, for the analysis to find.
    Take take(ScreenSpec{.seconds = 4, .gap_start = 1, .gap_end = 2.6});
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    // The check starts the analysis instead of turning pause removal on. The box stays unchecked
    // and disabled until the analysis reports back.
    view.check(true);
    EXPECT_TRUE(has(view.html(), "Listening to the recording…"));
    EXPECT_TRUE(has(checkbox(view.html()), " disabled"));
    EXPECT_FALSE(has(checkbox(view.html()), " checked"));

    view.finish();
    ASSERT_TRUE(std::holds_alternative<AnalysisState::Ready>(view.analysis.get().value)) << view.html();
    // The analysis leaves its level track in the take folder.
    EXPECT_TRUE(fs::exists(take.folder / kLoudnessFile));
    const Project saved = take.saved();
    // Once the level track arrives, the pause settings are saved at their defaults with the one
    // pause found inside the gap.
    EXPECT_EQ(saved.blanks, BlankParams{});
    ASSERT_EQ(saved.cuts.size(), 1u);
    EXPECT_GT(saved.cuts[0].start, 1.0);
    EXPECT_LT(saved.cuts[0].end, 2.6);
    EXPECT_TRUE(has(checkbox(view.html()), " checked"));
    // The 4 s take shows 0:02 once the cut is taken out.
    EXPECT_TRUE(has(view.html(), "<p class=\"hint\">1 cut · 0:04 → 0:02. "));

    // Off keeps the cuts; on again finds them from the level track, without a new analysis.
    view.check(false);
    // Turning the box off saves the settings as off but keeps the cut list untouched.
    EXPECT_FALSE(take.saved().blanks);
    EXPECT_EQ(take.saved().cuts, saved.cuts);
    // Turning it on again finds the same cuts from the level track already held. No `finish` is
    // needed, and the state stays Ready.
    view.check(true);
    EXPECT_EQ(take.saved(), saved);
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Ready>(view.analysis.get().value));
}

TEST(PausePanel, ARecordingWithoutSoundDisablesTheBox) {
    // A recording made without any sound.
    Take take(ScreenSpec{.seconds = 1, .sound = false});
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    view.check(true);
    view.finish();
    EXPECT_TRUE(has(view.html(), "This recording has no sound, so there are no pauses to find."));
    EXPECT_TRUE(has(checkbox(view.html()), " disabled"));
    // With no sound there is no level track to write, and pause removal stays off.
    EXPECT_FALSE(fs::exists(take.folder / kLoudnessFile));
    EXPECT_FALSE(take.saved().blanks);
}

TEST(PausePanel, AFailedAnalysisShowsTheErrorAndRetriesOnTheNextCheck) {
    const ScreenSpec spec{.seconds = 0.5, .gap_start = 0.1, .gap_end = 0.2};
    Take take(spec);
    // A file ffmpeg can't read at all.
    testing::write_file(take.folder / kScreenFile, "not a video");
    // For an unreadable file the analysis fails, and the error line follows the box's label.
    PauseView garbage(take.folder, take.saved(), {AnalysisState::Idle{}});
    garbage.check(true);
    garbage.finish();
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Failed>(garbage.analysis.get().value)) << garbage.html();
    EXPECT_TRUE(has(garbage.html(), "</label><p class=\"error\">")) << garbage.html();

    // Compressed sound whose headers stay readable and list it, while every byte of the media itself is spoilt.
    ASSERT_TRUE(testing::run(testing::system_ffmpeg(), {"-v",
                                                        "error",
                                                        "-y",
                                                        "-f",
                                                        "lavfi",
                                                        "-i",
                                                        "color=c=blue:s=64x36:d=0.5",
                                                        "-f",
                                                        "lavfi",
                                                        "-i",
                                                        "sine=duration=0.5",
                                                        "-c:v",
                                                        "libx264",
                                                        "-c:a",
                                                        "aac",
                                                        "-movflags",
                                                        "+faststart",
                                                        "-f",
                                                        "mov",
                                                        (take.folder / kScreenFile).string()}));
    std::string bytes = testing::read_file(take.folder / kScreenFile);
    // "mdat" is the type of the box holding the media. The four bytes before it are that box's
    // size, read big-endian into `size`.
    const auto media = bytes.find("mdat");
    ASSERT_TRUE(media != std::string::npos && media >= 4);
    std::size_t size = 0;
    for (std::size_t i = media - 4; i < media; ++i) size = size << 8 | static_cast<unsigned char>(bytes[i]);
    // The box must end inside the file before its contents are overwritten.
    ASSERT_LE(media - 4 + size, bytes.size());
    // Overwrites the box's contents from just after its type to its end. For example, a box of
    // size 1000 whose size field starts at offset 100 has its type at 104, so bytes 108 to 1099
    // are filled: 992 = size − 8.
    std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(media + 4), size - 8, '\xff');
    testing::write_file(take.folder / kScreenFile, bytes);

    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    view.check(true);
    view.finish();
    const auto* failed = std::get_if<AnalysisState::Failed>(&view.analysis.get().value);
    ASSERT_TRUE(failed) << view.html();
    // The error's text starts with this fixed prefix and is escaped when shown.
    EXPECT_EQ(failed->text.rfind("Reading the sound failed: ", 0), 0u) << failed->text;
    EXPECT_TRUE(has(view.html(), "<p class=\"error\">" + ui::escape_text(failed->text) + "</p>"));
    // A failed analysis leaves the box enabled, so another check can retry.
    EXPECT_FALSE(has(checkbox(view.html()), " disabled"));
    EXPECT_FALSE(take.saved().blanks);

    // The recording mended, the next check analyses again.
    ASSERT_TRUE(testing::make_screen(take.folder / kScreenFile, spec));
    view.check(true);
    EXPECT_TRUE(has(view.html(), "Listening to the recording…"));
    view.finish();
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Ready>(view.analysis.get().value)) << view.html();
    EXPECT_TRUE(take.saved().blanks);
}

TEST(PausePanel, OpeningWithPauseRemovalOnAnalysesAtOnceAndKeepsTheCuts) {
    Take take(ScreenSpec{.seconds = 4, .gap_start = 1, .gap_end = 2.6});
    Project project = take.saved();
    project.blanks = BlankParams{};
    // A cut marked true at 0.2–0.4 s, which an analysis would not produce, shows whether the cut
    // list survives.
    project.cuts = {{0.2, 0.4, true}};
    PauseView view(take.folder, project, {AnalysisState::Idle{}});
    // The first render started the analysis with no check from the user.
    EXPECT_TRUE(has(view.html(), "Listening to the recording…"));
    view.finish();
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Ready>(view.analysis.get().value));
    // The level track arrives, but the cut list is kept and not detected again.
    EXPECT_EQ(view.ctx.project.get(), project) << "an existing cut list stays as it is";
    EXPECT_TRUE(fs::exists(take.folder / kLoudnessFile));
}

TEST(PausePanel, ClosedWhileListeningTheJobStillWritesItsFileUnshown) {
    Take take(ScreenSpec{.seconds = 2, .gap_start = 0.5, .gap_end = 1.6});
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    view.check(true);
    // Replacing the root takes the panel away while its analysis is still running.
    view.page.ui.set_root([] { return ui::p("another take"); });
    view.page.ui.render();
    // The outcome still arrives and the level track is written. The analysis cell is left Running,
    // and the project is not changed.
    view.finish();
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Running>(view.analysis.get().value));
    EXPECT_TRUE(fs::exists(take.folder / kLoudnessFile));
    EXPECT_FALSE(take.saved().blanks);
}

TEST(PausePanel, TheWaveformsAnalysisLeavesTheBoxFreeAndThePauseRemovalOff) {
    Take take(ScreenSpec{.seconds = 4, .gap_start = 1, .gap_end = 2.6});
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    // The returned guard is held in `job` so the outcome stays wanted. Dropping it at once would
    // leave nothing to want that outcome.
    const auto job = find_level_track(view.page.ui, view.ctx, view.analysis, view.log);
    ASSERT_TRUE(job);
    view.page.ui.render();
    // An analysis for the waveform alone shows no status line and leaves the box free.
    EXPECT_FALSE(has(view.html(), "Listening")) << "nobody asked for pauses yet";
    EXPECT_FALSE(has(checkbox(view.html()), " disabled"));
    // A second request while the first is running returns no guard.
    EXPECT_FALSE(find_level_track(view.page.ui, view.ctx, view.analysis, view.log)) << "one analysis at a time";

    view.finish();
    ASSERT_TRUE(std::holds_alternative<AnalysisState::Ready>(view.analysis.get().value)) << view.html();
    EXPECT_TRUE(fs::exists(take.folder / kLoudnessFile));
    EXPECT_FALSE(take.saved().blanks);
    // Pause removal stays off both on disk and in memory.
    EXPECT_FALSE(view.ctx.project.get().blanks);
}

TEST(PausePanel, CheckingWhileTheWaveformsAnalysisRunsCutsThePausesWhenItIsDone) {
    Take take(ScreenSpec{.seconds = 4, .gap_start = 1, .gap_end = 2.6});
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    const auto job = find_level_track(view.page.ui, view.ctx, view.analysis, view.log);
    view.page.ui.render();
    // Checking during the waveform's analysis joins that analysis instead of starting another one,
    // and the box now shows it as listening.
    view.check(true);
    EXPECT_TRUE(has(view.html(), "Listening to the recording…"));
    EXPECT_TRUE(has(checkbox(view.html()), " disabled"));

    view.finish();
    // When it is done, the pauses are cut with the default settings as if the check had started
    // the analysis itself.
    EXPECT_EQ(take.saved().blanks, BlankParams{});
    EXPECT_EQ(take.saved().cuts.size(), 1u);
    EXPECT_TRUE(has(view.html(), "<p class=\"hint\">1 cut · 0:04 → 0:02. "));
}

TEST(PausePanel, TheWaveformsFailedAnalysisShowsNothingAndTheBoxTriesAgain) {
    Take take(std::nullopt, "not a recording");
    PauseView view(take.folder, take.saved(), {AnalysisState::Idle{}});
    // A take whose recording is plain text, so the waveform's analysis fails.
    const auto job = find_level_track(view.page.ui, view.ctx, view.analysis, view.log);
    view.finish();
    // That failure returns the state to Idle and shows no error.
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Idle>(view.analysis.get().value)) << view.html();
    EXPECT_FALSE(has(view.html(), "class=\"error\""));

    // The box then starts its own analysis, and its failure is shown.
    view.check(true);
    EXPECT_TRUE(has(view.html(), "Listening to the recording…"));
    view.finish();
    EXPECT_TRUE(std::holds_alternative<AnalysisState::Failed>(view.analysis.get().value)) << view.html();
    EXPECT_TRUE(has(view.html(), "<p class=\"error\">"));
}

TEST(Timeline, TheWaveformIsFlatWhereTheSoundIsSilent) {
    // 1 s loud at -15 dB, 1 s of digital silence, then a level that is not a number.
    std::vector<float> db(40, -15.0f);
    // Levels 20 to 39 are digital silence. The NaN added after them makes 41 levels.
    for (int k = 20; k < 40; ++k) db[k] = -180.0f;
    db.push_back(std::numeric_limits<float>::quiet_NaN());
    const std::string d = waveform_path(Loudness{0.05, db}, 2.0, 10);
    // Columns of four levels, the upper edge first: loud ones reach 0.25 from the top, silent ones lie on 1.
    EXPECT_TRUE(d.starts_with("M0.100 0.250 L0.300 0.250 ")) << d;
    EXPECT_NE(d.find("L1.100 1.000 L1.300 1.000 L1.500 1.000 L1.700 1.000 L1.925 1.000 L1.925 1.000 L1.700 1.000 "),
              std::string::npos)
        << d;
    EXPECT_TRUE(d.ends_with("L0.100 1.750 Z")) << d;
    // Ten upper points and ten lower points make twenty, and the first of them is the M that opens
    // the path, so 19 remain as L.
    EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), 19);

    // Fewer levels than columns: one column each; no levels, no path.
    EXPECT_EQ(waveform_path(Loudness{0.5, {0.0f, -60.0f}}, 1.0, 10),
              "M0.250 0.000 L0.750 1.000 L0.750 1.000 L0.250 2.000 Z");
    EXPECT_EQ(waveform_path(Loudness{0.05, {}}, 1.0, 10), "");
}

// The export panel alone.
struct ExportView {
    ui::TestPage page;
    explicit ExportView(const fs::path& folder, Project project = Project::from_recording(1, 320, 180, {})) {
        // The root captures the folder and project by value, so every render builds the panel from
        // the same inputs.
        page.ui.set_root([this, folder, project] { return export_panel(page.ui, folder, project); });
        page.ui.render();
    }
    const std::string& html() const { return page.html(); }
    // Renders after each click so the markup shows its outcome, and returns whether a matching
    // element was found.
    bool click(const std::string& pattern) {
        const bool ok = page.click(pattern);
        page.ui.render();
        return ok;
    }
    void finish() {
        ASSERT_TRUE(page.loop->run_posted()) << "the export never reported back";
        page.ui.render();
    }
};

TEST(ExportPanel, ExportsWithTheChosenSettingsAndSaysWhere) {
    Take take(ScreenSpec{.seconds = 0.5, .fps = 10});
    // The export is written beside the take folder and named after it.
    const fs::path output = take.dir.path() / "2024-05-01 10.12.33.mp4";
    ExportView view(take.folder);
    // The panel's first markup: MP4, 1080p, 60 fps and Balanced are marked on, and no estimate
    // line appears yet.
    EXPECT_EQ(view.html(),
              "<div class=\"export\"><div class=\"head\"><h2>Export</h2><div class=\"segmented\">"
              "<button class=\"on\" data-h=\"" +
                  view.page.address(">MP4") +
                  "\" data-on=\"click\">MP4</button>"
                  "<button data-h=\"" +
                  view.page.address(">WebM") +
                  "\" data-on=\"click\">WebM</button>"
                  "<button data-h=\"" +
                  view.page.address(">GIF") +
                  "\" data-on=\"click\">GIF</button></div></div>"
                  "<div class=\"pair\"><div class=\"segmented\">"
                  "<button class=\"on\" data-h=\"" +
                  view.page.address(">1080p") +
                  "\" data-on=\"click\">1080p</button>"
                  "<button data-h=\"" +
                  view.page.address(">1440p") +
                  "\" data-on=\"click\">1440p</button>"
                  "<button data-h=\"" +
                  view.page.address(">4K") +
                  "\" data-on=\"click\">4K</button></div>"
                  "<div class=\"segmented\">"
                  "<button data-h=\"" +
                  view.page.address(">30 fps") +
                  "\" data-on=\"click\">30 fps</button>"
                  "<button class=\"on\" data-h=\"" +
                  view.page.address(">60 fps") +
                  "\" data-on=\"click\">60 fps</button></div></div>"
                  "<div class=\"segmented\">"
                  "<button data-h=\"" +
                  view.page.address(">Smaller file") +
                  "\" data-on=\"click\">Smaller file</button>"
                  "<button class=\"on\" data-h=\"" +
                  view.page.address(">Balanced") +
                  "\" data-on=\"click\">Balanced</button>"
                  "<button data-h=\"" +
                  view.page.address(">Best") +
                  "\" data-on=\"click\">Best</button></div>"
                  "<button data-key=\"export-start\" class=\"primary wide\" data-h=\"" +
                  view.page.address(">Export MP4") + "\" data-on=\"click\">Export MP4</button></div>");
    // The panel keeps one timer running every 100 ms.
    EXPECT_EQ(view.page.loop->live_timers(), 1u);
    EXPECT_EQ(view.page.loop->period_of_first(), std::chrono::milliseconds(100));

    // The default 320 × 180 project is 16:9, so 1440p exports at 2560 × 1440, as the probe below
    // confirms.
    ASSERT_TRUE(view.click(">1440p"));
    ASSERT_TRUE(view.click(">30 fps"));
    ASSERT_TRUE(view.click(">Export MP4"));
    const std::string running = view.html();
    // While exporting, the option buttons are disabled and the progress starts at 0%.
    EXPECT_TRUE(has(running, "<button class=\"on\" disabled data-h=")) << running;
    EXPECT_TRUE(has(running, "\">1440p</button>")) << running;
    EXPECT_TRUE(has(running,
                    "<div class=\"progress\"><div class=\"bar\" style=\"width: 0%\"></div></div>"
                    "<div class=\"buttons\"><span class=\"hint\">0%</span>"))
        << running;
    EXPECT_TRUE(has(running, ">Cancel</button>"));
    view.click(">1080p");
    EXPECT_EQ(view.html(), running) << "the options wait for the export";

    view.finish();
    EXPECT_TRUE(has(view.html(), "<p class=\"hint\">Saved 2024-05-01 10.12.33.mp4</p><div class=\"buttons\">"))
        << view.html();
    EXPECT_TRUE(has(view.html(), ">Show in Folder</button><button data-key=\"export-copy\""));
    fs::path copied;
    // The copy handler is installed only around this click and cleared afterwards, so it cannot
    // affect other tests.
    set_copy_file([&](const fs::path& file) { copied = file; });
    ASSERT_TRUE(view.click(">Copy"));
    set_copy_file({});
    EXPECT_EQ(copied, output);
    EXPECT_TRUE(has(view.html(), "class=\"primary\" data-h=\"" + view.page.address(">Export again") + "\""));
    EXPECT_TRUE(fs::exists(output));
    auto probe = testing::run(testing::system_ffprobe(),
                              {"-v", "error", "-show_entries", "stream=codec_name,width,height,r_frame_rate", "-of",
                               "csv=p=0", output.string()});
    ASSERT_TRUE(probe) << probe.error().text();
    EXPECT_TRUE(has(*probe, "h264,2560,1440,30/1")) << *probe;
    EXPECT_TRUE(has(*probe, "aac")) << *probe;

    // "Export again" starts over; Cancel brings back "Export MP4" with no message.
    ASSERT_TRUE(view.click(">Export again"));
    ASSERT_TRUE(view.click(">Cancel"));
    EXPECT_TRUE(has(view.html(), ">Cancel</button>")) << "nothing changes until the export reports back";
    view.finish();
    // A cancelled export returns to the start button with neither an error nor a saved line.
    EXPECT_TRUE(has(view.html(), "</div><button data-key=\"export-start\" class=\"primary wide\"")) << view.html();
    EXPECT_FALSE(has(view.html(), "error"));
    EXPECT_FALSE(has(view.html(), "Saved"));
}

// A size beyond the H.264 level common players stop at is said under the options, for the size the
// take's picture gives at each choice.
TEST(ExportPanel, SaysWhenASizeIsBeyondCommonPlayers) {
    const std::string note =
        "<p class=\"hint\">3840 × 2880 at 60 fps needs H.264 level 6.0: many phones, TVs and "
        "computers can't play it (they stop at level 5.2)</p>";
    struct Case {
        std::uint32_t width, height;
        std::vector<std::string> clicks;
        std::string hint;
    } cases[] = {
        {1024, 768, {}, ""},
        {1024, 768, {">4K"}, note},
        {1024, 768, {">4K", ">30 fps"}, "3840 × 2880 at 30 fps needs H.264 level 6.0"},
        {1920, 1080, {">4K"}, ""},
        {1024, 768, {">1440p"}, ""},
    };
    for (const auto& c : cases) {
        const std::string what =
            std::to_string(c.width) + "x" + std::to_string(c.height) + " " + (c.clicks.empty() ? "" : c.clicks.back());
        // The folder does not exist; only options are clicked here, so nothing is read or written.
        ExportView view("/nowhere/2024-05-01 10.12.33", Project::from_recording(1, c.width, c.height, {}));
        for (const auto& click : c.clicks) ASSERT_TRUE(view.click(click)) << what;
        if (c.hint.empty()) {
            EXPECT_FALSE(has(view.html(), "H.264")) << what << ": " << view.html();
        } else {
            EXPECT_TRUE(has(view.html(), c.hint)) << what << ": " << view.html();
            EXPECT_TRUE(has(view.html(), "Best</button></div><p class=\"hint\">"))
                << "under the options: " << view.html();
        }
    }
}

TEST(ExportPanel, SizeTexts) {
    struct Case {
        std::uint64_t bytes;
        const char* text;
    } cases[] = {{0, "1 KB"},          {850'400, "850 KB"},   {999'999, "1.0 MB"},      {4'240'000, "4.2 MB"},
                 {9'960'000, "10 MB"}, {37'400'000, "37 MB"}, {1'300'000'000, "1.3 GB"}};
    for (auto c : cases) EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
    // While an estimate is pending, its text wins over any size already known.
    EXPECT_EQ(estimate_text(true, 5), "Estimating the size…");
    EXPECT_EQ(estimate_text(false, std::nullopt), "");
}

// The size is estimated before exporting, again for every other choice, and is near the file then written; a GIF
// offers its own sizes and rates and takes its own extension.
TEST(ExportPanel, ShowsTheSizeBeforeExportingAndExportsAGif) {
    Take take(ScreenSpec{.seconds = 4, .fps = 10, .marked_start = 1, .marked_end = 3});
    ExportView view(take.folder, take.saved());
    // A loop tick starts the estimate, and `finish` waits for its outcome. The number and unit
    // after "About" are then read and scaled by the unit's first letter, so "About 4.2 MB" gives
    // 4,200,000.
    const auto estimated = [&]() -> std::uint64_t {
        view.page.loop->tick();
        view.page.ui.render();
        EXPECT_TRUE(has(view.html(), "<p class=\"hint estimate\">Estimating the size…</p>")) << view.html();
        view.finish();
        const auto at = view.html().find("<p class=\"hint estimate\">About ");
        EXPECT_NE(at, std::string::npos) << view.html();
        if (at == std::string::npos) return 0;
        double number = 0;
        char unit[8] = {};
        std::sscanf(view.html().c_str() + at + std::strlen("<p class=\"hint estimate\">About "), "%lf %7s", &number,
                    unit);
        return std::uint64_t(number * (unit[0] == 'K' ? 1e3 : unit[0] == 'M' ? 1e6 : 1e9));
    };
    const std::uint64_t mp4 = estimated();
    // A tick with nothing changed starts no new estimate.
    view.page.loop->tick();
    EXPECT_FALSE(has(view.html(), "Estimating")) << "nothing changed: the estimate stands";

    // GIF replaces the video sizes and rates with its own, and the start button names the format.
    ASSERT_TRUE(view.click(">GIF"));
    for (const char* option : {">480<", ">720<", ">1080<", ">10 fps<", ">15 fps<", ">30 fps<", ">Export GIF<"})
        EXPECT_TRUE(has(view.html(), option)) << option << ": " << view.html();
    EXPECT_FALSE(has(view.html(), ">1080p<"));
    ASSERT_TRUE(view.click(">480"));
    const std::uint64_t gif = estimated();
    EXPECT_NE(gif, mp4);
    ASSERT_TRUE(view.click(">Export GIF"));
    // Once exporting starts, the progress bar takes the estimate's place.
    EXPECT_FALSE(has(view.html(), "hint estimate")) << "the progress takes its place";
    view.finish();
    EXPECT_TRUE(has(view.html(), "<p class=\"hint\">Saved 2024-05-01 10.12.33.gif</p>")) << view.html();
    const double written = double(fs::file_size(take.dir.path() / "2024-05-01 10.12.33.gif"));
    // The estimate counts as near when it lies within a factor of 1.5 of the written size, either
    // way.
    EXPECT_GT(double(gif), written / 1.5) << gif << " estimated, " << written << " written";
    EXPECT_LT(double(gif), written * 1.5) << gif << " estimated, " << written << " written";
}

TEST(ExportPanel, AFailedExportShowsTheErrorAndTriesAgain) {
    Take take(std::nullopt, "not a video");
    ExportView view(take.folder);
    ASSERT_TRUE(view.click(">Export MP4"));
    view.finish();
    const std::string html = view.html();
    const auto at = html.find("<p class=\"error\">");
    ASSERT_NE(at, std::string::npos) << html;
    // The opening tag is 17 characters long, so the closing tag more than 20 past its start means
    // the error text is at least four characters.
    EXPECT_GT(html.find("</p>", at), at + 20) << "the error says what went wrong";
    EXPECT_TRUE(has(html, "</p><button data-key=\"export-retry\" class=\"primary\""));
    EXPECT_TRUE(has(html, ">Try again</button></div>"));
    // Trying again runs a new export, which fails the same way on the same file.
    ASSERT_TRUE(view.click(">Try again"));
    EXPECT_TRUE(has(view.html(), ">Cancel</button>"));
    view.finish();
    EXPECT_TRUE(has(view.html(), ">Try again</button>"));
}

TEST(ExportPanel, ClosedWhileExportingTheExportRunsToItsEndUnshown) {
    Take take(ScreenSpec{.seconds = 0.5, .fps = 10});
    ExportView view(take.folder);
    ASSERT_TRUE(view.click(">Export MP4"));
    view.page.ui.set_root([] { return ui::p("another take"); });
    view.page.ui.render();
    // Taking the panel away also removes its periodic timer.
    EXPECT_EQ(view.page.loop->live_timers(), 0u) << "the watcher goes with the panel";
    view.finish();
    // The export finishes and writes its file, but the markup shows only the new root.
    EXPECT_EQ(view.html(), "<p>another take</p>");
    EXPECT_TRUE(fs::exists(take.dir.path() / "2024-05-01 10.12.33.mp4"));
}

}  // namespace
}  // namespace pellumo
