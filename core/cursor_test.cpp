/*
 * Checks smooth_cursor on hand-worked inputs: empty, one or two samples, a zero, negative or
 * not-a-number width, closed window ends, and times out of order. Each output keeps its sample's
 * time.
 */
#include "core/cursor.h"

#include <cmath>

#include <gtest/gtest.h>

namespace pellumo {
namespace {

using Samples = std::vector<CursorSample>;

TEST(SmoothCursor, AveragesInnerSamplesOverAClosedWindow) {
    struct Case {
        const char* name;
        Samples in;
        double h;
        std::vector<float> xs;
    } cases[] = {
        {"empty", {}, 0.08, {}},
        {"one", {{0, 0.3f, 0}}, 0.08, {0.3f}},
        {"two", {{0, 0.3f, 0}, {0.05, 0.9f, 0}}, 0.08, {0.3f, 0.9f}},
        {"middle of three", {{0, 0, 0}, {0.05, 0.3f, 0}, {0.10, 0, 0}}, 0.08, {0, 0.1f, 0}},
        {"far apart", {{0, 0, 0}, {1, 0.6f, 0}, {2, 0, 0}}, 0.08, {0, 0.6f, 0}},
        {"zero width", {{0, 0, 0}, {1, 0.6f, 0}, {1, 0.2f, 0}, {2, 1, 0}}, 0, {0, 0.4f, 0.4f, 1}},
        {"window ends are closed",
         {{0, 0, 0}, {0.25, 0.5f, 0}, {0.5, 0.6f, 0}, {0.75, 0.7f, 0}, {1.0, 1, 0}},
         0.25,
         {0, 0.55f / 1.5f, 0.6f, 2.3f / 3, 1}},
        {"negative width is zero", {{0, 0, 0}, {0.01, 0.5f, 0}, {0.02, 1, 0}}, -1, {0, 0.5f, 1}},
        {"not a number is zero", {{0, 0, 0}, {0.01, 0.5f, 0}, {0.02, 1, 0}}, std::nan(""), {0, 0.5f, 1}},
    };
    for (const auto& c : cases) {
        const auto out = smooth_cursor(c.in, c.h);
        ASSERT_EQ(out.size(), c.xs.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].t, c.in[i].t) << c.name;
            EXPECT_NEAR(out[i].x, c.xs[i], 1e-6) << c.name << " sample " << i;
        }
    }
}

// Every input lies in [0, 1], so any true mean must too. Sums that went wrong as the window moved
// over unsorted times would fall outside that range or stop being finite.
TEST(SmoothCursor, OutOfOrderTimesStayInBounds) {
    const Samples in{{0, 0, 0}, {5, 0.5f, 0.5f}, {1, 0.2f, 0.2f}, {0.5, 1, 1}, {3, 0.1f, 0.1f}, {2, 0, 0}};
    const auto out = smooth_cursor(in, 0.6);
    ASSERT_EQ(out.size(), in.size());
    for (const auto& s : out) {
        EXPECT_TRUE(std::isfinite(s.x) && std::isfinite(s.y));
        EXPECT_GE(s.x, 0);
        EXPECT_LE(s.x, 1);
    }
}

}  // namespace
}  // namespace pellumo
