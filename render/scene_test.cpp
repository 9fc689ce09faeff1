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

Project recording(std::uint32_t width, std::uint32_t height, double duration) {
    Project p;
    p.width = width;
    p.height = height;
    p.duration = duration;
    return p;
}

TEST(Scene, SizesLayoutsAndFrameCounts) {
    struct Case {
        const char* what;
        std::uint32_t source_w, source_h;
        Aspect aspect;
        float padding;
        double duration;
        OutputSize size;
        std::optional<Rect> content;  // checked to a thousandth of a pixel when given
        std::size_t frames;           // at 30 frames per second
    } cases[] = {
        {"default style on a 1440p source", 2560, 1440, Aspect::Source, 0.06f, 10, {1920, 1080},
         Rect{115, 65, 1690, 950}, 301},  // 115.2, 64.8, 1689.6 x 950.4 before the edges go to whole pixels
        {"1366 x 768 drops the odd pixel", 1366, 768, Aspect::Source, 0.06f, 10, {1920, 1078}, {}, 301},
        {"portrait 9:16", 2560, 1440, Aspect::Portrait9x16, 0.06f, 10, {1080, 1920}, {}, 301},
        {"square", 2560, 1440, Aspect::Square, 0.06f, 10, {1920, 1920}, {}, 301},
        {"16:9 from a 4:3 source", 1024, 768, Aspect::Landscape16x9, 0.06f, 10, {1920, 1080}, {}, 301},
        {"portrait source", 1080, 1920, Aspect::Source, 0.06f, 10, {1080, 1920}, {}, 301},
        {"no padding fills the output", 2560, 1440, Aspect::Source, 0, 10, {1920, 1080}, Rect{0, 0, 1920, 1080}, 301},
        {"zero duration is one frame", 2560, 1440, Aspect::Source, 0.06f, 0, {1920, 1080}, {}, 1},
        {"10.01 s rounds the frame count up", 2560, 1440, Aspect::Source, 0.06f, 10.01, {1920, 1080}, {}, 302},
        {"padding of half the side leaves no content", 2560, 1440, Aspect::Source, 0.5f, 1, {1920, 1080},
         Rect{960, 540, 0, 0}, 31},
        {"padding beyond half leaves no content either", 2560, 1440, Aspect::Source, 0.75f, 1, {1920, 1080},
         Rect{960, 810, 0, 0}, 31},
        {"zero source width", 0, 1440, Aspect::Source, 0.06f, 1, {2, 1920}, Rect{1, 960, 0, 0}, 31},
        {"zero source height", 2560, 0, Aspect::Source, 0.06f, 1, {1920, 2}, Rect{960, 1, 0, 0}, 31},
        {"zero source size", 0, 0, Aspect::Source, 0.06f, 1, {2, 1920}, Rect{1, 960, 0, 0}, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = recording(c.source_w, c.source_h, c.duration);
        p.style.aspect = c.aspect;
        p.style.padding = c.padding;
        const OutputSize size = output_size(p, 1920);
        EXPECT_EQ(size, c.size);

        const Scene scene = Scene::make(p, {});
        const Track track = scene.track(30, size.width, size.height);
        EXPECT_EQ(track.frames.size(), c.frames * 6);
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
            EXPECT_EQ(track.content, r);
        }
    }
}

TEST(Scene, DefaultStyleInPixels) {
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

    const EventLog off_view{{{0, 0.1f, 0.1f}}, {}};
    EXPECT_FALSE(Scene::make(p, off_view).layout(4, 1920, 1080).pointer_visible);
    EXPECT_TRUE(Scene::make(p, off_view).layout(1, 1920, 1080).pointer_visible);
    EXPECT_FALSE(Scene::make(p, {}).layout(1, 1920, 1080).pointer_visible);
}

