/*
 * Tests the edit document in four groups: how `to_json` writes it and `parse` reads it back, how
 * cuts and trimmed ends become kept and removed stretches, how the trim handles move, and how
 * `save`, `load` and `create_for_take` use the disk. Most document tests write a project, parse
 * the text again and compare with `operator==`, so any field the text loses fails them. Reading
 * errors are checked by a piece of the error text, not the whole message. Each test builds its own
 * project with `from_recording` or `parse`, so no state passes between tests.
 */
#include "core/project.h"

#include <fstream>
#include <limits>
#include <optional>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/scoped.h"

namespace pellumo {
namespace {

namespace fs = std::filesystem;

using testing::TempDir;

// The text `to_json` writes for a default `Style`, two spaces deep as inside the document.
// NewProjectText turns three of its switches on to get a new take's style, and ReadingRules finds
// it whole in a document that was read without "style".
const char* kDefaultStyleText = R"(  "style": {
    "background": {
      "Gradient": [
        "#4f46e5",
        "#db2777"
      ]
    },
    "padding": 0.06,
    "radius": 0.015,
    "shadow": true,
    "aspect": "Source",
    "cursor_scale": 1.5,
    "cursor_smoothing": 0.08,
    "follow_new_zooms": false,
    "click_rings": false,
    "ring_color": "#ffffff",
    "hide_still_pointer": false,
    "still_delay": 1.5
  })";

TEST(Project, NewProjectText) {
    // An empty pointer log gives no zooms. The text below shows that absent "blanks", no cuts and
    // the later fields at their defaults are left out, while an empty "zooms" list is still
    // written.
    const Project p = Project::from_recording(12.5, 1920, 1080, EventLog{});
    std::string style = kDefaultStyleText;
    for (const char* on : {"follow_new_zooms", "click_rings", "hide_still_pointer"}) {
        const std::string key = std::string("\"") + on + "\": ";
        // The replaced length is the key plus the five letters of "false", so "false" becomes
        // "true" and nothing else changes.
        style.replace(style.find(key + "false"), key.size() + 5, key + "true");
    }
    EXPECT_EQ(p.to_json(), std::string("{\n  \"duration\": 12.5,\n  \"width\": 1920,\n  \"height\": 1080,\n"
                                       "  \"zooms\": [],\n") +
                               style + "\n}");
}

// A new take's zooms follow the pointer, its clicks show rings and a still pointer fades; a document from before
// these choices reads with all of them off and its zooms fixed, so its video stays as it was.
TEST(Project, NewTakesFollowAndOlderDocumentsStayAsTheyWere) {
    // No pointer moves and one left click at 2 s at (0.25, 0.75). FullDocumentText shows the zoom
    // made from it: 1.2 s to 3.5 s at scale 1.8, centred on the click.
    const EventLog clicks{{}, {{2.0, 0.25f, 0.75f, Button::Left}}};
    const Project fresh = Project::from_recording(60, 2560, 1440, clicks);
    EXPECT_TRUE(fresh.style.follow_new_zooms && fresh.style.click_rings && fresh.style.hide_still_pointer);
    EXPECT_EQ(fresh.style.still_delay, 1.5);
    ASSERT_EQ(fresh.zooms.size(), 1u);
    EXPECT_TRUE(fresh.zooms[0].follow);

    // Written before the later fields: the zoom has no "follow" and the style lacks its five later
    // keys, which must read as off and at their defaults.
    auto older = Project::parse(R"({"duration": 60, "width": 64, "height": 36,
        "zooms": [{"start": 1.2, "end": 3.5, "scale": 1.8, "x": 0.25, "y": 0.75}],
        "style": {"background": {"Color": "#fff"}, "padding": 0.1, "radius": 0, "shadow": false,
                  "aspect": "Square", "cursor_scale": 1, "cursor_smoothing": 0}})");
    ASSERT_TRUE(older) << older.error().text();
    EXPECT_FALSE(older->zooms[0].follow);
    EXPECT_FALSE(older->style.follow_new_zooms || older->style.click_rings || older->style.hide_still_pointer);
    // A fixed zoom is written as before; a following one says so.
    EXPECT_EQ(older->to_json().find("\"follow\""), std::string::npos);
    // Changing each later field away from what an older document reads as must survive a round
    // trip through the text.
    Project changed = *older;
    changed.zooms[0].follow = true;
    changed.style.ring_color = "#ff0000";
    changed.style.still_delay = 3;
    auto read = Project::parse(changed.to_json());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, changed);
}

