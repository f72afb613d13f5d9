/*
 * Approximates a curved net of control points with flat triangles, and maps positions on the
 * deformed surface back to source coordinates. BuildShards halves the net recursively:
 * UpdateFlatness decides whether a piece may stop, Split makes two heap copies holding the halves,
 * and EmitShards writes two triangles from the four corners of each finished piece. The corners
 * are kept apart from the net because they carry source coordinates and may be moved onto a
 * straight edge. Point lookup uses the same Split but ignores the flatness flags and narrows by
 * bounding box instead.
 */
#include "deform/subdiv_deform.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace Deform {

namespace {

TShardVertex MakeVertex(const TPoint& position, const TPoint& sourcePosition) {
    return {position.x, position.y, sourcePosition.x, sourcePosition.y};
}

TPoint PositionOf(const TShardVertex& v) { return TPoint(v.x, v.y); }

// About eight units in the last place of a float, relative to its magnitude.
constexpr float kResolutionUlps = 1.0f / (1 << 20);

} // namespace

// False here means "not yet shown to be straight or flat", so a new net has to pass the tests in
// UpdateFlatness before it can count as flat.
TSubdivDeform::TSubdivDeform(const TDeform& d)
    : TDeform(d), firstRowStraight(false), firstColumnStraight(false), lastRowStraight(false),
      lastColumnStraight(false), columnsFlat(false), rowsFlat(false) {
    // Split and EmitShards address these corners by number, so their order must not change.
    corners[0] = MakeVertex(points[0][0], source.TopLeft());
    corners[1] = MakeVertex(points[rows - 1][0], source.BottomLeft());
    corners[2] = MakeVertex(points[0][columns - 1], source.TopRight());
    corners[3] = MakeVertex(points[rows - 1][columns - 1], source.BottomRight());
}

// Split starts both halves as copies made here. A new field has to be added to this list too, or
// the pieces lose the parent's value.
TSubdivDeform::TSubdivDeform(const TSubdivDeform& other)
    : TDeform(other), firstRowStraight(other.firstRowStraight), firstColumnStraight(other.firstColumnStraight),
      lastRowStraight(other.lastRowStraight), lastColumnStraight(other.lastColumnStraight),
      columnsFlat(other.columnsFlat),
      rowsFlat(other.rowsFlat), corners{other.corners[0], other.corners[1], other.corners[2], other.corners[3]} {}

TSubdivDeform::~TSubdivDeform() = default;

// Direction 0 treats a row as the line, direction 1 a column, which lets the same loops serve
// both.
TPoint& TSubdivDeform::PointRef(int direction, int line, int index) {
    return direction == 0 ? points[line][index] : points[index][line];
}

const TPoint& TSubdivDeform::PointRef(int direction, int line, int index) const {
    return direction == 0 ? points[line][index] : points[index][line];
}

// Every comparison fails only when the value exceeds the limit, so a NaN passes.
bool TSubdivDeform::IsLineStraight(int direction, int line) const {
    const int n = (direction == 0 ? columns : rows) - 1;
    const TPoint& p0 = PointRef(direction, line, 0);
    const TPoint& pn = PointRef(direction, line, n);
    const float d0 = p0.Distance(PointRef(direction, line, 1));
    if (n < 2) return true;
    // Lying on the chord is not enough: the gaps must match the first one as well, or the source
    // would be stretched unevenly along the line. With tolerance 0.25, points at x = 0, 1, 2, 3
    // pass, while 0, 0.5, 2, 3 fail because the second gap is 1.5 against 0.5.
    for (int i = 1; i < n; ++i) {
        const TPoint& pi = PointRef(direction, line, i);
        if (pi.DistanceToLine(p0, pn) > tolerance) return false;
        if (std::fabs(pi.Distance(PointRef(direction, line, i + 1)) - d0) > tolerance) return false;
    }
    return true;
}

