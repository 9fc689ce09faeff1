#include "core/pauses.h"

#include <cmath>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

// A 10 s take in 0.05 s windows: -20 dB everywhere except silent windows [from, to).
Loudness levels(std::initializer_list<std::pair<int, int>> silent, float level = -60, int count = 200) {
    Loudness l{0.05, std::vector<float>(count, -20.0f)};
    for (auto [from, to] : silent)
        for (int k = from; k < to; ++k) l.db[k] = level;
    return l;
}

TEST(DetectPauses, RunsOfSilenceBecomeCuts) {
    using Cuts = std::vector<Cut>;
    const BlankParams defaults;
    struct Case {
        const char* name;
        Loudness l;
        BlankParams params;
        Cuts cuts;
    } cases[] = {
        {"inner pause keeps margins", levels({{100, 130}}), defaults, {{5.25, 6.25}}},
        {"too short", levels({{100, 115}}), defaults, {}},
        {"at the start, no margin", levels({{0, 40}}), defaults, {{0, 1.75}}},
        {"to the end, no margin", levels({{180, 200}}), defaults, {{9.25, 10}}},
        {"level equal to threshold is sound", levels({{100, 130}}, -45), defaults, {}},
        {"exactly g windows", levels({{100, 120}}), defaults, {{5.25, 5.75}}},
        {"margins swallow the pause", levels({{100, 120}}), {-45, 1.0, 0.5}, {}},
        {"pure silence", levels({{0, 200}}), defaults, {{0, 10}}},
        {"not a number is sound", levels({{100, 130}}, std::nanf("")), defaults, {}},
        {"no window length", Loudness{0, std::vector<float>(200, -90.0f)}, defaults, {}},
        {"minimum below one window", levels({{100, 101}}), {-45, 0.0, 0.0}, {{5.0, 5.05}}},
    };
    for (const auto& c : cases) {
        const auto cuts = detect_pauses(c.l, 10, c.params);
        ASSERT_EQ(cuts.size(), c.cuts.size()) << c.name;
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            EXPECT_NEAR(cuts[i].start, c.cuts[i].start, 1e-9) << c.name;
            EXPECT_NEAR(cuts[i].end, c.cuts[i].end, 1e-9) << c.name;
            EXPECT_FALSE(cuts[i].keep) << c.name;
        }
    }
}

// A pointer log: a resting sample at 0, then the pointer moving at each of `moves`, and clicks at `clicks`.
EventLog pointer(std::initializer_list<double> moves, std::initializer_list<double> clicks = {}) {
    EventLog log;
    log.cursor.push_back({0, 0.5f, 0.5f});
    float x = 0.5f;
    for (double t : moves) log.cursor.push_back({t, x += 0.001f, 0.5f});
    for (double t : clicks) log.clicks.push_back({t, x, 0.5f, Button::Left});
    return log;
}

// Every 0.01 s from `from` up to `to`: a pointer moving all along.
std::vector<double> moving(double from, double to) {
    std::vector<double> ts;
    for (int i = 0; from + i * 0.01 < to + 1e-9; ++i) ts.push_back(from + i * 0.01);
    return ts;
}

TEST(ActionStretches, MovementAndClicksWithTheirZoomSpans) {
    using Spans = std::vector<Span>;
    EventLog glide = pointer({1.0, 1.2, 1.4, 3.0}, {0.5, 9.5});
    EventLog apart = pointer({2.0, 2.5, 3.1});
    EventLog moves_long;
    moves_long.cursor.push_back({0, 0, 0});
    for (double t : moving(4.0, 6.0)) moves_long.cursor.push_back({t, float(t), 0});
    struct Case {
        const char* name;
        EventLog log;
        Spans spans;
    } cases[] = {
        {"a pointer at rest is no action", pointer({}), {}},
        // The clicks' spans (0.8 s before, 1.5 s after) are clipped to the take and swallow the glide inside them.
        {"clicks and a glide", glide, {{0, 2.0}, {3.0, 3.0}, {8.7, 10}}},
        {"points 0.5 s apart join, 0.6 s apart don't", apart, {{2.0, 2.5}, {3.1, 3.1}}},
        {"a long movement is one stretch", moves_long, {{4.0, 6.0}}},
    };
    for (const auto& c : cases) {
        const Spans spans = action_stretches(c.log, 10);
        ASSERT_EQ(spans.size(), c.spans.size()) << c.name;
        for (std::size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].first, c.spans[i].first, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(spans[i].second, c.spans[i].second, 1e-9) << c.name << " " << i;
        }
    }
}

