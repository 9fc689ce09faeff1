/*
 * Tests the editor of one take by playing both the page and the user. The Open fixture writes a
 * project, a screen file and an event log into a temporary folder and mounts the editor on a test
 * page. Each test then feeds it JSON messages in the preview script's form, key presses, clicks
 * and input events, and checks three things: the rendered HTML, the scripts sent to the page, and
 * the project file on disk. Many tests delete the project file first, so its absence after an
 * action shows nothing was saved, and Ctrl+Z keys count how many undo steps an action left.
 * Msg::parse, number_text and color_input_value are also checked directly.
 */
#include "app/editor/editor.h"
#include "app/editor/panels.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>

#include "app/ui/test_page.h"
#include "testing/media.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// One take open in the editor, the test acting as the page and the user.
struct Open {
    // Declared before `folder`, whose initializer calls dir.path(): members are built in
    // declaration order.
    TempDir dir;
    fs::path folder = dir.path() / "2025-03-07 14.05.09";
    // Declared after `folder`, which the root lambda reads on every render.
    ui::TestPage page;

    // By default the take is a 2-second 1920×1080 recording with no events. Without `make_screen`,
    // the screen file is a placeholder that can't decode, which is enough for every test that
    // never plays the video.
    explicit Open(Project project = Project::from_recording(2.0, 1920, 1080, EventLog{}),
                  const std::function<void(const fs::path&)>& make_screen = {}) {
        fs::create_directories(folder);
        if (make_screen)
            make_screen(folder / kScreenFile);
        else
            std::ofstream(folder / kScreenFile) << "not a video";
        // The project is written before the first render, because the editor reads it from the
        // folder when it is built.
        EXPECT_TRUE(project.save(folder / kProjectFile));
        EventLog log;
        // The pointer rests at (0.25, 0.75) for the whole take; ZAddsAZoom expects exactly these
        // values as a new zoom's focus.
        log.cursor = {{0.0, 0.25f, 0.75f}, {2.0, 0.25f, 0.75f}};
        std::ofstream(folder / kEventsFile) << log.to_json();
        // The lambda runs on every render. Because `folder` never changes, it yields the same
        // editor, and that editor keeps its state between renders.
        page.ui.set_root([this] { return editor(page.ui, folder); });
        // The first render installs the preview script and opens the channel that `listener`
        // receives messages through.
        page.ui.render();
    }

    // Reads what was last written to disk, not the editor's memory, so a check on it proves a save
    // happened.
    Project saved() const { return *Project::load(folder / kProjectFile); }
    // Delivers one message as the preview script would. It then renders, so the HTML reflects how
    // the editor handled it.
    void message(const std::string& json) {
        ASSERT_TRUE(page.listener) << "the channel is closed";
        page.listener(json);
        page.ui.render();
    }
    // `playing` is always false here, so a tick only moves the playhead.
    void tick(double t) { message(R"({"kind":"tick","t":)" + number_text(t) + R"(,"playing":false})"); }
    // The key arrives with both flags spelled out, because Msg::parse refuses a key message that
    // lacks `cmd` or `shift`.
    void key(const std::string& k, bool cmd = false, bool shift = false) {
        message(R"({"kind":"key","key":")" + k + R"(","cmd":)" + (cmd ? "true" : "false") + R"(,"shift":)" +
                (shift ? "true" : "false") + "}");
    }
    // The pattern is a regular expression; callers escape parentheses and dots. The render
    // afterwards applies whatever the clicked handler changed.
    bool click(const std::string& pattern) {
        const bool ok = page.click(pattern);
        page.ui.render();
        return ok;
    }
    // A plain substring search over the current HTML, unlike the regular expressions `click`
    // takes.
    bool has(const std::string& text) const { return page.html().find(text) != std::string::npos; }
};

// Extra fields are ignored. A parse fails on an unknown kind, a field of the wrong type, a missing
// field, a non-object, or broken JSON.
TEST(Msg, ParsesTicksAndKeysAndRefusesAnythingElse) {
    EXPECT_EQ(Msg::parse(R"({"kind":"tick","t":1.5,"playing":true})").value(), (Msg{Msg::Tick{1.5, true}}));
    EXPECT_EQ(Msg::parse(R"({"kind":"key","key":"Z","cmd":true,"shift":true,"extra":1})").value(),
              (Msg{Msg::Key{"Z", true, true}}));
    for (const char* bad : {R"({"kind":"tock","t":1})", R"({"kind":"tick","t":"1","playing":false})",
                            R"({"kind":"key","key":"z"})", "[1]", "null", "{"})
        EXPECT_FALSE(Msg::parse(bad)) << bad;
}

// `done` is required, and `edge` must be a string.
TEST(Msg, ParsesTrims) {
    EXPECT_EQ(Msg::parse(R"({"kind":"trim","edge":"start","t":1.25,"done":false})").value(),
              (Msg{Msg::Trim{"start", 1.25, false}}));
    EXPECT_EQ(Msg::parse(R"({"kind":"trim","edge":"end","t":3,"done":true})").value(),
              (Msg{Msg::Trim{"end", 3, true}}));
    for (const char* bad : {R"({"kind":"trim","edge":"start","t":1})", R"({"kind":"trim","t":1,"done":true})",
                            R"({"kind":"trim","edge":1,"t":1,"done":true})"})
        EXPECT_FALSE(Msg::parse(bad)) << bad;
}