// Compares opposite sides of the cells between neighbouring lines, using just the first two points
// of each line; on evenly spaced lines these stand for the rest. With tolerance 0.25 the limit is
// 0.5, so a cell with sides 10 and 6 facing each other is uneven.
bool TSubdivDeform::IsUneven(int direction) const {
    const float limit = 2.0f * tolerance;
    const int cells = (direction == 0 ? rows : columns) - 1;
    for (int i = 0; i < cells; ++i) {
        float a, b, c, d;
        if (direction == 0) {
            a = points[i][0].Distance(points[i + 1][0]);
            b = points[i][1].Distance(points[i + 1][1]);
            c = points[i][0].Distance(points[i][1]);
            d = points[i + 1][0].Distance(points[i + 1][1]);
        } else {
            a = points[0][i].Distance(points[0][i + 1]);
            b = points[1][i].Distance(points[1][i + 1]);
            c = points[0][i].Distance(points[1][i]);
            d = points[0][i + 1].Distance(points[1][i + 1]);
        }
        if (std::fabs(a - b) > limit || std::fabs(c - d) > limit) return true;
    }
    return false;
}

void TSubdivDeform::UpdateFlatness(int direction) {
    const bool alongRows = direction == 0;
    const int lineLength = alongRows ? columns : rows; // points per line
    const int lineCount = alongRows ? rows : columns;
    bool& firstStraight = alongRows ? firstRowStraight : firstColumnStraight;
    bool& lastStraight = alongRows ? lastRowStraight : lastColumnStraight;
    bool& flat = alongRows ? rowsFlat : columnsFlat;
    // Two points always form a straight line, so evenness alone decides, and the flags are
    // recomputed on each call.
    if (lineLength == 2) {
        const bool even = !IsUneven(direction);
        firstStraight = lastStraight = flat = even;
        return;
    }
    // A flag that is already true is kept, not tested again, so pieces along an edge accepted as
    // straight go on treating it as straight.
    if (!firstStraight) firstStraight = IsLineStraight(direction, 0);
    if (!lastStraight) lastStraight = IsLineStraight(direction, lineCount - 1);
    if (!flat && firstStraight && lastStraight) {
        flat = true;
        for (int i = 1; i < lineCount - 1 && flat; ++i)
            flat = IsLineStraight(direction, i);
    }
    // Evenness is checked even when flatness was inherited from the parent, so this can clear the
    // flag again.
    if (flat) flat = !IsUneven(direction);
}

// Reads this piece's corners a and b but writes to c, which belongs to a child. Source coordinates
// are blended linearly: from sx 0 to 8 at t = 0.5 gives 4.
void TSubdivDeform::InterpolateCorner(float t, bool snap, TShardVertex& c, int a, int b) const {
    const TShardVertex& ca = corners[a];
    const TShardVertex& cb = corners[b];
    c.sx = ca.sx + (cb.sx - ca.sx) * t;
    c.sy = ca.sy + (cb.sy - ca.sy) * t;
    if (snap) {
        // On an edge that counts as straight the new corner lies exactly on the
        // straight edge the neighbouring shards use, so no crack opens.
        TPoint position(c.x, c.y);
        position.ProjectOnto(PositionOf(ca), PositionOf(cb));
        c.x = position.x;
        c.y = position.y;
    }
}

