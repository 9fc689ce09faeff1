#include "render/scene.h"

#include <algorithm>
#include <queue>
#include <cmath>
#include <limits>

#include "core/cursor.h"
#include "core/json_write.h"

namespace pellumo {

std::uint32_t even_size(float v) {
    v = std::round(v);
    std::uint32_t n;
    if (!(v >= 0))
        n = 0;
    else if (v >= 4294967296.0f)
        n = std::numeric_limits<std::uint32_t>::max();
    else
        n = static_cast<std::uint32_t>(v);
    n &= ~std::uint32_t{1};
    return n < 3 ? 2 : n;
}

OutputSize output_size(const Project& project, std::uint32_t long_side) {
    float r = 1;
    switch (project.style.aspect) {
        case Aspect::Source:
            // Without a height the source is as wide as can be; without either it has no shape.
            if (project.height > 0)
                r = float(project.width) / float(project.height);
            else
                r = project.width > 0 ? std::numeric_limits<float>::infinity()
                                      : std::numeric_limits<float>::quiet_NaN();
            break;
        case Aspect::Landscape16x9: r = 16.0f / 9.0f; break;
        case Aspect::Portrait9x16: r = 0.5625f; break;
        case Aspect::Square: r = 1; break;
    }
    const float l = float(long_side);
    if (r >= 1) return {even_size(l), even_size(l / r)};
    return {even_size(r * l), even_size(l)};
}

std::optional<Point> pointer_in_view(const View& view, std::optional<Point> at) {
    // A view of no size (a zoom of infinite scale, only by hand) shows no pointer.
    if (!at || !(view.size > 0)) return std::nullopt;
    const float u = (at->x - view.x) / view.size;
    const float v = (at->y - view.y) / view.size;
    if (u >= 0 && u <= 1 && v >= 0 && v <= 1) return Point{u, v};
    return std::nullopt;
}

// Each step is one 32-bit float operation, rounded on its own (the library is built without contracting them into
// fused ones): the page repeats them with Math.fround and lands on the same bits.
PointerPixels pointer_pixels(const Rect& content, float pointer_scale, float view_size, Point in_view) {
    return {content.x + content.w * in_view.x, content.y + content.h * in_view.y,
            content.w * pointer_scale / view_size};
}

namespace {

bool samples_in_order(std::span<const CursorSample> samples) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::isnan(samples[i].t)) return false;
        if (i + 1 < samples.size() && !(samples[i].t <= samples[i + 1].t)) return false;
    }
    return true;
}

}  // namespace

RingNumbers ring_numbers(Point in_view, float progress, bool right) {
    const float rest = 1 - progress;
    const float grow = 1 - rest * rest * rest;  // quick at first, settling at the end
    const float last = right ? kRingLastRadiusRight : kRingLastRadius;
    return {in_view.x, in_view.y, kRingFirstRadius + (last - kRingFirstRadius) * grow, rest};
}

RingPixels ring_pixels(const Rect& content, float pointer_scale, float view_size, const RingNumbers& ring) {
    const float height = content.w * pointer_scale / view_size;  // the pointer's, as pointer_pixels gives it
    return {content.x + content.w * ring.u, content.y + content.h * ring.v, height * ring.radius, height * kRingWidth};
}

Scene Scene::make(const Project& project, const EventLog& events) {
    Scene scene;
    scene.cursor = smooth_cursor(events.cursor, project.style.cursor_smoothing);
    scene.cursor_in_order = samples_in_order(scene.cursor);
    // Clicks and moves in time order, whatever a hand-edited log holds; a time that is not a number never comes.
    for (const Click& c : events.clicks)
        if (!std::isnan(c.t)) scene.clicks.push_back(c);
    std::ranges::stable_sort(scene.clicks, {}, &Click::t);
    scene.moved.reserve(1 + events.cursor.size() + scene.clicks.size());
    scene.moved.push_back(0);
    // The log holds a sample only where the position changed: each is a move.
    for (const CursorSample& c : events.cursor)
        if (!std::isnan(c.t)) scene.moved.push_back(c.t);
    for (const Click& c : scene.clicks) scene.moved.push_back(c.t);
    std::ranges::sort(scene.moved);
    scene.set_project(project);
    return scene;
}