TEST(Project, FullDocumentText) {
    // The same single click as above, here with pause removal on at its default settings and one
    // kept cut.
    Project p = Project::from_recording(60, 2560, 1440, EventLog{{}, {{2.0, 0.25f, 0.75f, Button::Left}}});
    p.style.background = Color{"#abc"};
    p.style.aspect = Aspect::Portrait9x16;
    p.blanks = BlankParams{};
    p.cuts = {{1, 2.5, false}, {5, 6, true}};
    // A whole double is written with ".0" (60.0, -45.0) while the pixel counts stay whole numbers.
    // "keep" appears only on the kept cut, "by_hand" on neither, and "keep_action" is absent
    // because it is on.
    const char* expected = R"({
  "duration": 60.0,
  "width": 2560,
  "height": 1440,
  "zooms": [
    {
      "start": 1.2,
      "end": 3.5,
      "scale": 1.8,
      "x": 0.25,
      "y": 0.75,
      "follow": true
    }
  ],
  "style": {
    "background": {
      "Color": "#abc"
    },
    "padding": 0.06,
    "radius": 0.015,
    "shadow": true,
    "aspect": "Portrait9x16",
    "cursor_scale": 1.5,
    "cursor_smoothing": 0.08,
    "follow_new_zooms": true,
    "click_rings": true,
    "ring_color": "#ffffff",
    "hide_still_pointer": true,
    "still_delay": 1.5
  },
  "blanks": {
    "threshold_db": -45.0,
    "min_pause_secs": 1.0,
    "margin_secs": 0.25
  },
  "cuts": [
    {
      "start": 1.0,
      "end": 2.5
    },
    {
      "start": 5.0,
      "end": 6.0,
      "keep": true
    }
  ]
})";
    EXPECT_EQ(p.to_json(), expected);
    // Reading the exact text back must give the project that wrote it.
    auto read = Project::parse(expected);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, p);
}

// Keeping the action is the default: written only when off, and a document without it (an older one) reads as on.
TEST(Project, KeepActionIsWrittenOnlyWhenOff) {
    const std::string head = R"({"duration": 10, "width": 64, "height": 36, "zooms": [], "blanks": )";
    auto older = Project::parse(head + R"({"threshold_db": -45, "min_pause_secs": 1, "margin_secs": 0.25}})");
    ASSERT_TRUE(older) << older.error().text();
    EXPECT_TRUE(older->blanks->keep_action);
    EXPECT_EQ(older->to_json().find("keep_action"), std::string::npos);

    Project off = *older;
    off.blanks->keep_action = false;
    // When off, "keep_action" comes last in "blanks", right after "margin_secs", four spaces deep.
    EXPECT_NE(off.to_json().find("\"margin_secs\": 0.25,\n    \"keep_action\": false\n  }"), std::string::npos)
        << off.to_json();
    auto read = Project::parse(off.to_json());
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, off);
}

