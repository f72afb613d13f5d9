// Float comparisons for the engine's tests: distances in units in the last
// place, and assertion results that print expected against actual.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>

#include "deform/geometry.h"

namespace ulp {

// Number of representable floats between a and b; 0 for +0 and -0, the
// largest value when either is NaN.
inline int64_t Distance(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<int64_t>::max();
    const auto ordered = [](float f) {
        int32_t i;
        std::memcpy(&i, &f, sizeof i);
        // Sign-magnitude to a monotonic integer line.
        return i < 0 ? -static_cast<int64_t>(i & 0x7fffffff) : static_cast<int64_t>(i);
    };
    return std::llabs(ordered(a) - ordered(b));
}

inline std::string Show(float f) {
    std::ostringstream out;
    out.precision(9);
    out << f;
    return out.str();
}

inline std::string Show(const Deform::TPoint& p) { return "(" + Show(p.x) + ", " + Show(p.y) + ")"; }

inline std::string Show(const Deform::TRect& r) {
    return "(" + Show(r.left) + ", " + Show(r.top) + ", " + Show(r.right) + ", " + Show(r.bottom) + ")";
}

// expected and actual differ by at most maxUlps.
inline testing::AssertionResult Near(float expected, float actual, int64_t maxUlps) {
    const int64_t d = Distance(expected, actual);
    if (d <= maxUlps) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << Show(expected) << ", actual " << Show(actual) << " (" << d
                                       << " ULPs apart, limit " << maxUlps << ")";
}

inline testing::AssertionResult Near(const Deform::TPoint& expected, const Deform::TPoint& actual, int64_t maxUlps) {
    const int64_t d = std::max(Distance(expected.x, actual.x), Distance(expected.y, actual.y));
    if (d <= maxUlps) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << Show(expected) << ", actual " << Show(actual) << " (" << d
                                       << " ULPs apart, limit " << maxUlps << ")";
}

inline testing::AssertionResult Near(const Deform::TRect& expected, const Deform::TRect& actual, int64_t maxUlps) {
    const int64_t d =
        std::max(std::max(Distance(expected.left, actual.left), Distance(expected.top, actual.top)),
                 std::max(Distance(expected.right, actual.right), Distance(expected.bottom, actual.bottom)));
    if (d <= maxUlps) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << Show(expected) << ", actual " << Show(actual) << " (" << d
                                       << " ULPs apart, limit " << maxUlps << ")";
}

// Absolute closeness, for results whose error grows with the input's size
// rather than with the result's (samples of random curves).
inline testing::AssertionResult Within(const Deform::TPoint& expected, const Deform::TPoint& actual, float limit) {
    const float d = std::max(std::fabs(expected.x - actual.x), std::fabs(expected.y - actual.y));
    if (d <= limit) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "expected " << Show(expected) << ", actual " << Show(actual) << " (off by "
                                       << Show(d) << ", limit " << Show(limit) << ")";
}

} // namespace ulp
