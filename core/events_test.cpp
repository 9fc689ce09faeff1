#include "core/events.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

TEST(EventLog, WritesTheExactTextAndReadsItBack) {
    const char* text = R"({"cursor":[{"t":0.0,"x":0.5,"y":0.5}],"clicks":[{"t":1.25,"x":0.5,"y":0.5,"button":"Left"}]})";
    EventLog log{{{0.0, 0.5f, 0.5f}}, {{1.25, 0.5f, 0.5f, Button::Left}}};
    EXPECT_EQ(log.to_json(), text);
    auto read = EventLog::parse(text);
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(*read, log);

    // Positions off the monitor and both buttons survive the round trip.
    EventLog wide{{{0, -0.25f, 1.75f}, {0.1, 0.3f, 0.1f}}, {{2, 3.5f, -1, Button::Right}}};
    EXPECT_EQ(EventLog::parse(wide.to_json()).value(), wide);
    EXPECT_EQ(EventLog{}.to_json(), R"({"cursor":[],"clicks":[]})");

    // Frames a busy machine dropped are noted only when there were any; readers pass over them.
    EventLog busy = log;
    busy.dropped_frames = 12;
    const std::string busy_text = busy.to_json();
    EXPECT_EQ(busy_text, std::string(text).insert(std::strlen(text) - 1, R"(,"dropped_frames":12)"));
    EXPECT_EQ(EventLog::parse(busy_text).value(), log);
}

TEST(EventLog, ReadingRules) {
    struct Case { const char* text; const char* error; } cases[] = {
        {R"({"cursor":[],"clicks":[],"extra":{"a":[1]}})", nullptr},
        {R"({"cursor":[{"t":0,"x":0,"y":0,"z":9}],"clicks":[]})", nullptr},
        {R"({"cursor":[]})", "missing key \"clicks\""},
        {R"({"cursor":[],"clicks":[{"t":1,"x":0,"y":0,"button":"Middle"}]})",
         "\"clicks\" item 0: \"button\": unknown button \"Middle\", expected \"Left\" or \"Right\""},
        {R"({"cursor":[{"t":null,"x":0,"y":0}],"clicks":[]})", "\"cursor\" item 0: \"t\": expected a number, found null"},
        {R"({"cursor":[{"t":0,"x":0}],"clicks":[]})", "\"cursor\" item 0: missing key \"y\""},
        {R"({"cursor":[],"cursor":[],"clicks":[]})", "the pointer log: key \"cursor\" given twice"},
        {R"({"cursor":{},"clicks":[]})", "\"cursor\": expected an array, found an object"},
        {R"({"cursor":[],"clicks":[]} [])", "line 1, column 27: "},
        {R"([])", "the pointer log: expected an object, found an array"},
    };
    for (auto [text, error] : cases) {
        auto r = EventLog::parse(text);
        if (!error) {
            EXPECT_TRUE(r) << text << " -> " << r.error().text();
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_TRUE(r.error().text().starts_with(error)) << r.error().text();
        }
    }
}

TEST(EventLog, MissingOrBrokenFileReadsEmpty) {
    const auto dir = std::filesystem::temp_directory_path() / ("pellumo-events-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    EXPECT_EQ(EventLog::load_or_empty(dir / "events.json"), EventLog{});
    auto missing = EventLog::load(dir / "events.json");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), (dir / "events.json").string() + ": No such file or directory");
    std::ofstream(dir / "events.json") << R"({"cursor":[{"t":0,"x":0,"y":0}]})";
    EXPECT_EQ(EventLog::load_or_empty(dir / "events.json"), EventLog{});
    std::filesystem::remove_all(dir);
}

TEST(Loudness, TextAndReadingRules) {
    Loudness silence{0.05, {-180, -180, -180}};
    EXPECT_EQ(silence.to_json(), R"({"window":0.05,"db":[-180.0,-180.0,-180.0]})");
    EXPECT_EQ(Loudness::parse(silence.to_json()).value(), silence);
    Loudness odd{0.05, {-12.345678f, 0, std::nanf("")}};
    // A non-finite level is written as the quietest level, so the track still reads.
    EXPECT_EQ(odd.to_json(), R"({"window":0.05,"db":[-12.345678,0.0,-180.0]})");
    EXPECT_EQ(Loudness::parse(odd.to_json()).value(), (Loudness{0.05, {-12.345678f, 0, -180}}));
    EXPECT_FALSE(Loudness::parse(R"({"window":0.05,"db":[null]})"));
    EXPECT_FALSE(Loudness::parse(R"({"db":[]})"));
    EXPECT_FALSE(Loudness::parse(R"({"window":0.05,"db":["1"]})"));
}

TEST(PointerAt, InterpolatesAndRestsAtTheEnds) {
    const std::vector<CursorSample> samples{{1.0, 0.2f, 0.2f}, {2.0, 0.4f, 0.6f}};
    struct Case { double t; Point p; } cases[] = {
        {1.5, {0.3f, 0.4f}}, {0.5, {0.2f, 0.2f}}, {1.0, {0.2f, 0.2f}}, {2.0, {0.4f, 0.6f}}, {9, {0.4f, 0.6f}},
    };
    for (auto [t, p] : cases) {
        auto got = pointer_at(samples, t);
        ASSERT_TRUE(got);
        EXPECT_NEAR(got->x, p.x, 1e-6) << t;
        EXPECT_NEAR(got->y, p.y, 1e-6) << t;
    }
    EXPECT_FALSE(pointer_at({}, 1.0));
    const std::vector<CursorSample> one{{0, 0.7f, 0.1f}};
    EXPECT_EQ(pointer_at(one, 5), (Point{0.7f, 0.1f}));
}

}  // namespace
}  // namespace pellumo
