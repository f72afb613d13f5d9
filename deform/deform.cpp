// TDeform: construction, evaluation, extension and the plain accessors.
#include "deform/deform.h"

#include <algorithm>
#include <cmath>

namespace Deform {

namespace {
// Serves both as the starting flatness tolerance and as the smallest source extent
// ApplyDegenerateSourceRule leaves alone, so a new value changes which thin sources get mirrored
// too.
constexpr float kDefaultTolerance = 0.125f;
} // namespace

TDeform::TDeform() : columns(4), rows(4), tolerance(kDefaultTolerance), source(0.0f, 0.0f, 0.0f, 0.0f) {
    // Every default net is the same: the first one works it out, the others
    // copy it (a grid's arrays are made of thousands).
    struct TNet {
        TRect source;
        TPoint points[4][4];
    };
    // The first object built acts as the scratch pad: the lambda runs the rule and ResetPoints on
    // it, then keeps a copy. C++ initialises a local static once even when threads race here. The
    // copies below also run for that first object, where they rewrite the same values.
    static const TNet net = [this] {
        ApplyDegenerateSourceRule();
        ResetPoints();
        TNet made{source, {}};
        std::copy(&points[0][0], &points[0][0] + 16, &made.points[0][0]);
        return made;
    }();
    source = net.source;
    std::copy(&net.points[0][0], &net.points[0][0] + 16, &points[0][0]);
}

TDeform::TDeform(const TRect& source_, int columns_, int rows_)
    : columns(columns_), rows(rows_), tolerance(kDefaultTolerance), source(source_), points{} {
    // The storage beyond rows x columns is zeroed so that whole-net
    // assignments (the patch grid's strips) never copy indeterminate values.
    InitBinomials();
    // Must come before ResetPoints, which lays the points out over the final source. ResetPoints
    // is virtual, but during construction TDeform's own version runs, even for a derived object.
    ApplyDegenerateSourceRule();
    ResetPoints();
}

TDeform::TDeform(const TDeform& other)
    : columns(other.columns), rows(other.rows), tolerance(other.tolerance), source(other.source), points{} {
    // Only the used points; the rest stays zero, as after the full constructor.
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            points[j][i] = other.points[j][i];
}

TDeform& TDeform::operator=(const TDeform& other) {
    columns = other.columns;
    rows = other.rows;
    tolerance = other.tolerance;
    source = other.source;
    // Fixed bounds, not rows and columns: a smaller net assigned over a larger one leaves none of
    // the old points behind.
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            points[j][i] = other.points[j][i];
    return *this;
}

TDeform::~TDeform() = default;

// A source thinner than the tolerance is mirrored, not widened: a zero width
// at x becomes left = x + 0.125, right = x - 0.125. NaN extents fail the test.
void TDeform::ApplyDegenerateSourceRule() {
    // Rounding aside, a width w becomes w - 0.25. With |w| below 0.125 the result lies between
    // -0.375 and -0.125, so it is negative but not zero when ToParameters divides by it. For
    // example, left 0 and right 0.1 become 0.125 and -0.025.
    if (std::fabs(source.right - source.left) < kDefaultTolerance) {
        source.right = source.right - kDefaultTolerance;
        source.left = source.left + kDefaultTolerance;
    }
    if (std::fabs(source.top - source.bottom) < kDefaultTolerance) {
        source.bottom = source.bottom - kDefaultTolerance;
        source.top = source.top + kDefaultTolerance;
    }
}

TPoint TDeform::GetPoint(int column, int row) const { return points[row][column]; }

void TDeform::SetPoint(int column, int row, const TPoint& p) { points[row][column] = p; }

int TDeform::GetColumns() const { return columns; }

int TDeform::GetRows() const { return rows; }

TRect TDeform::GetSourceRect() const { return source; }

namespace {
// Point k of net line `line`: lines run across the net (axis 0, a row of
// points) or down it (axis 1, a column), so that one loop serves both axes.
template <class Points> auto& Along(Points& points, int axis, int line, int k) {
    // Returns a reference, so Extend can write through it, while the const NewEdgeExtension reads
    // its own net through the same helper.
    return axis == 0 ? points[line][k] : points[k][line];
}

// The point |distance| beyond edge point p along the direction from q to p.
// Coincident p and q give non-finite coordinates, which flow on unreported.
TPoint Continue(const TPoint& p, const TPoint& q, float distance) {
    // The result equals p + (p - q) * (s - 1). With p = (10, 0), q = (6, 0) and distance 8, s is 8
    // / 4 + 1 = 3 and the point is 30 - 12 = 18, which is 8 beyond p.
    const float s = std::fabs(distance) / p.Distance(q) + 1.0f;
    return p * s + q * (1.0f - s);
}
} // namespace

void TDeform::Extend(int axis, float t) {
    if (axis != 0 && axis != 1) return;
    const bool before = t < 0.0f;
    const bool after = t > 1.0f;
    if (!before && !after) return; // also a NaN t
    const int lines = axis == 0 ? rows : columns;
    const int count = axis == 0 ? columns : rows; // points per line
    TPoint line[4], first[4], second[4];
    for (int l = 0; l < lines; ++l) {
        for (int k = 0; k < count; ++k)
            line[k] = Along(points, axis, l, k);
        SplitCurve(t, count, line, first, second);
        // The kept piece spans the old range plus the extension: from t to 1 when t is negative,
        // from 0 to t when t is above 1. Its points replace the line, so the net keeps its size
        // and degree.
        const TPoint* piece = before ? second : first;
        for (int k = 0; k < count; ++k)
            Along(points, axis, l, k) = piece[k];
    }
    float& low = axis == 0 ? source.left : source.top;
    float& high = axis == 0 ? source.right : source.bottom;
    // Taken before either edge moves. For a source from 0 to 100, t = 1.25 moves the high edge to
    // 125 and t = -0.5 moves the low edge to -50. This matches the new parameter range of the net,
    // so points of the old source still map to the same places.
    const float extent = high - low;
    if (before)
        low += extent * t;
    else
        high += extent * (t - 1.0f);
}

TDeform* TDeform::NewEdgeExtension(int axis, float distance) const {
    const bool beyond = distance >= 0.0f; // beyond the right or bottom edge
    const int lines = axis == 0 ? rows : columns;
    const int count = axis == 0 ? columns : rows;
    TRect strip = source;
    float& low = axis == 0 ? strip.left : strip.top;
    float& high = axis == 0 ? strip.right : strip.bottom;
    if (beyond) {
        low = high;
        high += distance;
    } else {
        // The shared edge is copied before the outer one moves: a source from 0 to 100 with
        // distance -20 gives a strip from -20 to 0.
        high = low;
        low += distance;
    }
    // Two points across the edge make the strip straight in that direction, while the full count
    // along it keeps the edge's curve. The constructor sets the default tolerance, not this
    // patch's, and mirrors the strip's source when |distance| is below 0.125.
    auto* extension = axis == 0 ? new TDeform(strip, 2, rows) : new TDeform(strip, columns, 2);
    for (int l = 0; l < lines; ++l) {
        const TPoint p = Along(points, axis, l, beyond ? count - 1 : 0);
        const TPoint q = Along(points, axis, l, beyond ? count - 2 : 1);
        // The shared edge goes first in a strip beyond the right or bottom and last in one before
        // the left or top, so the strip's parameters run the same way as this patch's.
        Along(extension->points, axis, l, beyond ? 0 : 1) = p;
        Along(extension->points, axis, l, beyond ? 1 : 0) = Continue(p, q, distance);
    }
    return extension;
}

void TDeform::ResetPoints() {
    for (int j = 0; j < rows; ++j) {
        // Needs at least two rows, and the same holds for columns below. Four rows give v = 0,
        // 1/3, 2/3 and 1.
        const float v = static_cast<float>(j) / static_cast<float>(rows - 1);
        for (int i = 0; i < columns; ++i) {
            const float u = static_cast<float>(i) / static_cast<float>(columns - 1);
            points[j][i] = source.PointAt(u, v);
        }
    }
}

void TDeform::EvaluateColumns(float v, TPoint* out) const {
    // On the two edges the control points are copied as they are, so no rounding enters there.
    if (v == 0.0f) {
        for (int i = 0; i < columns; ++i)
            out[i] = points[0][i];
        return;
    }
    if (v == 1.0f) {
        for (int i = 0; i < columns; ++i)
            out[i] = points[rows - 1][i];
        return;
    }
    for (int i = 0; i < columns; ++i) {
        TPoint sum = kZeroPoint;
        for (int j = 0; j < rows; ++j)
            sum += points[j][i] * Bernstein(v, j, rows - 1);
        out[i] = sum;
    }
}

TPoint TDeform::Evaluate(float u, float v) const {
    TPoint curve[4];
    // Collapses the net along v into one curve of at most four points, then weighs those by the
    // basis in u.
    EvaluateColumns(v, curve);
    TPoint sum = kZeroPoint;
    for (int i = 0; i < columns; ++i)
        sum += curve[i] * Bernstein(u, i, columns - 1);
    return sum;
}

TPoint TDeform::ToParameters(const TPoint& p) const {
    return {(p.x - source.left) / source.Width(), (p.y - source.top) / source.Height()};
}

TPoint TDeform::MapPoint(const TPoint& p) const {
    const TPoint uv = ToParameters(p);
    return Evaluate(uv.x, uv.y);
}

void TDeform::EmitCurve(TPath& path, TPoint* pts, int count) {
    path.Clear();
    path.MoveTo(pts[0]);
    switch (count) {
    case 2: path.LineTo(pts[1]); break;
    case 3:
        // TPath takes only lines and cubics, so three points become four in place. That overwrites
        // the caller's array, which is why the tracing methods pass a local copy.
        ElevateQuadratic(pts);
        path.CurveTo(pts[1], pts[2], pts[3]);
        break;
    case 4: path.CurveTo(pts[1], pts[2], pts[3]); break;
    default: break;
    }
}

void TDeform::TraceRowCurve(TPath& path, float v) const {
    TPoint curve[4];
    EvaluateColumns(v, curve);
    EmitCurve(path, curve, columns);
}

void TDeform::TraceColumnCurve(TPath& path, float u) const {
    TPoint curve[4];
    for (int j = 0; j < rows; ++j) {
        if (u == 0.0f) {
            curve[j] = points[j][0];
        } else if (u == 1.0f) {
            curve[j] = points[j][columns - 1];
        } else {
            TPoint sum = kZeroPoint;
            for (int i = 0; i < columns; ++i)
                sum += points[j][i] * Bernstein(u, i, columns - 1);
            curve[j] = sum;
        }
    }
    EmitCurve(path, curve, rows);
}

void TDeform::Translate(float dx, float dy, TPoint sourceOffset) {
    const TPoint d(dx, dy);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            points[j][i] -= d;
    source.Offset(sourceOffset);
}

void TDeform::SetTolerance(float value) { tolerance = value; }

float TDeform::GetTolerance() const { return tolerance; }

TRect TDeform::GetDomainRect() const { return source; }

void TDeform::EmptyHook(intptr_t, intptr_t, intptr_t) {}

void TDeform::Scale(const TPoint& factors) {
    source.left *= factors.x;
    source.right *= factors.x;
    source.top *= factors.y;
    source.bottom *= factors.y;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) {
            points[j][i].x *= factors.x;
            points[j][i].y *= factors.y;
        }
    // The smaller factor decides: factors (2, 4) turn a tolerance of 0.125 into 0.0625.
    const float m = factors.y <= factors.x ? factors.y : factors.x;
    tolerance = tolerance / m;
}

int TDeform::GetHandleCount() const { return columns * rows; }

int TDeform::FindNearestHandle(const TPoint& p) const {
    double best = 1e100;
    int index = 0;
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i) {
            const float d = points[j][i].Distance(p);
            // The strict test keeps the earliest of equally near points. A NaN or infinite
            // distance fails it, so index 0 comes back if no distance is finite.
            if (d < best) {
                best = d;
                // Row-major over the used columns, not the storage width of 4: with 3 columns, row
                // 1 and column 2 give 5, which GetHandle and SetHandle undo as 5 / 3 and 5 % 3.
                index = j * columns + i;
            }
        }
    return index;
}

TPoint TDeform::GetHandle(int index) const { return points[index / columns][index % columns]; }

void TDeform::SetHandle(const TPoint& p, int index) { points[index / columns][index % columns] = p; }

} // namespace Deform
