#pragma once
// The frame composer: draws the export's output frames. What stays the same from frame to frame
// (background with the shadow darkened in, the content's rounded mask, the pointer outline) is
// drawn once into a plate; each frame is then one copy, one masked image draw and the pointer.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/events.h"
#include "render/blit.h"
#include "render/scene.h"

namespace pellumo {

struct Rgba {
    float r = 0, g = 0, b = 0, a = 1;  // 0..1
    bool operator==(const Rgba&) const = default;
};

// "#4f46e5", "4f46e5", "#abc" (read as "aabbcc"); anything else is opaque black.
Rgba parse_color(std::string_view text);

// The pointer outline as vector path data, for a view box of 0 0 20 28.
std::string cursor_path_data();

// The pointer outline in outline units: a box 20 wide and 28 high whose top-left corner is the
// pointer's reference point. Closed from the last point back to the first.
inline constexpr Point kPointerOutline[] = {{1, 1},         {1, 22},       {6.5f, 16.8f}, {10.2f, 25.6f},
                                            {13.6f, 24.1f}, {9.9f, 15.4f}, {17, 15.4f}};
inline constexpr float kPointerBoxHeight = 28;
inline constexpr float kPointerStrokeWidth = 1.6f;  // outline units
inline constexpr float kCornerCurve = 0.5522848f;   // cubic approximation of a quarter circle
inline constexpr int kShadowBlurRounds = 3;
// A click ring's dark edge: its width on each side of the coloured line, in widths of that line, and its opacity.
inline constexpr float kRingEdge = 0.3f;
inline constexpr float kRingEdgeAlpha = 0.5f;

struct Plate {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> background;    // width x height RGBA, shadow darkened in
    std::vector<std::uint8_t> content_mask;  // one coverage byte a pixel, rows mask_stride apart
    std::uint32_t mask_stride = 0;           // bytes a mask row; the rasteriser wants 4-byte rows
    std::vector<MaskRow> mask_rows;          // the covered columns of each mask row
    std::vector<Point> pointer_path;         // outline units, closed
    std::string ring_color;                  // the style's colour text

    // Fails only when the rasteriser refuses the size.
    static Result<Plate> build(const Scene& scene, std::uint32_t width, std::uint32_t height);

    // Overwrites `out` with the frame: background, the camera's part of `source` in the content
    // rectangle, the pointer. `source` may be of any size. Fails with "frame size" when `out` is
    // not the plate's size and "source frame" when `source` holds fewer bytes than its size says.
    Result<void> draw(const FrameLayout& layout, ImageRef source, MutableImageRef out) const;
};

}  // namespace pellumo