// The part name "move" maps to ZoomPart::Whole. An unknown part, a negative zoom index and a null
// coordinate are refused.
TEST(Msg, ParsesDragsAndFocus) {
    EXPECT_EQ(
        Msg::parse(R"({"kind":"drag","gesture":3,"zoom":1,"part":"end","from":0.25,"to":0.5,"done":false})").value(),
        (Msg{Msg::Drag{3, 1, ZoomPart::End, 0.25, 0.5, false}}));
    EXPECT_EQ(Msg::parse(R"({"kind":"drag","gesture":4,"zoom":0,"part":"move","from":0,"to":1,"done":true})").value(),
              (Msg{Msg::Drag{4, 0, ZoomPart::Whole, 0, 1, true}}));
    EXPECT_EQ(Msg::parse(R"({"kind":"focus","zoom":2,"x":0.25,"y":0.75,"done":true})").value(),
              (Msg{Msg::Focus{2, 0.25, 0.75, true}}));
    for (const char* bad : {R"({"kind":"drag","gesture":1,"zoom":0,"part":"middle","from":0,"to":1,"done":true})",
                            R"({"kind":"drag","gesture":1,"zoom":-1,"part":"move","from":0,"to":1,"done":true})",
                            R"({"kind":"focus","zoom":0,"x":null,"y":0.5,"done":true})"})
        EXPECT_FALSE(Msg::parse(bad)) << bad;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // Counts non-overlapping hits, since the search resumes past each match; counting "aa" in
    // "aaa" gives 1.
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// The zoom blocks the page holds.
std::size_t zoom_blocks(const std::string& html) {
    // The closing quote keeps the "zooms" container out. The selected block has a class of its
    // own, so both spellings are counted.
    return count(html, R"( class="zoom")") + count(html, R"( class="zoom selected")");
}

// The gesture number groups the messages of one drag; `done` marks the release.
std::string drag(int gesture, int zoom, const char* part, double from, double to, bool done) {
    return R"({"kind":"drag","gesture":)" + std::to_string(gesture) + R"(,"zoom":)" + std::to_string(zoom) +
           R"(,"part":")" + part + R"(","from":)" + number_text(from) + R"(,"to":)" + number_text(to) + R"(,"done":)" +
           (done ? "true" : "false") + "}";
}

// A 10-second take, so a timeline fraction of 0.1 is one second.
Project with_zooms(std::vector<Zoom> zooms) {
    Project p = Project::from_recording(10.0, 1920, 1080, EventLog{});
    p.zooms = std::move(zooms);
    return p;
}

// A block is known by its zoom's start and its rank among the zooms that start there (a list edited by hand may
// hold several): each block's click selects its own zoom, in lists in order and out of it.
TEST(Editor, EachBlockSelectsItsOwnZoomWhateverTheirStarts) {
    const struct Case {
        const char* name;
        std::vector<double> starts;
    } cases[] = {
        {"in order, two of one start", {1, 1, 2}},
        {"out of order", {2, 1, 1, 0.5}},
        {"-0 beside 0", {0, -0.0, 0}},
        {"-0 first", {-0.0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<Zoom> zooms;
        // Each zoom lasts 0.5 s, so equal starts give overlapping zooms, as a hand-edited list may
        // hold.
        for (double s : c.starts) zooms.push_back(Zoom{s, s + 0.5});
        Open open(with_zooms(zooms));
        std::map<std::string, std::size_t> ranks;
        for (std::size_t i = 0; i < c.starts.size(); ++i) {
            const std::string start = number_text(c.starts[i]);
            // Ranks are keyed by the start as number_text writes it, so starts that write the same
            // text share a counter. For {1, 1, 2} the keys are "zoom 1", "zoom 1 #1" and "zoom 2".
            const std::size_t rank = ranks[start]++;
            const std::string key = "zoom " + start + (rank ? " #" + std::to_string(rank) : "");
            ASSERT_TRUE(open.click("data-key=\"" + key + "\"")) << c.name << ": " << key;
            // The heading counts the zoom's place in the list, not in start order. In "out of
            // order" the key "zoom 2" selects the first zoom, so it shows Zoom 1.
            EXPECT_TRUE(open.has("<h2>Zoom " + std::to_string(i + 1) + "</h2>")) << c.name << ": " << key;
        }
    }
}

TEST(Editor, ADragOnTheTimelineIsOneUndoStepSavedOnRelease) {
    Open open(with_zooms({{1, 2}, {4, 5}}));
    // With the file gone, its reappearance marks the moment of a save.
    fs::remove(open.folder / kProjectFile);
    // Fractions of the timeline: 0.1 of 10 s is one second.
    open.message(drag(1, 0, "move", 0.15, 0.25, false));
    // 0.25 − 0.15 = 0.1 of 10 s: zoom {1, 2} becomes {2, 3}, which is 20% from the left and 10%
    // wide.
    EXPECT_TRUE(open.has("class=\"zoom selected\" style=\"left: 20%; width: 10%\"")) << "the block follows";
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>")) << "the dragged zoom is the selected one";
    // 0.45 of the width would carry the block to {5.5, 6.5}, past the next zoom.
    open.message(drag(1, 0, "move", 0.15, 0.6, false));
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile)) << "nothing is written while the block moves";
    open.message(drag(1, 0, "move", 0.15, 0.55, true));
    // The release at 0.55 asks for +4 s, giving {5, 6}. That would cross the neighbour starting at
    // 4, so the block ends at 4 and keeps its 1 s length: {3, 4}.
    EXPECT_EQ(open.saved().zooms[0], (Zoom{3, 4})) << "the block stops at its neighbour, its length kept";

    open.message(drag(2, 1, "start", 0.4, 0.1, false));
    open.message(drag(2, 1, "start", 0.4, 0.2, true));
    // −0.3 of the width asks for start 1, but the zoom before now ends at 4. The start stays at 4,
    // so the gesture changed nothing.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 5})) << "the start edge stops at the end of the zoom before";
    open.message(drag(3, 1, "end", 0.5, 0.7, true));
    // +0.2 of the width moves the end from 5 to 7.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 7}));
    open.message(drag(4, 1, "end", 0.7, 0.0, true));
    // Dragging the end to 0 would put it before the start. It stops 0.3 s after the start, at 4.3.
    EXPECT_NEAR(open.saved().zooms[1].end, 4.3, 1e-9) << "the shortest zoom";

    open.key("z", true);
    // The first undo takes back gesture 4's end drag.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 7}));
    open.key("z", true);
    // The second undo takes back gesture 3. Gesture 2 left no step: otherwise the next undo would
    // stop at {3, 4}, {4, 5}.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 5})) << "a drag that changed nothing is no step";
    open.key("z", true);
    EXPECT_EQ(open.saved().zooms, (std::vector<Zoom>{{1, 2}, {4, 5}})) << "the whole move was one step";

    // The zoom index 7 is past the end of a two-zoom list.
    open.message(drag(5, 7, "move", 0, 0.5, true));
    EXPECT_EQ(open.saved().zooms, (std::vector<Zoom>{{1, 2}, {4, 5}})) << "a zoom that isn't there";
}

// The report the page sends when the timeline scrolls or zooms, in seconds and pixels.
std::string view(double from, double to, double pixels = 1000) {
    return R"({"kind":"view","from":)" + number_text(from) + R"(,"to":)" + number_text(to) + R"(,"pixels":)" +
           number_text(pixels) + "}";
}

// The timeline draws the blocks of what its window shows (and a window's width on each side), one by one when they
// can be told apart and as bands of a few pixels each when not: a take of thousands of zooms costs the page what a
// few hundred do. The page finds a block's zoom from the first drawn one, and the selected zoom on the lane.
TEST(Editor, TheTimelineDrawsTheBlocksOfItsWindow) {
    // 2000 zooms of 0.3 s, two a second from 1 s on.
    std::vector<Zoom> zooms;
    // Zoom i spans 1 + 0.5·i to 1.3 + 0.5·i, so zoom 178 starts at 90 s and zoom 238 at 120 s.
    for (int i = 0; i < 2000; ++i) zooms.push_back(Zoom{1 + i * 0.5, 1.3 + i * 0.5});
    Project p = with_zooms(zooms);
    // Long enough for the last zoom, which ends at 1000.8 s.
    p.duration = 1001;
    Open open(p);
    struct Case {
        const char* what;
        std::string window;  // the page's report, none before it
        std::size_t blocks;  // zoom blocks drawn
        bool bands;
        std::size_t first;  // the zoom of the first block
    } cases[] = {
        {"the whole take, before the page tells", "", 0, true, 0},
        {"ten seconds", view(100, 110), 61, false, 178},
        {"a minute further on", view(160, 170), 61, false, 298},
        {"the whole take again", view(0, 1001, 600), 0, true, 0},
    };
    for (const auto& c : cases) {
        // The first case sends nothing, to check the state before any report.
        if (!c.window.empty()) open.message(c.window);
        const std::string html = open.page.html();
        EXPECT_EQ(zoom_blocks(html), c.blocks) << c.what;
        EXPECT_EQ(count(html, "<div class=\"band of-zooms\"") > 0, c.bands) << c.what;
        EXPECT_TRUE(
            open.has("<div class=\"zooms\" data-first=\"" + std::to_string(c.first) + "\" data-selected=\"-1\">"))
            << c.what;
    }
    EXPECT_TRUE(open.has(R"(title="20 zooms here: zoom in to see them")")) << "six pixels of 600 hold 10 s";

    // A drag reports the first drawn zoom's index and the block's place after it.
    open.message(view(100, 110));
    // Zoom 180 is the third drawn block after zoom 178. A move of −0.0001 gives 91 − 0.1001, so
    // the fractions are of the 1001-second take's full width, not of the 10-second window.
    open.message(drag(1, 178 + 2, "move", 0.5, 0.4999, true));
    EXPECT_NEAR(open.saved().zooms[180].start, 91 - 0.1001, 1e-9);
    EXPECT_TRUE(open.has("data-selected=\"180\"")) << "the dragged zoom is selected";
    // The selected zoom stays a block among the bands, and named on the lane when it is far out of view.
    open.message(view(0, 1001, 600));
    EXPECT_EQ(count(open.page.html(), R"( class="zoom selected")"), 1u);
    EXPECT_TRUE(open.has("<div class=\"zooms\" data-first=\"180\" data-selected=\"180\">"));
    // Zoom 180 at 91 s lies far outside 890..920 s, so no block is drawn, yet the lane still names
    // it.
    open.message(view(900, 910));
    EXPECT_EQ(count(open.page.html(), R"( class="zoom selected")"), 0u);
    EXPECT_TRUE(open.has("data-selected=\"180\""));
}

TEST(Editor, TheTimelineDrawsManyCutsAsBands) {
    Project p = Project::from_recording(1000, 1920, 1080, EventLog{});
    p.blanks = BlankParams{};
    // One cut each second, 0.5 s long, with every even-numbered cut built with its third field
    // set.
    for (int i = 0; i < 1000; ++i) p.cuts.push_back(Cut{i + 0.2, i + 0.7, i % 2 == 0});
    Open open(p);
    EXPECT_EQ(count(open.page.html(), R"( class="cut)"), 0u);
    EXPECT_TRUE(open.has(R"(title="6 pauses here: zoom in to see them")")) << open.page.html().substr(0, 4000);
    open.message(view(500, 510));
    // The window 500..510 plus 10 s on each side covers cuts 490 through 519: 30 blocks.
    EXPECT_EQ(count(open.page.html(), R"( class="cut)"), 30u);
    // Cut 490 is even and so carries another title; the first block offering to keep is cut 491's.
    ASSERT_TRUE(open.click(R"(title="Cut — click to keep it")"));
    EXPECT_TRUE(open.saved().cuts[491].keep) << "a cut block toggles its own cut";
}

TEST(Editor, APointOnThePictureFocusesTheSelectedZoom) {
    // Two zooms with focus at the centre, on a 10-second take.
    Open open(with_zooms({{1, 2, 2.0f, 0.5f, 0.5f}, {4, 5, 2.0f, 0.5f, 0.5f}}));
    const auto focus = [&](int zoom, double x, double y, bool done) {
        open.message(R"({"kind":"focus","zoom":)" + std::to_string(zoom) + R"(,"x":)" + number_text(x) + R"(,"y":)" +
                     number_text(y) + R"(,"done":)" + (done ? "true" : "false") + "}");
    };
    focus(0, 0.1, 0.1, true);
    // A focus message only reaches the selected zoom; with nothing selected it is dropped.
    EXPECT_EQ(open.saved().zooms[0].x, 0.5f) << "no zoom is selected";
    // The block 40% from the left is the zoom at 4 s, the second one.
    ASSERT_TRUE(open.click(R"(class="zoom" style="left: 40%)"));
    focus(0, 0.1, 0.1, true);
    EXPECT_EQ(open.saved().zooms[0].x, 0.5f) << "another zoom is selected";

    fs::remove(open.folder / kProjectFile);
    focus(1, 0.2, 0.7, false);
    // A live focus updates the panel without writing the file.
    EXPECT_TRUE(open.has("<span class=\"value\">20%</span>")) << "the panel follows";
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile));
    focus(1, 0.25, 1.5, true);
    // y = 1.5 lies outside the recording and is held to 1.0; x stays 0.25.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 5, 2.0f, 0.25f, 1.0f})) << "inside the recording";
    open.key("z", true);
    // The live and final focus messages together make one step.
    EXPECT_EQ(open.saved().zooms[1], (Zoom{4, 5, 2.0f, 0.5f, 0.5f})) << "one undo step";
}

TEST(Editor, QuestionMarkShowsTheKeysAndEscapeClosesThemFirst) {
    Open open(with_zooms({{1, 2}}));
    ASSERT_TRUE(open.click(R"(class="zoom")"));
    // Shift is pressed with "?" as on a keyboard. The second press closes the list again.
    open.key("?", false, true);
    EXPECT_TRUE(open.has("<div class=\"keys\"")) << open.page.html();
    open.key("?", false, true);
    EXPECT_FALSE(open.has("<div class=\"keys\""));
    open.key("?", false, true);
    open.key("Escape");
    EXPECT_FALSE(open.has("<div class=\"keys\""));
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>")) << "the first Escape only closes the list";
    open.key("Escape");
    EXPECT_FALSE(open.has("<h2>Zoom 1</h2>"));
    // "?" without shift opens the list too.
    open.key("?");
    ASSERT_TRUE(open.click(R"(<button[^>]*>Close)"));
    EXPECT_FALSE(open.has("<div class=\"keys\""));
    EXPECT_EQ(open.saved(), with_zooms({{1, 2}})) << "nothing of the take changes";
}

TEST(Editor, WithoutAProjectShowsOnlyTheError) {
    TempDir dir;
    ui::TestPage page;
    page.ui.set_root([&] { return editor(page.ui, dir.path()); });
    page.ui.render();
    const std::string& html = page.html();
    // rfind with position 0 is a starts-with check: the error is the first thing on the page.
    EXPECT_EQ(html.rfind("<p class=\"error pad\">Can't open this take's project: ", 0), 0u) << html;
    // No second paragraph appears anywhere after the first.
    EXPECT_EQ(html.find("<p", 1), std::string::npos) << html;
    // The only script is the page patch: no preview script was installed and no channel opened.
    EXPECT_TRUE(page.scripts.size() == 1 && page.scripts[0].starts_with("window.pellumoUi.patch("))
        << "no script and no channel for a take that can't open";
}

TEST(Editor, InstallsTheScriptThenOpensTheChannelThenHandsOverTheTrack) {
    Open open;
    auto& s = open.page.scripts;
    ASSERT_GE(s.size(), 5u);
    // Order matters: the script must exist before anything calls into `window.qx`.
    EXPECT_EQ(s[0], preview_script());
    EXPECT_EQ(s[1], "window.qx.awaitTrack()") << "the last take's track goes before this take's document comes";
    // The channel opens before the first patch, so the page can answer as soon as it holds the
    // document.
    EXPECT_NE(s[2].find("window.qx.send = function (m)"), std::string::npos);
    EXPECT_TRUE(s[3].starts_with("window.pellumoUi.patch("));
    // The track goes last, once the document that shows it is in place.
    EXPECT_TRUE(s[4].starts_with("window.qx && window.qx.loadTrack(")) << s[4].substr(0, 60);
    EXPECT_NE(s[4].find(",{\"fps\":30.0,"), std::string::npos) << s[4].substr(0, 60);
    // Exactly one route is registered, for the in-window fallback of the video.
    EXPECT_EQ(open.page.routes, std::vector<std::string>{"media"});

    // Nothing of the project changed, so the track isn't sent again.
    open.tick(1.0);
    open.key("Escape");
    // A tick and Escape change no project data, so none of the later scripts loads or patches the
    // track.
    for (std::size_t i = 5; i < s.size(); ++i) EXPECT_EQ(s[i].find("Track("), std::string::npos) << i;
}

// A recording stored on its side, turned upright by its display matrix, is laid out as the player
// shows it: the preview's track has the turned size, as the export has.
TEST(Editor, ARecordingTurnedByItsDisplayMatrixIsLaidOutUpright) {
    Open open(Project::from_recording(1.0, 320, 180, EventLog{}), [](const fs::path& screen) {
        const fs::path stored = screen.parent_path() / "stored.mov";
        // Encodes one second of 320×180 blue at 30 fps with the system ffmpeg.
        ASSERT_TRUE(testing::run(testing::system_ffmpeg(),
                                 {"-v", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=320x180:r=30:d=1", "-c:v",
                                  "libx264", "-preset", "ultrafast", "-f", "mov", stored.string()}));
        // Copies the stream unchanged, adding only a rotation of 90 to its metadata.
        ASSERT_TRUE(
            testing::run(testing::system_ffmpeg(), {"-v", "error", "-y", "-i", stored.string(), "-c", "copy",
                                                    "-metadata:s:v:0", "rotate=90", "-f", "mov", screen.string()}));
        fs::remove(stored);
    });
    const auto& s = open.page.scripts;
    ASSERT_GE(s.size(), 5u);
    // Upright, the recording is 180 wide by 320 tall. The track reports 1080 by 1920, which has
    // those proportions.
    EXPECT_NE(s[4].find(",{\"fps\":30.0,\"width\":1080,\"height\":1920,"), std::string::npos) << s[4].substr(0, 90);
}

TEST(Editor, ZAddsAZoomAtThePlayheadSavesItAndSelectsIt) {
    Open open;
    const std::size_t scripts = open.page.scripts.size();
    // The playhead goes to 1 s before z; the new zoom starts there.
    open.tick(1.0);
    open.key("z");
    const Project p = open.saved();
    ASSERT_EQ(p.zooms.size(), 1u);
    // A new take's zooms follow the pointer; its focus stays where the pointer was, for when that is turned off.
    EXPECT_EQ(p.zooms[0], (Zoom{1.0, 2.0, 1.8f, 0.25f, 0.75f, true}));
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>")) << "the new zoom is selected and its panel shows";
    // On a 2-second take, a zoom over 1..2 s starts at 50% and is 50% wide.
    EXPECT_TRUE(open.has("class=\"zoom selected\" style=\"left: 50%; width: 50%\""));
    bool track_sent = false;
    for (std::size_t i = scripts; i < open.page.scripts.size(); ++i)
        track_sent |= open.page.scripts[i].starts_with("window.qx && window.qx.patchTrack(");
    // Adding a zoom sends a track patch rather than reloading the whole track.
    EXPECT_TRUE(track_sent) << "the page gets the frames the new zoom changed";

    open.key("z", true);
    EXPECT_TRUE(open.saved().zooms.empty()) << "Ctrl+Z";
    open.key("Z", true, true);
    EXPECT_EQ(open.saved().zooms.size(), 1u) << "Ctrl+Shift+Z";
    open.key("z", true);
    // With shift, a lower-case z also redoes.
    open.key("z", true, true);
    EXPECT_EQ(open.saved().zooms.size(), 1u) << "Ctrl+Shift+z";
    EXPECT_FALSE(open.has("There's no room"));
}

TEST(Editor, NoRoomLeavesTheProjectAloneAndTheMessageStays) {
    Open open(Project::from_recording(10.0, 1920, 1080, EventLog{}));
    // Adds a zoom over 0.5..1.5 s.
    open.tick(0.5);
    open.key("z");
    fs::remove(open.folder / kProjectFile);  // a save would bring it back

    // The playhead now sits inside that zoom, so the next z has no room.
    open.tick(1.0);  // inside the zoom just added
    open.key("z");
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile)) << "a refused zoom writes nothing";
    EXPECT_TRUE(open.has("<p class=\"error\">There's no room for a zoom here: move the playhead to a gap.</p>"));
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>")) << "the selection stays";

    open.tick(6.0);
    // The button is found by its Z title, and at 6 s there is room.
    ASSERT_TRUE(open.click(R"(title="Z"[^>]*>\+ Zoom)"));  // the button does what the key does
    EXPECT_EQ(open.saved().zooms.size(), 2u);
    // The message is only replaced, not cleared, by a later edit that succeeds.
    EXPECT_TRUE(open.has("There's no room")) << "the message stays after a later insertion";
}