void Scene::set_project(const Project& p) {
    project = p;
    follow.assign(project.zooms.size(), {});
    for (std::size_t i = 0; i < project.zooms.size(); ++i)
        if (project.zooms[i].follow) follow[i] = follow_path(project.zooms[i], cursor);
    // Zooms ease at the output's pace: with speeds, the camera runs on a clock of the recording with the speeds
    // applied (no cuts, and on past its end at rate 1 so that the track's last frame has a time).
    camera_clock.clear();
    camera_zooms.clear();
    if (!project.speeds.empty()) {
        Project clock;
        clock.duration = std::numeric_limits<double>::max();
        clock.speeds = project.speeds;
        camera_clock = clock.output_pieces();
        camera_zooms = project.zooms;
        for (Zoom& z : camera_zooms) {
            z.start = camera_time(z.start);
            z.end = camera_time(z.end);
        }
    }
    still.clear();
    if (project.style.hide_still_pointer) {
        const double delay = project.style.still_delay > 0 ? project.style.still_delay : 0.0;
        for (std::size_t i = 0; i < moved.size(); ++i) {
            const double next = i + 1 < moved.size() ? moved[i + 1] : INFINITY;
            if (next - moved[i] > delay) still.push_back({moved[i] + delay, next});
        }
    }
}

double Scene::camera_time(double t) const {
    if (camera_clock.empty() || !(t >= 0)) return t;
    return output_time(camera_clock, t);
}

View Scene::through_zoom(std::size_t i, double t, double on_clock) const {
    // The ease runs on the camera's clock; a following focus follows the pointer, on the recording's.
    const Zoom& z = zooms_on_camera_clock()[i];
    if (!z.follow) return zoom_view(z, on_clock, {z.x, z.y});
    const auto path = i < follow.size() ? std::span<const Point>(follow[i]) : std::span<const Point>();
    return zoom_view(z, on_clock, follow_focus(project.zooms[i], path, t));
}

View Scene::camera(double t) const {
    const double on_clock = camera_time(t);
    const auto i = zoom_at(zooms_on_camera_clock(), on_clock);
    return i ? through_zoom(*i, t, on_clock) : View{};
}

PointerMarks Scene::marks(double t) const {
    PointerMarks m;
    // The last still stretch begun by t: fading out within it, fading in again after it from where it got to.
    const auto s = std::ranges::upper_bound(still, t, {}, &Span::first);
    if (s != still.begin()) {
        const Span& at = *std::prev(s);
        double o;
        if (t < at.second) {
            o = 1 - (t - at.first) / kPointerFadeOut;
        } else {
            const double left = std::clamp(1 - (at.second - at.first) / kPointerFadeOut, 0.0, 1.0);
            o = left + (t - at.second) / kPointerFadeIn;
        }
        m.opacity = static_cast<float>(std::clamp(o, 0.0, 1.0));
    }
    if (project.style.click_rings) {
        const auto c = std::ranges::upper_bound(clicks, t, {}, &Click::t);
        if (c != clicks.begin()) {
            const double progress = (t - std::prev(c)->t) / kRingSeconds;
            if (progress >= 0 && progress < 1) {
                m.ring = *std::prev(c);
                m.ring_progress = static_cast<float>(progress);
            }
        }
    }
    return m;
}