TEST(Project, ReadingRules) {
    const std::string head = R"({"duration": 10, "width": 64, "height": 36, "zooms": [])";
    // Builds a "style" holding only the seven keys an older document always has; the five later
    // keys may be missing.
    auto style = [](const std::string& background, const std::string& aspect = "Square") {
        return R"(, "style": {"background": )" + background +
               R"(, "padding": 0.1, "radius": 0, "shadow": false, "aspect": ")" + aspect +
               R"(", "cursor_scale": 1, "cursor_smoothing": 0})";
    };
    // A null error means the text must read; otherwise the error must contain that text.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {head + "}", nullptr},
        {head + R"(, "blanks": null, "future": {"x": 1}})", nullptr},
        {head + R"(, "cuts": [{"start": 1, "end": 2}]})", nullptr},
        {head + style(R"({"Color": "#fff"})") + "}", nullptr},
        {R"({"width": 64, "height": 36, "zooms": []})", "missing key \"duration\""},
        {R"({"duration": 1, "width": 64, "height": 36})", "missing key \"zooms\""},
        {R"({"duration": 1, "width": -1, "height": 36, "zooms": []})", "\"width\": expected a whole number"},
        {R"({"duration": 1, "width": 1.5, "height": 36, "zooms": []})", "\"width\": expected a whole number"},
        {R"({"duration": 1, "width": 4294967296, "height": 36, "zooms": []})", "\"width\": expected a whole number"},
        {R"({"duration": "1", "width": 4, "height": 36, "zooms": []})",
         "\"duration\": expected a number, found a string"},
        {head + R"(, "duration": 3})", "the project: key \"duration\" given twice"},
        {head + R"(, "style": {"padding": 0.1}})", "\"style\": missing key \"background\""},
        {head + style(R"({"Gradient": ["#fff"]})") + "}", "\"Gradient\": expected two colours, found 1"},
        {head + style(R"("#fff")") + "}", "\"background\": expected an object, found a string"},
        {head + style(R"({"Color": "#fff", "Gradient": ["#fff", "#000"]})") + "}", "\"background\": expected one key"},
        {head + style(R"({"Colour": "#fff"})") + "}", "\"background\": expected one key"},
        {head + style(R"({"Color": "#fff"})", "Wide") + "}", "\"aspect\": unknown aspect \"Wide\""},
        {head + R"(, "blanks": {"threshold_db": -45, "min_pause_secs": 1}})",
         "\"blanks\": missing key \"margin_secs\""},
        {head + R"(, "blanks": {"threshold_db": -45, "min_pause_secs": 1, "margin_secs": 0, "keep_action": 0}})",
         "\"keep_action\": expected true or false"},
        {head + R"(, "cuts": [{"start": 1}]})", "\"cuts\" item 0: missing key \"end\""},
        {R"({"duration": 1, "width": 4, "height": 36, "zooms": [{"start": 0, "end": 1, "scale": 2, "x": 0.5}]})",
         "\"zooms\" item 0: missing key \"y\""},
        {R"({"duration": 1, "width": 4, "height": 36, "zooms": [{"start": 0, "end": 1, "scale": 2, "x": 0.5, "y": 0.5,
            "follow": "yes"}]})",
         "\"follow\": expected true or false"},
        {head + R"(, "style": {"background": {"Color": "#fff"}, "padding": 0.1, "radius": 0, "shadow": false,
            "aspect": "Square", "cursor_scale": 1, "cursor_smoothing": 0, "ring_color": 255}})",
         "\"ring_color\": expected a string"},
        {head + "} trailing", "line 1, column "},
    };
    for (const auto& [text, error] : cases) {
        auto r = Project::parse(text);
        if (!error) {
            // gtest evaluates the streamed message only when the check fails, so `r.error()` is
            // reached only for a failed result.
            EXPECT_TRUE(r) << text << " -> " << r.error().text();
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_NE(r.error().text().find(error), std::string::npos) << text << " -> " << r.error().text();
        }
    }
    // A document without "style" gains the default one; "blanks": null and unknown keys go.
    auto p = Project::parse(head + R"(, "blanks": null, "future": 1, "cuts": [{"start": 1, "end": 2}]})");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->style, Style{});
    EXPECT_FALSE(p->blanks);
    EXPECT_FALSE(p->cuts[0].keep);
    EXPECT_EQ(p->to_json().find("future"), std::string::npos);
    EXPECT_EQ(p->to_json().find("blanks"), std::string::npos);
    EXPECT_NE(p->to_json().find(kDefaultStyleText), std::string::npos);
}

// Each case sets pause removal on or off and the cuts of a 10 s recording, then checks the kept
// spans, their complement and the kept length.
TEST(Project, KeptTimeline) {
    using Spans = std::vector<Span>;
    struct Case {
        bool on;
        std::vector<Cut> cuts;
        Spans kept, removed;
        double length;
    } cases[] = {
        {true, {{1, 2}, {1.5, 3}, {5, 6, true}}, {{0, 1}, {3, 10}}, {{1, 3}}, 8},
        {false, {{1, 2}, {1.5, 3}, {5, 6, true}}, {{0, 10}}, {}, 10},
        {true, {{-1, 0.5}}, {{0.5, 10}}, {{0, 0.5}}, 9.5},
        {true, {{9, 12}, {2, 3}, {3, 4}}, {{0, 2}, {4, 9}}, {{2, 4}, {9, 10}}, 7},
        {true, {{0, 10}}, {}, {{0, 10}}, 0},
        {true, {{4, 4}, {7, 6}}, {{0, 10}}, {}, 10},
    };
    for (const auto& c : cases) {
        Project p = Project::from_recording(10, 64, 36, EventLog{});
        if (c.on) p.blanks = BlankParams{};
        p.cuts = c.cuts;
        const auto kept = p.kept_segments();
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(removed_stretches(kept, p.duration), c.removed);
        EXPECT_DOUBLE_EQ(kept_duration(kept), c.length);
    }
    const Spans kept{{0, 1}, {3, 10}};
    struct At {
        double t;
        bool kept;
    } ats[] = {{0, true}, {0.999, true}, {1, false}, {2.9, false}, {3, true}, {10, false}};
    for (auto [t, k] : ats) EXPECT_EQ(is_kept(kept, t), k) << t;
}

// Same checks as KeptTimeline with `trim_start` and `trim_end` set directly, which skips the
// shortest-distance rule of `set_trim_start` and `set_trim_end`.
TEST(Project, KeptTimelineWithTrimmedEnds) {
    using Spans = std::vector<Span>;
    using Trim = std::optional<double>;
    struct Case {
        bool on;
        std::vector<Cut> cuts;
        Trim start, end;
        Spans kept, removed;
        double length;
    } cases[] = {
        {false, {}, 2, std::nullopt, {{2, 10}}, {{0, 2}}, 8},
        {false, {}, std::nullopt, 7.5, {{0, 7.5}}, {{7.5, 10}}, 7.5},
        {false, {{4, 5}}, 1, 9, {{1, 9}}, {{0, 1}, {9, 10}}, 8},
        // Cuts reaching over a trimmed end are clipped to it; cuts wholly outside vanish into the trimmed ends.
        {true, {{0.5, 3}, {4, 5}, {8, 9.5}}, 2, 9, {{3, 4}, {5, 8}}, {{0, 3}, {4, 5}, {8, 10}}, 4},
        {true, {{0, 1}, {9.5, 10}}, 2, 9, {{2, 9}}, {{0, 2}, {9, 10}}, 7},
        // A kept cut inside the trimmed end keeps nothing there.
        {true, {{0, 1, true}}, 2, std::nullopt, {{2, 10}}, {{0, 2}}, 8},
        // Ends outside the recording are clipped to it; ends that cross leave nothing.
        {false, {}, -3, 12, {{0, 10}}, {}, 10},
        {false, {}, 6, 4, {}, {{0, 10}}, 0},
        {false, {}, 0, 10, {{0, 10}}, {}, 10},
    };
    for (const auto& c : cases) {
        Project p = Project::from_recording(10, 64, 36, EventLog{});
        if (c.on) p.blanks = BlankParams{};
        p.cuts = c.cuts;
        p.trim_start = c.start;
        p.trim_end = c.end;
        const auto kept = p.kept_segments();
        EXPECT_EQ(kept, c.kept) << c.start.value_or(-1) << " " << c.end.value_or(-1);
        EXPECT_EQ(removed_stretches(kept, p.duration), c.removed);
        EXPECT_DOUBLE_EQ(kept_duration(kept), c.length);
    }
}

// Each case sets the ends as they were, moves one handle to `t` and checks which ends are trimmed
// and where.
TEST(Project, TrimHandlesKeepTheirDistanceAndFallBackToUntrimmed) {
    using Trim = std::optional<double>;
    // A NaN position must leave that end untrimmed, not store NaN.
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        bool start_edge;
        double t;
        Trim before_start, before_end;
        Trim start, end;
    } cases[] = {
        {true, 2, {}, {}, 2, {}},      {true, 0, 2, {}, {}, {}},   {true, -1, 2, {}, {}, {}},
        {true, 9.9, {}, {}, 9.7, {}},  {true, 8, {}, 6, 5.7, 6},   {true, nan, 2, {}, {}, {}},
        {false, 7, {}, {}, {}, 7},     {false, 10, {}, 7, {}, {}}, {false, 12, {}, 7, {}, {}},
        {false, 0.1, {}, {}, {}, 0.3}, {false, 1, 3, {}, 3, 3.3},  {false, nan, {}, 7, {}, {}},
    };
    for (const auto& c : cases) {
        Project p = Project::from_recording(10, 64, 36, EventLog{});
        p.trim_start = c.before_start;
        p.trim_end = c.before_end;
        if (c.start_edge)
            set_trim_start(p, c.t);
        else
            set_trim_end(p, c.t);
        ASSERT_EQ(p.trim_start.has_value(), c.start.has_value()) << c.t;
        ASSERT_EQ(p.trim_end.has_value(), c.end.has_value()) << c.t;
        if (c.start) {
            // 10 − 0.3 is not exactly 9.7 in binary, hence the tolerance.
            EXPECT_NEAR(*p.trim_start, *c.start, 1e-9) << c.t;
        }
        if (c.end) {
            EXPECT_NEAR(*p.trim_end, *c.end, 1e-9) << c.t;
        }
    }
    // A take shorter than the shortest trimmed stretch can't be trimmed.
    Project tiny = Project::from_recording(0.2, 64, 36, EventLog{});
    set_trim_start(tiny, 0.1);
    set_trim_end(tiny, 0.1);
    EXPECT_FALSE(tiny.trim_start);
    EXPECT_FALSE(tiny.trim_end);
}

TEST(Project, TrimmedEndsAreWrittenOnlyWhenTrimmed) {
    Project p = Project::from_recording(10, 64, 36, EventLog{});
    const std::string untrimmed = p.to_json();
    EXPECT_EQ(untrimmed.find("trim"), std::string::npos);
    p.trim_start = 1.5;
    p.trim_end = 8.0;
    const std::string text = p.to_json();
    // The trimmed ends come last in the document, and a whole value is written with ".0".
    EXPECT_TRUE(text.ends_with("  \"trim_start\": 1.5,\n  \"trim_end\": 8.0\n}")) << text;
    auto back = Project::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);
    // null reads as untrimmed; a value of another type is an error naming the key.
    auto nulls =
        Project::parse(untrimmed.substr(0, untrimmed.size() - 2) + R"(, "trim_start": null, "trim_end": null})");
    ASSERT_TRUE(nulls) << nulls.error().text();
    // Both nulls read as untrimmed, so writing again gives the untrimmed text exactly.
    EXPECT_EQ(nulls->to_json(), untrimmed);
    auto wrong = Project::parse(untrimmed.substr(0, untrimmed.size() - 2) + R"(, "trim_end": "8"})");
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().text().find("trim_end"), std::string::npos) << wrong.error().text();
}