TEST(Editor, KeysThatMustDoNothing) {
    Open open;
    open.tick(1.0);
    for (auto [k, cmd, shift] :
         {std::tuple{"z", false, true}, {"Z", false, false}, {"Z", false, true}, {"x", false, false}})
        open.key(k, cmd, shift);
    EXPECT_TRUE(open.saved().zooms.empty());

    fs::remove(open.folder / kProjectFile);
    // Undo and redo buttons with nothing to do must not save either.
    open.key("z", true);  // nothing to undo
    open.click(R"(>Undo<)");
    open.click(R"(>Redo<)");
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile)) << "nothing to undo writes nothing";
}

// The inspector shows one upper section at a time: the style (or the selected zoom) or the pause settings.
TEST(Editor, TheInspectorOpensOneUpperSectionAtATime) {
    Project p = Project::from_recording(10.0, 1920, 1080, EventLog{});
    p.zooms = {{1, 2, 1.8f, 0.5f, 0.5f}};
    Open open(p);
    EXPECT_TRUE(open.has("<h2>Style</h2>"));
    // Pause removal is off in a new take, so the pause section is hidden behind its fold.
    EXPECT_TRUE(open.has(R"(<div class="pauses" hidden>)")) << "a take without pause removal opens on its style";
    EXPECT_TRUE(open.has(R"(<span class="heading">Blanks</span><span class="summary">Off</span>)")) << open.page.html();

    // Selects the zoom by its block, whose label is its scale.
    ASSERT_TRUE(open.click(R"(class="zoom"[^>]*>1\.8×)"));
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>"));
    // Opening the pause settings lets go of the selected zoom, since only one upper section shows
    // at a time.
    ASSERT_TRUE(open.click(R"(class="fold")"));
    EXPECT_TRUE(open.has(R"(<div class="pauses"><div class="blanks">)")) << open.page.html();
    EXPECT_FALSE(open.has("<h2>Zoom 1</h2>")) << "the zoom is let go";
    EXPECT_TRUE(open.has(R"(<span class="heading">Style</span><span class="summary">Screen frame</span>)"));
    // Folding again brings back the style, and hides the pauses again.
    ASSERT_TRUE(open.click(R"(class="fold")"));
    EXPECT_TRUE(open.has("<h2>Style</h2>"));
    EXPECT_TRUE(open.has(R"(<div class="pauses" hidden>)"));
}