namespace {

// The parts of a frame that depend on the style and the output size alone, not on the time.
FrameLayout static_layout(const Project& project, std::uint32_t width, std::uint32_t height) {
    const Style& style = project.style;
    FrameLayout f;
    f.width = width;
    f.height = height;

    const float m = float(std::min(width, height));
    const float p = style.padding * m;
    // Padding of half the shorter side or more leaves no room: the content shrinks to nothing
    // rather than turning inside out.
    float aw = float(width) - 2 * p;
    float ah = float(height) - 2 * p;
    aw = aw > 0 ? aw : 0;
    ah = ah > 0 ? ah : 0;

    // A source without area has no shape to keep: its content is an empty rectangle at the centre.
    float w = 0, h = 0;
    if (project.width > 0 && project.height > 0) {
        const float r = float(project.width) / float(project.height);
        if (ah > 0 ? aw / ah > r : aw > 0) {
            h = ah;
            w = ah * r;
        } else {
            w = aw;
            h = aw / r;
        }
    }
    // The content's edges lie on whole output pixels. The preview's compositor draws the video's edges
    // without anti-aliasing, so an edge between two pixels would show differently there and here.
    const float x = p + (aw - w) * 0.5f, y = p + (ah - h) * 0.5f;
    const float left = std::round(x), top = std::round(y);
    f.content = {left, top, std::round(x + w) - left, std::round(y + h) - top};
    f.radius = style.radius * m;
    if (style.shadow) f.shadow = Shadow{m * kShadowOffset, m * kShadowSigma, kShadowAlpha};
    return f;
}

// Places the pointer at `at` through the frame's view, or hides it; and the click's ring.
void place_pointer(FrameLayout& f, std::optional<Point> at, float cursor_scale, const PointerMarks& marks) {
    const float scale = cursor_scale * kPointerHeight;
    if (marks.ring)
        if (const auto in_view = pointer_in_view(f.view, Point{marks.ring->x, marks.ring->y})) {
            const bool right = marks.ring->button == Button::Right;
            const RingNumbers ring = ring_numbers(*in_view, marks.ring_progress, right);
            const RingPixels px = ring_pixels(f.content, scale, f.view.size, ring);
            f.ring_x = px.x;
            f.ring_y = px.y;
            f.ring_radius = px.radius;
            f.ring_width = px.width;
            f.ring_opacity = ring.opacity;
            f.right_click = right;
        }
    f.pointer_opacity = marks.opacity;
    if (!(marks.opacity > 0)) return;
    if (const auto in_view = pointer_in_view(f.view, at)) {
        const PointerPixels px = pointer_pixels(f.content, scale, f.view.size, *in_view);
        f.pointer_visible = true;
        f.pointer_opacity = marks.opacity;
        f.pointer_x = px.x;
        f.pointer_y = px.y;
        f.pointer_height = px.height;
    }
}

// Zooms in order and apart, so that at most one holds any time and the ones before it have ended.
bool zooms_in_order(std::span<const Zoom> zooms) {
    for (std::size_t i = 0; i < zooms.size(); ++i) {
        if (!(zooms[i].start <= zooms[i].end)) return false;
        if (i + 1 < zooms.size() && !(zooms[i].end <= zooms[i + 1].start)) return false;
    }
    return true;
}

// The camera and the pointer at times that never go back, found by walking forward instead of searching
// from the start for every frame. Each answer is the one camera_at and pointer_at give: the walk only
// narrows the lists to the one zoom and the two samples they would pick. Zooms out of order or overlapping,
// possible only by hand, are swept instead: those begun wait in a heap by their place in the list, so the
// first that holds a time (camera_at's pick) is on top once the ended ones are gone; a list of thousands
// costs a logarithm a frame rather than a search of the whole list.
class Walk {
public:
    // `forward`: the times asked for never decrease, starting at `zooms_from` for the zooms (on their clock)
    // and `from` for the pointer.
    Walk(std::span<const Zoom> zooms, double zooms_from, std::span<const CursorSample> cursor, bool cursor_in_order,
         double from, bool forward)
        : zooms_(zooms),
          cursor_(cursor),
          zooms_ordered_(forward && zooms_in_order(zooms)),
          cursor_ordered_(forward && cursor_in_order) {
        if (zooms_ordered_)
            z_ = std::size_t(std::partition_point(zooms.begin(), zooms.end(),
                                                  [zooms_from](const Zoom& z) { return z.end <= zooms_from; }) -
                             zooms.begin());
        else if (forward)
            for (std::size_t i = 0; i < zooms.size(); ++i)
                if (!std::isnan(zooms[i].start)) by_start_.push_back(i);  // one that never begins never holds
        std::ranges::stable_sort(by_start_, {}, [&](std::size_t i) { return zooms[i].start; });
        if (cursor_ordered_)
            k_ = std::size_t(std::partition_point(cursor.begin(), cursor.end(),
                                                  [from](const CursorSample& s) { return s.t <= from; }) -
                             cursor.begin());
    }

