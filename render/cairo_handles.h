#pragma once
// Owning handles for cairo objects, and cairo surfaces over pixel buffers we own.
#include <cstdint>
#include <memory>

#include <cairo.h>

namespace pellumo::cairo {

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
struct PatternFree {
    void operator()(cairo_pattern_t* p) const { cairo_pattern_destroy(p); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;
using Pattern = std::unique_ptr<cairo_pattern_t, PatternFree>;

// A cairo surface over bytes we own; nothing when cairo refuses the size.
inline Surface wrap(const std::uint8_t* data, cairo_format_t format, std::uint32_t width, std::uint32_t height,
                    std::uint32_t stride) {
    if (width > 32767 || height > 32767) return nullptr;
    Surface s(cairo_image_surface_create_for_data(const_cast<std::uint8_t*>(data), format, int(width), int(height),
                                                  int(stride)));
    if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    return s;
}

}  // namespace pellumo::cairo