// Undo and Redo can be pressed only when they would change something.
TEST(Editor, UndoAndRedoAreDisabledWithNothingToDo) {
    Open open;
    // The buttons are told apart by their key titles.
    const auto undo_off = [&] { return open.has(R"(<button title="Ctrl+Z" disabled)"); };
    const auto redo_off = [&] { return open.has(R"(<button title="Ctrl+Shift+Z" disabled)"); };
    EXPECT_TRUE(undo_off() && redo_off()) << open.page.html();

    open.tick(1.0);
    open.key("z");
    EXPECT_FALSE(undo_off());
    EXPECT_TRUE(redo_off());
    // After this undo, redo is possible.
    open.key("z", true);
    EXPECT_TRUE(undo_off());
    EXPECT_FALSE(redo_off());

    // A slider on the move is an edit under way: Undo takes it back, and nothing is left to redo after it.
    ASSERT_TRUE(open.page.act(R"(<input type="range" min="0" max="0.2")", "input", "0.1"));
    open.page.ui.render();
    EXPECT_FALSE(undo_off());
    EXPECT_TRUE(redo_off());
    ASSERT_TRUE(open.page.act(R"(<input type="range" min="0" max="0.2")", "change", "0.1"));
    open.page.ui.render();
    EXPECT_FALSE(undo_off());
    EXPECT_TRUE(redo_off());
}

