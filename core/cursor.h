#pragma once
// Pointer smoothing: a centred moving average over the recorded path.
#include <span>
#include <vector>

#include "core/events.h"

namespace pellumo {

// Each inner sample becomes the mean of all samples within h seconds of it; the first and last
// stay put. A negative or non-finite h is taken as 0.
std::vector<CursorSample> smooth_cursor(std::span<const CursorSample> samples, double h);

}  // namespace pellumo