TEST(Project, SoundSettingsAreWrittenOnlyWhenChangedAndReadInRange) {
    Project p = Project::from_recording(10, 64, 36, EventLog{});
    const std::string plain = p.to_json();
    EXPECT_EQ(plain.find("\"sound\""), std::string::npos);
    // These values differ from the defaults, so "sound" is written; without the change it is
    // absent, as checked above.
    p.sound = {.microphone_volume = 150, .computer_volume = 0, .reduce_noise = 12, .even_loudness = true};
    const std::string text = p.to_json();
    EXPECT_TRUE(text.ends_with("  \"sound\": {\n    \"microphone_volume\": 150.0,\n    \"computer_volume\": 0.0,\n"
                               "    \"reduce_noise\": 12.0,\n    \"even_loudness\": true\n  }\n}"))
        << text;
    auto back = Project::parse(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, p);

    // Same trick as with the trimmed ends: each case's "sound" value goes into the untrimmed
    // document.
    const std::string head = plain.substr(0, plain.size() - 2) + R"(, "sound": )";
    struct Case {
        std::string sound;
        std::optional<SoundSettings> read;  // none: an error naming the key
        const char* key;
    } cases[] = {
        {R"({})", SoundSettings{}, ""},
        {R"({"computer_volume": 200, "reduce_noise": null})", SoundSettings{.computer_volume = 200}, ""},
        {R"({"reduce_noise": 40})", SoundSettings{.reduce_noise = 40}, ""},
        {R"({"microphone_volume": 201})", std::nullopt, "\"microphone_volume\": 201 is out of range"},
        {R"({"computer_volume": -1})", std::nullopt, "\"computer_volume\": -1 is out of range"},
        {R"({"reduce_noise": 2})", std::nullopt, "\"reduce_noise\": 2 is out of range"},
        {R"({"even_loudness": 1})", std::nullopt, "\"even_loudness\": expected true or false"},
        {R"(100)", std::nullopt, "\"sound\""},
    };
    for (const auto& c : cases) {
        auto r = Project::parse(head + c.sound + "}");
        if (c.read) {
            ASSERT_TRUE(r) << c.sound << " -> " << r.error().text();
            EXPECT_EQ(r->sound, *c.read) << c.sound;
        } else {
            ASSERT_FALSE(r) << c.sound;
            EXPECT_NE(r.error().text().find(c.key), std::string::npos) << c.sound << " -> " << r.error().text();
        }
    }
}

