/*
 * Checks the zoom rules by feeding fixed zoom lists, pointer paths and clicks into the functions
 * and comparing against hand-worked numbers. The camera cases trace zoom_view's ease: with a ramp
 * of min(half the zoom, kLongestRamp), the progress p and the eased e give the view size 1 / (1 +
 * (scale - 1) e). The follow cases build a path with follow_path and read it back with
 * follow_focus, as preview and export do. The list cases check that inserting, resizing, moving
 * and dragging keep zooms sorted, apart, at least kShortestZoom long and inside the recording.
 */
#include "core/zoom.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

// Worked ramp: the zoom lasts 1 s, so the ramp is 0.5 s; at 10.25 p = 0.5 and e = 0.5, giving
// scale 1.5 and size 1/1.5. At 10.5 p = 1 and the size is 1/2.
TEST(CameraAt, FollowsTheEasedRamp) {
    const Zoom z{10, 11, 2.0f, 0.5f, 0.5f};
    struct Case {
        double t;
        float size;
    } cases[] = {{9.99, 1.0f}, {10.0, 1.0f}, {10.25, 1 / 1.5f}, {10.5, 0.5f}, {10.75, 1 / 1.5f}, {11.0, 1.0f}};
    for (auto [t, size] : cases) {
        const View v = camera_at({&z, 1}, t);
        EXPECT_NEAR(v.size, size, 1e-6) << "t=" << t;
        EXPECT_NEAR(v.x + v.size / 2, 0.5f, 1e-6) << "t=" << t;
    }
    // The end is exclusive, so zoom_at finds nothing at 11.0 and the camera is the full frame.
    EXPECT_EQ(camera_at({&z, 1}, 11.0), View{});
}

// At t = 2 the zoom is fully in (p clamps to 1): size 0.5, half 0.25, so the centre that the focus
// (0, 0) asks for is clamped to 0.25 and the view starts at 0.
TEST(CameraAt, HoldsAndKeepsTheViewInsideTheSource) {
    const Zoom zooms[] = {{0, 4, 2.0f, 0.0f, 0.0f}, {5, 9, 4.0f, 1.0f, 0.75f}};
    EXPECT_EQ(camera_at(zooms, 2), (View{0, 0, 0.5f}));  // centre clamped to 0.25
    // Scale 4 gives size 0.25 and half 0.125: x's centre 1 clamps to 0.875, so x = 0.75; y's
    // centre 0.75 is inside, so y = 0.625.
    const View v = camera_at(zooms, 7);
    EXPECT_FLOAT_EQ(v.size, 0.25f);
    EXPECT_FLOAT_EQ(v.x, 0.75f);
    EXPECT_FLOAT_EQ(v.y, 0.625f);
    EXPECT_EQ(camera_at(zooms, 4.5), View{});
}

// NaN fails `scale >= 1` like the smaller values, so the scale is 1, and the centre clamp range
// [0.5, 0.5] forces a full view whatever the focus.
TEST(CameraAt, ScaleBelowOneOrNotANumberShowsTheFullFrame) {
    for (float scale : {0.5f, 0.0f, -3.0f, std::nanf("")}) {
        const Zoom z{0, 4, scale, 0.2f, 0.2f};
        const View v = camera_at({&z, 1}, 2);
        EXPECT_EQ(v.size, 1.0f) << scale;
        EXPECT_EQ(v.x, 0.0f) << scale;
        EXPECT_EQ(v.y, 0.0f) << scale;
    }
}

