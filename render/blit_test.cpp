/*
 * Checks the blit against the rasteriser, and the mapping against the view it must show. Each
 * drawing case builds a scene and its plate, maps seeded noise into the content, and draws it once
 * with cairo and once with blit_source for each vector variant, allowing each byte to differ by at
 * most one. The map_source cases check that the content rectangle's edges land on the view's edges
 * in source pixels, and that unusable input gives nothing.
 */
#include "render/blit.h"

#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

#include "render/compose.h"

namespace pellumo {
namespace {

// Noise is the hardest case for matching filters: every neighbour differs. With `translucent`,
// alpha varies too (channels never above alpha, as premultiplied pixels are).
std::vector<std::uint8_t> noise(std::uint32_t w, std::uint32_t h, bool translucent, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> p(std::size_t(w) * h * 4);
    for (std::size_t i = 0; i < p.size(); i += 4) {
        const int a = translucent ? int(rng() % 256) : 255;
        // A channel is drawn modulo a + 1, so it never exceeds alpha; zero alpha gives zeros
        // without drawing.
        for (int c = 0; c < 3; ++c) p[i + c] = std::uint8_t(a == 0 ? 0 : rng() % (a + 1));
        p[i + 3] = std::uint8_t(a);
    }
    return p;
}

TEST(BlitSource, MatchesTheRasteriserWithinOneLevel) {
    struct Case {
        const char* what;
        std::uint32_t out_w, out_h, source_w, source_h;
        Zoom zoom;
        double t;
        bool translucent;
    } cases[] = {
        {"slightly smaller source, whole view", 160, 90, 141, 79, {}, 0, false},
        {"zoomed off centre", 160, 90, 141, 79, {0, 2, 1.8f, 0.3f, 0.6f}, 1, false},
        {"zoom rising", 160, 90, 141, 79, {0, 2, 1.8f, 0.3f, 0.6f}, 0.23, false},
        {"zoomed into a corner", 160, 90, 141, 79, {0, 2, 2.5f, 0, 0}, 1, false},
        {"zoomed into the far corner", 160, 90, 141, 79, {0, 2, 2.5f, 1, 1}, 1, false},
        {"quarter-size source", 160, 90, 40, 22, {0, 2, 1.3f, 0.5f, 0.5f}, 1, false},
        {"larger source", 160, 90, 512, 288, {}, 0, false},
        {"portrait output", 90, 160, 141, 79, {0, 2, 3.0f, 0.7f, 0.2f}, 1, false},
        {"translucent source", 160, 90, 141, 79, {0, 2, 1.8f, 0.3f, 0.6f}, 1, true},
        {"one-pixel source", 160, 90, 1, 1, {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Project p;
        p.width = 1600;
        p.height = 900;
        p.duration = 2;
        p.style.radius = 0.1f;
        // A case whose zoom has no positive end adds none, so its view stays whole.
        if (c.zoom.end > 0) p.zooms = {c.zoom};
        const Scene scene = Scene::make(p, {});
        const Plate plate = *Plate::build(scene, c.out_w, c.out_h);
        const FrameLayout layout = scene.layout(c.t, c.out_w, c.out_h);
        const auto source = noise(c.source_w, c.source_h, c.translucent, c.out_w + c.source_w);
        const auto mapping = map_source(layout.content, layout.view, c.source_w, c.source_h);
        ASSERT_TRUE(mapping);
        const CoverageMask mask{plate.content_mask, plate.mask_stride, plate.mask_rows};

        // The rasteriser draws over the plate's background through the mask.
        std::vector<std::uint8_t> theirs = plate.background;
        ASSERT_TRUE(
            blit_source_with_cairo(*mapping, {source, c.source_w, c.source_h}, mask, {theirs, c.out_w, c.out_h}));
        std::size_t differing = 0;
        // Avx2 can be asked for on any machine, since blit_source lowers it to the widest the
        // processor has.
        for (Vectors vectors : {Vectors::None, Vectors::Sse2, Vectors::Avx2}) {
            // Ours starts from scratch in the fully covered runs, as the composer leaves them.
            std::vector<std::uint8_t> ours = plate.background;
            // 0x5a marks the bytes blit_source must overwrite; any it skipped would differ from
            // cairo by far more than one.
            for (std::uint32_t y = 0; y < c.out_h; ++y)
                for (std::uint32_t x = plate.mask_rows[y].full_begin; x < plate.mask_rows[y].full_end; ++x)
                    for (int k = 0; k < 4; ++k) ours[(std::size_t(y) * c.out_w + x) * 4 + k] = 0x5a;
            blit_source(*mapping, {source, c.source_w, c.source_h}, mask, plate.background, {ours, c.out_w, c.out_h},
                        vectors);
            int worst = 0;
            for (std::size_t i = 0; i < ours.size(); ++i) {
                const int d = std::abs(int(ours[i]) - int(theirs[i]));
                worst = std::max(worst, d);
                // Counted across all three variants and recorded as a property of the case.
                differing += d > 0;
            }
            EXPECT_LE(worst, 1) << "vectors " << int(vectors);
            EXPECT_NE(ours, plate.background);  // something was drawn
        }
        RecordProperty(c.what, int(differing));
    }
}

TEST(MapSource, TheViewFillsTheContent) {
    const Rect content{115.2f, 64.8f, 1689.6f, 950.4f};
    struct Case {
        View view;
        std::uint32_t sw, sh;
    } cases[] = {
        {{0, 0, 1}, 1690, 950},
        {{0.25f, 0.25f, 0.5f}, 1690, 950},
        {{0.1f, 0.4f, 0.555f}, 2560, 1440},
        {{0, 0, 1}, 845, 475},
    };
    for (auto [v, sw, sh] : cases) {
        const auto m = map_source(content, v, sw, sh);
        ASSERT_TRUE(m);
        // For the first case, 1690 / 1689.6 ≈ 1.000237 source pixels per output pixel gives ux = 2
        // × round(32775.76) = 65552.
        EXPECT_EQ(m->ux % 2, 0);
        // Edge positions, without the half-pixel terms of the sampling centre, so the content's
        // edges should meet the view's edges.
        auto source_x = [&](double x) { return (double(m->ux) * x + double(m->ox)) / 65536; };
        auto source_y = [&](double y) { return (double(m->uy) * y + double(m->oy)) / 65536; };
        // The 0.01 tolerance matches map_source's bound on drift at the edges.
        EXPECT_NEAR(source_x(content.x), v.x * sw, 0.01);
        EXPECT_NEAR(source_x(content.x + content.w), (v.x + v.size) * sw, 0.01);
        EXPECT_NEAR(source_y(content.y), v.y * sh, 0.01);
        EXPECT_NEAR(source_y(content.y + content.h), (v.y + v.size) * sh, 0.01);
    }
    // A zero-width source, a NaN view offset whose anchor fails the range check, and content so
    // small that the step exceeds 2^30 are all refused.
    EXPECT_FALSE(map_source(content, {0, 0, 1}, 0, 950));
    EXPECT_FALSE(map_source(content, {NAN, 0, 1}, 1690, 950));
    EXPECT_FALSE(map_source({0, 0, 1e-9f, 1e-9f}, {0, 0, 1}, 1690, 950));
}

}  // namespace
}  // namespace pellumo