    // The zoom that holds t, as zoom_at finds it.
    std::optional<std::size_t> zoom(double t) {
        if (!zooms_ordered_ && by_start_.empty()) return zoom_at(zooms_, t);
        if (!zooms_ordered_) {
            while (next_ < by_start_.size() && zooms_[by_start_[next_]].start <= t) begun_.push(by_start_[next_++]);
            while (!begun_.empty() && !(t < zooms_[begun_.top()].end)) begun_.pop();  // ended, for good
            if (begun_.empty()) return std::nullopt;
            return begun_.top();
        }
        while (z_ < zooms_.size() && zooms_[z_].end <= t) ++z_;
        if (z_ < zooms_.size() && zooms_[z_].start <= t) return z_;
        return std::nullopt;
    }

    std::optional<Point> pointer(double t) {
        if (!cursor_ordered_ || cursor_.empty()) return pointer_at(cursor_, t);
        // k: the number of samples at or before t, as the search counts them.
        while (k_ < cursor_.size() && cursor_[k_].t <= t) ++k_;
        if (k_ == 0) return pointer_at(cursor_.first(1), t);
        if (k_ == cursor_.size()) return pointer_at(cursor_.last(1), t);
        return pointer_at(cursor_.subspan(k_ - 1, 2), t);
    }

private:
    std::span<const Zoom> zooms_;
    std::span<const CursorSample> cursor_;
    bool zooms_ordered_, cursor_ordered_;
    std::size_t z_ = 0, k_ = 0;
    std::vector<std::size_t> by_start_;  // zooms out of order, by their start
    std::size_t next_ = 0;               // the first of them not begun
    std::priority_queue<std::size_t, std::vector<std::size_t>, std::greater<>> begun_;
};

double frame_time(std::uint64_t i, double fps) { return i == 0 ? 0.0 : double(i) / fps; }

}  // namespace

FrameLayout Scene::layout(double t, std::uint32_t width, std::uint32_t height) const {
    FrameLayout f = static_layout(project, width, height);
    f.view = camera(t);
    place_pointer(f, pointer_at(cursor, t), project.style.cursor_scale, marks(t));
    return f;
}

FrameLayout Scene::frame_layout(double fps, std::uint32_t width, std::uint32_t height, std::uint64_t i) const {
    return layout(frame_time(i, fps), width, height);
}