// A following zoom of scale 2 from 0 to 10 s: the dead zone's half-width is 0.125 and a full view's centre stays
// within 0.25..0.75.
TEST(FollowPath, DeadZoneSpringAndClamp) {
    // steps = ceil(10 * 120) = 1200, and the path holds one point per step plus the start, 1202 in
    // all.
    const Zoom z{0, 10, 2.0f, 0.1f, 0.9f, true};
    struct Case {
        const char* what;
        std::vector<CursorSample> pointer;
        double t;
        Point focus;
        float within;
    } cases[] = {
        {"a still pointer is the focus", {{0, 0.5f, 0.5f}}, 5, {0.5f, 0.5f}, 0},
        {"moves inside the dead zone leave the camera still",
         {{0, 0.5f, 0.5f}, {2, 0.6f, 0.4f}, {4, 0.4f, 0.6f}},
         5,
         {0.5f, 0.5f},
         0},
        {"a move beyond it ends with the pointer on the zone's edge",
         {{0, 0.5f, 0.5f}, {1, 0.7f, 0.3f}},
         9,
         {0.575f, 0.425f},
         1e-4f},
        {"towards a corner the focus stops where the view meets the edges",
         {{0, 0.5f, 0.5f}, {1, 0.02f, 0.98f}},
         9,
         {0.25f, 0.75f},
         1e-4f},
        {"it starts at the pointer, as far as the edges let it", {{0, 0.9f, 0.1f}}, 0, {0.75f, 0.25f}, 0},
        {"between steps it lies between them",
         {{0, 0.5f, 0.5f}, {1, 0.7f, 0.5f}},
         1.5 + 0.5 / kFollowRate,
         {0.5f, 0.5f},
         1},  // checked below
    };
    // The expected foci come from the goal rule: a pointer at 0.7 is past 0.5 + 0.125, so the goal
    // becomes 0.7 - 0.125 = 0.575. A pointer at 0.02 would put the goal at 0.145, which clamps to
    // 0.25.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto path = follow_path(z, c.pointer);
        ASSERT_EQ(path.size(), std::size_t(10 * kFollowRate) + 2);
        const Point f = follow_focus(z, path, c.t);
        // At 1.5 + 0.5/120 s the sample index is 180.5, so the focus is halfway between path[180]
        // and path[181]; the test expects the spring still rising there.
        if (c.within >= 1) {
            const auto k = std::size_t(1.5 * kFollowRate);
            EXPECT_GT(f.x, path[k].x);
            EXPECT_LT(f.x, path[k + 1].x);
            continue;
        }
        EXPECT_NEAR(f.x, c.focus.x, c.within);
        EXPECT_NEAR(f.y, c.focus.y, c.within);
    }
    // No pointer: the zoom keeps its own focus.
    EXPECT_TRUE(follow_path(z, {}).empty());
    // An empty path makes follow_focus return the zoom's own x, y.
    EXPECT_EQ(follow_focus(z, {}, 5), (Point{0.1f, 0.9f}));
}

// The goal is 0.9 - 0.125 = 0.775, clamped to 0.75. A critically damped spring approaches it
// without passing it, so every step is expected to rise or hold and stay at or below 0.75.
TEST(FollowPath, TheSpringNeitherJumpsNorOvershoots) {
    const Zoom z{0, 10, 2.0f, 0.5f, 0.5f, true};
    const std::vector<CursorSample> pointer{{0, 0.5f, 0.5f}, {0.99, 0.5f, 0.5f}, {1, 0.9f, 0.5f}};
    const auto path = follow_path(z, pointer);
    const auto at = [&](double t) { return follow_focus(z, path, t).x; };
    // The goal: the pointer on the zone's right edge would put the centre at 0.775, beyond the 0.75 a view allows.
    EXPECT_LT(at(1.1) - 0.5f, 0.5f * 0.25f);  // a tenth of a second on, less than half the way
    EXPECT_NEAR(at(2.0), 0.75f, 0.005f);      // a second on, there
    for (std::size_t i = 1; i < path.size(); ++i) {
        EXPECT_GE(path[i].x, path[i - 1].x) << i;
        EXPECT_LE(path[i].x, 0.75f) << i;
        // y is compared exactly: the pointer's y never leaves the dead zone, so y - g and the
        // speed stay 0 and each step returns the goal bit for bit.
        EXPECT_EQ(path[i].y, 0.5f) << i;
    }
    // The same inputs give the same bits.
    EXPECT_EQ(follow_path(z, pointer), path);
}

