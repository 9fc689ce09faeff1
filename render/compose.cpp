/*
 * Plate::build draws, once per output size, everything that does not change between frames. It
 * paints the background as a flat colour or a vertical gradient, darkens a blurred, lowered copy
 * of the content's shape into it as a shadow, and keeps the content's coverage mask with its
 * covered runs per row. Plate::draw then makes each frame: it copies the background around each
 * row's fully covered run, hands the source mapping and the mask to blit_source, and strokes the
 * click ring and the pointer over the result with cairo. parse_color turns the style's colour text
 * into values, and cursor_path_data writes the pointer outline as path text.
 */
#include "render/compose.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>

#include <cairo.h>

#include "render/cairo_handles.h"

namespace pellumo {
namespace {

using cairo::Context;
using cairo::Pattern;
using cairo::Surface;
using cairo::wrap;

// cairo keeps a pixel as one native 32-bit word A R G B, which on a little-endian machine is the
// byte order B G R A. Our frames are R G B A. Every step of the drawing treats the channels alike,
// so cairo draws straight into RGBA bytes when each colour handed to it has red and blue swapped.
static_assert(std::endian::native == std::endian::little, "the RGBA byte order assumes a little-endian machine");

// For example, red from "#ff0000" goes to cairo as blue, which cairo stores in byte 0, and byte 0
// is the R of an RGBA frame.
void set_source(cairo_t* cr, Rgba c) { cairo_set_source_rgba(cr, c.b, c.g, c.r, c.a); }

// Gradient stops get the same red and blue swap as set_source.
void add_stop(cairo_pattern_t* p, double offset, Rgba c) {
    cairo_pattern_add_color_stop_rgba(p, offset, c.b, c.g, c.r, c.a);
}

// False for zero, negative, NaN or infinite sides, because every comparison with NaN is false.
bool has_area(const Rect& r) { return r.w > 0 && r.h > 0 && std::isfinite(r.w) && std::isfinite(r.h); }

// The content's rounded rectangle, clockwise from the top edge.
void content_path(cairo_t* cr, const Rect& c, float r) {
    // corner_radius yields either 0 or a positive radius, so square corners take the plain
    // rectangle.
    if (r == 0) {
        cairo_rectangle(cr, c.x, c.y, c.w, c.h);
        return;
    }
    // Each corner curve runs between its two tangent points, with control points k in from them
    // toward the corner. For r = 4.5, k is about 2.49.
    const float k = kCornerCurve * r;
    const float right = c.x + c.w, bottom = c.y + c.h;
    cairo_move_to(cr, c.x + r, c.y);
    cairo_line_to(cr, right - r, c.y);
    cairo_curve_to(cr, right - r + k, c.y, right, c.y + r - k, right, c.y + r);
    cairo_line_to(cr, right, bottom - r);
    cairo_curve_to(cr, right, bottom - r + k, right - r + k, bottom, right - r, bottom);
    cairo_line_to(cr, c.x + r, bottom);
    cairo_curve_to(cr, c.x + r - k, bottom, c.x, bottom - r + k, c.x, bottom - r);
    cairo_line_to(cr, c.x, c.y + r);
    cairo_curve_to(cr, c.x, c.y + r - k, c.x + r - k, c.y, c.x + r, c.y);
    cairo_close_path(cr);
}

// Caps the radius at half the shorter side so opposite corners can meet but never overlap. For
// example, 18 on a 36 x 18 content becomes 9. If the minimum comes out NaN, the requested radius
// is used uncapped, and the return turns NaN or a negative radius into 0.
float corner_radius(const Rect& c, float radius) {
    float r = std::min({radius, c.w * 0.5f, c.h * 0.5f});
    if (std::isnan(r)) r = radius;
    return r > 0 ? r : 0;  // also takes a radius that is not a number as none
}

// Fills the content path, moved down by dy, into a fresh coverage mask.
std::vector<std::uint8_t> fill_mask(const Rect& c, float r, float dy, std::uint32_t width, std::uint32_t height,
                                    std::uint32_t stride) {
    // Zero-filled, so the mask stays fully uncovered when the content has no area or cairo refuses
    // the size.
    std::vector<std::uint8_t> mask(std::size_t(stride) * height, 0);
    if (!has_area(c)) return mask;
    Surface s = wrap(mask.data(), CAIRO_FORMAT_A8, width, height, stride);
    if (!s) return mask;
    Context cr(cairo_create(s.get()));
    // Lowers the shape by dy for the shadow mask. build passes 0 for the content mask itself.
    cairo_translate(cr.get(), 0, dy);
    content_path(cr.get(), c, r);
    cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
    cairo_fill(cr.get());
    // Flushes so cairo's drawing is in the vector's bytes before the caller reads them.
    cairo_surface_flush(s.get());
    return mask;
}

// One box blur pass along rows: each value becomes the mean of the 2b + 1 values around it, the
// ends repeating. The sum runs along the row, so the cost does not grow with the radius.
void blur_rows(const std::vector<float>& in, std::vector<float>& out, std::size_t width, std::size_t height, int b) {
    // The window's sum is updated by one entering and one leaving value per step. For b = 1 on the
    // row 0 0 3 0: the sum starts at 0, giving 0; then it gains 3, giving 1; the next two steps
    // each give 1. The row needs at least one value.
    const double scale = 1.0 / (2 * b + 1);
    const std::ptrdiff_t last = std::ptrdiff_t(width) - 1;
    auto at = [&](const float* row, std::ptrdiff_t i) { return row[std::clamp<std::ptrdiff_t>(i, 0, last)]; };
    for (std::size_t y = 0; y < height; ++y) {
        const float* row = in.data() + y * width;
        float* dst = out.data() + y * width;
        double sum = 0;
        // The first window reaches b values before the row's start; the clamp repeats the end
        // value there.
        for (std::ptrdiff_t i = -b; i <= b; ++i) sum += at(row, i);
        for (std::ptrdiff_t j = 0; j <= last; ++j) {
            dst[j] = float(sum * scale);
            // The sum is kept in double so it does not drift along long rows.
            sum += at(row, j + b + 1) - at(row, j - b);
        }
    }
}

// The same pass down the columns, all columns at once so that memory is read row after row.
void blur_columns(const std::vector<float>& in, std::vector<float>& out, std::size_t width, std::size_t height, int b) {
    const double scale = 1.0 / (2 * b + 1);
    const std::ptrdiff_t last = std::ptrdiff_t(height) - 1;
    // Clamps the row index, so the top and bottom rows repeat just as the row ends do in
    // blur_rows.
    auto row = [&](std::ptrdiff_t i) { return in.data() + std::clamp<std::ptrdiff_t>(i, 0, last) * width; };
    // Keeps one running sum per column.
    std::vector<double> sum(width, 0.0);
    for (std::ptrdiff_t i = -b; i <= b; ++i) {
        const float* r = row(i);
        for (std::size_t x = 0; x < width; ++x) sum[x] += r[x];
    }
    for (std::ptrdiff_t j = 0; j <= last; ++j) {
        float* dst = out.data() + j * width;
        const float* entering = row(j + b + 1);
        const float* leaving = row(j - b);
        for (std::size_t x = 0; x < width; ++x) {
            dst[x] = float(sum[x] * scale);
            sum[x] += entering[x] - leaving[x];
        }
    }
}

void darken_with_shadow(std::vector<std::uint8_t>& background, const std::vector<std::uint8_t>& mask,
                        std::uint32_t stride, std::uint32_t width, std::uint32_t height, const Shadow& shadow) {
    // The coverage as 0..1 floats, packed width apart without the mask's row padding.
    std::vector<float> a(std::size_t(width) * height), tmp(a.size());
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x)
            a[std::size_t(y) * width + x] = mask[std::size_t(y) * stride + x] / 255.0f;