TEST(Editor, DeleteRemovesTheSelectedZoomAndEscapeClearsTheSelection) {
    Project p = Project::from_recording(10.0, 1920, 1080, EventLog{});
    p.zooms = {{1, 2, 1.8f, 0.5f, 0.5f}, {4, 5, 2.0f, 0.5f, 0.5f}, {7, 8, 2.5f, 0.5f, 0.5f}};
    Open open(p);

    // The middle block, picked by its 2.0× label.
    ASSERT_TRUE(open.click(R"(class="zoom"[^>]*>2\.0×)"));  // the middle block
    EXPECT_TRUE(open.has("<h2>Zoom 2</h2>"));
    open.key("Delete");
    EXPECT_EQ(open.saved().zooms.size(), 2u);
    // The zoom at 7 s moved into index 1.
    EXPECT_EQ(open.saved().zooms[1].start, 7);
    // The selection is an index, so it now points at the zoom that moved into the removed one's
    // place.
    EXPECT_TRUE(open.has("<h2>Zoom 2</h2>")) << "the zoom that moved into its place is selected";
    open.key("Backspace");
    EXPECT_EQ(open.saved().zooms.size(), 1u);
    // One zoom is left, and index 1 is past the end.
    EXPECT_TRUE(open.has("<h2>Style</h2>")) << "the index is past the end: nothing is selected";
    open.key("Delete");
    // Delete with an index past the end removes nothing.
    EXPECT_EQ(open.saved().zooms.size(), 1u);

    open.click(R"(class="zoom"[^>]*>1\.8×)");
    EXPECT_TRUE(open.has("<h2>Zoom 1</h2>"));
    open.key("Escape");
    EXPECT_TRUE(open.has("<h2>Style</h2>"));
    open.key("Delete");
    EXPECT_EQ(open.saved().zooms.size(), 1u) << "Delete with nothing selected";
}

TEST(Editor, ASliderDragIsOneUndoStepWrittenOnRelease) {
    Open open;
    // The padding slider: 0 to 0.2, in steps of 0.005.
    const auto padding = R"(<input type="range" min="0" max="0.2" step="0.005")";
    fs::remove(open.folder / kProjectFile);
    for (const char* v : {"0.05", "0.07", "0.1"}) {
        ASSERT_TRUE(open.page.act(padding, "input", v));
        open.page.ui.render();
    }
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile)) << "nothing is written while the slider moves";
    // The live value shows as a percentage: 0.1 is 10%.
    EXPECT_TRUE(open.has("<span class=\"value\">10%</span>"));
    // A value that doesn't parse leaves the padding at 0.1, which the release then confirms.
    ASSERT_TRUE(open.page.act(padding, "input", "abc")) << "a value that doesn't parse is ignored";
    ASSERT_TRUE(open.page.act(padding, "change", "0.1"));
    EXPECT_FLOAT_EQ(open.saved().style.padding, 0.1f);

    open.key("z", true);
    // 0.06 is the padding before the drag, the value a new take starts with.
    EXPECT_FLOAT_EQ(open.saved().style.padding, 0.06f) << "one undo goes back to before the drag";

    // Undo while a drag is still under way records the drag first, then undoes it.
    ASSERT_TRUE(open.page.act(padding, "input", "0.15"));
    // This undo first commits the pending 0.15 as a step, then takes it back.
    open.key("z", true);
    EXPECT_FLOAT_EQ(open.saved().style.padding, 0.06f);
    open.key("z", true, true);
    // So the committed drag can be redone.
    EXPECT_FLOAT_EQ(open.saved().style.padding, 0.15f);
}

TEST(Editor, ATrimHandlesDragIsOneUndoStepWrittenOnRelease) {
    Open open(Project::from_recording(10.0, 1920, 1080, EventLog{}));
    EXPECT_TRUE(
        open.has(R"(class="trim-handle start" data-edge="start" title="Drag to trim the start" style="left: 0%")"));
    EXPECT_TRUE(open.has(R"(class="trim-handle end" data-edge="end" title="Drag to trim the end" style="left: 100%")"));
    // No shade shows while neither end is trimmed.
    EXPECT_FALSE(open.has("trim-shade"));
    const std::size_t scripts = open.page.scripts.size();
    fs::remove(open.folder / kProjectFile);
    open.message(R"({"kind":"trim","edge":"start","t":0.5,"done":false})");
    open.message(R"({"kind":"trim","edge":"start","t":2.5,"done":false})");
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile)) << "nothing is written while the handle moves";
    EXPECT_TRUE(open.has(R"(class="trim-shade" style="left: 0%; width: 25%")"));
    // The handle follows live: 2.5 of 10 s is 25%.
    EXPECT_TRUE(open.has(R"(data-edge="start" title="Drag to trim the start" style="left: 25%")"));
    bool skips_sent = false;
    for (std::size_t i = scripts; i < open.page.scripts.size(); ++i)
        skips_sent |= open.page.scripts[i].find(
                          R"("skips":[[0.0,2.5]],"pieces":[[2.5,10.0,0.0,1.0]],"duration":7.5)") != std::string::npos;
    EXPECT_TRUE(skips_sent) << "the preview skips the trimmed start";
    // Only the released position counts: 2.0, not the 2.5 of the last move.
    open.message(R"({"kind":"trim","edge":"start","t":2.0,"done":true})");
    EXPECT_EQ(open.saved().trim_start, 2.0);
    EXPECT_FALSE(open.saved().trim_end);

    open.message(R"({"kind":"trim","edge":"end","t":8.0,"done":true})");
    EXPECT_EQ(open.saved().trim_end, 8.0);
    EXPECT_TRUE(open.has(R"(class="trim-shade" style="left: 80%; width: 20%")"));
    // Trimmed to 2..8 s, the output is 6 s long.
    EXPECT_TRUE(open.has(" / 0:06</span>")) << "the output's length leaves the trimmed ends out";

    open.key("z", true);
    EXPECT_FALSE(open.saved().trim_end) << "one undo per drag";
    EXPECT_EQ(open.saved().trim_start, 2.0);
    open.key("z", true);
    EXPECT_FALSE(open.saved().trim_start);
    // With both trims undone, the JSON matches a fresh take's, so an undone trim leaves no field
    // behind rather than a zero.
    EXPECT_EQ(open.saved().to_json(), Project::from_recording(10.0, 1920, 1080, EventLog{}).to_json())
        << "untrimmed again, the document is as it was";

    // An edge the page doesn't name changes nothing.
    fs::remove(open.folder / kProjectFile);
    // An edge other than "start" or "end" changes nothing and writes nothing.
    open.message(R"({"kind":"trim","edge":"middle","t":3,"done":true})");
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile));
}

