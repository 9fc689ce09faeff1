#include "core/zoom.h"

#include <algorithm>
#include <cmath>

namespace pellumo {
namespace {

// std::min and std::max with the first term kept when the comparison is not a number.
double min_or_first(double a, double b) { return b < a ? b : a; }

}  // namespace

std::optional<std::size_t> zoom_at(std::span<const Zoom> zooms, double t) {
    auto z = std::find_if(zooms.begin(), zooms.end(), [t](const Zoom& z) { return z.start <= t && t < z.end; });
    if (z == zooms.end()) return std::nullopt;
    return std::size_t(z - zooms.begin());
}

View zoom_view(const Zoom& z, double t, Point focus) {
    const double ramp = std::min((z.end - z.start) * 0.5, kLongestRamp);
    double p = min_or_first((t - z.start) / ramp, (z.end - t) / ramp);
    p = std::clamp(std::isnan(p) ? 0.0 : p, 0.0, 1.0);
    const double p3 = p * p * p, p4 = p3 * p, p5 = p4 * p;
    const auto e = static_cast<float>(6 * p5 - 15 * p4 + 10 * p3);

    // A scale below 1 would show more than the source; such a zoom only comes from a hand-edited file.
    const float scale = z.scale >= 1 ? z.scale : 1.0f;
    const float m = 1 + (scale - 1) * e;
    const float size = 1 / m;
    const float half = size * 0.5f;
    const float cx = std::clamp(0.5f + (focus.x - 0.5f) * e, half, 1 - half);
    const float cy = std::clamp(0.5f + (focus.y - 0.5f) * e, half, 1 - half);
    return View{cx - half, cy - half, size};
}

View camera_at(std::span<const Zoom> zooms, double t) {
    const auto i = zoom_at(zooms, t);
    if (!i) return View{};
    const Zoom& z = zooms[*i];
    return zoom_view(z, t, {z.x, z.y});
}

std::vector<Point> follow_path(const Zoom& z, std::span<const CursorSample> pointer) {
    std::vector<Point> path;
    const double steps = std::ceil((z.end - z.start) * kFollowRate);
    // A zoom of no length, or of times that are not numbers (only by hand), has no path.
    if (pointer.empty() || !(steps >= 0) || !(steps <= kLongestTake * kFollowRate)) return path;
    const double scale = z.scale >= 1 ? z.scale : 1.0;
    // The centres a fully zoomed view can have, and the dead zone, in fractions of the source.
    const double lo = 0.5 / scale, hi = 1 - lo;
    const double dead = double(kFollowDeadZone) / scale;

    // The samples are in time order, so each step walks on from the last rather than searching.
    std::size_t k = std::size_t(
        std::partition_point(pointer.begin(), pointer.end(), [&](const CursorSample& s) { return s.t <= z.start; }) -
        pointer.begin());
    auto pointer_at_step = [&](double t) {
        while (k < pointer.size() && pointer[k].t <= t) ++k;
        if (k == 0) return *pointer_at(pointer.first(1), t);
        if (k == pointer.size()) return *pointer_at(pointer.last(1), t);
        return *pointer_at(pointer.subspan(k - 1, 2), t);
    };

    // Per axis: the focus f, its speed v and the goal g it is pulled to. The goal moves only when the pointer
    // pushes on the edge of the dead zone around it, and stays where a fully zoomed view can centre.
    struct Axis {
        double f, v, g;
    };
    const Point first = pointer_at_step(z.start);
    Axis axes[2] = {{std::clamp(double(first.x), lo, hi), 0, 0}, {std::clamp(double(first.y), lo, hi), 0, 0}};
    for (Axis& a : axes) a.g = a.f;
    const double h = 1 / kFollowRate, w = kFollowSpring, decay = std::exp(-w * h);
    const auto n = static_cast<std::size_t>(steps);
    path.reserve(n + 2);
    path.push_back({float(axes[0].f), float(axes[1].f)});
    for (std::size_t i = 1; i <= n + 1; ++i) {
        const Point p = pointer_at_step(z.start + double(i) * h);
        const double at[2] = {p.x, p.y};
        for (int c = 0; c < 2; ++c) {
            Axis& a = axes[c];
            if (at[c] > a.g + dead) a.g = at[c] - dead;
            if (at[c] < a.g - dead) a.g = at[c] + dead;
            a.g = std::clamp(a.g, lo, hi);
            // One step of the critically damped spring, solved exactly for a goal that holds over the step.
            const double y = a.f - a.g, c1 = a.v + w * y;
            a.f = a.g + (y + c1 * h) * decay;
            a.v = (a.v - w * c1 * h) * decay;
        }
        path.push_back({float(axes[0].f), float(axes[1].f)});
    }
    return path;
}

Point follow_focus(const Zoom& z, std::span<const Point> path, double t) {
    if (path.empty()) return {z.x, z.y};
    const double s = (t - z.start) * kFollowRate;
    if (!(s > 0)) return path.front();
    const double i = std::floor(s);
    if (i >= double(path.size() - 1)) return path.back();
    const auto k = static_cast<std::size_t>(i);
    const double w = s - i;
    return {float(path[k].x + (path[k + 1].x - path[k].x) * w), float(path[k].y + (path[k + 1].y - path[k].y) * w)};
}

std::vector<Zoom> auto_zooms(std::span<const Click> clicks, double duration, bool follow) {
    std::vector<Zoom> zooms;
    std::size_t clicks_in_open = 0;
    for (const auto& c : clicks) {
        const double start = std::max(c.t - kAutoZoomLead, 0.0);
        const double end = min_or_first(c.t + kAutoZoomTail, duration);
        if (!zooms.empty() && start <= zooms.back().end + kAutoZoomMergeGap) {
            Zoom& open = zooms.back();
            open.end = std::max(open.end, end);
            ++clicks_in_open;
            // The focus is the running mean of the clicks the zoom gathered.
            open.x += (c.x - open.x) / static_cast<float>(clicks_in_open);
            open.y += (c.y - open.y) / static_cast<float>(clicks_in_open);
        } else {
            zooms.push_back(Zoom{start, end, kNewZoomScale, c.x, c.y, follow});
            clicks_in_open = 1;
        }
    }
    std::erase_if(zooms, [](const Zoom& z) { return !(z.end > z.start); });
    return zooms;
}

Zoom new_zoom_at(double t, double duration, std::span<const CursorSample> samples, bool follow) {
    const Point focus = pointer_at(samples, t).value_or(Point{0.5f, 0.5f});
    return Zoom{t, std::min(t + kNewZoomLength, duration), kNewZoomScale, focus.x, focus.y, follow};
}

std::optional<std::size_t> insert_zoom(std::vector<Zoom>& zooms, Zoom zoom) {
    // A document of more would not be read again.
    if (zooms.size() >= kMostZooms) return std::nullopt;
    const auto k = static_cast<std::size_t>(
        std::upper_bound(zooms.begin(), zooms.end(), zoom.start, [](double s, const Zoom& z) { return s < z.start; }) -
        zooms.begin());
    if (k > 0 && zoom.start < zooms[k - 1].end) return std::nullopt;
    if (k < zooms.size()) zoom.end = std::min(zoom.end, zooms[k].start);
    if (zoom.end - zoom.start < kShortestZoom) return std::nullopt;
    zooms.insert(zooms.begin() + static_cast<std::ptrdiff_t>(k), zoom);
    return k;
}

void set_zoom_span(std::vector<Zoom>& zooms, std::size_t i, double start, double end, double duration) {
    const double lo = i > 0 ? zooms[i - 1].end : 0.0;
    const double hi = i + 1 < zooms.size() ? zooms[i + 1].start : duration;
    const double new_start = std::clamp(start, lo, std::max(hi - kShortestZoom, lo));
    const double new_end = std::clamp(end, std::min(new_start + kShortestZoom, hi), hi);
    zooms[i].start = new_start;
    zooms[i].end = new_end;
}

void move_zoom(std::vector<Zoom>& zooms, std::size_t i, double start, double duration) {
    const double lo = i > 0 ? zooms[i - 1].end : 0.0;
    const double hi = i + 1 < zooms.size() ? zooms[i + 1].start : duration;
    const double length = zooms[i].end - zooms[i].start;
    const double new_start = std::clamp(start, lo, std::max(hi - length, lo));
    zooms[i].start = new_start;
    zooms[i].end = std::min(new_start + length, hi);
}

void drag_zoom(std::vector<Zoom>& zooms, std::size_t i, const Zoom& was, ZoomPart part, double shift, double duration) {
    switch (part) {
        case ZoomPart::Start: set_zoom_span(zooms, i, was.start + shift, was.end, duration); break;
        case ZoomPart::End: set_zoom_span(zooms, i, was.start, was.end + shift, duration); break;
        case ZoomPart::Whole:
            // The length as it was, not as a clamp on the way may have left it.
            zooms[i].start = was.start;
            zooms[i].end = was.end;
            move_zoom(zooms, i, was.start + shift, duration);
            break;
    }
}

}  // namespace pellumo
