/*
 * Holds the arithmetic behind the plane geometry: projection onto lines, rectangles grown from
 * points, Bernstein weights, and splitting and raising of Bezier curves. The functions work on
 * their arguments alone, except that Bernstein reads the shared binomial table for degrees above
 * 3. InitBinomials must therefore have run before such a degree is asked for.
 */
#include "deform/geometry.h"

#include <cmath>

namespace Deform {

const TPoint kZeroPoint(0.0f, 0.0f);
const TPoint kFarPoint(1.0111111e14f, 1.0111111e14f);

namespace {
// Written once, by InitBinomials; everyone else reads it as kBinomial.
TBinomialTable binomials = {};
} // namespace

// A const view of the same storage, so it shows the filled values once InitBinomials has run, yet
// cannot be written through.
const TBinomialTable& kBinomial = binomials;

float TPoint::Distance(const TPoint& q) const {
    const float dy = y - q.y;
    const float dx = x - q.x;
    return std::sqrt(dy * dy + dx * dx);
}

// Gives 0 at a and 1 at b and is not clamped: for a (0, 0), b (10, 0) and the point (15, 3) it is
// 1.5. When a and b coincide it gives 0, so ProjectOnto lands on a and DistanceToLine becomes the
// distance to a.
float TPoint::ProjectParameter(const TPoint& a, const TPoint& b) const {
    const float ex = b.x - a.x;
    const float ey = b.y - a.y;
    const float denominator = ex * ex + ey * ey;
    if (denominator == 0.0f) return 0.0f;
    return ((x - a.x) * ex + (y - a.y) * ey) / denominator;
}

void TPoint::ProjectOnto(const TPoint& a, const TPoint& b) {
    const float t = ProjectParameter(a, b);
    *this = a + (b - a) * t;
}

float TPoint::DistanceToLine(const TPoint& a, const TPoint& b) const {
    TPoint foot = *this;
    foot.ProjectOnto(a, b);
    return Distance(foot);
}

// Returns the length from before the scaling. A zero vector stays as it is and returns 0, which
// callers can test for.
float TPoint::Normalize() {
    const float length = std::sqrt(x * x + y * y);
    if (length != 0.0f) {
        x /= length;
        y /= length;
    }
    return length;
}

// The comparisons are written so that a NaN coordinate takes b for left and
// top and a for right and bottom.
TRect TRect::FromPoints(const TPoint& a, const TPoint& b) {
    return TRect(b.x > a.x ? a.x : b.x, b.y > a.y ? a.y : b.y, a.x < b.x ? b.x : a.x, a.y < b.y ? b.y : a.y);
}

// A NaN coordinate fails both comparisons and leaves the rectangle unchanged.
void TRect::Include(const TPoint& p) {
    if (p.x < left) left = p.x;
    if (p.y < top) top = p.y;
    if (p.x > right) right = p.x;
    if (p.y > bottom) bottom = p.y;
}

TPoint TRect::PointAt(float u, float v) const { return {left * (1.0f - u) + right * u, top * (1.0f - v) + bottom * v}; }

void InitBinomials() {
    if (binomials.filled) return;
    binomials.filled = true;
    // Each row is summed from the one before, so n must rise: value[5][2] is 4 + 6 = 10. The
    // largest entry of row 31, 300540195, still fits 32 bits.
    for (int n = 1; n < 32; ++n) {
        binomials.value[n][0] = 1;
        for (int k = 1; k < n; ++k)
            binomials.value[n][k] = binomials.value[n - 1][k - 1] + binomials.value[n - 1][k];
        binomials.value[n][n] = 1;
    }
}

float Bernstein(float t, int i, int n) {
    const float s = 1.0f - t;
    // Closed forms for the common degrees need no table. An i outside 0 to n breaks out to the
    // range test below and yields 0.
    switch (n) {
    case 1:
        if (i == 0) return s;
        if (i == 1) return t;
        break;
    case 2:
        if (i == 0) return s * s;
        if (i == 1) return 2.0f * t * s;
        if (i == 2) return t * t;
        break;
    case 3:
        if (i == 0) return s * s * s;
        if (i == 1) return 3.0f * t * s * s;
        if (i == 2) return 3.0f * t * t * s;
        if (i == 3) return t * t * t;
        break;
    default: break;
    }
    // Outside the table's range the basis is undefined; 0 keeps the lookup in bounds.
    if (n < 0 || n > 31 || i < 0 || i > n) return 0.0f;
    // pow gives 1 for an exponent of 0 even when the base is 0, so the end weights come out as
    // exactly 1 at t = 0 and t = 1.
    const float a = static_cast<float>(std::pow(static_cast<double>(s), n - i));
    const float b = static_cast<float>(std::pow(static_cast<double>(t), i));
    return static_cast<float>(binomials.value[n][i]) * a * b;
}

namespace {
TPoint Lerp(const TPoint& p, const TPoint& q, float t) { return p + (q - p) * t; }
} // namespace

// De Casteljau's construction; count is the number of control points, 2 to 4, and other counts
// write nothing. The inputs are copied first, so in may be the same array as left or right. A
// quadratic with x of 0, 4, 0 split at 0.5 gives 0, 2, 2 and 2, 2, 0, both halves sharing the
// split point.
void SplitCurve(float t, int count, const TPoint* in, TPoint* left, TPoint* right) {
    switch (count) {
    case 2: {
        const TPoint first = in[0], last = in[1];
        left[0] = first;
        left[1] = Lerp(first, last, t);
        right[0] = left[1];
        right[1] = last;
        break;
    }
    case 3: {
        const TPoint p0 = in[0], p1 = in[1], p2 = in[2];
        left[0] = p0;
        right[2] = p2;
        left[1] = Lerp(p0, p1, t);
        right[1] = Lerp(p1, p2, t);
        left[2] = Lerp(left[1], right[1], t);
        right[0] = left[2];
        break;
    }
    case 4: {
        const TPoint p0 = in[0], p1 = in[1], p2 = in[2], p3 = in[3];
        const TPoint a = Lerp(p0, p1, t), b = Lerp(p1, p2, t), c = Lerp(p2, p3, t);
        left[0] = p0;
        right[3] = p3;
        left[1] = a;
        left[2] = Lerp(a, b, t);
        right[2] = c;
        right[1] = Lerp(b, c, t);
        left[3] = Lerp(left[2], right[1], t);
        right[0] = left[3];
        break;
    }
    default: break;
    }
}

// Rewrites three control points in place as the four of the same curve as a cubic, so p needs room
// for four. x values of 0, 3, 6 become 0, 2, 4, 6.
void ElevateQuadratic(TPoint* p) {
    const float third = 1.0f / 3.0f;
    const float twoThirds = 2.0f / 3.0f;
    const TPoint p0 = p[0], p1 = p[1], p2 = p[2];
    p[3] = p2;
    p[1] = p1 * (1.0f - third) + p0 * third;
    p[2] = p1 * twoThirds + p2 * (1.0f - twoThirds);
}

} // namespace Deform