// The timeline's waveform waits for the picture: listening to the sound at once would slow the program's start.
TEST(Editor, TheWaveformsSoundIsListenedToOnceThePictureIsUp) {
    Open open;
    // A real one-second screen file replaces the placeholder, so its sound can be analysed.
    ASSERT_TRUE(testing::make_screen(open.folder / kScreenFile, testing::ScreenSpec{.seconds = 1}));
    open.page.ui.render();
    // Rendering alone starts no analysis.
    EXPECT_FALSE(fs::exists(open.folder / kLoudnessFile));
    ASSERT_TRUE(open.page.act("<video", "loadeddata"));
    // The video's loadeddata posts the analysis to the loop, and run_posted runs it.
    ASSERT_TRUE(open.page.loop->run_posted()) << "no analysis was started";
    open.page.ui.render();
    EXPECT_TRUE(fs::exists(open.folder / kLoudnessFile));
    EXPECT_TRUE(open.has("class=\"waveform\"")) << open.page.html();
}

TEST(Editor, TheTimelineDrawsTheLevelTrackAndHasItsZoomButtons) {
    Project p = Project::from_recording(2.0, 1920, 1080, EventLog{});
    Open without(p);
    EXPECT_FALSE(without.has("class=\"waveform\"")) << "no level track yet";
    // The ruler is left for the page to fill: data-keep marks its style and children as the
    // page's.
    EXPECT_TRUE(without.has(R"(<div id="qx-ruler" class="ruler" data-keep="style children"></div>)"));
    // The minus sign, Fit and plus buttons each send a zoomTimeline call to the page rather than
    // rendering anew.
    for (const char* button : {R"(>−$)", R"(>Fit$)", R"(>\+$)"}) {
        const std::size_t scripts = without.page.scripts.size();
        ASSERT_TRUE(without.click(button)) << button;
        ASSERT_GT(without.page.scripts.size(), scripts);
        EXPECT_TRUE(without.page.scripts.back().starts_with("window.qx.zoomTimeline(")) << without.page.scripts.back();
    }

    TempDir dir;
    const fs::path folder = dir.path() / "2025-03-07 14.05.10";
    fs::create_directories(folder);
    ASSERT_TRUE(p.save(folder / kProjectFile));
    // Four levels, 0.5 s apart, for a 2-second take.
    ASSERT_TRUE((Loudness{0.5, {-15.0f, -180.0f, -180.0f, -15.0f}}).save(folder / kLoudnessFile));
    ui::TestPage page;
    page.ui.set_root([&] { return editor(page.ui, folder); });
    page.ui.render();
    // Each level's point sits at the middle of its step (0.25, 0.75, 1.25, 1.75): a level of −15
    // is drawn at 0.25, and one of −180 at 1.000.
    EXPECT_NE(
        page.html().find(R"(<svg class="waveform" viewBox="0 0 2 2" preserveAspectRatio="none" aria-hidden="true">)"
                         R"(<path d="M0.250 0.250 L0.750 1.000 L1.250 1.000 L1.750 0.250 )"),
        std::string::npos)
        << page.html();
}