TEST(Project, SaveLoadAndCreateForTake) {
    TempDir dir;
    // Two clicks at 1 s and 3 s give the take one automatic zoom, as checked below.
    std::ofstream(dir.path() / "events.json")
        << R"({"cursor":[],"clicks":[{"t":1,"x":0.2,"y":0.4,"button":"Left"},{"t":3,"x":0.4,"y":0.6,"button":"Right"}]})";
    auto p = Project::create_for_take(dir.path(), 60, 1280, 720);
    ASSERT_TRUE(p) << p.error().text();
    ASSERT_EQ(p->zooms.size(), 1u);
    // `create_for_take` saved the document in the folder, since loading "project.json" gives the
    // same project.
    auto loaded = Project::load(dir.path() / "project.json");
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, *p);

    // A broken pointer log gives a project without automatic zooms, not an error.
    std::ofstream(dir.path() / "events.json") << "{";
    auto plain = Project::create_for_take(dir.path(), 60, 1280, 720);
    ASSERT_TRUE(plain);
    EXPECT_TRUE(plain->zooms.empty());

    auto missing = Project::load(dir.path() / "nothing.json");
    ASSERT_FALSE(missing);
    // The error is the path followed by the system's message for a missing file.
    EXPECT_EQ(missing.error().text(), (dir.path() / "nothing.json").string() + ": No such file or directory");
    // A folder that doesn't exist can't take the document, so creation fails.
    auto nowhere = Project::create_for_take(dir.path() / "gone", 1, 2, 2);
    ASSERT_FALSE(nowhere);
}