// A pointer held at (0.9, 0.1) clamps the start to (0.75, 0.25), and the goal never moves. The
// following zoom must then match a fixed zoom at that focus through the whole ramp.
TEST(FollowPath, EasesInAndOutAsAFixedFocusDoes) {
    const Zoom z{0, 10, 2.0f, 0.5f, 0.5f, true};
    const std::vector<CursorSample> pointer{{0, 0.9f, 0.1f}};  // the focus is (0.75, 0.25) throughout
    const auto path = follow_path(z, pointer);
    const Zoom fixed{0, 10, 2.0f, 0.75f, 0.25f};
    struct Case {
        double t;
        View view;
    } cases[] = {
        {0, View{}},
        {0.3, camera_at({&fixed, 1}, 0.3)},  // halfway in: the centre halfway to the focus
        {5, View{0.5f, 0, 0.5f}},
        {9.7, camera_at({&fixed, 1}, 9.7)},
    };
    for (const auto& [t, view] : cases) EXPECT_EQ(zoom_view(z, t, follow_focus(z, path, t)), view) << t;
    // At 0.3 s p = 0.5 and e = 0.5, so the centre is 0.5 + (0.75 - 0.5) * 0.5 = 0.625.
    EXPECT_NEAR(camera_at({&fixed, 1}, 0.3).x + camera_at({&fixed, 1}, 0.3).size / 2, 0.625f, 1e-6);
}

// Clicks at 1 and 3 give spans 0.2..2.5 and 2.2..4.5. 2.2 lies within 2.5 + 1.0, so they merge to
// 0.2..4.5 with the mean focus (0.3, 0.6).
TEST(AutoZooms, MergesNearbyClicks) {
    auto click = [](double t, float x, float y) { return Click{t, x, y, Button::Left}; };
    auto merged = auto_zooms(std::vector{click(1, 0.2f, 0.4f), click(3, 0.4f, 0.8f)}, 60);
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_DOUBLE_EQ(merged[0].start, 0.2);
    EXPECT_DOUBLE_EQ(merged[0].end, 4.5);
    EXPECT_EQ(merged[0].scale, 1.8f);
    EXPECT_FLOAT_EQ(merged[0].x, 0.3f);
    EXPECT_FLOAT_EQ(merged[0].y, 0.6f);

    // 4.2 is past 2.5 + 1.0, so the second click opens its own zoom with its own focus.
    auto apart = auto_zooms(std::vector{click(1, 0.1f, 0.1f), click(5, 0.9f, 0.9f)}, 60);
    ASSERT_EQ(apart.size(), 2u);
    EXPECT_DOUBLE_EQ(apart[0].start, 0.2);
    EXPECT_DOUBLE_EQ(apart[0].end, 2.5);
    EXPECT_DOUBLE_EQ(apart[1].start, 4.2);
    EXPECT_DOUBLE_EQ(apart[1].end, 6.5);
    EXPECT_EQ(apart[1].x, 0.9f);

    struct Case {
        double t;
        double start, end;
        std::size_t count;
    } edges[] = {{0.5, 0, 2.0, 1}, {9.9, 9.1, 10, 1}, {10.8, 0, 0, 0}, {12, 0, 0, 0}};
    for (auto [t, start, end, count] : edges) {
        auto z = auto_zooms(std::vector{click(t, 0.5f, 0.5f)}, 10);
        ASSERT_EQ(z.size(), count) << t;
        if (count) {
            EXPECT_DOUBLE_EQ(z[0].start, start) << t;
            EXPECT_DOUBLE_EQ(z[0].end, end) << t;
        }
    }
    EXPECT_TRUE(auto_zooms({}, 10).empty());
}