TEST(Editor, ClickingTheMarkedSwatchRecordsNothing) {
    Project p = Project::from_recording(2.0, 1920, 1080, EventLog{});
    p.style.background = Color{"#DB2777"};  // differs from a swatch only in case
    Open open(p);
    // The comparison with a swatch is case-sensitive, so no swatch is marked.
    EXPECT_EQ(open.page.html().find("swatch on"), std::string::npos);
    ASSERT_TRUE(open.click(R"(class="swatch" style="background: #4f46e5")"));
    EXPECT_TRUE(open.has(R"(class="swatch on" style="background: #4f46e5")"));
    fs::remove(open.folder / kProjectFile);
    // The marked swatch, clicked again, is no edit and writes nothing.
    ASSERT_TRUE(open.click(R"(class="swatch on")"));
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile));
    open.key("z", true);
    // One undo takes back the first swatch click, restoring the upper-case value as it was.
    EXPECT_EQ(std::get<Color>(open.saved().style.background).color, "#DB2777");
}

// The default gradient is a swatch of its own, so it can be picked again; any other colour comes from the colour input.
TEST(Editor, TheDefaultGradientAndAnyColourCanBePicked) {
    Open open;
    const std::string gradient = R"x(style="background: linear-gradient(to bottom, #4f46e5, #db2777)")x";
    EXPECT_TRUE(open.has(R"(class="swatch on" )" + gradient)) << "a new take has the default";
    // The colour input shows the gradient's first colour.
    EXPECT_TRUE(open.has(R"(<input type="color" class="swatch custom" title="Another colour…" value="#4f46e5")"))
        << open.page.html();

    ASSERT_TRUE(open.click(R"(class="swatch" style="background: #0ea5e9")"));
    EXPECT_FALSE(open.has(R"(class="swatch on" )" + gradient));
    // click takes a regular expression, so the parentheses in the style are escaped first.
    ASSERT_TRUE(open.click(R"(class="swatch" )" + std::regex_replace(gradient, std::regex(R"([()])"), R"(\$&)")));
    EXPECT_EQ(open.saved().style.background, (Background{Gradient{"#4f46e5", "#db2777"}}));

    // The colour input: the picture follows while it moves, and one undo step is saved when it is set.
    fs::remove(open.folder / kProjectFile);
    ASSERT_TRUE(open.page.act(R"(type="color")", "input", "#123456"));
    // Colour input events update the picture only; nothing is written until "change".
    ASSERT_TRUE(open.page.act(R"(type="color")", "input", "#abcdef"));
    open.page.ui.render();
    EXPECT_TRUE(open.has(R"(<div class="background" style="background: #abcdef">)")) << open.page.html();
    EXPECT_FALSE(fs::exists(open.folder / kProjectFile));
    ASSERT_TRUE(open.page.act(R"(type="color")", "change", "#abcdef"));
    open.page.ui.render();
    EXPECT_EQ(open.saved().style.background, (Background{Color{"#abcdef"}}));
    EXPECT_TRUE(open.has(R"(<input type="color" class="swatch custom on" title="Another colour…" value="#abcdef")"));
    open.key("z", true);
    EXPECT_EQ(open.saved().style.background, (Background{Gradient{"#4f46e5", "#db2777"}}));

    struct Case {
        Background background;
        const char* value;
    } cases[] = {
        {Color{"#ABCDEF"}, "#abcdef"}, {Color{"#abc"}, "#aabbcc"},   {Gradient{"#f4f4f5", "#18181b"}, "#f4f4f5"},
        {Color{"red"}, "#000000"},     {Color{"#12345"}, "#000000"}, {Color{"#ggg"}, "#000000"},
    };
    // Upper case is lowered and a three-digit colour is spread to six. A gradient gives its first
    // colour, and anything that isn't a hex colour gives #000000.
    for (const auto& c : cases) EXPECT_EQ(color_input_value(c.background), c.value);
}

// An edit whose save fails is taken back in the window, whatever made it, so that what the window shows is what the
// take's file holds; the reason stays shown, the undo history is as it was, and the same edit works once the file
// can be written again.
TEST(Editor, AnEditThatCantBeSavedIsTakenBackAndTheReasonStays) {
    using Check = std::function<bool(const Project&)>;
    const auto zooms = [](std::size_t n) -> Check { return [n](const Project& p) { return p.zooms.size() == n; }; };
    struct Case {
        const char* what;
        std::function<void(Open&)> before;  // saved edits made first
        std::function<void(Open&)> edit;    // the edit whose save fails, then made again
        std::size_t zooms_shown;            // after the failed save, in the window and in the file
        bool zoom_panel;                    // the inspector shows the first zoom after it
        Check again;                        // the file once the same edit is made again
    } cases[] = {
        {"z adds a zoom", [](Open&) {},
         [](Open& o) {
             o.tick(0.5);
             o.key("z");
         },
         1, false, zooms(2)},
        {"Delete removes the selected zoom", [](Open&) {},
         [](Open& o) {
             o.click(R"(class="zoom")");
             o.key("Delete");
         },
         1, true, zooms(0)},
        {"a slider's drag", [](Open&) {},
         [](Open& o) {
             o.page.act(R"(max="0.2")", "input", "0.15");
             o.page.act(R"(max="0.2")", "change", "0.15");
             o.page.ui.render();
         },
         1, false, [](const Project& p) { return p.style.padding == 0.15f; }},
        {"Ctrl+Z",
         [](Open& o) {
             // Adds a second zoom at 3 s, then drops the selection, so Ctrl+Z has a step to take
             // back.
             o.tick(3.0);
             o.key("z");
             o.key("Escape");
         },
         [](Open& o) { o.key("z", true); }, 2, false, zooms(1)},
        {"Ctrl+Shift+Z",
         [](Open& o) {
             o.tick(3.0);
             o.key("z");
             o.key("Escape");
             // This undo leaves one zoom, and a step to redo.
             o.key("z", true);
         },
         [](Open& o) { o.key("z", true, true); }, 1, false, zooms(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = Project::from_recording(10.0, 1920, 1080, EventLog{});
        p.zooms = {Zoom{1.5, 2.5, 1.8f, 0.5f, 0.5f}};
        Open open(p);
        c.before(open);
        const Project saved = open.saved();
        ASSERT_EQ(saved.zooms.size(), c.zooms_shown);
        // The save fails: something is in the way of the file.
        fs::remove(open.folder / kProjectFile);
        // A directory at the file's path makes the save fail.
        fs::create_directories(open.folder / kProjectFile / "in the way");
        c.edit(open);
        EXPECT_TRUE(open.has("<p class=\"error\">Can't save the project: ")) << open.page.html();
        fs::remove_all(open.folder / kProjectFile);
        // The file is restored to the state before the edit, so the checks below compare the
        // window with it.
        ASSERT_TRUE(saved.save(open.folder / kProjectFile));

        // The window shows the document the file holds: its zooms, and the padding the slider had.
        const std::string html = open.page.html();
        EXPECT_EQ(zoom_blocks(html), c.zooms_shown) << html;
        EXPECT_EQ(open.has("<h2>Zoom 1</h2>"), c.zoom_panel) << html;
        if (!c.zoom_panel) {
            // Without the zoom panel, the padding slider shows; it must still hold the default
            // 0.06, whatever the slider tried to set.
            EXPECT_TRUE(open.has(R"(max="0.2" step="0.005" value=")" + number_text(0.06f) + "\"")) << html;
        }

        // The message stays through later edits; the same edit now works.
        c.edit(open);
        EXPECT_TRUE(open.has("<p class=\"error\">Can't save the project: "));
        EXPECT_TRUE(c.again(open.saved())) << open.saved().to_json();
        // An edit that was taken back left no undo step of its own: one undo goes back to the document before.
        if (std::string_view(c.what).starts_with("Ctrl")) continue;
        open.key("z", true);
        // The one step left is the successful edit, and undoing it restores the document as it was
        // before.
        EXPECT_EQ(open.saved(), saved);
        open.key("z", true);
        EXPECT_EQ(open.saved(), saved) << "nothing more to undo";
    }
}

TEST(Editor, VideoFallsBackToTheInWindowRouteThenGivesUp) {
    Open open;
    std::smatch m;
    const std::string html = open.page.html();
    ASSERT_TRUE(std::regex_search(
        html, m, std::regex(R"re(<video id="qx-video"[^>]* src="http://127\.0\.0\.1:\d+/([0-9a-f]{32}\.mov)")re")))
        << html;
    const std::string file = m[1];
    ASSERT_TRUE(open.page.act("<video", "error"));
    open.page.ui.render();
    // After the first error, the same file is served from the in-window "/media/" route.
    EXPECT_TRUE(open.has("src=\"/media/" + file + "\""));
    EXPECT_FALSE(open.has("can't be played"));
    ASSERT_TRUE(open.page.act("<video", "error"));
    open.page.ui.render();
    // After a second error the editor gives up and says so.
    EXPECT_TRUE(open.has("<p class=\"error\">The recording can't be played here.</p>"));
    ASSERT_TRUE(open.page.act("<video", "loadedmetadata"));
    open.page.ui.render();
    // If metadata loads after all, the message goes away.
    EXPECT_FALSE(open.has("can't be played"));
}

TEST(Editor, AMessageThatIsNotAMsgEndsTheChannel) {
    Open open;
    open.tick(1.0);
    // An unknown kind fails to parse; after it, messages have no effect.
    open.message(R"({"kind":"nonsense"})");
    // This z would otherwise add a zoom at the 1 s playhead.
    open.key("z");
    EXPECT_TRUE(open.saved().zooms.empty());
}

TEST(Editor, ATakeOfItsOwnGetsFreshStateAndTheOldOneLetsGo) {
    Open open;
    open.tick(1.0);
    open.key("z");
    const fs::path other = open.dir.path() / "other";
    fs::create_directories(other);
    ASSERT_TRUE(Project::from_recording(4.0, 1280, 720, EventLog{}).save(other / kProjectFile));
    fs::path shown = open.folder;
    // The root reads `shown` by reference on each render, so changing it switches the take.
    open.page.ui.set_root([&] { return editor(open.page.ui, shown); });
    shown = other;
    open.page.ui.render();
    EXPECT_TRUE(open.has("<h2>Style</h2>")) << "no zoom is selected in the other take";
    // Still one route: the old editor's route is not left registered beside the new one.
    EXPECT_EQ(open.page.routes, std::vector<std::string>{"media"});
    ASSERT_TRUE(open.page.listener);
    // Undo now acts on the other take, whose history is empty.
    open.key("z", true);
    EXPECT_TRUE(Project::load(other / kProjectFile)->zooms.empty());
    EXPECT_EQ(open.saved().zooms.size(), 1u) << "undo doesn't reach into the other take";
}

TEST(Numbers, ShortestDecimalsWithoutExponent) {
    struct Case {
        double v;
        const char* text;
    } cases[] = {
        {0.005, "0.005"}, {-60, "-60"}, {3, "3"}, {1e21, "1000000000000000000000"}, {1.0 / 3, "0.3333333333333333"}};
    for (auto [v, text] : cases) EXPECT_EQ(number_text(v), text);
}

// The page's document, built patch by patch with the blocks it already holds kept as placeholders, is after every
// edit what a render made afresh writes: zooms added first, between and last, selected, changed by a slider,
// removed, undone and redone, and the style changed.
TEST(Editor, ThePageHoldsAFreshRenderAfterEveryEdit) {
    Project project = Project::from_recording(60.0, 1920, 1080, EventLog{});
    // Zooms at 5, 17, 29 and 41 s, each 4 s long.
    for (double t = 5; t < 50; t += 12) project.zooms.push_back(Zoom{t, t + 4, 1.8f, 0.4f, 0.5f});
    Open open(project);
    std::string fresh;
    // The same tree the page is patched from is also written whole, giving the fresh HTML to
    // compare with.
    open.page.ui.set_root([&] {
        ui::Node tree = editor(open.page.ui, open.folder);
        ui::HandlerTable scratch;
        fresh = ui::write_html(tree, scratch);
        return tree;
    });
    open.page.ui.render();
    const std::function<void()> edits[] = {
        [&] { open.tick(0.5); },
        [&] { open.key("z"); },
        [&] { open.tick(30.0); },
        [&] { open.key("z"); },
        [&] { open.tick(55.0); },
        [&] { open.key("z"); },
        [&] { open.click("class=\"zoom\" style=\"left: 8\\.3"); },
        [&] { open.page.act("min=\"1\\.1\"", "input", "2.5"), open.page.ui.render(); },
        [&] { open.page.act("min=\"1\\.1\"", "change", "2.5"), open.page.ui.render(); },
        [&] { open.key("Delete"); },
        [&] { open.key("z", true); },
        [&] { open.key("z", true); },
        [&] { open.key("z", true, true); },
        [&] { open.key("Escape"); },
        [&] { open.page.act("max=\"0\\.2\"", "input", "0.1"), open.page.ui.render(); },
        [&] { open.page.act("max=\"0\\.2\"", "change", "0.1"), open.page.ui.render(); },
        [&] { ASSERT_TRUE(open.click(">Undo$")); },
    };
    int step = 0;
    for (const auto& edit : edits) {
        const std::size_t sent = open.page.scripts.size();
        edit();
        EXPECT_EQ(open.page.document, fresh) << "edit " << step;
        EXPECT_EQ(open.page.html(), fresh) << "edit " << step;
        for (std::size_t i = sent; i < open.page.scripts.size(); ++i) {
            if (open.page.scripts[i].starts_with("window.pellumoUi.patch(")) {
                // After every edit, each patch keeps at least one block the page already holds
                // instead of sending it again.
                EXPECT_NE(open.page.scripts[i].find("data-kept"), std::string::npos)
                    << "edit " << step << " sent every block";
            }
        }
        ++step;
    }
    EXPECT_EQ(open.saved().style.padding, project.style.padding) << "the padding was undone";
    EXPECT_EQ(open.saved().zooms.size(), 6u);
}

}  // namespace
}  // namespace pellumo

namespace pellumo {
namespace {

// Split at the playhead, select, remove as a cut by hand, give a stretch a speed, drag an edge: each one undo step,
// each written at once, and the shown length follows.
TEST(Editor, CutsAndSpeedsByHandAreUndoSteps) {
    Open open(Project::from_recording(10.0, 1920, 1080, EventLog{}));
    open.tick(4);
    // s splits at the playhead: one mark at 4 s, 40% of the take.
    open.key("s");
    EXPECT_EQ(open.saved().splits, std::vector<double>{4});
    EXPECT_TRUE(open.has(R"(class="split" style="left: 40%")"));

    // A click on the lane picks the stretch between the marks around it; Delete cuts it out.
    open.message(R"({"kind":"stretch","from":6,"to":6})");
    EXPECT_TRUE(open.has("<h2>Stretch</h2>"));
    EXPECT_TRUE(open.has(R"(class="selection" style="left: 40%; width: 60%")"));
    open.key("Delete");
    // Removing 4..10 s leaves a 4-second output.
    EXPECT_EQ(open.saved().cuts, (std::vector<Cut>{{4, 10, false, true}}));
    EXPECT_TRUE(open.has(" / 0:04"));
    EXPECT_FALSE(open.has("<h2>Stretch</h2>"));
    open.key("z", true);
    EXPECT_TRUE(open.saved().cuts.empty());
    // The undo takes back the cut only; the split is a step of its own.
    EXPECT_EQ(open.saved().splits, std::vector<double>{4});

    // A drag selects; the panel's rate makes a speed stretch, with its own block.
    open.message(R"({"kind":"stretch","from":3,"to":1})");
    ASSERT_TRUE(open.click(R"(data-rate="4×")"));
    EXPECT_EQ(open.saved().speeds, (std::vector<Speed>{{1, 3, 4}}));
    // 2 s at four times speed take 0.5 s: 8 + 0.5 = 8.5 s, shown as 0:08.
    EXPECT_TRUE(open.has(" / 0:08"));
    EXPECT_TRUE(open.has(R"(class="speed" data-index="0")"));

    // Its edge dragged: one step, written on release; stopped by nothing here but the recording's start.
    open.message(R"({"kind":"edge","what":"speed","index":0,"start":0.5,"end":3,"done":false})");
    // The start is held at the recording's start: −2 becomes 0.
    open.message(R"({"kind":"edge","what":"speed","index":0,"start":-2,"end":3,"done":true})");
    EXPECT_EQ(open.saved().speeds, (std::vector<Speed>{{0, 3, 4}}));
    open.key("z", true);
    // The live and released edge messages together make one step.
    EXPECT_EQ(open.saved().speeds, (std::vector<Speed>{{1, 3, 4}}));
    open.key("z", true);
    EXPECT_TRUE(open.saved().speeds.empty());
    open.key("z", true);
    // Three undos take back the edge, the speed and the split, in that order.
    EXPECT_TRUE(open.saved().splits.empty());

    // Only "cut" and "speed" name a block whose edge can be dragged.
    EXPECT_FALSE(Msg::parse(R"({"kind":"edge","what":"zoom","index":0,"start":0,"end":1,"done":true})"));
}

}  // namespace
}  // namespace pellumo