// `save` writes "project.json.tmp" beside the document and only then puts it in place, so a
// failure leaves the old text.
TEST(Project, FailedSaveKeepsThePreviousDocument) {
    TempDir dir;
    const auto path = dir.path() / "project.json";
    Project p = Project::from_recording(5, 64, 36, EventLog{});
    ASSERT_TRUE(p.save(path));
    const std::string before = p.to_json();
    // The temporary file cannot be created where a folder of that name stands.
    fs::create_directory(dir.path() / "project.json.tmp");
    p.duration = 99;
    auto r = p.save(path);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(path.string() + ": ")) << r.error().text();
    auto text = read_text_file(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, before);
    fs::remove(dir.path() / "project.json.tmp");
    ASSERT_TRUE(p.save(path));
    EXPECT_EQ(read_text_file(path).value(), p.to_json());
    // A successful save leaves no temporary file behind.
    EXPECT_FALSE(fs::exists(dir.path() / "project.json.tmp"));
}

TEST(FormatDuration, MinutesAndSeconds) {
    struct Case {
        double s;
        const char* text;
    } cases[] = {{125.9, "2:05"}, {0, "0:00"}, {59.99, "0:59"}, {3600, "60:00"}, {-1, "0:00"}};
    for (auto [s, text] : cases) EXPECT_EQ(format_duration(s), text);
}

}  // namespace
}  // namespace pellumo