// Each case adds a 2.5 s zoom at `at` beside one at 2..4. At 2.0 and 3.9 it starts inside it. At
// 1.8 it is cut to end at 2.0, only 0.2 s, below kShortestZoom. At 9.8 the recording's end leaves
// 0.2 s. At 1.0 it is cut to 1..2 and kept.
TEST(InsertZoom, RefusesWhereThereIsNoRoom) {
    struct Case {
        double at;
        std::optional<std::size_t> index;
        double start, end;
    } cases[] = {
        {2.0, std::nullopt, 0, 0}, {3.9, std::nullopt, 0, 0}, {1.8, std::nullopt, 0, 0}, {4.0, 1, 4.0, 6.5},
        {1.0, 0, 1.0, 2.0},        {9.8, std::nullopt, 0, 0}, {9.0, 1, 9.0, 10.0},
    };
    for (auto [at, index, start, end] : cases) {
        std::vector<Zoom> zooms{{2.0, 4.0, 1.8f, 0.5f, 0.5f}};
        const auto before = zooms;
        auto got = insert_zoom(zooms, new_zoom_at(at, 10, {}));
        EXPECT_EQ(got, index) << at;
        if (!index) {
            EXPECT_EQ(zooms, before) << at;
        } else {
            EXPECT_DOUBLE_EQ(zooms[*index].start, start) << at;
            EXPECT_DOUBLE_EQ(zooms[*index].end, end) << at;
        }
    }
}

// A list that holds the most zooms a document may hold takes no more, so that what the editor writes reads again.
TEST(InsertZoom, RefusesPastTheMostATakeHolds) {
    // kMostZooms - 1 zooms from 10 s on leave room at 0 for one more (0..2.5). After that, the
    // count alone refuses the next one, though there is room at 1e5.
    std::vector<Zoom> zooms;
    for (std::size_t i = 0; i + 1 < kMostZooms; ++i) zooms.push_back(Zoom{10.0 + double(i), 10.5 + double(i)});
    EXPECT_EQ(insert_zoom(zooms, new_zoom_at(0, 1e6, {})), 0u);
    EXPECT_EQ(zooms.size(), kMostZooms);
    EXPECT_EQ(insert_zoom(zooms, new_zoom_at(1e5, 1e6, {})), std::nullopt);
    EXPECT_EQ(zooms.size(), kMostZooms);
}

TEST(NewZoomAt, FocusesOnThePointer) {
    // The expected focus is halfway between the two samples at 1.5 s, and the end is cut to the 3
    // s duration. With no samples the focus is the centre.
    const std::vector<CursorSample> samples{{1.0, 0.2f, 0.2f}, {2.0, 0.4f, 0.6f}};
    const Zoom z = new_zoom_at(1.5, 3, samples);
    EXPECT_EQ(z.start, 1.5);
    EXPECT_EQ(z.end, 3);
    EXPECT_FLOAT_EQ(z.x, 0.3f);
    EXPECT_FLOAT_EQ(z.y, 0.4f);
    EXPECT_EQ(new_zoom_at(1.5, 60, {}), (Zoom{1.5, 4.0, 1.8f, 0.5f, 0.5f}));
}

// Zoom 1 sits between 2 and 6. A start of 5.9 is held to 6 - 0.3 = 5.7. A too-short or reversed
// end is raised to start + 0.3: 4.0 gives 4.3, and 2.5 gives 2.8.
TEST(SetZoomSpan, StaysBetweenItsNeighbours) {
    struct Case {
        double start, end, new_start, new_end;
    } cases[] = {
        {3.0, 4.0, 3.0, 4.0},  {1.0, 4.0, 2.0, 4.0}, {3.0, 9.0, 3.0, 6.0},
        {5.9, 5.95, 5.7, 6.0}, {4.0, 4.1, 4.0, 4.3}, {2.5, 2.0, 2.5, 2.8},
    };
    for (auto [start, end, new_start, new_end] : cases) {
        std::vector<Zoom> zooms{{0, 2}, {3, 4}, {6, 8}};
        set_zoom_span(zooms, 1, start, end, 10);
        EXPECT_DOUBLE_EQ(zooms[1].start, new_start) << start << ".." << end;
        EXPECT_DOUBLE_EQ(zooms[1].end, new_end) << start << ".." << end;
    }
    // A gap of only 0.2 s is filled exactly, whatever is asked.
    for (auto [start, end] : {std::pair{0.0, 100.0}, {2.1, 2.15}, {5.0, 1.0}}) {
        // Here lo = 2 and hi = 2.2. The start's upper bound max(1.9, 2) is 2, and the end's lower
        // bound min(2.3, 2.2) is 2.2, so any request gives 2..2.2.
        std::vector<Zoom> zooms{{0, 2}, {2.5, 3}, {2.2, 4}};
        set_zoom_span(zooms, 1, start, end, 10);
        EXPECT_DOUBLE_EQ(zooms[1].start, 2.0);
        EXPECT_DOUBLE_EQ(zooms[1].end, 2.2);
    }
    std::vector<Zoom> last{{0, 2}, {8, 9}};
    set_zoom_span(last, 1, 8, 20, 10);
    EXPECT_DOUBLE_EQ(last[1].end, 10);
}

