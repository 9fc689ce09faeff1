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
    struct Case { const char* name; Loudness l; BlankParams params; Cuts cuts; } cases[] = {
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

TEST(PauseRemoval, KeptPausesSurviveSettingsAndSwitching) {
    // A short pause (1.5 s) and a long one (3 s).
    const Loudness l = levels({{20, 50}, {100, 160}});
    Project p = Project::from_recording(10, 64, 36, EventLog{});
    enable_pause_removal(p, l);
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
    enable_pause_removal(p, l);
    EXPECT_EQ(p.cuts, before);

    change_pause_setting(p, l, MinPauseSecs{2.0});
    ASSERT_EQ(p.cuts.size(), 1u);
    EXPECT_TRUE(p.cuts[0].keep);
    EXPECT_EQ(p.blanks->min_pause_secs, 2.0);

    // Changing a setting while removal is off switches it on from the defaults.
    Project q = Project::from_recording(10, 64, 36, EventLog{});
    change_pause_setting(q, l, ThresholdDb{-70});
    ASSERT_TRUE(q.blanks);
    EXPECT_EQ(q.blanks->threshold_db, -70);
    EXPECT_TRUE(q.cuts.empty());
}

}  // namespace
}  // namespace pellumo
