#include "render/scene.h"

#include <algorithm>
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

Scene Scene::make(const Project& project, const EventLog& events) {
    return Scene{project, smooth_cursor(events.cursor, project.style.cursor_smoothing)};
}

FrameLayout Scene::layout(double t, std::uint32_t width, std::uint32_t height) const {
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
    f.content = {p + (aw - w) * 0.5f, p + (ah - h) * 0.5f, w, h};
    f.radius = style.radius * m;
    if (style.shadow) f.shadow = Shadow{m * kShadowOffset, m * kShadowSigma, kShadowAlpha};

    f.view = camera_at(project.zooms, t);

    // A view of no size (a zoom of infinite scale, only by hand) shows no pointer.
    auto at = pointer_at(cursor, t);
    if (at && f.view.size > 0) {
        const float u = (at->x - f.view.x) / f.view.size;
        const float v = (at->y - f.view.y) / f.view.size;
        if (u >= 0 && u <= 1 && v >= 0 && v <= 1) {
            f.pointer_visible = true;
            f.pointer_x = f.content.x + f.content.w * u;
            f.pointer_y = f.content.y + f.content.h * v;
            f.pointer_height = f.content.w * (style.cursor_scale * kPointerHeight) / f.view.size;
        }
    }
    return f;
}

Track Scene::track(double fps, std::uint32_t width, std::uint32_t height) const {
    const FrameLayout s = layout(0, width, height);
    Track track;
    track.fps = fps;
    track.width = width;
    track.height = height;
    track.content = s.content;
    track.radius = s.radius;
    track.shadow = s.shadow;

    const double frames = std::ceil(fps * project.duration);
    std::uint64_t n = 0;
    if (frames >= 18446744073709551616.0)
        n = std::numeric_limits<std::uint64_t>::max();
    else if (frames >= 0)
        n = static_cast<std::uint64_t>(frames);

    track.frames.reserve((n + 1) * 6);
    for (std::uint64_t i = 0;; ++i) {
        const FrameLayout f = layout(i == 0 ? 0.0 : double(i) / fps, width, height);
        track.frames.insert(track.frames.end(), {f.view.x, f.view.y, f.view.size});
        if (f.pointer_visible)
            track.frames.insert(track.frames.end(), {f.pointer_x, f.pointer_y, f.pointer_height});
        else
            track.frames.insert(track.frames.end(), {0.0f, 0.0f, 0.0f});
        if (i == n) break;
    }

    const auto kept = project.kept_segments();
    track.skips = removed_stretches(kept, project.duration);
    track.duration = kept_duration(kept);
    return track;
}

std::string Track::to_json() const {
    json::Writer w;
    // About ten characters a number keeps the buffer from growing more than a few times.
    w.buffer().reserve(256 + frames.size() * 11 + skips.size() * 48);
    w.begin_object();
    w.key("fps");
    w.f64(fps);
    w.key("width");
    w.u64(width);
    w.key("height");
    w.u64(height);
    w.key("content");
    w.begin_object();
    w.key("x");
    w.f32(content.x);
    w.key("y");
    w.f32(content.y);
    w.key("w");
    w.f32(content.w);
    w.key("h");
    w.f32(content.h);
    w.end_object();
    w.key("radius");
    w.f32(radius);
    w.key("shadow");
    if (shadow) {
        w.begin_object();
        w.key("dy");
        w.f32(shadow->dy);
        w.key("sigma");
        w.f32(shadow->sigma);
        w.key("alpha");
        w.f32(shadow->alpha);
        w.end_object();
    } else {
        w.null();
    }
    w.key("skips");
    w.begin_array();
    for (const auto& [start, end] : skips) {
        w.begin_array();
        w.f64(start);
        w.f64(end);
        w.end_array();
    }
    w.end_array();
    w.key("duration");
    w.f64(duration);
    w.key("frames");
    w.begin_array();
    for (float v : frames) w.f32(v);
    w.end_array();
    w.end_object();
    return w.take();
}

}  // namespace pellumo
