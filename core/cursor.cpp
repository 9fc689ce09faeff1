#include "core/cursor.h"

#include <cmath>

namespace pellumo {
namespace {

// Positions further than this from the monitor, in monitor sizes, come only from a damaged log.
// Added to and then taken from a running sum they would wipe out the digits of every sane position
// after them, so once the last of them has left the window the sums are taken afresh.
constexpr double kSanePosition = 64;

bool far_off(const CursorSample& s) { return !(std::fabs(s.x) <= kSanePosition && std::fabs(s.y) <= kSanePosition); }

}  // namespace

std::vector<CursorSample> smooth_cursor(std::span<const CursorSample> samples, double h) {
    if (!(h >= 0) || !std::isfinite(h)) h = 0;
    std::vector<CursorSample> out(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    std::size_t hi = 0, lo = 0;
    double sx = 0, sy = 0;
    std::size_t far = 0;  // far-off samples in the window
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double t = samples[i].t;
        while (hi < n && samples[hi].t <= t + h) {
            sx += samples[hi].x;
            sy += samples[hi].y;
            far += far_off(samples[hi]);
            ++hi;
        }
        // Out-of-order times could let the leaving index pass the entering one; it never may.
        bool far_left = false;
        while (lo < hi && samples[lo].t < t - h) {
            sx -= samples[lo].x;
            sy -= samples[lo].y;
            if (far_off(samples[lo])) {
                --far;
                far_left = true;
            }
            ++lo;
        }
        // Each window summed afresh lies past the previous one, so this stays linear overall.
        if (far_left && far == 0) {
            sx = sy = 0;
            for (std::size_t k = lo; k < hi; ++k) {
                sx += samples[k].x;
                sy += samples[k].y;
            }
        }
        if (hi > lo) {
            const auto count = static_cast<double>(hi - lo);
            out[i].x = static_cast<float>(sx / count);
            out[i].y = static_cast<float>(sy / count);
        }
    }
    return out;
}

}  // namespace pellumo
