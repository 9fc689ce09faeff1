#pragma once
// The application icon: the PNG built into the program, decoded and resized with a 3-lobe Lanczos filter.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace pellumo {

struct RgbaImage {
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> pixels;  // rows of width x 4 bytes, not premultiplied
    bool operator==(const RgbaImage&) const = default;
};

// Nothing when the bytes are not an image.
std::optional<RgbaImage> decode_png(std::string_view bytes);
std::optional<RgbaImage> resize_lanczos(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

// The window's icon: exactly 64 x 64.
std::optional<RgbaImage> window_icon();
// The tray's icon: at most 44 pixels high, in the image's own shape.
std::optional<RgbaImage> tray_icon();
// The tray's icon while a recording runs, the size of the other: a red disc holding a white stop square, which
// reads apart from the idle icon (a red dot itself) at a glance and says what a click on it leads to.
RgbaImage recording_tray_icon();

}  // namespace pellumo
