#include "core/timeline.h"

#include <cmath>

#include <gtest/gtest.h>

#include "core/pauses.h"
#include "core/project.h"

namespace pellumo {
namespace {

using Spans = std::vector<Span>;
using Speeds = std::vector<Speed>;

TEST(Splits, MarkTheStretchesTheTimelineSelects) {
    std::vector<double> splits;
    for (double t : {4.0, 2.0, 4.0, 0.0, 10.0, -1.0, std::nan(""), 7.5}) add_split(splits, t, 10);
    EXPECT_EQ(splits, (std::vector<double>{2, 4, 7.5}));  // inside the recording, sorted, each once

    struct Case {
        double t;
        Span stretch;
    } cases[] = {
        {0, {0, 2}}, {1.9, {0, 2}}, {2, {2, 4}}, {5, {4, 7.5}}, {9.9, {7.5, 10}}, {10, {7.5, 10}},
    };
    for (auto [t, stretch] : cases) EXPECT_EQ(stretch_between_splits(splits, t, 10), stretch) << t;
    EXPECT_EQ(stretch_between_splits({}, 3, 10), (Span{0, 10}));
}

Project take(double duration) {
    Project p;
    p.duration = duration;
    p.width = 1280;
    p.height = 720;
    return p;
}

TEST(CutsByHand, ApplyWithoutPauseRemovalAndJoinOnlyEachOther) {
    Project p = take(10);
    p.cuts = {{1, 2}};  // a pause cut: pause removal is off, so it removes nothing
    cut_by_hand(p, 3, 4);
    EXPECT_EQ(p.kept_segments(), (Spans{{0, 3}, {4, 10}}));

    cut_by_hand(p, 3.5, 5);    // meets the cut by hand: one cut
    cut_by_hand(p, 1.5, 2.5);  // overlaps the pause cut: both stay
    cut_by_hand(p, 8, 8.01);   // too short to be a cut
    cut_by_hand(p, 9, 12);     // clipped to the recording
    EXPECT_EQ(p.cuts, (std::vector<Cut>{{1, 2}, {1.5, 2.5, false, true}, {3, 5, false, true}, {9, 10, false, true}}));

    p.blanks = BlankParams{};
    EXPECT_EQ(p.kept_segments(), (Spans{{0, 1}, {2.5, 3}, {5, 9}}));

    // Read back as written.
    const auto again = Project::parse(p.to_json());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, p);
}

TEST(CutsByHand, SurviveAnotherAnalysisWhole) {
    // 10 s in 0.05 s windows: silent 2-4 s and 6-9 s.
    Loudness l{0.05, std::vector<float>(200, -20.0f)};
    for (int k = 40; k < 80; ++k) l.db[k] = -60;
    for (int k = 120; k < 180; ++k) l.db[k] = -60;

    struct Case {
        const char* name;
        std::vector<Cut> hand;
        std::vector<Cut> after;
    } cases[] = {
        {"apart from the pauses", {{0.5, 1, false, true}}, {{0.5, 1, false, true}, {2.25, 3.75}, {6.25, 8.75}}},
        {"inside a pause, which gives way on both sides",
         {{3, 3.2, false, true}},
         {{2.25, 3}, {3, 3.2, false, true}, {3.2, 3.75}, {6.25, 8.75}}},
        {"over a pause's end", {{8, 9.5, false, true}}, {{2.25, 3.75}, {6.25, 8}, {8, 9.5, false, true}}},
        {"covering a pause whole", {{2, 4, false, true}}, {{2, 4, false, true}, {6.25, 8.75}}},
    };
    for (const auto& c : cases) {
        Project p = take(10);
        p.cuts = c.hand;
        enable_pause_removal(p, l, {});
        EXPECT_EQ(p.cuts, c.after) << c.name;
        // A slider moved: the same cuts by hand again.
        change_pause_setting(p, l, MinPauseSecs{2.5}, {});
        for (const Cut& h : c.hand) EXPECT_NE(std::find(p.cuts.begin(), p.cuts.end(), h), p.cuts.end()) << c.name;
        disable_pause_removal(p);
        for (const Cut& h : c.hand) EXPECT_FALSE(is_kept(p.kept_segments(), (h.start + h.end) / 2)) << c.name;
    }
}

TEST(CutsByHand, EdgesStopAtTheCutsByHandBeside) {
    Project p = take(10);
    p.cuts = {{1, 2, false, true}, {3, 4}, {5, 6, false, true}};
    struct Case {
        std::size_t index;
        double start, end;
        Cut after;
    } cases[] = {
        {0, 0.5, 2.5, {0.5, 2.5, false, true}},
        {0, -1, 2, {0, 2, false, true}},
        {0, 1, 5.5, {1, 5, false, true}},      // up to the next cut by hand, across the pause cut
        {0, 1.99, 2, {1.95, 2, false, true}},  // the start gives way to the shortest cut
        {2, 1, 6, {2, 6, false, true}},        // down to the cut by hand before
        {2, 5, 11, {5, 10, false, true}},
        {1, 3, 3.5, {3, 3.5, false, true}},  // a pause cut reshaped is a cut by hand
    };
    for (const auto& c : cases) {
        Project q = p;
        set_cut_span(q, c.index, c.start, c.end);
        EXPECT_NE(std::find(q.cuts.begin(), q.cuts.end(), c.after), q.cuts.end())
            << c.index << " " << c.start << " " << c.end;
    }
    remove_cut(p, 1);
    EXPECT_EQ(p.cuts, (std::vector<Cut>{{1, 2, false, true}, {5, 6, false, true}}));
}

TEST(Speeds, NeighboursClampAndSplit) {
    struct Case {
        const char* name;
        Speeds before;
        double start, end;
        float rate;
        Speeds after;
    } cases[] = {
        {"into an empty list", {}, 2, 4, 2, {{2, 4, 2}}},
        {"clipped to the recording", {}, -1, 3, 4, {{0, 3, 4}}},
        {"too short", {}, 2, 2.05, 2, {}},
        {"the middle of another", {{1, 9, 2}}, 4, 5, 8, {{1, 4, 2}, {4, 5, 8}, {5, 9, 2}}},
        {"over two, keeping what lies outside",
         {{1, 3, 2}, {4, 6, 4}},
         2,
         5,
         1.5f,
         {{1, 2, 2}, {2, 5, 1.5f}, {5, 6, 4}}},
        {"a rest too short for a stretch goes", {{1, 3, 2}}, 1.05, 3, 4, {{1.05, 3, 4}}},
        {"rate 1 is normal speed again", {{1, 9, 2}}, 4, 5, 1, {{1, 4, 2}, {5, 9, 2}}},
    };
    for (const auto& c : cases) {
        Speeds s = c.before;
        set_speed(s, c.start, c.end, c.rate, 10);
        EXPECT_EQ(s, c.after) << c.name;
    }

    const Speeds three = {{1, 2, 2}, {3, 4, 4}, {6, 7, 8}};
    struct Drag {
        std::size_t index;
        double start, end;
        Speed after;
    } drags[] = {
        {1, 1.5, 4, {2, 4, 4}},     // stops at the end before
        {1, 3, 6.5, {3, 6, 4}},     // stops at the start after
        {1, 3.99, 4, {3.9, 4, 4}},  // never shorter than the shortest stretch
        {1, 3, 3.01, {3, 3.1, 4}}, {2, 6, 12, {6, 10, 8}}, {0, -3, 2, {0, 2, 2}},
    };
    for (auto [index, start, end, after] : drags) {
        Speeds s = three;
        set_speed_span(s, index, start, end, 10);
        EXPECT_NEAR(s[index].start, after.start, 1e-9) << index << " " << start << " " << end;
        EXPECT_NEAR(s[index].end, after.end, 1e-9) << index << " " << start << " " << end;
    }
}

TEST(OutputTime, JoinsCutsAndSpeeds) {
    // A 20 s take: 2-4 s removed, 6-10 s at 2x (its middle, 7-8 s, removed too), 12-14 s at 4x, 18-20 s at 8x
    // past the trimmed end at 19 s.
    Project p = take(20);
    cut_by_hand(p, 2, 4);
    cut_by_hand(p, 7, 8);
    p.trim_end = 19;
    set_speed(p.speeds, 6, 10, 2, 20);
    set_speed(p.speeds, 12, 14, 4, 20);
    set_speed(p.speeds, 18, 20, 8, 20);
    const auto pieces = p.output_pieces();
    const std::vector<Piece> expected = {{0, 2, 0, 1},     {4, 6, 2, 1},     {6, 7, 4, 2},   {8, 10, 4.5, 2},
                                         {10, 12, 5.5, 1}, {12, 14, 7.5, 4}, {14, 18, 8, 1}, {18, 19, 12, 8}};
    EXPECT_EQ(pieces, expected);
    EXPECT_DOUBLE_EQ(output_duration(pieces), 12.125);

    struct Case {
        double t, out;
    } cases[] = {
        {0, 0}, {1, 1},    {2, 2},     {3, 2},   {4, 2},          {5, 3},       {6.5, 4.25},  {7.5, 4.5},
        {9, 5}, {11, 6.5}, {13, 7.75}, {16, 10}, {18.5, 12.0625}, {19, 12.125}, {20, 12.125},
    };
    for (auto [t, out] : cases) EXPECT_DOUBLE_EQ(output_time(pieces, t), out) << t;

    // Output -> recording -> output comes back, on a fine grid over the whole output.
    for (int k = 0; k <= 12125; ++k) {
        const double o = k / 1000.0;
        const double t = recording_time(pieces, o);
        EXPECT_TRUE(is_kept(p.kept_segments(), t) || t == 19) << o;
        EXPECT_NEAR(output_time(pieces, t), o, 1e-9) << o;
    }
    EXPECT_EQ(recording_time(pieces, -1), 0);
    EXPECT_EQ(recording_time(pieces, 99), 19);
    EXPECT_EQ(piece_at(pieces, 3), nullptr);
    ASSERT_NE(piece_at(pieces, 12), nullptr);
    EXPECT_EQ(piece_at(pieces, 12)->rate, 4);
}

TEST(OutputTime, ReadsBackAndToleratesHandEditedSpeeds) {
    Project p = take(10);
    p.speeds = {{5, 8, 4}, {1, 3, 2}, {2, 6, 0.5f}};  // unsorted, overlapping, a rate below 1
    const auto pieces = p.output_pieces();
    // 0-1 plain, 1-3 at 2, 3-6 (the slow one, starting where the one before ends) plain, 6-8 at 4 (starting
    // where the slow one ends), 8-10 plain.
    EXPECT_DOUBLE_EQ(output_duration(pieces), 1 + 1 + 3 + 0.5 + 2);

    const auto again = Project::parse(p.to_json());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->speeds, p.speeds);
    const auto old = Project::parse(R"({"duration": 3.0, "width": 2, "height": 2, "zooms": []})");
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->speeds.empty());
    EXPECT_TRUE(old->mute_fast_sound);
    EXPECT_EQ(old->to_json().find("speeds"), std::string::npos);
    EXPECT_FALSE(Project::parse(R"({"duration": 3.0, "width": 2, "height": 2, "zooms": [],
                                   "speeds": [{"start": 1.0, "end": 2.0}]})"));
}

}  // namespace
}  // namespace pellumo
