// Where a deformed patch lies: the control net's rectangle and the tighter
// rectangle of the exact extents of its four boundary curves.
#include <cmath>

#include "deform/deform.h"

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
