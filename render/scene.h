#pragma once
// The scene: where everything sits on one output frame at one time. The preview's track and the
// export's frames both come from here, so they show the same picture.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/events.h"
#include "core/project.h"
#include "core/zoom.h"

namespace pellumo {

// Layout constants, as fractions of the shorter output side unless said otherwise.
inline constexpr float kShadowOffset = 0.012f;
inline constexpr float kShadowSigma = 0.02f;
inline constexpr float kShadowAlpha = 0.45f;
inline constexpr float kPointerHeight = 0.012f;  // of the content width, times cursor_scale, over the view size
inline constexpr std::uint32_t kTrackLongSide = 1920;
inline constexpr double kTrackFps = 30;

struct Rect {
    float x = 0, y = 0, w = 0, h = 0;  // output pixels
    bool operator==(const Rect&) const = default;
};

struct Shadow {
    float dy = 0;     // downward offset, output pixels
    float sigma = 0;  // blur, standard deviation in output pixels
    float alpha = 0;  // opacity
    bool operator==(const Shadow&) const = default;
};

struct OutputSize {
    std::uint32_t width = 0, height = 0;
    bool operator==(const OutputSize&) const = default;
};

struct FrameLayout {
    std::uint32_t width = 0, height = 0;  // output size
    Rect content;                         // where the recording is shown
    float radius = 0;                     // corner radius of the content, pixels
    std::optional<Shadow> shadow;         // nothing when the style has no shadow
    View view;                            // the camera's part of the source
    bool pointer_visible = false;
    float pointer_x = 0, pointer_y = 0;   // top-left corner of the pointer's drawing box, pixels
    float pointer_height = 0;             // pixels
    bool operator==(const FrameLayout&) const = default;
};

// The editor's preview table: the static layout, the kept timeline and six numbers per frame.
struct Track {
    double fps = 0;
    std::uint32_t width = 0, height = 0;
    Rect content;
    float radius = 0;
    std::optional<Shadow> shadow;
    float pointer_scale = 0;   // the pointer's height over the content width, at a view of size 1
    std::vector<Span> skips;   // removed stretches of the recording, seconds
    // The output's timeline through cuts and speeds (Piece in core/timeline.h): the preview plays each piece at
    // its rate and tells the output's time from it.
    std::vector<Piece> pieces;
    double duration = 0;       // length of the output, seconds
    // Per frame i (time i / fps): view x, y, size, then the pointer's place in the view (u, v, fractions of it)
    // and 1 when it shows; a hidden pointer is 0, 0, 0. The pointer's pixels follow from the head as
    // `pointer_pixels` gives them, so padding and pointer size change the head alone.
    std::vector<float> frames;

    std::string to_json() const;
    // The same JSON without "frames".
    std::string head_json() const;
    bool operator==(const Track&) const = default;
};

struct Scene {
    Project project;
    std::vector<CursorSample> cursor;  // the take's pointer path after smoothing
    // Set by make when the path's times never decrease, so that frames can walk it instead of searching it.
    bool cursor_in_order = false;
    // Zooms ease at the output's pace: inside a sped-up stretch the camera runs on a clock of the recording with
    // the speeds applied (no cuts), and the zooms are placed on that clock. Both empty without speeds.
    std::vector<Piece> camera_clock;
    std::vector<Zoom> camera_zooms;

    // Recording time on the camera's clock.
    double camera_time(double t) const;
    const std::vector<Zoom>& zooms_on_camera_clock() const { return camera_clock.empty() ? project.zooms : camera_zooms; }

    // Copies the project and smooths the pointer path once.
    static Scene make(const Project& project, const EventLog& events);

    // The frame at time t on the recording timeline for a width x height output.
    FrameLayout layout(double t, std::uint32_t width, std::uint32_t height) const;
    // Frame i of the track at `fps`, as the export draws it.
    FrameLayout frame_layout(double fps, std::uint32_t width, std::uint32_t height, std::uint64_t i) const;
    Track track(double fps, std::uint32_t width, std::uint32_t height) const;
    // The track without its frames: the static layout and the kept timeline.
    Track track_head(double fps, std::uint32_t width, std::uint32_t height) const;
    // The index of the track's last frame: the table holds frames 0 to last_frame(fps).
    std::uint64_t last_frame(double fps) const;
    // Appends frames first to last (inclusive) of the track, six numbers each, to `out`. They hold for any output
    // size.
    void frames(double fps, std::uint64_t first, std::uint64_t last, std::vector<float>& out) const;
};

// Where a pointer at `at` (fractions of the source) falls in `view`, as fractions of the view; nothing when there
// is no pointer, it lies outside the view or the view has no size.
std::optional<Point> pointer_in_view(const View& view, std::optional<Point> at);

// The pointer's drawing box on the output for a place in the view: x, y of its top-left corner and its height,
// pixels. `pointer_scale` is the track's. The preview computes the same numbers the same way.
struct PointerPixels {
    float x = 0, y = 0, height = 0;
};
PointerPixels pointer_pixels(const Rect& content, float pointer_scale, float view_size, Point in_view);

// The output's pixel size for a long side: both even and at least 2.
OutputSize output_size(const Project& project, std::uint32_t long_side);

// round() with halves away from zero, then to unsigned 32 bits with saturation (negative or not a
// number gives 0), the lowest bit cleared, and 2 for anything below 3. Pixel sizes go through it.
std::uint32_t even_size(float v);

}  // namespace pellumo
