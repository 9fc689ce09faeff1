/*
 * Checks that the scene's output sizes, static layout, pointer, click rings and still-pointer fade
 * come out as worked by hand, and that the track agrees with the layout. Each test builds a bare
 * project with `recording`, sets a few style fields, zooms, cuts or speeds, makes a Scene from an
 * EventLog, and reads either `layout` at a time or `track` at a rate. The central rule is that the
 * track's ten numbers per frame, fed with the track head through `pointer_pixels` and
 * `ring_pixels`, give the layout's pixels to the bit, for the whole track and for any stretch of
 * it.
 */
#include "render/scene.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>
#include <optional>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

// A project with only its source size and duration set; every other field, style included, keeps
// the Project defaults the tests rely on.
Project recording(std::uint32_t width, std::uint32_t height, double duration) {
    Project p;
    p.width = width;
    p.height = height;
    p.duration = duration;
    return p;
}

// Worked case: a 2560 x 1440 source at long side 1920 gives 1920 x 1080; padding 0.06 x 1080 =
// 64.8 leaves 1790.4 x 950.4, wider than 16:9, so the height limits it: 1689.6 x 950.4 at (115.2,
// 64.8), rounded to edges 115..1805 and 65..1015.
TEST(Scene, SizesLayoutsAndFrameCounts) {
    struct Case {
        const char* what;
        std::uint32_t source_w, source_h;
        Aspect aspect;
        float padding;
        double duration;
        OutputSize size;
        // Without one, only the whole-pixel edges are checked.
        std::optional<Rect> content;  // checked to a thousandth of a pixel when given
        // last_frame + 1: ceil(30 x 10) = 300 gives frames 0 to 300, so 301; 10.01 s gives
        // ceil(300.3) = 301, so 302.
        std::size_t frames;           // at 30 frames per second
    } cases[] = {
        {"default style on a 1440p source",
         2560,
         1440,
         Aspect::Source,
         0.06f,
         10,
         {1920, 1080},
         Rect{115, 65, 1690, 950},
         301},  // 115.2, 64.8, 1689.6 x 950.4 before the edges go to whole pixels
        {"1366 x 768 drops the odd pixel", 1366, 768, Aspect::Source, 0.06f, 10, {1920, 1078}, {}, 301},
        {"portrait 9:16", 2560, 1440, Aspect::Portrait9x16, 0.06f, 10, {1080, 1920}, {}, 301},
        {"square", 2560, 1440, Aspect::Square, 0.06f, 10, {1920, 1920}, {}, 301},
        {"16:9 from a 4:3 source", 1024, 768, Aspect::Landscape16x9, 0.06f, 10, {1920, 1080}, {}, 301},
        {"portrait source", 1080, 1920, Aspect::Source, 0.06f, 10, {1080, 1920}, {}, 301},
        {"no padding fills the output", 2560, 1440, Aspect::Source, 0, 10, {1920, 1080}, Rect{0, 0, 1920, 1080}, 301},
        {"zero duration is one frame", 2560, 1440, Aspect::Source, 0.06f, 0, {1920, 1080}, {}, 1},
        {"10.01 s rounds the frame count up", 2560, 1440, Aspect::Source, 0.06f, 10.01, {1920, 1080}, {}, 302},
        {"padding of half the side leaves no content",
         2560,
         1440,
         Aspect::Source,
         0.5f,
         1,
         {1920, 1080},
         Rect{960, 540, 0, 0},
         31},
        {"padding beyond half leaves no content either",
         2560,
         1440,
         Aspect::Source,
         0.75f,
         1,
         {1920, 1080},
         Rect{960, 810, 0, 0},
         31},
        {"zero source width", 0, 1440, Aspect::Source, 0.06f, 1, {2, 1920}, Rect{1, 960, 0, 0}, 31},
        {"zero source height", 2560, 0, Aspect::Source, 0.06f, 1, {1920, 2}, Rect{960, 1, 0, 0}, 31},
        {"zero source size", 0, 0, Aspect::Source, 0.06f, 1, {2, 1920}, Rect{1, 960, 0, 0}, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = recording(c.source_w, c.source_h, c.duration);
        p.style.aspect = c.aspect;
        p.style.padding = c.padding;
        // The zero-size sources run through output_size's edge cases: no width gives a ratio of 0
        // (2 x 1920), no height an infinite one (1920 x 2), and neither a NaN that fails r >= 1,
        // so it is also 2 x 1920.
        const OutputSize size = output_size(p, 1920);
        EXPECT_EQ(size, c.size);

        // No events: the pointer is hidden, but sizes and frame counts do not depend on it.
        const Scene scene = Scene::make(p, {});
        const Track track = scene.track(30, size.width, size.height);
        EXPECT_EQ(track.frames.size(), c.frames * kFrameStride);
        // With no cuts or speeds the single piece plays at rate 1, so the output lasts as long as
        // the recording.
        EXPECT_EQ(track.duration, c.duration);
        EXPECT_TRUE(track.skips.empty());
        // The content's edges lie on whole output pixels, whatever the shapes.
        const Rect edges = scene.layout(0, size.width, size.height).content;
        for (float v : {edges.x, edges.y, edges.x + edges.w, edges.y + edges.h}) EXPECT_EQ(v, std::round(v));
        if (c.content) {
            const Rect r = scene.layout(0, size.width, size.height).content;
            EXPECT_NEAR(r.x, c.content->x, 1e-3);
            EXPECT_NEAR(r.y, c.content->y, 1e-3);
            EXPECT_NEAR(r.w, c.content->w, 1e-3);
            EXPECT_NEAR(r.h, c.content->h, 1e-3);
            // The head's content comes from the same static layout as the frame's, so it matches
            // exactly.
            EXPECT_EQ(track.content, r);
        }
    }
}

// On a 1080-high output the expected radius, shadow offset and blur are 0.015, 0.012 and 0.02 of
// 1080; the pointer height, 1690 x 0.012 x 1.5, implies a default cursor scale of 1.5.
TEST(Scene, DefaultStyleInPixels) {
    // One sample at t = 0 in the middle of the source; pointer_at holds it for every later time.
    const EventLog log{{{0, 0.5f, 0.5f}}, {}};
    const Scene scene = Scene::make(recording(2560, 1440, 5), log);
    const FrameLayout f = scene.layout(1, 1920, 1080);
    EXPECT_NEAR(f.radius, 16.2f, 1e-4);
    ASSERT_TRUE(f.shadow);
    EXPECT_NEAR(f.shadow->dy, 12.96f, 1e-4);
    EXPECT_NEAR(f.shadow->sigma, 21.6f, 1e-4);
    EXPECT_EQ(f.shadow->alpha, 0.45f);
    EXPECT_TRUE(f.pointer_visible);
    EXPECT_NEAR(f.pointer_height, 30.42f, 0.005);  // of the content's 1690 pixels
    EXPECT_NEAR(f.pointer_x, 115 + 1690 / 2, 1e-3);
    EXPECT_NEAR(f.pointer_y, 65 + 950 / 2, 1e-3);
}

TEST(Scene, PointerFollowsTheZoomAndHidesOutsideIt) {
    Project p = recording(2560, 1440, 10);
    p.zooms = {Zoom{2, 6, 2.0f, 0.5f, 0.5f}};
    // Inside the view the pointer grows with the zoom; at (0.1, 0.1) it is outside a 2x view.
    const EventLog at_centre{{{0, 0.75f, 0.75f}}, {}};
    const FrameLayout f = Scene::make(p, at_centre).layout(4, 1920, 1080);
    EXPECT_EQ(f.view, (View{0.25f, 0.25f, 0.5f}));
    EXPECT_TRUE(f.pointer_visible);
    EXPECT_NEAR(f.pointer_x, 115 + 1690, 1e-3);  // u = 1: on the edge, still shown
    EXPECT_NEAR(f.pointer_height, 2 * 30.42f, 0.01);

    // Here u = (0.1 - 0.25) / 0.5 = -0.3: hidden inside the zoom, shown at t = 1 before the zoom
    // begins.
    const EventLog off_view{{{0, 0.1f, 0.1f}}, {}};
    EXPECT_FALSE(Scene::make(p, off_view).layout(4, 1920, 1080).pointer_visible);
    EXPECT_TRUE(Scene::make(p, off_view).layout(1, 1920, 1080).pointer_visible);
    EXPECT_FALSE(Scene::make(p, {}).layout(1, 1920, 1080).pointer_visible);
}

// The default style's pointer on a 1920 x 1080 output of a 2560 x 1440 source is 30.42 pixels high at a view of
// size 1; the content is 1690 x 950 at (115, 65).
TEST(Scene, ClickRingsGrowFadeAndScaleWithTheZoom) {
    // Rings only show when the style turns them on; the last assertion checks that the default
    // leaves them off.
    Project p = recording(2560, 1440, 10);
    p.style.click_rings = true;
    p.zooms = {Zoom{4, 8, 2.0f, 0.5f, 0.5f}};
    // Clicks at 1 and 6 are left clicks and at 3 a right click; each ring lasts kRingSeconds, so
    // they never overlap.
    const EventLog log{{{0, 0.5f, 0.5f}},
                       {{1, 0.25f, 0.5f, Button::Left}, {3, 0.5f, 0.5f, Button::Right}, {6, 0.5f, 0.5f, Button::Left}}};
    // The pointer height at a view of size 1 on this output; ring radius and width are multiples
    // of it.
    const float h = 30.42f;
    struct Case {
        const char* what;
        double t;
        float opacity, radius;  // a radius of 0: not checked
    } cases[] = {
        {"before the click", 0.99, 0, 0},
        {"at the click: small and whole", 1.0, 1, 0.3f * h},
        {"halfway: half faded, most of its growth done", 1.2, 0.5f, (0.3f + 0.8f * 0.875f) * h},
        {"just before its end", 1.399, 0.0025f, 1.1f * h},
        {"after it", 1.41, 0, 0},
        {"a right click's ends smaller", 3.399, 0.0025f, 0.8f * h},
        {"inside a 2x zoom it is twice the size", 6.0, 1, 2 * 0.3f * h},
    };
    // By 6 s the zoom from 4 s has eased fully in, so its view size of 0.5 doubles the ring's
    // radius and width.
    const Scene scene = Scene::make(p, log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameLayout f = scene.layout(c.t, 1920, 1080);
        EXPECT_NEAR(f.ring_opacity, c.opacity, 1e-3);
        if (c.radius > 0) {
            EXPECT_NEAR(f.ring_radius, c.radius, 0.02f);
        }
        if (c.opacity > 0) {
            EXPECT_NEAR(f.ring_width, kRingWidth * h / f.view.size, 0.01f);
        }
    }
    const FrameLayout first = scene.layout(1.1, 1920, 1080);
    // The ring's centre is the click's place in the view, (0.25, 0.5), mapped onto the 1690 x 950
    // content at (115, 65).
    EXPECT_NEAR(first.ring_x, 115 + 1690 * 0.25f, 1e-3);
    EXPECT_NEAR(first.ring_y, 65 + 950 * 0.5f, 1e-3);
    EXPECT_EQ(Scene::make(recording(2560, 1440, 10), log).layout(1.1, 1920, 1080).ring_opacity, 0) << "rings off";
}

TEST(Scene, AStillPointerFadesAndComesBackWhenItMovesOrClicks) {
    // With a 1.5 s delay the moves and click give moved times 0, 0, 3, 6, 7.5, 9.1 and still
    // stretches [1.5, 3), [4.5, 6), [9.0, 9.1) and [10.6, inf). The gap from 6 to 7.5 is exactly
    // the delay, which is not more than it, so no fade starts there.
    Project p = recording(2560, 1440, 10);
    p.style.hide_still_pointer = true;
    p.style.still_delay = 1.5;
    // Moves at 0 and 3, a click at 6, a move at 9.1 that ends a fade under way (begun at 9.0).
    const EventLog log{{{0, 0.5f, 0.5f}, {3, 0.6f, 0.5f}, {7.5, 0.6f, 0.6f}, {9.1, 0.7f, 0.6f}},
                       {{6, 0.6f, 0.5f, Button::Left}}};
    struct Case {
        const char* what;
        double t;
        float opacity;
    } cases[] = {
        {"moving", 1.0, 1},
        {"still for the delay", 1.5, 1},
        {"half faded", 1.65, 0.5f},
        {"gone", 1.8, 0},
        {"still gone", 2.9, 0},
        {"a move brings it back", 3.075, 0.5f},
        {"back", 3.15, 1},
        {"still again", 4.65, 0.5f},
        {"a click brings it back too", 6.075, 0.5f},
        {"a move midway through a fade starts from where it got to", 9.1, 2 / 3.0f},
        {"and comes back from there", 9.125, 2 / 3.0f + 0.025f / 0.15f},
    };
    const Scene scene = Scene::make(p, log);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const FrameLayout f = scene.layout(c.t, 1920, 1080);
        EXPECT_NEAR(f.pointer_opacity, c.opacity, 1e-4);
        EXPECT_EQ(f.pointer_visible, c.opacity > 0);
    }
    p.style.hide_still_pointer = false;
    // With the option off no still stretches exist, so the default opacity of 1 stands.
    EXPECT_EQ(Scene::make(p, log).layout(2.9, 1920, 1080).pointer_opacity, 1) << "off";
}