    const float rounded = std::round(shadow.sigma);
    // The box half-width is sigma rounded and kept between 1 and 65536; a sigma that is not finite
    // gives 1. For example, sigma 7.2 gives b = 7, a window of 15. Repeating the row and column
    // passes gives a smoother, bell-like falloff than a single box.
    const int b = std::isfinite(rounded) ? int(std::clamp(rounded, 1.0f, 65536.0f)) : 1;
    for (int round = 0; round < kShadowBlurRounds; ++round) {
        blur_rows(a, tmp, width, height, b);
        blur_columns(tmp, a, width, height, b);
    }

    for (std::size_t i = 0; i < a.size(); ++i) {
        // For example, coverage 0.5 at shadow alpha 0.4 keeps 0.8, so a channel of 200 becomes
        // 160. Alpha (c = 3) is left as it is.
        const float keep = 1 - a[i] * shadow.alpha;
        std::uint8_t* px = background.data() + i * 4;
        for (int c = 0; c < 3; ++c) px[c] = std::uint8_t(std::clamp(std::round(px[c] * keep), 0.0f, 255.0f));
    }
}

}  // namespace

// Strips every leading '#', then checks up to the first six characters as hex digits. Any length
// other than 3 or 6 gives black, which includes longer text whose first six characters are valid.
Rgba parse_color(std::string_view text) {
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    int v[6];
    for (std::size_t i = 0; i < text.size() && i < 6; ++i)
        if ((v[i] = digit(text[i])) < 0) return {};
    if (text.size() == 6)
        return {(v[0] * 16 + v[1]) / 255.0f, (v[2] * 16 + v[3]) / 255.0f, (v[4] * 16 + v[5]) / 255.0f, 1};
    // Multiplying by 17 repeats the digit: for "#a0c", a = 10 gives 170, then 0, then 204, each
    // over 255.
    if (text.size() == 3) return {v[0] * 17 / 255.0f, v[1] * 17 / 255.0f, v[2] * 17 / 255.0f, 1};
    return {};
}

