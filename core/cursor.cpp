#include "core/cursor.h"

#include <cmath>

namespace pellumo {

std::vector<CursorSample> smooth_cursor(std::span<const CursorSample> samples, double h) {
    if (!(h >= 0) || !std::isfinite(h)) h = 0;
    std::vector<CursorSample> out(samples.begin(), samples.end());
    const std::size_t n = samples.size();
    std::size_t hi = 0, lo = 0;
    double sx = 0, sy = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double t = samples[i].t;
        while (hi < n && samples[hi].t <= t + h) {
            sx += samples[hi].x;
            sy += samples[hi].y;
            ++hi;
        }
        // Out-of-order times could let the leaving index pass the entering one; it never may.
        while (lo < hi && samples[lo].t < t - h) {
            sx -= samples[lo].x;
            sy -= samples[lo].y;
            ++lo;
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