TEST(Scene, PointerOnTheEdgeIsShownAndAHairBeyondIsNot) {
    const Project p = recording(2560, 1440, 1);
    const float beyond = std::nextafter(1.0f, 2.0f);
    struct Case { float x, y; bool visible; } cases[] = {
        {1, 1, true}, {0, 0, true}, {beyond, 0.5f, false}, {0.5f, beyond, false}, {-1e-7f, 0.5f, false},
        {NAN, 0.5f, false},
    };
    for (auto [x, y, visible] : cases) {
        const EventLog log{{{0, x, y}}, {}};
        const Track track = Scene::make(p, log).track(30, 1920, 1080);
        ASSERT_EQ(track.frames.size(), 31u * 6);
        EXPECT_EQ(track.frames[5] > 0, visible) << x << ", " << y;
        if (!visible) {
            EXPECT_EQ(track.frames[3], 0);
            EXPECT_EQ(track.frames[4], 0);
            EXPECT_EQ(track.frames[5], 0);
        }
    }
}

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
    Project p = recording(200, 100, 0.2);
    p.style.padding = 0.25f;
    p.style.radius = 0.125f;
    p.zooms = {Zoom{0, 0.2, 2.0f, 0.5f, 0.5f}};
    p.blanks = BlankParams{};
    p.cuts = {Cut{0.05, 0.1, false}};
    const EventLog log{{{0, 0.5f, 0.5f}, {0.05, 0.6f, 0.5f}, {0.2, 0.75f, 0.5f}}, {}};
    EXPECT_EQ(Scene::make(p, log).track(10, 64, 36).to_json(),
              R"({"fps":10.0,"width":64,"height":36,"content":{"x":14.0,"y":9.0,"w":36.0,"h":18.0},"radius":4.5,)"
              R"("shadow":{"dy":0.432,"sigma":0.71999997,"alpha":0.45},"pointer_scale":0.018,"skips":[[0.05,0.1]],)"
              R"("pieces":[[0.0,0.05,0.0,1.0],[0.1,0.2,0.05,1.0]],"duration":0.15000000000000002,)"
              R"("frames":[0.0,0.0,1.0,0.5,0.5,1.0,0.25,0.25,0.5,0.73333335,0.5,1.0,0.0,0.0,1.0,0.75,0.5,1.0]})");

    p.style.shadow = false;
    p.blanks.reset();
    const std::string text = Scene::make(p, {}).track(10, 64, 36).to_json();
    EXPECT_NE(text.find(R"("radius":4.5,"shadow":null,"pointer_scale":0.018,"skips":[],"pieces":[[0.0,0.2,0.0,1.0]],"duration":0.2,)"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("frames":[0.0,0.0,1.0,0.0,0.0,0.0,)"), std::string::npos) << text;
}

// The track walks forward through the zooms and the pointer samples instead of searching them for every frame; each
// frame must still be exactly the layout at its time, and any stretch of frames the same as in the whole track.
TEST(Track, EveryFrameIsTheLayoutAtItsTime) {
    struct Case {
        const char* what;
        std::vector<Zoom> zooms;
        std::vector<CursorSample> cursor;
        std::vector<Speed> speeds = {};
    } cases[] = {
        {"zooms apart, touching and at the ends",
         {{0, 0.5, 2, 0.1f, 0.9f}, {0.5, 1.2, 1.8f, 0.5f, 0.5f}, {2, 2.4, 3, 0.9f, 0.1f}, {2.9, 3, 1.5f, 0.3f, 0.3f}},
         {{0, 0.1f, 0.1f}, {0.4, 0.9f, 0.2f}, {0.4, 0.2f, 0.8f}, {1.5, 0.5f, 0.5f}, {2.95, 1.2f, 0.5f}}},
        {"no zooms, one sample", {}, {{1, 0.3f, 0.6f}}},
        {"no samples", {{1, 2, 2, 0.5f, 0.5f}}, {}},
        {"zooms overlapping and out of order, by hand",
         {{1, 2.5, 2, 0.2f, 0.2f}, {0.5, 1.5, 3, 0.8f, 0.8f}, {2, 1, 2, 0.5f, 0.5f}},
         {{0, 0.5f, 0.5f}, {2, 0.6f, 0.4f}, {1, 0.1f, 0.9f}, {3, 0.5f, 0.5f}}},
        {"times that are not numbers, by hand",
         {{NAN, 1, 2, 0.5f, 0.5f}, {1.5, 2, 2, 0.5f, 0.5f}},
         {{0, 0.5f, 0.5f}, {NAN, 0.1f, 0.1f}, {2, 0.9f, 0.9f}}},
        {"hundreds of zooms overlapping in no order, by hand",
         [] {
             std::vector<Zoom> zooms;
             for (int i = 0; i < 300; ++i) {
                 const double start = double((i * 37) % 301) / 100, length = double((i * 13) % 7) / 10;
                 zooms.push_back({start, start + length, 1.2f + float(i % 5) / 2, float(i % 10) / 10, 0.5f});
             }
             return zooms;
         }(),
         {{0, 0.5f, 0.5f}}},
        {"zooms in and across sped-up stretches",
         {{0, 0.5, 2, 0.1f, 0.9f}, {0.5, 1.2, 1.8f, 0.5f, 0.5f}, {2, 2.4, 3, 0.9f, 0.1f}},
         {{0, 0.1f, 0.1f}, {1.5, 0.5f, 0.5f}},
         {{0.2, 0.9, 4}, {1.9, 3.01, 8}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = recording(2560, 1440, 3.01);
        p.zooms = c.zooms;
        p.speeds = c.speeds;
        p.style.cursor_smoothing = 0;
        const Scene scene = Scene::make(p, EventLog{c.cursor, {}});
        const Track track = scene.track(30, 1920, 1080);
        ASSERT_EQ(track.frames.size(), 92u * 6);
        for (std::size_t i = 0; i < 92; ++i) {
            const double t = i == 0 ? 0.0 : double(i) / 30;
            const FrameLayout f = scene.layout(t, 1920, 1080);
            const auto in_view = pointer_in_view(f.view, pointer_at(scene.cursor, t));
            ASSERT_EQ(in_view.has_value(), f.pointer_visible);
            const Point uv = in_view.value_or(Point{});
            const float expected[6] = {f.view.x, f.view.y, f.view.size, uv.x, uv.y, in_view ? 1.0f : 0.0f};
            for (std::size_t n = 0; n < 6; ++n)
                ASSERT_EQ(std::bit_cast<std::uint32_t>(track.frames[i * 6 + n]), std::bit_cast<std::uint32_t>(expected[n]))
                    << "frame " << i << " number " << n;
        }
        for (auto [first, last] : {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {14, 40}, {60, 91}, {91, 91}}) {
            std::vector<float> frames;
            scene.frames(30, first, last, frames);
            EXPECT_TRUE(std::equal(frames.begin(), frames.end(), track.frames.begin() + std::ptrdiff_t(first * 6),
                                   track.frames.begin() + std::ptrdiff_t((last + 1) * 6)))
                << first << " to " << last;
        }
    }
}

// Inside a sped-up stretch the zoom eases over its ramp of output time, so it does not flash by: at 4x a ramp of
// 0.6 s takes 2.4 s of the recording.
TEST(Scene, ZoomsEaseAtTheOutputsPace) {
    Project p = recording(2560, 1440, 30);
    p.zooms = {Zoom{10, 20, 2.0f, 0.5f, 0.5f}};
    const Scene plain = Scene::make(p, {});
    p.speeds = {Speed{8, 22, 4}};
    const Scene fast = Scene::make(p, {});
    struct Case { double t; float plain, fast; } cases[] = {
        {9, 1, 1}, {10, 1, 1}, {10.3, 1 / 1.5f, 0}, {11.2, 0.5f, 1 / 1.5f}, {12.4, 0.5f, 0.5f}, {15, 0.5f, 0.5f},
        {18.8, 0.5f, 1 / 1.5f}, {19.7, 1 / 1.5f, 0}, {20, 1, 1},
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
    EXPECT_DOUBLE_EQ(track.duration, 30 - 14 + 3.5);
    EXPECT_EQ(track.pieces, (std::vector<Piece>{{0, 8, 0, 1}, {8, 22, 8, 4}, {22, 30, 11.5, 1}}));
}

TEST(Track, HeadIsTheJsonWithoutFrames) {
    Project p = recording(200, 100, 0.2);
    p.blanks = BlankParams{};
    p.cuts = {Cut{0.05, 0.1, false}};
    const Track t = Scene::make(p, {}).track(10, 64, 36);
    const std::string whole = t.to_json();
    EXPECT_EQ(t.head_json(), whole.substr(0, whole.find(",\"frames\":")) + "}");
}

TEST(Scene, HandEditedExtremesStayDefined) {
    Project p = recording(2560, 1440, 1);
    p.zooms = {Zoom{0.25, 1, INFINITY, 0.5f, 0.5f}};
    const EventLog log{{{0, 0.5f, 0.5f}}, {}};
    const FrameLayout f = Scene::make(p, log).layout(0.625, 1920, 1080);
    EXPECT_FALSE(f.pointer_visible);
    // A rate of 0 gives one frame at time 0.
    const Track t = Scene::make(p, log).track(0, 1920, 1080);
    ASSERT_EQ(t.frames.size(), 6u);
    EXPECT_EQ(t.frames[2], 1.0f);
}

TEST(Track, NonFiniteNumbersAreNull) {
    Project p = recording(200, 100, 0);
    p.style.radius = INFINITY;
    const std::string text = Scene::make(p, {}).track(30, 64, 36).to_json();
    EXPECT_NE(text.find(R"("radius":null,)"), std::string::npos) << text;
}

TEST(OutputSize, EvenSizeRoundsAndSaturates) {
    struct Case { float v; std::uint32_t out; } cases[] = {
        {1079.47f, 1078}, {1079.5f, 1080}, {1080.4f, 1080}, {0, 2}, {2.4f, 2}, {3.5f, 4}, {-5, 2}, {NAN, 2},
        {1e12f, 4294967294u},
    };
    for (auto [v, out] : cases) EXPECT_EQ(even_size(v), out) << v;
}

}  // namespace
}  // namespace pellumo
