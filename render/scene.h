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
// Click rings: how long one lasts, its radius as it begins and at its end and its line's width, in heights of the
// pointer (so it grows with the zoom as the pointer does). A right click's ring ends smaller.
inline constexpr double kRingSeconds = 0.4;
inline constexpr float kRingFirstRadius = 0.3f;
inline constexpr float kRingLastRadius = 1.1f;
inline constexpr float kRingLastRadiusRight = 0.8f;
inline constexpr float kRingWidth = 0.14f;
// A pointer that hides when still fades out over this long, and in again over this long once it moves or clicks.
inline constexpr double kPointerFadeOut = 0.3;
inline constexpr double kPointerFadeIn = 0.15;
// Numbers per frame in the track (see Track::frames).
inline constexpr std::size_t kFrameStride = 10;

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
    float pointer_x = 0, pointer_y = 0;  // top-left corner of the pointer's drawing box, pixels
    float pointer_height = 0;            // pixels
    float pointer_opacity = 1;           // 0..1, of a visible pointer; 0 hides it
    // A click's ring: shown when its opacity is above 0; its centre, radius and line width in pixels.
    float ring_x = 0, ring_y = 0, ring_radius = 0, ring_width = 0, ring_opacity = 0;
    bool right_click = false;  // the ring is a right click's
    bool operator==(const FrameLayout&) const = default;
};

// The editor's preview table: the static layout, the kept timeline and six numbers per frame.
struct Track {
    double fps = 0;
    std::uint32_t width = 0, height = 0;
    Rect content;
    float radius = 0;
    std::optional<Shadow> shadow;
    float pointer_scale = 0;  // the pointer's height over the content width, at a view of size 1
    std::vector<Span> skips;  // removed stretches of the recording, seconds
    // The output's timeline through cuts and speeds (Piece in core/timeline.h): the preview plays each piece at
    // its rate and tells the output's time from it.
    std::vector<Piece> pieces;
    double duration = 0;     // length of the output, seconds
    std::string ring_color;  // the style's, as given
    // Per frame i (time i / fps), kFrameStride numbers: view x, y, size, then the pointer's place in the view (u,
    // v, fractions of it) and its opacity (a hidden pointer is 0, 0, 0), then a click ring's centre in the view
    // (u, v), its radius in pointer heights and its opacity (no ring is 0, 0, 0, 0). The pixels follow from
    // the head as `pointer_pixels` and `ring_pixels` give them, so padding and pointer size change the head alone.
    std::vector<float> frames;

    std::string to_json() const;
    // The same JSON without "frames".
    std::string head_json() const;
    bool operator==(const Track&) const = default;
};

// The pointer's opacity and the ring of a frame, before they are placed in the view.
struct PointerMarks {
    float opacity = 1;
    std::optional<Click> ring;  // the click whose ring shows
    float ring_progress = 0;    // 0 at the click, towards 1 at the ring's end
};

struct Scene {
    Project project;
    std::vector<CursorSample> cursor;  // the take's pointer path after smoothing
    // Set by make when the path's times never decrease, so that frames can walk it instead of searching it.
    bool cursor_in_order = false;
    std::vector<Click> clicks;  // the take's, in time order
    std::vector<double> moved;  // times the pointer moved or clicked, in order, 0 first
    // What follows from the project with the pointer: set_project keeps them in step.
    std::vector<std::vector<Point>> follow;  // per zoom, the path of a following zoom's focus (else empty)
    std::vector<Span> still;                 // when the pointer fades for being still: from the fade's start to
                                             // the next move
    // Zooms ease at the output's pace: inside a sped-up stretch the camera runs on a clock of the recording with
    // the speeds applied (no cuts), and the zooms are placed on that clock. Both empty without speeds; set_project
    // keeps them in step too.
    std::vector<Piece> camera_clock;
    std::vector<Zoom> camera_zooms;

    // Recording time on the camera's clock.
    double camera_time(double t) const;
    const std::vector<Zoom>& zooms_on_camera_clock() const {
        return camera_clock.empty() ? project.zooms : camera_zooms;
    }

    // Copies the project and smooths the pointer path once.
    static Scene make(const Project& project, const EventLog& events);
    // Another project for the same log and smoothing: the smoothed path stays.
    void set_project(const Project& p);

    // The camera at t.
    View camera(double t) const;
    // The camera through zoom i (of project.zooms) at recording time t, `on_clock` being camera_time(t).
    View through_zoom(std::size_t i, double t, double on_clock) const;
    PointerMarks marks(double t) const;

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

// A ring's numbers in the track for a click at `in_view`, and its pixels on the output. The radius is in heights of
// the pointer, so that the frames hold for any pointer size, as its place does.
struct RingNumbers {
    float u = 0, v = 0, radius = 0, opacity = 0;
};
RingNumbers ring_numbers(Point in_view, float progress, bool right);
struct RingPixels {
    float x = 0, y = 0, radius = 0, width = 0;
};
// The page computes the same numbers the same way.
RingPixels ring_pixels(const Rect& content, float pointer_scale, float view_size, const RingNumbers& ring);

// The output's pixel size for a long side: both even and at least 2.
OutputSize output_size(const Project& project, std::uint32_t long_side);

// round() with halves away from zero, then to unsigned 32 bits with saturation (negative or not a
// number gives 0), the lowest bit cleared, and 2 for anything below 3. Pixel sizes go through it.
std::uint32_t even_size(float v);

}  // namespace pellumo
