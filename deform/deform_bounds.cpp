// Where a deformed patch lies: the control net's rectangle and the tighter
// rectangle of the exact extents of its four boundary curves.
#include <algorithm>
#include <cmath>

#include "deform/deform.h"
#include "deform/shard.h"

namespace Deform {

namespace {

bool Significant(double coefficient) { return coefficient > kExtremumEpsilon || coefficient < -kExtremumEpsilon; }

TPoint QuadraticPoint(const TPoint& p0, const TPoint& p1, const TPoint& p2, float t) {
    return p0 * Bernstein(t, 0, 2) + p1 * Bernstein(t, 1, 2) + p2 * Bernstein(t, 2, 2);
}

TPoint CubicPoint(const TPoint& p0, const TPoint& p1, const TPoint& p2, const TPoint& p3, float t) {
    return p0 * Bernstein(t, 0, 3) + p1 * Bernstein(t, 1, 3) + p2 * Bernstein(t, 2, 3) + p3 * Bernstein(t, 3, 3);
}

// Only parameters strictly inside (0, 1) add a point; a NaN fails both tests.
bool Inside(double t) { return t > 0.0 && t < 1.0; }

double TriangleArea(const TPoint& a, const TPoint& b, const TPoint& c) {
    const double ax = a.x, ay = a.y;
    return std::fabs((b.x - ax) * (c.y - ay) - (c.x - ax) * (b.y - ay)) / 2;
}

bool IsDrawn(const TPoint& p) { return IsSane(p.x) && IsSane(p.y); }

// A point of the probe is off the exact surface at its parameters by at most
// this much of the net's largest coordinate (the rounding of the parameters
// and of a few float operations, with room to spare).
constexpr double kProbeRounding = 1.0 / (1 << 16);

// The extent of a boundary curve of 2, 3 or 4 control points; pts[k] is
// reached through get(k).
template <typename Get> TRect CurveBounds(int count, Get get) {
    switch (count) {
    case 4: return CubicBounds(get(0), get(1), get(2), get(3));
    case 3: return QuadraticBounds(get(0), get(1), get(2));
    default: return LineBounds(get(0), get(1));
    }
}

void IncludeCorners(TRect& r, const TRect& curve) {
    r.Include(curve.TopLeft());
    r.Include(curve.TopRight());
    r.Include(curve.BottomLeft());
    r.Include(curve.BottomRight());
}

} // namespace

TRect LineBounds(const TPoint& p0, const TPoint& p1) { return TRect::FromPoints(p0, p1); }

TRect QuadraticBounds(const TPoint& p0, const TPoint& p1, const TPoint& p2) {
    TRect r = TRect::FromPoints(p0, p2);
    const float c0[2] = {p0.x, p0.y}, c1[2] = {p1.x, p1.y}, c2[2] = {p2.x, p2.y};
    for (int axis = 0; axis < 2; ++axis) {
        const float d = c2[axis] + (c0[axis] - 2.0f * c1[axis]);
        if (Significant(d)) {
            const float t = (c0[axis] - c1[axis]) / d;
            if (Inside(t)) r.Include(QuadraticPoint(p0, p1, p2, t));
        }
    }
    return r;
}

TRect CubicBounds(const TPoint& p0, const TPoint& p1, const TPoint& p2, const TPoint& p3) {
    TRect r = TRect::FromPoints(p0, p3);
    const float c0[2] = {p0.x, p0.y}, c1[2] = {p1.x, p1.y}, c2[2] = {p2.x, p2.y}, c3[2] = {p3.x, p3.y};
    for (int axis = 0; axis < 2; ++axis) {
        // Derivative / 3 = a t^2 + b t + c, in double precision.
        const double q0 = c0[axis], q1 = c1[axis], q2 = c2[axis], q3 = c3[axis];
        const double a = q3 + ((3.0 * q1 - q0) - 3.0 * q2);
        const double b = 2.0 * q2 + (2.0 * q0 - 4.0 * q1);
        const double c = q1 - q0;
        const double discriminant = b * b - 4.0 * a * c;
        if (Significant(a)) {
            if (discriminant > 0.0) {
                const double s = std::sqrt(discriminant);
                const double t1 = (s - b) / (2.0 * a);
                const double t2 = (-b - s) / (2.0 * a);
                if (Inside(t1)) r.Include(CubicPoint(p0, p1, p2, p3, static_cast<float>(t1)));
                if (Inside(t2)) r.Include(CubicPoint(p0, p1, p2, p3, static_cast<float>(t2)));
            }
        } else if (Significant(b)) {
            const double t = -c / b;
            if (Inside(t)) r.Include(CubicPoint(p0, p1, p2, p3, static_cast<float>(t)));
        }
    }
    return r;
}

TRect TDeform::GetControlBounds() const {
    TRect r = TRect::FromPoints(points[0][0], points[0][1]);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            r.Include(points[j][i]);
    return r;
}

TRect TDeform::GetDeformedBounds() const {
    const int last = rows - 1;
    const int right = columns - 1;
    const TRect top = CurveBounds(columns, [&](int k) { return points[0][k]; });
    const TRect bottom = CurveBounds(columns, [&](int k) { return points[last][k]; });
    const TRect leftSide = CurveBounds(rows, [&](int k) { return points[k][0]; });
    const TRect rightSide = CurveBounds(rows, [&](int k) { return points[k][right]; });

    TRect r = leftSide;
    IncludeCorners(r, rightSide);
    IncludeCorners(r, top);
    IncludeCorners(r, bottom);
    // The interior is represented by its interior control points only.
    for (int j = 1; j + 1 < rows; ++j)
        for (int i = 1; i + 1 < columns; ++i)
            r.Include(points[j][i]);
    return r;
}

} // namespace Deform