// Direction 0 cuts every row, giving left and right halves; direction 1 cuts every column, giving
// upper and lower ones. The edge along the cut is new, so its straight flag is cleared in both
// halves, while the outer edges keep theirs. The caller owns both results.
void TSubdivDeform::Split(int direction, TSubdivDeform*& first, TSubdivDeform*& second, float t) const {
    auto left = std::make_unique<TSubdivDeform>(*this);
    auto right = std::make_unique<TSubdivDeform>(*this);
    const int lineLength = direction == 0 ? columns : rows;
    const int lineCount = direction == 0 ? rows : columns;
    for (int line = 0; line < lineCount; ++line) {
        // The buffers hold four points, so a line being split must not have more.
        TPoint in[4], a[4], b[4];
        for (int k = 0; k < lineLength; ++k)
            in[k] = PointRef(direction, line, k);
        SplitCurve(t, lineLength, in, a, b);
        for (int k = 0; k < lineLength; ++k) {
            left->PointRef(direction, line, k) = a[k];
            right->PointRef(direction, line, k) = b[k];
        }
    }
    TSubdivDeform& f = *left;
    TSubdivDeform& s = *right;
    // The new corners at the split, at the far end of the first piece (and
    // the near end of the second), each between two of this piece's corners.
    // Corner k is the point at row k & 1 and column k & 2 of the net's ends.
    struct NewCorner {
        // "at" is the corner replaced in the first piece; "from" is the opposite end of that edge,
        // and also the slot the new corner takes in the second piece.
        int from, at;
        bool straight; // the edge it lies on counts as straight
    };
    const bool across = direction == 0;
    const NewCorner ends[2] = {across ? NewCorner{0, 2, firstRowStraight} : NewCorner{0, 1, firstColumnStraight},
                               across ? NewCorner{1, 3, lastRowStraight} : NewCorner{2, 3, lastColumnStraight}};
    for (const NewCorner& e : ends) {
        const TPoint& p = f.points[e.at & 1 ? rows - 1 : 0][e.at & 2 ? columns - 1 : 0];
        f.corners[e.at].x = p.x;
        f.corners[e.at].y = p.y;
        InterpolateCorner(t, lineLength == 2 || e.straight, f.corners[e.at], e.from, e.at);
    }
    // Copied after snapping, not computed again, so both halves meet in identical vertices.
    for (const NewCorner& e : ends)
        s.corners[e.from] = f.corners[e.at];
    (across ? f.lastColumnStraight : f.lastRowStraight) = false;
    (across ? s.firstColumnStraight : s.firstRowStraight) = false;
    first = left.release();
    second = right.release();
}

bool TSubdivDeform::HasAbsurdPoint() const {
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            if (!IsSane(points[j][i].x) || !IsSane(points[j][i].y)) return true;
    return false;
}

// A piece this small passes every test in exact arithmetic, so emitting it
// changes nothing; it only matters where float rounding (at large
// coordinates) keeps the halves from shrinking any further.
bool TSubdivDeform::IsBelowResolution() const {
    const TRect r = GetControlBounds();
    const float magnitude =
        std::max(std::max(std::fabs(r.left), std::fabs(r.right)), std::max(std::fabs(r.top), std::fabs(r.bottom)));
    // With tolerance 0.25, coordinates near 1000 leave the limit at 0.125, but near 1048576 the
    // float term raises it to 1.
    const float limit = std::max(0.5f * tolerance, magnitude * kResolutionUlps);
    return r.Width() <= limit && r.Height() <= limit;
}

void TSubdivDeform::BuildShards(TShardList& list, int direction, int depth) {
    // Splitting cannot make an absurd net sane, and with infinities it would never end.
    if (depth >= kMaxSubdivisionDepth || HasAbsurdPoint() || IsBelowResolution()) {
        EmitShards(list);
        return;
    }
    UpdateFlatness(direction);
    // Deeper calls retest just the direction that was split and inherit the other flag; the root
    // has no parent, so it tests both.
    if (depth == 0) UpdateFlatness(1 - direction);
    if (rowsFlat && columnsFlat) {
        EmitShards(list);
        return;
    }
    int s;
    if (rowsFlat)
        s = 1;
    else if (columnsFlat)
        s = 0;
    else
        s = 1 - direction; // unresolved pieces alternate
    TSubdivDeform* first = nullptr;
    TSubdivDeform* second = nullptr;
    Split(s, first, second, 0.5f);
    std::unique_ptr<TSubdivDeform> ownFirst(first);
    std::unique_ptr<TSubdivDeform> ownSecond(second);
    ownFirst->BuildShards(list, s, depth + 1);
    // Frees the first half before descending into the second, so finished nets do not pile up
    // during the recursion.
    ownFirst.reset();
    ownSecond->BuildShards(list, s, depth + 1);
}

