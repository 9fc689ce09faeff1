#pragma once
// Zoom regions: the rules that keep the zoom list sorted and apart, the automatic zooms of a new
// take, and the camera that every rendered frame looks through.
#include <optional>
#include <span>
#include <vector>

#include "core/events.h"

namespace pellumo {

struct Zoom {
    double start = 0, end = 0;  // seconds on the recording timeline; active for start <= t < end
    float scale = 1.8f;         // magnification at full zoom
    float x = 0.5f, y = 0.5f;   // focus, fractions of the source from its top-left corner
    // The focus follows the pointer instead of staying at x, y (kept for when following is turned off).
    bool follow = false;
    bool operator==(const Zoom&) const = default;
};

// The visible part of the source, in fractions of its size; always the source's shape.
struct View {
    float x = 0, y = 0;  // left and top edges
    float size = 1;      // width and height as fractions of the source's
    bool operator==(const View&) const = default;
};

inline constexpr double kShortestZoom = 0.3;   // seconds
inline constexpr double kNewZoomLength = 2.5;  // seconds, a zoom added at the playhead
inline constexpr float kNewZoomScale = 1.8f;
inline constexpr double kAutoZoomLead = 0.8;  // seconds before a click
inline constexpr double kAutoZoomTail = 1.5;  // seconds after a click
inline constexpr double kAutoZoomMergeGap = 1.0;
inline constexpr double kLongestRamp = 0.6;  // seconds of zoom-in and of zoom-out
// The most zooms a document may hold: far above real use (an hour with a click a second makes 3 600), and above the
// automatic zooms of the longest take (one for every 3.3 s at most, whatever the clicks).
inline constexpr std::size_t kMostZooms = 30'000;

// A following zoom's camera: the focus moves only once the pointer leaves a box in the middle of the view (its
// half-width is this fraction of the fully zoomed view), then a critically damped spring of this rate (1/s) pulls it
// after the pointer. The spring is stepped this many times a second from the zoom's start, so the focus at any
// time depends only on the zoom and the pointer path: preview and export see the same camera.
inline constexpr float kFollowDeadZone = 0.25f;
inline constexpr double kFollowSpring = 7;
inline constexpr double kFollowRate = 120;

// The index of the first zoom that holds t (start <= t < end), if any.
std::optional<std::size_t> zoom_at(std::span<const Zoom> zooms, double t);
// The camera through one zoom at t with the zoom's focus at `focus`: the ease in and out and the clamp that keeps
// the view inside the source. A scale below 1 (or not a number), possible only in a hand-edited document, is
// taken as 1.
View zoom_view(const Zoom& zoom, double t, Point focus);
// The camera of fixed-focus zooms (a following zoom is looked through at its own focus x, y).
View camera_at(std::span<const Zoom> zooms, double t);
// The focus of a following zoom at each step of the spring, step i at start + i / kFollowRate, up to and past
// its end; `pointer` is the smoothed path. Empty when there is no pointer: the zoom keeps its own focus.
std::vector<Point> follow_path(const Zoom& zoom, std::span<const CursorSample> pointer);
// The focus of a following zoom at t, between the two steps around it.
Point follow_focus(const Zoom& zoom, std::span<const Point> path, double t);
// `follow`: the zooms follow the pointer.
std::vector<Zoom> auto_zooms(std::span<const Click> clicks, double duration, bool follow = false);
Zoom new_zoom_at(double t, double duration, std::span<const CursorSample> samples, bool follow = false);
// The index the zoom now stands at, or nothing when there is no room, or the list holds kMostZooms already (the list
// is unchanged).
std::optional<std::size_t> insert_zoom(std::vector<Zoom>& zooms, Zoom zoom);
void set_zoom_span(std::vector<Zoom>& zooms, std::size_t index, double start, double end, double duration);
// Puts the zoom at `index` at `start`, keeping its length, as far as its neighbours and the ends of the recording
// let it go.
void move_zoom(std::vector<Zoom>& zooms, std::size_t index, double start, double duration);

// The part of a zoom's block that a pointer holds on the timeline.
enum class ZoomPart { Start, End, Whole };

// A zoom dragged by `part` for `shift` seconds from where it stood when the drag began (`was`): an edge goes where
// the matching slider would put it, the whole block moves with its length kept. The outcome depends only on `was`
// and `shift`, so a drag that comes back leaves the zoom as it was.
void drag_zoom(std::vector<Zoom>& zooms, std::size_t index, const Zoom& was, ZoomPart part, double shift,
               double duration);

}  // namespace pellumo
