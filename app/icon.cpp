/*
 * Turns the bundled PNG into the window and tray icons, and draws the recording tray icon
 * directly. decode_png yields tightly packed 8-bit RGBA rows, which resize_lanczos scales with
 * swscale: to 64 by 64 for the window, and to 44 pixels high at the same aspect ratio for the
 * tray. Any failure, whether in decoding, in building the scaler or in scaling, gives nullopt.
 */
#include "app/icon.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <gdk-pixbuf/gdk-pixbuf.h>
extern "C" {
#include <libswscale/swscale.h>
}

#include "app/assets/assets.h"

namespace pellumo {

// The pixbuf is taken only if both the write and the close succeed. Images with other than 8 bits
// per sample give nullopt.
std::optional<RgbaImage> decode_png(std::string_view bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return std::nullopt;
    const bool written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr);
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* decoded = written && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    std::optional<RgbaImage> out;
    if (decoded && gdk_pixbuf_get_bits_per_sample(decoded) == 8) {
        // add_alpha returns a new RGBA pixbuf whether or not the source had alpha, so the copy
        // below may assume 4 bytes per pixel. That new pixbuf is released here, while the decoded
        // one stays owned by the loader.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        RgbaImage image;
        image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(rgba));
        image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(rgba));
        image.pixels.resize(std::size_t(image.width) * image.height * 4);
        // Rows are copied one at a time because the pixbuf's rowstride may include padding past
        // width * 4, while the output rows are packed with no gaps.
        const int stride = gdk_pixbuf_get_rowstride(rgba);
        const guchar* src = gdk_pixbuf_read_pixels(rgba);
        for (std::uint32_t y = 0; y < image.height; ++y)
            std::memcpy(image.pixels.data() + std::size_t(y) * image.width * 4, src + std::size_t(y) * stride,
                        std::size_t(image.width) * 4);
        g_object_unref(rgba);
        out = std::move(image);
    }
    g_object_unref(loader);
    return out;
}

std::optional<RgbaImage> resize_lanczos(const RgbaImage& image, std::uint32_t width, std::uint32_t height) {
    // Empty source or target sizes are refused before swscale sees them.
    if (image.width == 0 || image.height == 0 || width == 0 || height == 0) return std::nullopt;
    // swscale's Lanczos has three lobes unless told otherwise.
    SwsContext* sws =
        sws_getContext(int(image.width), int(image.height), AV_PIX_FMT_RGBA, int(width), int(height), AV_PIX_FMT_RGBA,
                       SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
    if (!sws) return std::nullopt;
    RgbaImage out{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    const uint8_t* src[4] = {image.pixels.data(), nullptr, nullptr, nullptr};
    const int src_stride[4] = {int(image.width * 4), 0, 0, 0};
    uint8_t* dst[4] = {out.pixels.data(), nullptr, nullptr, nullptr};
    const int dst_stride[4] = {int(width * 4), 0, 0, 0};
    // One slice covers every source row. Any row count other than the target height counts as
    // failure.
    const int rows = sws_scale(sws, src, src_stride, 0, int(image.height), dst, dst_stride);
    sws_freeContext(sws);
    if (rows != int(height)) return std::nullopt;
    return out;
}

std::optional<RgbaImage> window_icon() {
    auto image = decode_png(assets::icon_png);
    if (!image) return std::nullopt;
    return resize_lanczos(*image, 64, 64);
}

std::optional<RgbaImage> tray_icon() {
    auto image = decode_png(assets::icon_png);
    // Images 44 pixels high or less are returned as decoded, without scaling.
    if (!image || image->height <= 44) return image;
    // Keeps the aspect ratio, rounded to nearest and at least 1: a 512 by 256 image gives 512 * 44
    // / 256 = 88 wide.
    const auto width = static_cast<std::uint32_t>(std::max<double>(1, double(image->width) * 44 / image->height + 0.5));
    return resize_lanczos(*image, width, 44);
}

RgbaImage recording_tray_icon() {
    constexpr std::uint32_t side = 44;
    RgbaImage image{side, side, std::vector<std::uint8_t>(std::size_t(side) * side * 4, 0)};
    // At side 44, c is 22, the disc's radius is 20.24 and the square's half side is 7.48 pixels.
    const double c = side / 2.0, radius = side * 0.46, half = side * 0.17;
    // Coverage of a pixel from the distance of its centre inside an edge: a one-pixel ramp, for smooth edges.
    auto cover = [](double inside) { return std::clamp(inside + 0.5, 0.0, 1.0); };
    for (std::uint32_t y = 0; y < side; ++y)
        for (std::uint32_t x = 0; x < side; ++x) {
            // Offsets are measured from the pixel's centre, hence the 0.5.
            const double dx = x + 0.5 - c, dy = y + 0.5 - c;
            const double disc = cover(radius - std::hypot(dx, dy));
            // The product gives partial coverage along the square's edges and at its corners.
            const double square = cover(half - std::abs(dx)) * cover(half - std::abs(dy));
            std::uint8_t* px = &image.pixels[(std::size_t(y) * side + x) * 4];
            const double red[3] = {0xef, 0x44, 0x44};
            // Colour moves from red toward white as the square covers the pixel, so the centre is
            // white and the rest of the disc red. Alpha comes from the disc alone, so pixels
            // outside it stay transparent.
            for (int k = 0; k < 3; ++k) px[k] = std::uint8_t(std::lround(red[k] + (255 - red[k]) * square));
            px[3] = std::uint8_t(std::lround(255 * disc));
        }
    return image;
}

}  // namespace pellumo