// Whole drags keep the length within 2..6: a shift of 2.5 stops at 5..6, and zoom 0 shifted 3
// stops at 1..3 below the next start. Edge drags go through set_zoom_span: a start shifted 0.9 to
// 3.9 pushes the end to 4.2.
TEST(DragZoom, KeepsTheRulesOfTheSliders) {
    using enum ZoomPart;
    struct Case {
        std::size_t index;
        ZoomPart part;
        double shift, start, end;
    } cases[] = {
        {1, Whole, 0, 3, 4},  {1, Whole, 1, 4, 5},       {1, Whole, 2.5, 5, 6}, {1, Whole, -5, 2, 3},
        {0, Whole, -1, 0, 2}, {2, Whole, 5, 8, 10},      {0, Whole, 3, 1, 3},   {1, Start, -0.5, 2.5, 4},
        {1, Start, -3, 2, 4}, {1, Start, 0.9, 3.9, 4.2}, {1, Start, 9, 5.7, 6}, {1, End, 1, 3, 5},
        {1, End, 5, 3, 6},    {1, End, -0.9, 3, 3.3},    {2, End, 4, 6, 10},
    };
    for (auto [index, part, shift, start, end] : cases) {
        std::vector<Zoom> zooms{{0, 2}, {3, 4}, {6, 8}};
        const Zoom was = zooms[index];
        drag_zoom(zooms, index, was, part, shift, 10);
        EXPECT_NEAR(zooms[index].start, start, 1e-9) << int(part) << " " << shift;
        EXPECT_NEAR(zooms[index].end, end, 1e-9) << int(part) << " " << shift;
    }
}

TEST(DragZoom, DependsOnlyOnWhereTheDragBegan) {
    // Against a neighbour and back again: the zoom is where it was, with its length.
    for (auto part : {ZoomPart::Whole, ZoomPart::Start, ZoomPart::End}) {
        std::vector<Zoom> zooms{{0, 2}, {3, 4, 2.5f, 0.1f, 0.9f}, {6, 8}};
        const Zoom was = zooms[1];
        // Every drag is measured from `was`, so ending with shift 0 restores the whole zoom, scale
        // and focus included.
        for (double shift : {2.5, 9.0, -9.0, 0.0}) drag_zoom(zooms, 1, was, part, shift, 10);
        EXPECT_EQ(zooms[1], was) << int(part);
    }
}

// The 0.2 s zoom between 2 and 3 can start no later than 2.8. The crowded zoom is 3 s long in 1 s
// of room, so its start clamps to 2 and its end to the next start, 3.
TEST(MoveZoom, KeepsTheLengthBetweenItsNeighbours) {
    std::vector<Zoom> zooms{{1, 2}, {2.5, 2.7}, {3, 5}};
    move_zoom(zooms, 1, 2.9, 10);
    EXPECT_DOUBLE_EQ(zooms[1].start, 2.8);
    EXPECT_DOUBLE_EQ(zooms[1].end, 3.0);
    // A zoom too long for the room it has (a hand-edited file) fills the room.
    std::vector<Zoom> crowded{{0, 2}, {1, 4}, {3, 5}};
    move_zoom(crowded, 1, 0, 10);
    EXPECT_DOUBLE_EQ(crowded[1].start, 2);
    EXPECT_DOUBLE_EQ(crowded[1].end, 3);
}

}  // namespace
}  // namespace pellumo
