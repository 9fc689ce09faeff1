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
                r = project.width > 0 ? std::numeric_limits<float>::infinity() : std::numeric_limits<float>::quiet_NaN();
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

Scene Scene::make(const Project& project, const EventLog& events) {
    Scene scene{project, smooth_cursor(events.cursor, project.style.cursor_smoothing)};
    scene.cursor_in_order = samples_in_order(scene.cursor);
    if (!project.speeds.empty()) {
        // The whole recording and beyond, without cuts, so that times past its end (the track's last frame) go on
        // at rate 1.
        Project clock;
        clock.duration = std::numeric_limits<double>::max();
        clock.speeds = project.speeds;
        scene.camera_clock = clock.output_pieces();
        scene.camera_zooms = project.zooms;
        for (Zoom& z : scene.camera_zooms) {
            z.start = scene.camera_time(z.start);
            z.end = scene.camera_time(z.end);
        }
    }
    return scene;
}

double Scene::camera_time(double t) const {
    if (camera_clock.empty() || !(t >= 0)) return t;
    return output_time(camera_clock, t);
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

// Places the pointer at `at` through the frame's view, or hides it.
void place_pointer(FrameLayout& f, std::optional<Point> at, float cursor_scale) {
    if (const auto in_view = pointer_in_view(f.view, at)) {
        const PointerPixels px = pointer_pixels(f.content, cursor_scale * kPointerHeight, f.view.size, *in_view);
        f.pointer_visible = true;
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
    // `forward`: the times asked for never decrease, starting at `from`.
    Walk(std::span<const Zoom> zooms, std::span<const CursorSample> cursor, bool cursor_in_order, bool forward,
         double from)
        : zooms_(zooms), cursor_(cursor), zooms_ordered_(forward && zooms_in_order(zooms)),
          cursor_ordered_(forward && cursor_in_order) {
        if (zooms_ordered_)
            z_ = std::size_t(std::partition_point(zooms.begin(), zooms.end(), [from](const Zoom& z) { return z.end <= from; }) -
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

    View view(double t) {
        if (!zooms_ordered_ && by_start_.empty()) return camera_at(zooms_, t);
        if (!zooms_ordered_) {
            while (next_ < by_start_.size() && zooms_[by_start_[next_]].start <= t) begun_.push(by_start_[next_++]);
            while (!begun_.empty() && !(t < zooms_[begun_.top()].end)) begun_.pop();  // ended, for good
            return begun_.empty() ? View{} : camera_at(zooms_.subspan(begun_.top(), 1), t);
        }
        while (z_ < zooms_.size() && zooms_[z_].end <= t) ++z_;
        if (z_ < zooms_.size() && zooms_[z_].start <= t) return camera_at(zooms_.subspan(z_, 1), t);
        return View{};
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
    f.view = camera_at(zooms_on_camera_clock(), camera_time(t));
    place_pointer(f, pointer_at(cursor, t), project.style.cursor_scale);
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
    Walk walk(zooms_on_camera_clock(), cursor, cursor_in_order, fps > 0, camera_time(frame_time(first, fps)));
    for (std::uint64_t i = first;; ++i) {
        const double t = frame_time(i, fps);
        const View view = walk.view(camera_time(t));
        if (const auto in_view = pointer_in_view(view, walk.pointer(t)))
            out.insert(out.end(), {view.x, view.y, view.size, in_view->x, in_view->y, 1.0f});
        else
            out.insert(out.end(), {view.x, view.y, view.size, 0.0f, 0.0f, 0.0f});
        if (i >= last) break;
    }
}

Track Scene::track(double fps, std::uint32_t width, std::uint32_t height) const {
    Track track = track_head(fps, width, height);
    const std::uint64_t n = last_frame(fps);
    track.frames.reserve((n + 1) * 6);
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
