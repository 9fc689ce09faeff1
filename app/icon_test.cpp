/*
 * Checks the built-in icons against fixed pixels. The window and tray icons come from decoding and
 * resizing the embedded PNG, so their colours are compared within a tolerance. The recording icon
 * is compared exactly, at points on its disc and its stop square. The last test checks the
 * resizer's output size and that a flat image stays flat, and checks that empty or non-image input
 * is refused.
 */
#include "app/icon.h"

#include <gtest/gtest.h>

#include <array>

namespace pellumo {
namespace {

// The pixel at (x, y) as r, g, b, a.
std::array<int, 4> at(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    // Pixels are 4 bytes each, row after row. Casting y to size_t makes the whole product size_t,
    // so large images cannot wrap 32-bit arithmetic.
    const auto* p = &image.pixels[(std::size_t(y) * image.width + x) * 4];
    return {p[0], p[1], p[2], p[3]};
}

TEST(Icon, TheWindowIconIs64PixelsSquareAndKeepsItsPicture) {
    const auto icon = window_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, 64u);
    EXPECT_EQ(icon->height, 64u);
    EXPECT_EQ(icon->pixels.size(), 64u * 64 * 4);
    EXPECT_EQ(at(*icon, 0, 0)[3], 0) << "the rounded corner stays transparent";
    // The record dot, red (#ef4444) at the centre of the circle drawn at 112/256 of the way across and down.
    const auto dot = at(*icon, 28, 28);
    // The tolerance allows for colour shifted by resampling.
    EXPECT_NEAR(dot[0], 0xef, 12);
    EXPECT_NEAR(dot[1], 0x44, 12);
    EXPECT_NEAR(dot[2], 0x44, 12);
    EXPECT_EQ(dot[3], 255);
}

TEST(Icon, TheTrayIconIs44PixelsHighInItsOwnShape) {
    const auto icon = tray_icon();
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->height, 44u);
    EXPECT_EQ(icon->width, 44u);
}

TEST(Icon, TheRecordingTrayIconIsAStopSignOnRed) {
    const RgbaImage icon = recording_tray_icon();
    const auto idle = tray_icon();
    ASSERT_TRUE(idle);
    EXPECT_EQ(icon.width, idle->width);
    EXPECT_EQ(icon.height, idle->height);
    EXPECT_EQ(at(icon, 0, 0)[3], 0) << "outside the disc";
    // (22, 22) is the centre of a 44-pixel icon, and exact values are expected there.
    EXPECT_EQ(at(icon, 22, 22), (std::array<int, 4>{255, 255, 255, 255})) << "the stop square";
    // Four pixels in from an edge lies outside the stop square but inside the disc.
    EXPECT_EQ(at(icon, 22, 4), (std::array<int, 4>{0xef, 0x44, 0x44, 255})) << "the disc";
    EXPECT_EQ(at(icon, 4, 22), (std::array<int, 4>{0xef, 0x44, 0x44, 255}));
}

TEST(Icon, ResizingFollowsTheRequestAndRefusesEmptyImages) {
    // Every byte is 200, alpha included.
    RgbaImage image{3, 2, std::vector<std::uint8_t>(3 * 2 * 4, 200)};
    const auto wide = resize_lanczos(image, 9, 4);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->pixels.size(), 9u * 4 * 4);
    // The tolerance of 1 allows for rounding of the filter's weighted sum.
    for (int channel : at(*wide, 4, 2)) EXPECT_NEAR(channel, 200, 1) << "a flat image stays flat";
    EXPECT_FALSE(resize_lanczos(RgbaImage{}, 4, 4));
    EXPECT_FALSE(decode_png("not a picture"));
}

}  // namespace
}  // namespace pellumo