std::string cursor_path_data() {
    std::string out;
    char buf[32];
    // to_chars without a precision writes the shortest text that reads back as the same float, so
    // 16.8f becomes "16.8".
    auto number = [&](float v) { out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr); };
    bool first = true;
    for (Point p : kPointerOutline) {
        out += first ? "M" : "L";
        first = false;
        number(p.x);
        out += ' ';
        number(p.y);
        out += ' ';
    }
    out += 'Z';
    return out;
}

Result<Plate> Plate::build(const Scene& scene, std::uint32_t width, std::uint32_t height) {
    Plate plate;
    plate.width = width;
    plate.height = height;
    // The width is capped at cairo's limit so the conversion to int stays in range; a wider size
    // fails at wrap just after. The stride cairo returns for A8 rounds rows up to whole 4-byte
    // words.
    plate.mask_stride = std::uint32_t(cairo_format_stride_for_width(CAIRO_FORMAT_A8, int(std::min(width, 32767u))));
    plate.background.assign(std::size_t(width) * height * 4, 0);
    Surface bg = wrap(plate.background.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    if (!bg || width == 0 || height == 0)
        return fail("The output size " + std::to_string(width) + " x " + std::to_string(height) + " cannot be drawn");

    // The content rectangle, corner radius and shadow are taken from the layout at time 0 and
    // baked into the plate.
    const FrameLayout l = scene.layout(0, width, height);
    const float radius = corner_radius(l.content, l.radius);

    {
        Context cr(cairo_create(bg.get()));
        cairo_rectangle(cr.get(), 0, 0, width, height);
        if (const auto* c = std::get_if<Color>(&scene.project.style.background)) {
            set_source(cr.get(), parse_color(c->color));
            cairo_fill(cr.get());
        } else {
            const auto& g = std::get<Gradient>(scene.project.style.background);
            // The gradient runs from y = 0 to the full height. PAD holds the end colours beyond
            // the ends, and pixel centres sit half a row into the ramp.
            Pattern p(cairo_pattern_create_linear(0, 0, 0, height));
            add_stop(p.get(), 0, parse_color(g.top));
            add_stop(p.get(), 1, parse_color(g.bottom));
            cairo_pattern_set_extend(p.get(), CAIRO_EXTEND_PAD);
            cairo_set_source(cr.get(), p.get());
            cairo_fill(cr.get());
        }
        cairo_surface_flush(bg.get());
    }

    plate.content_mask = fill_mask(l.content, radius, 0, width, height, plate.mask_stride);
    // draw relies on these runs to leave the fully covered columns for blit_source.
    plate.mask_rows = pellumo::mask_rows(plate.content_mask, plate.mask_stride, width, height);
    if (l.shadow && has_area(l.content)) {
        // The same shape lowered by dy, blurred and darkened into the background. The content
        // later covers it wherever the mask is full.
        const auto shadow_mask = fill_mask(l.content, radius, l.shadow->dy, width, height, plate.mask_stride);
        darken_with_shadow(plate.background, shadow_mask, plate.mask_stride, width, height, *l.shadow);
    }

    plate.pointer_path.assign(std::begin(kPointerOutline), std::end(kPointerOutline));
    plate.ring_color = scene.project.style.ring_color;
    return plate;
}

Result<void> Plate::draw(const FrameLayout& layout, ImageRef source, MutableImageRef out) const {
    // The product is taken in 64 bits so large sizes do not wrap in 32-bit arithmetic.
    const std::uint64_t out_bytes = std::uint64_t(width) * height * 4;
    if (out.width != width || out.height != height || out.pixels.size() < out_bytes) return fail("frame size");
    const std::uint64_t source_bytes = std::uint64_t(source.width) * source.height * 4;
    if (source.pixels.size() < source_bytes) return fail("source frame");

    // nullopt when the content has no area, or when map_source gives no mapping.
    const auto mapping =
        has_area(layout.content) ? map_source(layout.content, layout.view, source.width, source.height) : std::nullopt;
    if (!mapping) {
        // No room for content, or a source without pixels: the content keeps the background.
        std::memcpy(out.pixels.data(), background.data(), out_bytes);
    } else {
        // The source covers the mask's full runs whole: the background is copied around them only.
        const std::size_t row = std::size_t(width) * 4;
        for (std::uint32_t y = 0; y < height; ++y) {
            std::uint8_t* d = out.pixels.data() + y * row;
            const std::uint8_t* b = background.data() + y * row;
            const MaskRow& r = mask_rows[y];
            // An empty run means the row has no fully covered pixel, so the whole row comes from
            // the background.
            if (r.full_end <= r.full_begin) {
                std::memcpy(d, b, row);
            } else {
                std::memcpy(d, b, std::size_t(r.full_begin) * 4);
                std::memcpy(d + std::size_t(r.full_end) * 4, b + std::size_t(r.full_end) * 4,
                            row - std::size_t(r.full_end) * 4);
            }
        }
        blit_source(*mapping, source, {content_mask, mask_stride, mask_rows}, background, out);
    }

    // The scale from outline units to pixels: a pointer_height of 28 gives 1 pixel per unit.
    const float k = layout.pointer_height / kPointerBoxHeight;
    const bool ring = layout.ring_opacity > 0 && layout.ring_radius > 0 && std::isfinite(layout.ring_radius);
    const bool pointer = layout.pointer_visible && k > 0 && std::isfinite(k) && !pointer_path.empty();
    // With neither ring nor pointer, no cairo surface is made and the frame stays as copied and
    // blitted.
    if (!ring && !pointer) return {};
    Surface target = wrap(out.pixels.data(), CAIRO_FORMAT_ARGB32, width, height, width * 4);
    if (!target) return fail("frame size");
    Context cr(cairo_create(target.get()));
    if (ring) {
        // Above the content, below the pointer: a dark edge around the coloured line shows it on any screen.
        const Rgba c = parse_color(ring_color);
        cairo_new_path(cr.get());
        cairo_arc(cr.get(), layout.ring_x, layout.ring_y, layout.ring_radius, 0, 2 * std::numbers::pi);
        // For a ring width of 2, the dark stroke is 3.2 wide, so 0.6 of it shows beyond each side
        // of the line. stroke_preserve keeps the circle for the coloured line drawn over it.
        cairo_set_line_width(cr.get(), layout.ring_width * (1 + 2 * kRingEdge));
        cairo_set_source_rgba(cr.get(), 0, 0, 0, kRingEdgeAlpha * layout.ring_opacity);
        cairo_stroke_preserve(cr.get());
        cairo_set_line_width(cr.get(), layout.ring_width);
        cairo_set_source_rgba(cr.get(), c.r, c.g, c.b, layout.ring_opacity);
        cairo_stroke(cr.get());
    }
    if (pointer) {
        // A fading pointer fades as one drawing: its white edge does not show through its black fill.
        const bool fading = layout.pointer_opacity < 1;
        if (fading) cairo_push_group(cr.get());
        // The stroke width is set while the scale is active, so it is measured in outline units.
        // restore undoes the transform before the group is painted.
        cairo_save(cr.get());
        cairo_translate(cr.get(), layout.pointer_x, layout.pointer_y);
        cairo_scale(cr.get(), k, k);
        cairo_move_to(cr.get(), pointer_path[0].x, pointer_path[0].y);
        for (std::size_t i = 1; i < pointer_path.size(); ++i)
            cairo_line_to(cr.get(), pointer_path[i].x, pointer_path[i].y);
        cairo_close_path(cr.get());
        cairo_set_source_rgba(cr.get(), 0, 0, 0, 1);
        // Keeps the path so the white stroke follows the same outline over the edge of the black
        // fill.
        cairo_fill_preserve(cr.get());
        cairo_set_source_rgba(cr.get(), 1, 1, 1, 1);
        cairo_set_line_width(cr.get(), kPointerStrokeWidth);
        cairo_set_miter_limit(cr.get(), 4);
        cairo_set_line_cap(cr.get(), CAIRO_LINE_CAP_BUTT);
        cairo_set_line_join(cr.get(), CAIRO_LINE_JOIN_ROUND);
        cairo_stroke(cr.get());
        cairo_restore(cr.get());
        if (fading) {
            cairo_pop_group_to_source(cr.get());
            // Paints the finished group once at the pointer's opacity, with negative opacities
            // treated as 0.
            cairo_paint_with_alpha(cr.get(), std::max(layout.pointer_opacity, 0.0f));
        }
    }
    // Flushes so cairo's drawing is in the caller's pixel bytes before returning.
    cairo_surface_flush(target.get());
    return {};
}

}  // namespace pellumo
