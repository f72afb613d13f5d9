// Editing the control net to meet a wish (taper, drag a surface point) and
// the inverse mapping from a plane point to its surface parameters.
#include "deform/deform.h"

namespace Deform {

namespace {

// Moves p toward m by the fraction f, in double precision.
TPoint Pull(const TPoint& p, const TPoint& m, double f) {
    return {static_cast<float>(p.x + (static_cast<double>(m.x) - p.x) * f),
            static_cast<float>(p.y + (static_cast<double>(m.y) - p.y) * f)};
}

TPoint Midpoint(const TPoint& a, const TPoint& b) { return a + (b - a) * 0.5f; }

// Weight of the sample at k / n when a curve of degree n is bent at t:
// piecewise linear in t, 1 at the sample nearest to t.
float BendWeight(int k, float t, int n) {
    const float third = 1.0f / 3.0f;
    const float twoThirds = 2.0f / 3.0f;
    if (n == 3) {
        switch (k) {
        case 0: return t < third ? 1.0f - 3.0f * t : 0.0f;
        case 1:
            if (t < third)
                return (1.0f - 3.0f * t) * 8.0f / 27.0f + 3.0f * t;
            else {
                const float f = 1.5f * (t - third);
                return f / 27.0f + (1.0f - f);
            }
        case 2:
            if (t < twoThirds)
                return 1.5f * t + (1.0f - 1.5f * t) / 27.0f;
            else {
                const float f = 3.0f * (t - twoThirds);
                return 8.0f * f / 27.0f + (1.0f - f);
            }
        default: return t <= twoThirds ? 0.0f : 3.0f * (t - twoThirds);
        }
    }
    switch (k) {
    case 0: return t < 0.5f ? 1.0f - 2.0f * t : 0.0f;
    case 1:
        if (t < 0.5f)
            return (1.0f - 2.0f * t) * 0.25f + 2.0f * t;
        else {
            const float f = 2.0f * (t - 0.5f);
            return 0.25f * f + (1.0f - f);
        }
    default: return t < 0.5f ? 0.0f : 2.0f * (t - 0.5f);
    }
}

// Rows of the matrices that turn samples at k / n back into control points.
constexpr float kInterpolateQuadratic[3][3] = {{1.0f, 0.0f, 0.0f}, {-0.5f, 2.0f, -0.5f}, {0.0f, 0.0f, 1.0f}};
constexpr float kInterpolateCubic[4][4] = {{1.0f, 0.0f, 0.0f, 0.0f},
                                           {-5.0f / 6.0f, 3.0f, -1.5f, 1.0f / 3.0f},
                                           {1.0f / 3.0f, -1.5f, 3.0f, -5.0f / 6.0f},
                                           {0.0f, 0.0f, 0.0f, 1.0f}};

// Bends the curve of degree n whose control points are reached through at(k)
// so that its point at t moves by d.
template <typename At> void BendCurve(int n, float t, const TPoint& d, At at) {
    if (n == 1) {
        const float w = 2.0f * (t * t - t) + 1.0f;
        at(0) += d * ((1.0f - t) / w);
        at(1) += d * (t / w);
        return;
    }
    if (n != 2 && n != 3) return;
    TPoint samples[4];
    for (int k = 0; k <= n; ++k) {
        const float s = static_cast<float>(k) / static_cast<float>(n);
        TPoint sum = kZeroPoint;
        for (int i = 0; i <= n; ++i)
            sum += at(i) * Bernstein(s, i, n);
        samples[k] = sum + d * BendWeight(k, t, n);
    }
    for (int c = 0; c <= n; ++c) {
        TPoint sum = kZeroPoint;
        for (int k = 0; k <= n; ++k)
            sum += samples[k] * (n == 2 ? kInterpolateQuadratic[c][k] : kInterpolateCubic[c][k]);
        at(c) = sum;
    }
}

float Cross(const TPoint& edge, const TPoint& toPoint) { return edge.x * toPoint.y - edge.y * toPoint.x; }

// p lies in the quadrilateral a, b, c, d when it is on the same side of all
// four edges b->a, c->b, d->c and a->d.
bool CellHolds(const TPoint& p, const TPoint& a, const TPoint& b, const TPoint& c, const TPoint& d) {
    const float s1 = Cross(a - b, p - b);
    const float s2 = Cross(b - c, p - c);
    const float s3 = Cross(c - d, p - d);
    const float s4 = Cross(d - a, p - a);
    const bool allNegative = s1 < 0.0f && s2 < 0.0f && s3 < 0.0f && s4 < 0.0f;
    const bool allNonNegative = s1 >= 0.0f && s2 >= 0.0f && s3 >= 0.0f && s4 >= 0.0f;
    return allNegative || allNonNegative;
}

constexpr int kSearchSteps = 10;                  // samples per control point and direction
constexpr int kMaxSamples = 4 * kSearchSteps + 1; // one row of samples

struct SearchHit {
    int row;
    int column;
};

} // namespace

void TDeform::TaperRows(double amount) {
    for (int j = 0; j < rows; ++j) {
        const double f = amount * (1.0 - 2.0 * j / (rows - 1));
        const TPoint m = Midpoint(points[j][0], points[j][columns - 1]);
        for (int i = 0; i < columns; ++i)
            points[j][i] = Pull(points[j][i], m, f);
    }
}

void TDeform::TaperColumns(double amount) {
    for (int i = 0; i < columns; ++i) {
        const double f = amount * (1.0 - 2.0 * i / (columns - 1));
        const TPoint m = Midpoint(points[0][i], points[rows - 1][i]);
        for (int j = 0; j < rows; ++j)
            points[j][i] = Pull(points[j][i], m, f);
    }
}

void TDeform::MovePoint(const float& u, const float& v, const TPoint& target) {
    const TPoint d = target - Evaluate(u, v);
    float a[4], b[4];
    float su = 0.0f, sv = 0.0f;
    for (int i = 0; i < columns; ++i) {
        a[i] = Bernstein(u, i, columns - 1);
        su += a[i] * a[i];
    }
    for (int j = 0; j < rows; ++j) {
        b[j] = Bernstein(v, j, rows - 1);
        sv += b[j] * b[j];
    }
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            points[j][i] += d * (a[i] / su) * (b[j] / sv);
}

void TDeform::MovePointByCurves(const float& u, const float& v, const TPoint& target) {
    const TPoint d = target - Evaluate(u, v);
    TPoint curve[4], original[4];
    EvaluateColumns(v, curve);
    for (int i = 0; i < columns; ++i)
        original[i] = curve[i];
    BendCurve(columns - 1, u, d, [&](int k) -> TPoint& { return curve[k]; });
    for (int i = 0; i < columns; ++i)
        BendCurve(rows - 1, v, curve[i] - original[i], [&](int k) -> TPoint& { return points[k][i]; });
}

bool TDeform::FindParameters(const TPoint& p, float& u, float& v) const {
    const int nu = columns * kSearchSteps;
    const int nv = rows * kSearchSteps;
    if (nu + 1 > kMaxSamples || nv < 1 || nu < 1) return false; // outside the invariant the sample row is sized for

    // One pass over [uLo, uLo + du] x [vLo, vLo + dv]; keeps one row of samples.
    auto pass = [&](float uLo, float du, float vLo, float dv, SearchHit& hit) {
        const float stepU = du / static_cast<float>(nu);
        const float stepV = dv / static_cast<float>(nv);
        float us[kMaxSamples];
        TPoint previous[kMaxSamples], current[kMaxSamples];
        float uc = uLo;
        for (int c = 0; c <= nu; ++c) {
            us[c] = uc;
            uc += stepU;
        }
        float vr = vLo, vPrevious = vLo;
        for (int r = 0; r <= nv; ++r) {
            TPoint curve[4];
            EvaluateColumns(vr, curve);
            for (int c = 0; c <= nu; ++c) {
                TPoint sum = kZeroPoint;
                for (int i = 0; i < columns; ++i)
                    sum += curve[i] * Bernstein(us[c], i, columns - 1);
                current[c] = sum;
            }
            if (r >= 1) {
                for (int c = 1; c <= nu; ++c) {
                    const TPoint& a = previous[c - 1];
                    const TPoint& b = previous[c];
                    const TPoint& cc = current[c];
                    const TPoint& d = current[c - 1];
                    if (CellHolds(p, a, b, cc, d)) {
                        const float tu = p.ProjectParameter(d, cc);
                        const float tv = p.ProjectParameter(b, cc);
                        u = us[c - 1] + tu * du / static_cast<float>(nu);
                        v = vPrevious + tv * dv / static_cast<float>(nv);
                        hit = {r, c};
                        return true;
                    }
                }
            }
            for (int c = 0; c <= nu; ++c)
                previous[c] = current[c];
            vPrevious = vr;
            vr += stepV;
        }
        return false;
    };

    SearchHit hit{};
    if (!pass(0.0f, 1.0f, 0.0f, 1.0f, hit)) return false;

    // Search again in the hit cell, widened by a tenth of a cell where a
    // neighbour exists.
    auto window = [](int cell, int steps, float& lo, float& extent) {
        const float size = 1.0f / static_cast<float>(steps);
        lo = static_cast<float>(cell) * size;
        extent = size;
        if (cell > 0) {
            lo -= size / 10.0f;
            extent += size / 10.0f;
        }
        if (cell < steps - 1) extent += size / 10.0f;
    };
    float uLo, du, vLo, dv;
    window(hit.column - 1, nu, uLo, du);
    window(hit.row - 1, nv, vLo, dv);
    return pass(uLo, du, vLo, dv, hit);
}

} // namespace Deform