// The triangles share the diagonal from corner 0 to corner 3. Exact comparison works for the edge
// flags because outer corners keep their source values through Split, and blending two equal
// finite values returns that value unchanged.
void TSubdivDeform::EmitShards(TShardList& list) const {
    int flagsA = 0;
    if (corners[2].sx == source.right) flagsA |= kEdgeRight;
    if (corners[2].sy == source.top) flagsA |= kEdgeTop;
    int flagsB = 0;
    if (corners[1].sx == source.left) flagsB |= kEdgeLeft;
    if (corners[1].sy == source.bottom) flagsB |= kEdgeBottom;
    list.Emplace(corners[0], corners[2], corners[3], flagsA);
    list.Emplace(corners[0], corners[3], corners[1], flagsB);
}

bool TSubdivDeform::FindParameters(const TPoint& p, float& u, float& v) const {
    u = v = -1.0f;
    return FindParametersAt(p, u, v, 0, 0);
}

// The box test can only rule a piece out, so both halves may be searched, and where they overlap
// the first wins. On a miss u and v keep the -1 set by FindParameters.
bool TSubdivDeform::FindParametersAt(const TPoint& p, float& u, float& v, int direction, int depth) const {
    const TRect r = GetControlBounds();
    if (!r.Contains(p)) return false;
    // The depth limit ends the search where rounding stops the box from shrinking.
    if ((r.Width() < tolerance && r.Height() < tolerance) || depth > 64) {
        // The answer is the tiny piece's first corner as a fraction of the whole source: sx 25 in
        // a source from 0 to 100 gives u = 0.25.
        u = (corners[0].sx - source.left) / source.Width();
        v = (corners[0].sy - source.top) / source.Height();
        return true;
    }
    TSubdivDeform* first = nullptr;
    TSubdivDeform* second = nullptr;
    Split(direction, first, second, 0.5f);
    std::unique_ptr<TSubdivDeform> ownFirst(first);
    std::unique_ptr<TSubdivDeform> ownSecond(second);
    const int other = 1 - direction;
    return ownFirst->FindParametersAt(p, u, v, other, depth + 1) ||
           ownSecond->FindParametersAt(p, u, v, other, depth + 1);
}

TPoint TSubdivDeform::FindSourcePoint(const TPoint& p, float& distance) const {
    float u, v;
    if (FindParameters(p, u, v)) {
        distance = 0.0f;
        return source.PointAt(u, v);
    }
    // Not covered: the nearest of a few samples along the four boundary curves.
    constexpr int kSamples = 64;
    const TShardVertex& c0 = corners[0];
    const float sw = corners[2].sx - c0.sx;
    const float sh = corners[1].sy - c0.sy;
    float best = INFINITY;
    TPoint bestSource(c0.sx, c0.sy);
    for (int side = 0; side < 4; ++side) {
        for (int k = 0; k <= kSamples; ++k) {
            const float t = static_cast<float>(k) / kSamples;
            // Sides 0 and 1 run along u at v = 0 and 1; sides 2 and 3 run along v at u = 0 and 1.
            const float pu = side == 0 ? t : side == 1 ? t : side == 2 ? 0.0f : 1.0f;
            const float pv = side == 0 ? 0.0f : side == 1 ? 1.0f : t;
            const float d = Evaluate(pu, pv).Distance(p);
            // On a tie the earlier sample stays. If every distance is NaN, the result is the first
            // corner with an infinite distance.
            if (d < best) {
                best = d;
                bestSource = TPoint(c0.sx + sw * pu, c0.sy + sh * pv);
            }
        }
    }
    distance = best;
    return bestSource;
}

} // namespace Deform
