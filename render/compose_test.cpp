#include "render/compose.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

using Pixel = std::array<int, 4>;

struct Picture {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;

    Picture(std::uint32_t w, std::uint32_t h) : width(w), height(h), pixels(std::size_t(w) * h * 4, 0) {}
    Pixel at(std::uint32_t x, std::uint32_t y) const {
        const std::uint8_t* p = pixels.data() + (std::size_t(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    void set(std::uint32_t x, std::uint32_t y, Pixel c) {
        std::uint8_t* p = pixels.data() + (std::size_t(y) * width + x) * 4;
        for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(c[i]);
    }
    ImageRef ref() const { return {pixels, width, height}; }
    MutableImageRef mut() { return {pixels, width, height}; }
};

int difference(Pixel a, Pixel b) {
    int d = 0;
    for (int i = 0; i < 4; ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

// A source cut into a 4 x 4 grid of distinct colours, so that any part of it is recognisable.
Pixel cell_colour(int col, int row) { return {20 + 60 * col, 20 + 60 * row, 230 - 50 * col, 255}; }

Picture grid_source(std::uint32_t w, std::uint32_t h) {
    Picture s(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) s.set(x, y, cell_colour(int(x * 4 / w), int(y * 4 / h)));
    return s;
}

// Red rises to the right, green downwards: bilinear filtering reproduces it at any size.
Picture ramp_source(std::uint32_t w, std::uint32_t h) {
    Picture s(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x)
            s.set(x, y, {int(std::lround(255 * (x + 0.5) / w)), int(std::lround(255 * (y + 0.5) / h)), 90, 255});
    return s;
}

Picture solid_source(std::uint32_t w, std::uint32_t h, Pixel c) {
    Picture s(w, h);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) s.set(x, y, c);
    return s;
}

// A 2:1 recording in a 64 x 36 output with a quarter of padding: the content sits at (14, 9),
// 36 x 18 pixels.
Project small_take() {
    Project p;
    p.width = 200;
    p.height = 100;
    p.duration = 4;
    p.style.background = Color{"#336699"};
    p.style.padding = 0.25f;
    p.style.radius = 0;
    p.style.shadow = false;
    return p;
}

const Pixel kBackground{0x33, 0x66, 0x99, 255};
const Pixel kGreen{0, 255, 0, 255};

Picture draw(const Scene& scene, const FrameLayout& layout, const Picture& source) {
    auto plate = Plate::build(scene, layout.width, layout.height);
    EXPECT_TRUE(plate) << plate.error().text();
    Picture out(layout.width, layout.height);
    auto drawn = plate->draw(layout, source.ref(), out.mut());
    EXPECT_TRUE(drawn) << drawn.error().text();
    return out;
}

TEST(ParseColor, ReadsHexAndGivesBlackForTheRest) {
    const Rgba indigo{79 / 255.0f, 70 / 255.0f, 229 / 255.0f, 1};
    const Rgba black{0, 0, 0, 1};
    struct Case {
        const char* text;
        Rgba colour;
    } cases[] = {
        {"#4f46e5", indigo}, {"4f46e5", indigo},     {"##4f46e5", indigo},
        {"#4F46E5", indigo}, {"#fff", {1, 1, 1, 1}}, {"#a0c", {0xaa / 255.0f, 0, 0xcc / 255.0f, 1}},
        {"#ffff", black},    {"#4f46g5", black},     {"", black},
        {"#", black},        {"#4f46e5 ", black},    {"#4f46e5ff", black},
    };
    for (auto [text, colour] : cases) EXPECT_EQ(parse_color(text), colour) << '"' << text << '"';
}

TEST(CursorPathData, IsTheOutlineAsPathText) {
    EXPECT_EQ(cursor_path_data(), "M1 1 L1 22 L6.5 16.8 L10.2 25.6 L13.6 24.1 L9.9 15.4 L17 15.4 Z");
}

TEST(Plate, BackgroundColourAndGradient) {
    Project p = small_take();
    Scene scene = Scene::make(p, {});
    Picture out = draw(scene, scene.layout(0, 64, 36), solid_source(200, 100, kGreen));
    for (auto [x, y] : {std::pair{0u, 0u}, {63u, 0u}, {0u, 35u}, {63u, 35u}}) EXPECT_EQ(out.at(x, y), kBackground);

    // Red on top, blue at the bottom: also shows red and blue land in their own bytes.
    p.style.background = Gradient{"#ff0000", "#0000ff"};
    scene = Scene::make(p, {});
    out = draw(scene, scene.layout(0, 64, 36), solid_source(200, 100, kGreen));
    // Pixel centres sit half a row into the ramp: row 0 is 0.5 / 36 of the way down.
    EXPECT_LE(difference(out.at(0, 0), {251, 0, 4, 255}), 1);
    EXPECT_LE(difference(out.at(63, 35), {4, 0, 251, 255}), 1);
    EXPECT_LE(difference(out.at(0, 18), {124, 0, 131, 255}), 1);
    for (std::uint32_t y = 1; y < 36; ++y) EXPECT_LT(out.at(0, y)[0], out.at(0, y - 1)[0]) << y;
}

TEST(Plate, ContentCornersAreCutRound) {
    // Radius fraction 0.125 of 36 is 4.5 pixels; 0.5 would be 18, capped at half the content's
    // height (9), which makes the short sides half circles. Mask coverage at the corner pixel
    // (14, 9), at (14, 16) on the left side and at (14, 12) near the corner; -1 means partly covered.
    struct Case {
        float radius;
        int corner, side, near_corner;
    } cases[] = {
        {0, 255, 255, 255},
        {0.125f, 0, 255, -1},
        {0.5f, 0, -1, 0},
    };
    auto matches = [](int coverage, int expected) {
        return expected >= 0 ? coverage == expected : coverage > 0 && coverage < 255;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.radius);
        Project p = small_take();
        p.style.radius = c.radius;
        const Scene scene = Scene::make(p, {});
        const Plate plate = *Plate::build(scene, 64, 36);
        auto mask = [&](std::size_t x, std::size_t y) { return int(plate.content_mask[y * plate.mask_stride + x]); };
        EXPECT_PRED2(matches, mask(14, 9), c.corner);
        EXPECT_PRED2(matches, mask(14, 16), c.side);
        EXPECT_PRED2(matches, mask(14, 12), c.near_corner);
        EXPECT_EQ(mask(32, 17), 255);
        EXPECT_EQ(mask(13, 17), 0);

        const Picture out = draw(scene, scene.layout(0, 64, 36), solid_source(200, 100, kGreen));
        EXPECT_EQ(out.at(14, 9), c.corner == 255 ? kGreen : kBackground);
        EXPECT_EQ(out.at(32, 17), kGreen);
        EXPECT_EQ(out.at(13, 17), kBackground);
        EXPECT_EQ(out.at(32, 8), kBackground);
        EXPECT_EQ(out.at(32, 27), kBackground);
    }
}

TEST(Plate, ShadowFallsBelowTheContent) {
    Project p = small_take();
    p.style.shadow = true;
    // A larger output, so the shadow (offset 0.012 and blur 0.02 of the shorter side) spans pixels.
    const std::uint32_t w = 640, h = 360;
    const Scene scene = Scene::make(p, {});
    const FrameLayout l = scene.layout(0, w, h);
    const Picture out = draw(scene, l, solid_source(200, 100, kGreen));
    const auto top = std::uint32_t(l.content.y), bottom = std::uint32_t(l.content.y + l.content.h);
    for (std::uint32_t gap : {1u, 3u, 6u}) {
        const Pixel above = out.at(w / 2, top - gap), below = out.at(w / 2, bottom + gap - 1);
        EXPECT_LT(below[2] + 8, above[2]) << gap;
        EXPECT_EQ(below[3], 255);
    }
    EXPECT_EQ(out.at(0, 0), kBackground);
    EXPECT_EQ(out.at(w - 1, h - 1), kBackground);

    p.style.shadow = false;
    const Scene plain = Scene::make(p, {});
    const Picture flat = draw(plain, plain.layout(0, w, h), solid_source(200, 100, kGreen));
    EXPECT_EQ(flat.at(w / 2, bottom + 2), kBackground);
    EXPECT_EQ(flat.at(w / 2, top - 2), kBackground);
}

TEST(Plate, ZoomShowsTheMiddleHalfOfTheSource) {
    // A portrait output with no padding: the 2:1 content is 48 x 24 at (0, 20).
    Project p = small_take();
    p.style.padding = 0;
    p.zooms = {Zoom{0, 4, 2.0f, 0.5f, 0.5f}};
    const Scene scene = Scene::make(p, {});
    const FrameLayout l = scene.layout(2, 48, 64);
    ASSERT_EQ(l.content, (Rect{0, 20, 48, 24}));
    ASSERT_EQ(l.view, (View{0.25f, 0.25f, 0.5f}));
    const Picture out = draw(scene, l, grid_source(200, 100));
    // The inner four cells of the grid fill the content, one in each quarter.
    EXPECT_LE(difference(out.at(6, 23), cell_colour(1, 1)), 1);
    EXPECT_LE(difference(out.at(41, 23), cell_colour(2, 1)), 1);
    EXPECT_LE(difference(out.at(6, 40), cell_colour(1, 2)), 1);
    EXPECT_LE(difference(out.at(41, 40), cell_colour(2, 2)), 1);
    EXPECT_LE(difference(out.at(23, 31), cell_colour(1, 1)), 1);
    EXPECT_LE(difference(out.at(24, 32), cell_colour(2, 2)), 1);
    EXPECT_EQ(out.at(24, 19), kBackground);
    EXPECT_EQ(out.at(24, 44), kBackground);
}

TEST(Plate, AnyDecodeSizeDrawsTheSamePicture) {
    Project p = small_take();
    p.style.radius = 0.125f;
    p.style.shadow = true;
    p.zooms = {Zoom{0, 4, 1.6f, 0.3f, 0.6f}};
    const Scene scene = Scene::make(p, {});
    auto worst_difference = [](const Picture& a, const Picture& b) {
        int worst = 0;
        for (std::uint32_t y = 0; y < a.height; ++y)
            for (std::uint32_t x = 0; x < a.width; ++x) worst = std::max(worst, difference(a.at(x, y), b.at(x, y)));
        return worst;
    };
    // A smooth source at every stage of the zoom; a sharp grid where the camera shows it all and
    // no cell edge falls near a sample.
    for (double t : {0.0, 0.3, 2.0}) {
        const FrameLayout l = scene.layout(t, 64, 36);
        EXPECT_LE(worst_difference(draw(scene, l, ramp_source(400, 200)), draw(scene, l, ramp_source(200, 100))), 2)
            << "t=" << t;
    }
    const FrameLayout l = scene.layout(0, 64, 36);
    EXPECT_LE(worst_difference(draw(scene, l, grid_source(400, 200)), draw(scene, l, grid_source(200, 100))), 1);
}

TEST(Plate, PointerTipSitsOnePixelFromItsReferencePoint) {
    const Project p = small_take();
    const Scene scene = Scene::make(p, {});
    FrameLayout l = scene.layout(0, 48, 64);
    l.pointer_x = 10;
    l.pointer_y = 20;
    l.pointer_height = 28;
    const Picture source = solid_source(200, 100, kGreen);

    l.pointer_visible = false;
    const Picture hidden = draw(scene, l, source);
    l.pointer_visible = true;
    const Picture shown = draw(scene, l, source);

    // One pixel per outline unit: the white stroke (0.8 either side of the outline) reaches from
    // just left of and above the tip at (11, 11) to the lowest point (20.2, 45.6) and the right
    // point (27, 35.4).
    std::uint32_t x0 = 99, y0 = 99, x1 = 0, y1 = 0;
    for (std::uint32_t y = 0; y < 64; ++y)
        for (std::uint32_t x = 0; x < 48; ++x)
            if (shown.at(x, y) != hidden.at(x, y)) {
                x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
            }
    EXPECT_EQ(x0, 10u);
    EXPECT_EQ(y0, 20u);
    EXPECT_EQ(x1, 27u);
    EXPECT_EQ(y1, 46u);
    EXPECT_EQ(shown.at(14, 34), (Pixel{0, 0, 0, 255}));    // inside the outline: black
    EXPECT_GT(shown.at(10, 30)[0], hidden.at(10, 30)[0]);  // the stroke: whiter than the background
    EXPECT_EQ(hidden.at(14, 34), kGreen);
}

// On a green source: a white ring with a dark edge, drawn under the pointer; a pointer at half its opacity is half
// as dark where it is black.
TEST(Plate, RingLiesUnderThePointerAndAPointerFadesAsOneDrawing) {
    Project p = small_take();
    p.style.ring_color = "#fff";
    const Scene scene = Scene::make(p, {});
    const Picture source = solid_source(200, 100, kGreen);
    FrameLayout l = scene.layout(0, 48, 64);
    const Picture plain = draw(scene, l, source);
    l.ring_x = 24;
    l.ring_y = 32;
    l.ring_radius = 8;
    l.ring_width = 2;
    l.ring_opacity = 1;
    const Picture ring = draw(scene, l, source);
    for (int c : {0, 1, 2}) EXPECT_GT(ring.at(32, 32)[c], 230) << c;  // on the line (31 to 33): white
    EXPECT_EQ(ring.at(24, 32), plain.at(24, 32));                     // inside the ring: untouched
    EXPECT_LT(ring.at(33, 32)[1], kGreen[1] - 40);                    // the dark edge, to 33.6, outside the line
    EXPECT_EQ(ring.at(33, 32)[0], 0);
    EXPECT_EQ(ring.at(35, 32), plain.at(35, 32));

    // The pointer over the ring: its black fill covers the ring's line.
    l.pointer_visible = true;
    l.pointer_x = 28;
    l.pointer_y = 22;
    l.pointer_height = 28;  // the fill's inside at (32, 32) is the outline's (4, 10)
    const Picture both = draw(scene, l, source);
    EXPECT_EQ(both.at(32, 32), (Pixel{0, 0, 0, 255}));

    l.ring_opacity = 0;
    l.pointer_opacity = 0.5f;
    const Picture half = draw(scene, l, source);
    EXPECT_NEAR(half.at(32, 32)[1], kGreen[1] / 2, 2);  // black at half over green
    EXPECT_NEAR(half.at(32, 32)[0], 0, 1);
    l.pointer_opacity = 0;
    EXPECT_EQ(draw(scene, l, source).pixels, plain.pixels);
}

TEST(Plate, DegenerateInputsDrawTheBackground) {
    struct Case {
        const char* what;
        float padding;
        std::uint32_t recorded_w, recorded_h, source_w, source_h;
    } cases[] = {
        {"padding of half the side", 0.5f, 200, 100, 200, 100},
        {"padding beyond half", 0.8f, 200, 100, 200, 100},
        {"recording without width", 0.25f, 0, 100, 200, 100},
        {"recording without size", 0.25f, 0, 0, 200, 100},
        {"empty source frame", 0.25f, 200, 100, 0, 0},
        {"source frame without height", 0.25f, 200, 100, 200, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p = small_take();
        p.style.padding = c.padding;
        p.style.shadow = true;
        p.style.radius = 0.1f;
        p.width = c.recorded_w;
        p.height = c.recorded_h;
        const Scene scene = Scene::make(p, {});
        const Picture out = draw(scene, scene.layout(1, 64, 36), solid_source(c.source_w, c.source_h, kGreen));
        EXPECT_TRUE(out.pixels == Plate::build(scene, 64, 36)->background);
        EXPECT_EQ(out.at(0, 0), kBackground);
    }
}

TEST(Plate, RefusesFramesOfTheWrongSize) {
    const Scene scene = Scene::make(small_take(), {});
    const Plate plate = *Plate::build(scene, 64, 36);
    const FrameLayout l = scene.layout(0, 64, 36);
    const Picture source = solid_source(200, 100, kGreen);

    Picture wrong(64, 34);
    EXPECT_EQ(plate.draw(l, source.ref(), wrong.mut()).error().text(), "frame size");
    Picture out(64, 36);
    MutableImageRef short_out = out.mut();
    short_out.pixels = short_out.pixels.first(100);
    EXPECT_EQ(plate.draw(l, source.ref(), short_out).error().text(), "frame size");
    ImageRef short_source = source.ref();
    short_source.pixels = short_source.pixels.first(short_source.pixels.size() - 1);
    EXPECT_EQ(plate.draw(l, short_source, out.mut()).error().text(), "source frame");
    EXPECT_TRUE(plate.draw(l, source.ref(), out.mut()));

    EXPECT_FALSE(Plate::build(scene, 40000, 2));
}

}  // namespace
}  // namespace pellumo