namespace Deform {

// Each probe point is the patch's Evaluate to the bit, with each probe row's
// curve and each column's basis evaluated once instead of at every point.
double FoldedArea(const TDeform& patch, int probe) {
    constexpr int kLargestProbe = 64;
    probe = std::clamp(probe, 1, kLargestProbe);
    const int columns = patch.columns;
    float basis[kLargestProbe + 1][4];
    for (int i = 0; i <= probe; ++i)
        for (int k = 0; k < columns; ++k)
            basis[i][k] = Bernstein(static_cast<float>(i) / static_cast<float>(probe), k, columns - 1);
    TPoint row[kLargestProbe + 1], above[kLargestProbe + 1];
    double area = 0;
    for (int j = 0; j <= probe; ++j) {
        TPoint curve[4];
        patch.EvaluateColumns(static_cast<float>(j) / static_cast<float>(probe), curve);
        for (int i = 0; i <= probe; ++i) {
            TPoint sum = kZeroPoint;
            for (int k = 0; k < columns; ++k)
                sum += curve[k] * basis[i][k];
            row[i] = sum;
            if (j > 0 && i > 0) {
                const TPoint &a = above[i - 1], &b = above[i], &c = row[i], &d = row[i - 1];
                // Pieces the renderers skip are not counted (a degenerate patch's edge strips).
                if (IsDrawn(a) && IsDrawn(b) && IsDrawn(c) && IsDrawn(d))
                    area += TriangleArea(a, b, c) + TriangleArea(a, c, d);
            }
        }
        std::copy(row, row + probe + 1, above);
    }
    return area;
}

// Along u the patch moves at most mu = (columns - 1) x the net's longest step
// along its rows (its derivative is a Bezier of those steps), along v at most
// mv; so a probe quad's two triangles, a-b-c and a-c-d, span at most mu / probe
// by mv / probe each and the quad at most their product, and the probe's
// quads at most mu x mv, with each side widened by the points' rounding.
double FoldedAreaBound(const TDeform& patch, int probe) {
    probe = std::max(probe, 1);
    double mu = 0, mv = 0, magnitude = 0; // the steps squared until the end
    for (int j = 0; j < patch.rows; ++j)
        for (int i = 0; i < patch.columns; ++i) {
            const TPoint& p = patch.points[j][i];
            if (!IsDrawn(p)) return INFINITY;
            magnitude = std::max({magnitude, std::fabs(double{p.x}), std::fabs(double{p.y})});
            const auto step = [&](const TPoint& q) {
                const double dx = double{q.x} - p.x, dy = double{q.y} - p.y;
                return dx * dx + dy * dy;
            };
            if (i + 1 < patch.columns) mu = std::max(mu, step(patch.points[j][i + 1]));
            if (j + 1 < patch.rows) mv = std::max(mv, step(patch.points[j + 1][i]));
        }
    mu = std::sqrt(mu) * (patch.columns - 1);
    mv = std::sqrt(mv) * (patch.rows - 1);
    const double slack = 2 * probe * magnitude * kProbeRounding;
    // The last factor covers the double rounding of the steps and of the sum.
    return (mu + slack) * (mv + slack) * (1 + 1e-9);
}

} // namespace Deform