TEST(DetectPauses, ActionOnScreenIsNoPause) {
    using Cuts = std::vector<Cut>;
    const BlankParams on;
    BlankParams off;
    off.keep_action = false;
    std::vector<double> glide = moving(6.01, 6.31);
    EventLog glide_log;
    glide_log.cursor.push_back({0, 0, 0});
    for (double t : glide) glide_log.cursor.push_back({t, float(t), 0});
    struct Case {
        const char* name;
        Loudness l;
        EventLog log;
        BlankParams params;
        Cuts cuts;
    } cases[] = {
        // Silence from 3 s to the end; a click at 5.01 s keeps 4.21 to 6.51 s, and the margins stay beside it.
        {"a click splits the pause", levels({{60, 200}}), pointer({}, {5.01}), on, {{3.25, 3.95}, {6.8, 10}}},
        {"off: the pause as silence alone", levels({{60, 200}}), pointer({}, {5.01}), off, {{3.25, 10}}},
        // Silence from 5 to 8 s; the pointer glides from 6.01 to 6.31 s.
        {"a glide splits the pause", levels({{100, 160}}), glide_log, on, {{5.25, 5.75}, {6.6, 7.75}}},
        {"off ignores the glide", levels({{100, 160}}), glide_log, off, {{5.25, 7.75}}},
        // Two lone movements a second apart leave runs too short to cut, but for the last one.
        {"lone movements", levels({{100, 160}}), pointer({5.52, 6.52}), on, {{6.8, 7.75}}},
        {"a pointer at rest changes nothing", levels({{0, 40}}), pointer({}), on, {{0, 1.75}}},
        // A click at 0.31 s keeps the start of the take to 1.81 s.
        {"a click at the start", levels({{0, 60}}), pointer({}, {0.31}), on, {{2.1, 2.75}}},
        {"a click inside a short pause removes it", levels({{100, 130}}), pointer({}, {5.6}), on, {}},
    };
    for (const auto& c : cases) {
        const auto action = action_stretches(c.log, 10);
        const auto cuts = detect_pauses(c.l, 10, c.params, action);
        ASSERT_EQ(cuts.size(), c.cuts.size()) << c.name;
        for (std::size_t i = 0; i < cuts.size(); ++i) {
            EXPECT_NEAR(cuts[i].start, c.cuts[i].start, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(cuts[i].end, c.cuts[i].end, 1e-9) << c.name << " " << i;
        }
    }
}

TEST(DetectPauses, NoCutEverTakesAClick) {
    // Pure silence, no margins, the shortest pause: the cuts come as close to each click as they can.
    const Loudness silence = levels({{0, 200}});
    const BlankParams tight{-45, 0.3, 0.0};
    for (double t : {0.0, 0.03, 0.05, 2.5, 4.999, 5.0, 7.77, 9.99, 10.0}) {
        const EventLog log = pointer({}, {t});
        const auto cuts = detect_pauses(silence, 10, tight, action_stretches(log, 10));
        EXPECT_FALSE(cuts.empty()) << t;
        for (const Cut& c : cuts)
            EXPECT_FALSE(c.start <= t && t <= c.end) << "click at " << t << " in " << c.start << "-" << c.end;
    }
}

TEST(KeptForAction, CountsWhatTheActionSaved) {
    const Loudness l = levels({{60, 200}});
    const EventLog log = pointer({}, {1.0, 5.01});
    BlankParams off;
    off.keep_action = false;
    const auto silent = detect_pauses(l, 10, off);
    const auto cuts = detect_pauses(l, 10, BlankParams{}, action_stretches(log, 10));
    // 3.25 to 10 s of silence, of which 3.25-3.95 and 6.8-10 are cut: 2.85 s kept, with the click at 5.01 s (the one
    // at 1 s was never in a pause).
    const KeptForAction kept = kept_for_action(cuts, silent, log.clicks);
    EXPECT_NEAR(kept.seconds, 2.85, 1e-9);
    EXPECT_EQ(kept.clicks, 1u);
    // Cuts made without the action (an older project's) keep nothing.
    EXPECT_EQ(kept_for_action(silent, silent, log.clicks), KeptForAction{});
}

TEST(PauseRemoval, KeepActionIsASettingThatRedetects) {
    const Loudness l = levels({{60, 200}});
    const auto action = action_stretches(pointer({}, {5.01}), 10);
    Project p = Project::from_recording(10, 64, 36, EventLog{});
    enable_pause_removal(p, l, action);
    ASSERT_EQ(p.cuts.size(), 2u);
    change_pause_setting(p, l, KeepAction{false}, action);
    EXPECT_FALSE(p.blanks->keep_action);
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_NEAR(p.cuts[0].end, 10, 1e-9);
    change_pause_setting(p, l, KeepAction{true}, action);
    EXPECT_EQ(p.cuts.size(), 2u);
}

TEST(PauseRemoval, KeptPausesSurviveSettingsAndSwitching) {
    // A short pause (1.5 s) and a long one (3 s).
    const Loudness l = levels({{20, 50}, {100, 160}});
    Project p = Project::from_recording(10, 64, 36, EventLog{});
    enable_pause_removal(p, l, {});
    ASSERT_EQ(p.blanks, BlankParams{});
    ASSERT_EQ(p.cuts.size(), 2u);
    EXPECT_EQ(removed_cut_count(p.cuts), 2u);

    toggle_cut(p, 1);
    toggle_cut(p, 7);  // past the end: nothing
    EXPECT_TRUE(p.cuts[1].keep);
    EXPECT_EQ(removed_cut_count(p.cuts), 1u);

    const auto before = p.cuts;
    disable_pause_removal(p);
    EXPECT_FALSE(p.blanks);
    EXPECT_EQ(p.cuts, before);
    EXPECT_EQ(p.kept_segments(), (std::vector<Span>{{0, 10}}));
    enable_pause_removal(p, l, {});
    EXPECT_EQ(p.cuts, before);

    change_pause_setting(p, l, MinPauseSecs{2.0}, {});
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_TRUE(p.cuts[0].keep);
    EXPECT_EQ(p.blanks->min_pause_secs, 2.0);

    // Changing a setting while removal is off switches it on from the defaults.
    Project q = Project::from_recording(10, 64, 36, EventLog{});
    change_pause_setting(q, l, ThresholdDb{-70}, {});
    ASSERT_TRUE(q.blanks);
    EXPECT_EQ(q.blanks->threshold_db, -70);
    EXPECT_TRUE(q.cuts.empty());
}

}  // namespace
}  // namespace pellumo