// Frame 0's numbers 3, 4 and 5 are the pointer's u, v and opacity; a hidden pointer leaves all
// three at 0.
TEST(Scene, PointerOnTheEdgeIsShownAndAHairBeyondIsNot) {
    const Project p = recording(2560, 1440, 1);
    // The smallest float above 1, just outside the view's closed range [0, 1].
    const float beyond = std::nextafter(1.0f, 2.0f);
    struct Case {
        float x, y;
        bool visible;
    } cases[] = {
        {1, 1, true},          {0, 0, true},          {beyond, 0.5f, false},
        {0.5f, beyond, false}, {-1e-7f, 0.5f, false}, {NAN, 0.5f, false},
    };
    for (auto [x, y, visible] : cases) {
        const EventLog log{{{0, x, y}}, {}};
        const Track track = Scene::make(p, log).track(30, 1920, 1080);
        ASSERT_EQ(track.frames.size(), 31u * kFrameStride);
        EXPECT_EQ(track.frames[5] > 0, visible) << x << ", " << y;
        if (!visible) {
            EXPECT_EQ(track.frames[3], 0);
            EXPECT_EQ(track.frames[4], 0);
            EXPECT_EQ(track.frames[5], 0);
        }
    }
}

// The test expects the spike at 0.3 to be smoothed to 0.1 once, when the scene is made, with the
// project copied unchanged.
TEST(Scene, SmoothsThePointerOnce) {
    Project p = recording(2560, 1440, 1);
    p.style.cursor_smoothing = 0.08;
    const EventLog log{{{0, 0, 0}, {0.05, 0.3f, 0}, {0.10, 0, 0}}, {}};
    const Scene scene = Scene::make(p, log);
    ASSERT_EQ(scene.cursor.size(), 3u);
    EXPECT_NEAR(scene.cursor[1].x, 0.1f, 1e-6);
    EXPECT_EQ(scene.project, p);
}

