#pragma once
// Drawing the source frame through the camera: scaled into the content rectangle with bilinear
// filtering and laid over the frame through the content's coverage mask. This is the bulk of a
// frame's cost, so it is a loop of our own; the rasteriser's version is kept beside it as the
// yardstick the loop is tested and timed against.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "core/zoom.h"
#include "render/scene.h"

namespace pellumo {

// Images are RGBA, 8 bits a channel, premultiplied alpha, rows top to bottom, 4 x width bytes a
// row with no gaps: the layout ffmpeg reads and writes as "rgba".

// A picture someone else owns, read-only: the decoded source frame.
struct ImageRef {
    std::span<const std::uint8_t> pixels;  // at least 4 x width x height bytes
    std::uint32_t width = 0, height = 0;
};

// A picture someone else owns, to draw into: the output frame.
struct MutableImageRef {
    std::span<std::uint8_t> pixels;  // at least 4 x width x height bytes
    std::uint32_t width = 0, height = 0;
};

// Where each output pixel samples the source, in 16.16 fixed point: output pixel (X, Y) takes
// its bilinear taps around source position (ux * X + ux / 2 + ox, uy * Y + uy / 2 + oy), less
// half a source pixel. The steps are even so that both draws land on exactly the same samples.
struct SourceMapping {
    std::int64_t ux = 0, uy = 0;  // source units per output pixel
    std::int64_t ox = 0, oy = 0;  // source position of the output's top-left corner
    bool operator==(const SourceMapping&) const = default;
};

// The mapping that shows `view` of a sw x sh source in `content`; nothing when the source has
// no pixels or the numbers are out of range.
std::optional<SourceMapping> map_source(const Rect& content, const View& view, std::uint32_t source_width,
                                        std::uint32_t source_height);

// The columns of one mask row with any coverage, and those fully covered (one run: the content
// is convex).
struct MaskRow {
    std::uint32_t begin = 0, end = 0;            // coverage above 0
    std::uint32_t full_begin = 0, full_end = 0;  // coverage 255
    bool operator==(const MaskRow&) const = default;
};

struct CoverageMask {
    std::span<const std::uint8_t> coverage;  // one byte a pixel
    std::uint32_t stride = 0;                // bytes a row
    std::span<const MaskRow> rows;           // one a row of the frame
};

std::vector<MaskRow> mask_rows(std::span<const std::uint8_t> coverage, std::uint32_t stride, std::uint32_t width,
                               std::uint32_t height);

// The vector instructions the loop may use. The default is the widest the processor has; the
// others are there so that every variant can be checked on one machine.
enum class Vectors { None, Sse2, Avx2 };
Vectors widest_vectors();

// Lays the mapped source over the background (source-over, through the mask) into `out`. `out`
// must already hold the background everywhere but in the mask's fully covered runs, which are
// written whole, so the caller need not copy the background there; `background` (as large as
// `out`, and may be `out` itself) shows through where the source is not opaque.
void blit_source(const SourceMapping& mapping, ImageRef source, const CoverageMask& mask,
                 std::span<const std::uint8_t> background, MutableImageRef out, Vectors vectors = widest_vectors());

// The same drawing done by the rasteriser.
Result<void> blit_source_with_cairo(const SourceMapping& mapping, ImageRef source, const CoverageMask& mask,
                                    MutableImageRef out);

}  // namespace pellumo