std::uint64_t Scene::last_frame(double fps) const {
    const double frames = std::ceil(fps * project.duration);
    if (frames >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    if (frames >= 0) return static_cast<std::uint64_t>(frames);
    return 0;
}

void Scene::frames(double fps, std::uint64_t first, std::uint64_t last, std::vector<float>& out) const {
    // A rate that is not positive (only by hand) does not walk forward in time.
    const double from = frame_time(first, fps);
    Walk walk(zooms_on_camera_clock(), camera_time(from), cursor, cursor_in_order, from, fps > 0);
    for (std::uint64_t i = first;; ++i) {
        const double t = frame_time(i, fps);
        View view;
        const double on_clock = camera_time(t);
        if (const auto z = walk.zoom(on_clock)) view = through_zoom(*z, t, on_clock);
        const PointerMarks m = marks(t);
        const auto in_view = m.opacity > 0 ? pointer_in_view(view, walk.pointer(t)) : std::nullopt;
        if (in_view)
            out.insert(out.end(), {view.x, view.y, view.size, in_view->x, in_view->y, m.opacity});
        else
            out.insert(out.end(), {view.x, view.y, view.size, 0.0f, 0.0f, 0.0f});
        const auto ring_in_view = m.ring ? pointer_in_view(view, Point{m.ring->x, m.ring->y}) : std::nullopt;
        if (ring_in_view) {
            const RingNumbers r = ring_numbers(*ring_in_view, m.ring_progress, m.ring->button == Button::Right);
            out.insert(out.end(), {r.u, r.v, r.radius, r.opacity});
        } else {
            out.insert(out.end(), {0.0f, 0.0f, 0.0f, 0.0f});
        }
        if (i >= last) break;
    }
}

Track Scene::track(double fps, std::uint32_t width, std::uint32_t height) const {
    Track track = track_head(fps, width, height);
    const std::uint64_t n = last_frame(fps);
    track.frames.reserve((n + 1) * kFrameStride);
    frames(fps, 0, n, track.frames);
    return track;
}

Track Scene::track_head(double fps, std::uint32_t width, std::uint32_t height) const {
    const FrameLayout s = static_layout(project, width, height);
    Track track;
    track.fps = fps;
    track.width = width;
    track.height = height;
    track.content = s.content;
    track.radius = s.radius;
    track.shadow = s.shadow;
    track.pointer_scale = project.style.cursor_scale * kPointerHeight;
    track.ring_color = project.style.ring_color;
    const auto kept = project.kept_segments();
    track.skips = removed_stretches(kept, project.duration);
    track.pieces = project.output_pieces();
    track.duration = output_duration(track.pieces);
    return track;
}

namespace {

// The members before "frames", the object left open.
void write_head(json::Writer& w, const Track& t) {
    w.begin_object();
    w.key("fps");
    w.f64(t.fps);
    w.key("width");
    w.u64(t.width);
    w.key("height");
    w.u64(t.height);
    w.key("content");
    w.begin_object();
    w.key("x");
    w.f32(t.content.x);
    w.key("y");
    w.f32(t.content.y);
    w.key("w");
    w.f32(t.content.w);
    w.key("h");
    w.f32(t.content.h);
    w.end_object();
    w.key("radius");
    w.f32(t.radius);
    w.key("shadow");
    if (t.shadow) {
        w.begin_object();
        w.key("dy");
        w.f32(t.shadow->dy);
        w.key("sigma");
        w.f32(t.shadow->sigma);
        w.key("alpha");
        w.f32(t.shadow->alpha);
        w.end_object();
    } else {
        w.null();
    }
    w.key("pointer_scale");
    w.f32(t.pointer_scale);
    w.key("ring_color");
    w.string(t.ring_color);
    w.key("skips");
    w.begin_array();
    for (const auto& [start, end] : t.skips) {
        w.begin_array();
        w.f64(start);
        w.f64(end);
        w.end_array();
    }
    w.end_array();
    w.key("pieces");
    w.begin_array();
    for (const Piece& p : t.pieces) {
        w.begin_array();
        w.f64(p.start);
        w.f64(p.end);
        w.f64(p.out);
        w.f64(p.rate);
        w.end_array();
    }
    w.end_array();
    w.key("duration");
    w.f64(t.duration);
}

}  // namespace

std::string Track::to_json() const {
    json::Writer w;
    // About ten characters a number keeps the buffer from growing more than a few times.
    w.buffer().reserve(256 + frames.size() * 11 + skips.size() * 48);
    write_head(w, *this);
    w.key("frames");
    w.begin_array();
    for (float v : frames) w.f32(v);
    w.end_array();
    w.end_object();
    return w.take();
}

std::string Track::head_json() const {
    json::Writer w;
    write_head(w, *this);
    w.end_object();
    return w.take();
}

}  // namespace pellumo