// A small take whose numbers can be followed by hand: a 2:1 source in a 64 x 36 output with a
// quarter of padding puts the content at (14, 9) sized 36 x 18; one 2x zoom peaks at 0.1 s; the
// middle pointer sample is smoothed to 0.55; one cut removes 0.05 to 0.1 s.
TEST(Track, JsonToTheByte) {
    // With 10 fps and 0.2 s, ceil(2) = 2 gives three frames at 0, 0.1 and 0.2 s of the recording;
    // the cut shortens the output to 0.15 s but removes no frames. At 0.1 s the pointer lies
    // between 0.55 at 0.05 s and 0.75 at 0.2 s, at 0.6167, so u = (0.6167 - 0.25) / 0.5 = 0.7333.
    Project p = recording(200, 100, 0.2);
    p.style.padding = 0.25f;
    p.style.radius = 0.125f;
    p.zooms = {Zoom{0, 0.2, 2.0f, 0.5f, 0.5f}};
    p.blanks = BlankParams{};
    p.cuts = {Cut{0.05, 0.1, false}};
    const EventLog log{{{0, 0.5f, 0.5f}, {0.05, 0.6f, 0.5f}, {0.2, 0.75f, 0.5f}}, {}};
    // At 0.2 s the zoom has reached its end and no longer holds, so the third frame's view is back
    // to (0, 0, 1).
    EXPECT_EQ(Scene::make(p, log).track(10, 64, 36).to_json(),
              R"({"fps":10.0,"width":64,"height":36,"content":{"x":14.0,"y":9.0,"w":36.0,"h":18.0},"radius":4.5,)"
              R"("shadow":{"dy":0.432,"sigma":0.71999997,"alpha":0.45},"pointer_scale":0.018,"ring_color":"#ffffff",)"
              R"("skips":[[0.05,0.1]],"pieces":[[0.0,0.05,0.0,1.0],[0.1,0.2,0.05,1.0]],"duration":0.15000000000000002,)"
              R"("frames":[0.0,0.0,1.0,0.5,0.5,1.0,0.0,0.0,0.0,0.0,0.25,0.25,0.5,0.73333335,0.5,1.0,0.0,0.0,0.0,0.0,)"
              R"(0.0,0.0,1.0,0.75,0.5,1.0,0.0,0.0,0.0,0.0]})");

    // Without events frame 0 shows the full view and zeros for both the hidden pointer and the
    // absent ring.
    p.style.shadow = false;
    p.blanks.reset();
    const std::string text = Scene::make(p, {}).track(10, 64, 36).to_json();
    EXPECT_NE(text.find(R"("radius":4.5,"shadow":null,"pointer_scale":0.018,"ring_color":"#ffffff","skips":[],)"
                        R"("pieces":[[0.0,0.2,0.0,1.0]],"duration":0.2,)"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("frames":[0.0,0.0,1.0,0.0,0.0,0.0,0.0,0.0,0.0,0.0,)"), std::string::npos) << text;
}

// The track walks forward through the zooms and the pointer samples instead of searching them for every frame; each
// frame must still be exactly the layout at its time, and any stretch of frames the same as in the whole track. The
// pointer's and the ring's pixels, made from the frame's numbers and the head as the page makes them, are the
// layout's to the bit.
TEST(Track, EveryFrameIsTheLayoutAtItsTime) {
    // Each case stresses another branch of the forward walk: touching zooms, equal sample times,
    // no samples, overlapping or unsorted zooms (the heap), NaN times, following zooms and sped-up
    // stretches (the camera clock).
    struct Case {
        const char* what;
        std::vector<Zoom> zooms;
        std::vector<CursorSample> cursor;
        std::vector<Click> clicks;
        std::vector<Speed> speeds = {};
    } cases[] = {
        {"zooms apart, touching and at the ends",
         {{0, 0.5, 2, 0.1f, 0.9f}, {0.5, 1.2, 1.8f, 0.5f, 0.5f}, {2, 2.4, 3, 0.9f, 0.1f}, {2.9, 3, 1.5f, 0.3f, 0.3f}},
         {{0, 0.1f, 0.1f}, {0.4, 0.9f, 0.2f}, {0.4, 0.2f, 0.8f}, {1.5, 0.5f, 0.5f}, {2.95, 1.2f, 0.5f}},
         {}},
        {"no zooms, one sample", {}, {{1, 0.3f, 0.6f}}, {}},
        {"no samples", {{1, 2, 2, 0.5f, 0.5f}}, {}, {}},
        {"zooms overlapping and out of order, by hand",
         {{1, 2.5, 2, 0.2f, 0.2f}, {0.5, 1.5, 3, 0.8f, 0.8f}, {2, 1, 2, 0.5f, 0.5f}},
         {{0, 0.5f, 0.5f}, {2, 0.6f, 0.4f}, {1, 0.1f, 0.9f}, {3, 0.5f, 0.5f}},
         {}},
        {"times that are not numbers, by hand",
         {{NAN, 1, 2, 0.5f, 0.5f}, {1.5, 2, 2, 0.5f, 0.5f}},
         {{0, 0.5f, 0.5f}, {NAN, 0.1f, 0.1f}, {2, 0.9f, 0.9f}},
         {{NAN, 0.5f, 0.5f}, {1, 0.5f, 0.5f}}},
        {"hundreds of zooms overlapping in no order, by hand",
         [] {
             std::vector<Zoom> zooms;
             for (int i = 0; i < 300; ++i) {
                 // Starts spread over 0 to 3.0 s and lengths up to 0.6 s, so many zooms overlap
                 // and come in no order.
                 const double start = double((i * 37) % 301) / 100, length = double((i * 13) % 7) / 10;
                 zooms.push_back(
                     {start, start + length, 1.2f + float(i % 5) / 2, float(i % 10) / 10, 0.5f, i % 2 == 0});
             }
             return zooms;
         }(),
         {{0, 0.5f, 0.5f}, {1, 0.9f, 0.1f}},
         {{0.5, 0.5f, 0.5f}}},
        {"following zooms, clicks and a pointer that rests",
         {{0, 1.4, 2, 0.5f, 0.5f, true}, {1.5, 3, 2.5f, 0.5f, 0.5f, true}},
         {{0, 0.5f, 0.5f}, {0.6, 0.9f, 0.2f}, {1.7, 0.1f, 0.8f}, {1.8, 0.12f, 0.8f}},
         {{0.3, 0.6f, 0.4f, Button::Left}, {0.5, 0.8f, 0.3f, Button::Right}, {0.6, 0.9f, 0.2f}, {1.75, 0.11f, 0.8f}}},
        {"zooms, one following, in and across sped-up stretches, with clicks",
         {{0, 0.5, 2, 0.1f, 0.9f}, {0.5, 1.2, 1.8f, 0.5f, 0.5f, true}, {2, 2.4, 3, 0.9f, 0.1f}},
         {{0, 0.1f, 0.1f}, {0.7, 0.8f, 0.3f}, {1.5, 0.5f, 0.5f}},
         {{0.6, 0.7f, 0.3f, Button::Left}, {2.1, 0.5f, 0.5f, Button::Right}},
         {{0.2, 0.9, 4}, {1.9, 3.01, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = recording(2560, 1440, 3.01);
        p.zooms = c.zooms;
        p.speeds = c.speeds;
        // No smoothing keeps the samples as given; rings and the still-pointer fade are on so
        // every column of the frame is exercised.
        p.style.cursor_smoothing = 0;
        p.style.click_rings = true;
        p.style.hide_still_pointer = true;
        p.style.still_delay = 0.5;
        const Scene scene = Scene::make(p, EventLog{c.cursor, c.clicks});
        const Track track = scene.track(30, 1920, 1080);
        // ceil(30 x 3.01) = ceil(90.3) = 91, so frames 0 to 91.
        ASSERT_EQ(track.frames.size(), 92u * kFrameStride);
        const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
        for (std::size_t i = 0; i < 92; ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            // The same time frame_time gives, with frame 0 exactly at 0.
            const double t = i == 0 ? 0.0 : double(i) / 30;
            const FrameLayout f = scene.layout(t, 1920, 1080);
            const float* n = &track.frames[i * kFrameStride];
            ASSERT_EQ(bits(n[0]), bits(f.view.x));
            ASSERT_EQ(bits(n[1]), bits(f.view.y));
            ASSERT_EQ(bits(n[2]), bits(f.view.size));
            ASSERT_EQ(n[5] > 0, f.pointer_visible);
            if (f.pointer_visible) {
                // Pixels rebuilt from the head and the frame's numbers, as the preview page does,
                // must equal the layout's bits.
                const PointerPixels px = pointer_pixels(track.content, track.pointer_scale, n[2], {n[3], n[4]});
                ASSERT_EQ(bits(px.x), bits(f.pointer_x));
                ASSERT_EQ(bits(px.y), bits(f.pointer_y));
                ASSERT_EQ(bits(px.height), bits(f.pointer_height));
                ASSERT_EQ(bits(n[5]), bits(f.pointer_opacity));
            }
            ASSERT_EQ(n[9] > 0, f.ring_opacity > 0);
            if (f.ring_opacity > 0) {
                const RingPixels r = ring_pixels(track.content, track.pointer_scale, n[2], {n[6], n[7], n[8], n[9]});
                ASSERT_EQ(bits(r.x), bits(f.ring_x));
                ASSERT_EQ(bits(r.y), bits(f.ring_y));
                ASSERT_EQ(bits(r.radius), bits(f.ring_radius));
                ASSERT_EQ(bits(r.width), bits(f.ring_width));
                ASSERT_EQ(bits(n[9]), bits(f.ring_opacity));
            }
        }
        // Stretches at the start, middle and end, including single frames, where the walk begins
        // mid-track from a search of the lists.
        for (auto [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {14, 40}, {60, 91}, {91, 91}}) {
            std::vector<float> frames;
            scene.frames(30, first, last, frames);
            EXPECT_TRUE(std::equal(frames.begin(), frames.end(),
                                   track.frames.begin() + std::ptrdiff_t(first * kFrameStride),
                                   track.frames.begin() + std::ptrdiff_t((last + 1) * kFrameStride)))
                << first << " to " << last;
        }
    }
}

// Inside a sped-up stretch the zoom eases over its ramp of output time, so it does not flash by: at 4x a ramp of
// 0.6 s takes 2.4 s of the recording.
TEST(Scene, ZoomsEaseAtTheOutputsPace) {
    // On the camera clock the zoom's 10 s and 20 s become 8 + 2 / 4 = 8.5 s and 8 + 12 / 4 = 11 s.
    // At 11.2 s the clock reads 8.8, 0.3 s into the ramp, so the size matches plain's 10.3 s; at
    // 10.3 s it is only 0.075 s in, still above plain's size.
    Project p = recording(2560, 1440, 30);
    p.zooms = {Zoom{10, 20, 2.0f, 0.5f, 0.5f}};
    const Scene plain = Scene::make(p, {});
    p.speeds = {Speed{8, 22, 4}};
    const Scene fast = Scene::make(p, {});
    struct Case {
        double t;
        float plain, fast;
    } cases[] = {
        {9, 1, 1},          {10, 1, 1},       {10.3, 1 / 1.5f, 0},    {11.2, 0.5f, 1 / 1.5f},
        {12.4, 0.5f, 0.5f}, {15, 0.5f, 0.5f}, {18.8, 0.5f, 1 / 1.5f}, {19.7, 1 / 1.5f, 0},
        {20, 1, 1},
    };
    for (auto [t, plain_size, fast_size] : cases) {
        EXPECT_NEAR(plain.layout(t, 64, 36).view.size, plain_size, 1e-5) << t;
        // 0: somewhere on the ramp, between the two.
        if (fast_size > 0)
            EXPECT_NEAR(fast.layout(t, 64, 36).view.size, fast_size, 1e-5) << t;
        else
            EXPECT_GT(fast.layout(t, 64, 36).view.size, plain_size) << t;
    }

    const Track track = fast.track(30, 64, 36);
    // The 14 s at 4x last 3.5 s of output; the third piece starts at 8 + 3.5 = 11.5.
    EXPECT_DOUBLE_EQ(track.duration, 30 - 14 + 3.5);
    EXPECT_EQ(track.pieces, (std::vector<Piece>{{0, 8, 0, 1}, {8, 22, 8, 4}, {22, 30, 11.5, 1}}));
}

TEST(Track, HeadIsTheJsonWithoutFrames) {
    Project p = recording(200, 100, 0.2);
    p.blanks = BlankParams{};
    p.cuts = {Cut{0.05, 0.1, false}};
    const Track t = Scene::make(p, {}).track(10, 64, 36);
    const std::string whole = t.to_json();
    // The head is the whole JSON cut before its frames and closed.
    EXPECT_EQ(t.head_json(), whole.substr(0, whole.find(",\"frames\":")) + "}");
}

TEST(Scene, HandEditedExtremesStayDefined) {
    Project p = recording(2560, 1440, 1);
    // An infinite zoom scale: the test expects the view to have no size and the pointer to be
    // hidden.
    p.zooms = {Zoom{0.25, 1, INFINITY, 0.5f, 0.5f}};
    const EventLog log{{{0, 0.5f, 0.5f}}, {}};
    const FrameLayout f = Scene::make(p, log).layout(0.625, 1920, 1080);
    EXPECT_FALSE(f.pointer_visible);
    // A rate of 0 gives one frame at time 0.
    const Track t = Scene::make(p, log).track(0, 1920, 1080);
    ASSERT_EQ(t.frames.size(), kFrameStride);
    EXPECT_EQ(t.frames[2], 1.0f);
}

TEST(Track, NonFiniteNumbersAreNull) {
    Project p = recording(200, 100, 0);
    p.style.radius = INFINITY;
    // The infinite radius times 36 stays infinite and the JSON writer gives it as null.
    const std::string text = Scene::make(p, {}).track(30, 64, 36).to_json();
    EXPECT_NE(text.find(R"("radius":null,)"), std::string::npos) << text;
}

TEST(OutputSize, EvenSizeRoundsAndSaturates) {
    struct Case {
        float v;
        std::uint32_t out;
    } cases[] = {
        {1079.47f, 1078}, {1079.5f, 1080}, {1080.4f, 1080},      {0, 2}, {2.4f, 2}, {3.5f, 4},
        {-5, 2},          {NAN, 2},        {1e12f, 4294967294u},
    };
    for (auto [v, out] : cases) EXPECT_EQ(even_size(v), out) << v;
}

}  // namespace
}  // namespace pellumo
