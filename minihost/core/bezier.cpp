/*
 * Evaluates cubic Bezier curves of one to eight dimensions and flattens them into lists of points.
 * For flattening, the control points are copied into a Piece, the start point is listed, and
 * Flattener halves the piece until a linearity test accepts it or a limit is reached, listing the
 * end of each final piece. The limits and the default test's tolerance come from one flatness
 * block, recognised by its signature. Evaluating a single point needs neither block nor list.
 */
#include <algorithm>
#include <cmath>

#include "minihost/core.h"
#include "shell/host/corelib.h"

using halvorsk::kErrParam;

namespace {

constexpr int32_t kSignature = BEZ_FlatnessSignature;
constexpr int kMaxDimension = 8;
constexpr int32_t kDeepestSplit = 20; // bounds the list at 2^20 + 1 points

// A piece of curve with its own control points.
struct Piece {
    int dimension;
    double p[4][kMaxDimension];

    // The view points into this Piece, so it must not outlive it.
    BEZ_Curve View() { return BEZ_Curve{static_cast<int16_t>(dimension), {p[0], p[1], p[2], p[3]}}; }
};

// The upper limit matters as much as the null checks: Piece has room for only kMaxDimension
// coordinates per point.
bool ValidCurve(const BEZ_Curve* curve) {
    if (!curve || curve->dimension < 1 || curve->dimension > kMaxDimension) return false;
    for (const double* p : curve->points)
        if (!p) return false;
    return true;
}

const BEZ_FlatnessBlock* BlockOf(const void* block) {
    const auto* b = static_cast<const BEZ_FlatnessBlock*>(block);
    return b && b->signature == kSignature ? b : nullptr;
}

// De Casteljau at the middle.
void Split(const Piece& piece, Piece& left, Piece& right) {
    left.dimension = right.dimension = piece.dimension;
    for (int d = 0; d < piece.dimension; ++d) {
        const double p01 = (piece.p[0][d] + piece.p[1][d]) / 2;
        const double p12 = (piece.p[1][d] + piece.p[2][d]) / 2;
        const double p23 = (piece.p[2][d] + piece.p[3][d]) / 2;
        const double a = (p01 + p12) / 2;
        const double b = (p12 + p23) / 2;
        // This is the curve's point at its middle, shared by both halves so they join exactly.
        // Controls 0, 4, 4, 0 split into 0, 2, 3, 3 and 3, 3, 2, 0.
        const double mid = (a + b) / 2;
        left.p[0][d] = piece.p[0][d];
        left.p[1][d] = p01;
        left.p[2][d] = a;
        left.p[3][d] = mid;
        right.p[0][d] = mid;
        right.p[1][d] = b;
        right.p[2][d] = p23;
        right.p[3][d] = piece.p[3][d];
    }
}

// Distance of q from the segment a-b (from a when the segment is a point).
double DistanceFromChord(const double* q, const double* a, const double* b, int dimension) {
    double chord2 = 0, along = 0;
    for (int d = 0; d < dimension; ++d) {
        chord2 += (b[d] - a[d]) * (b[d] - a[d]);
        along += (q[d] - a[d]) * (b[d] - a[d]);
    }
    // Clamping measures from the nearer end when q lies beyond the segment: for a chord from (0,
    // 0) to (4, 0) and q = (6, 0), t = 1.5 becomes 1 and the distance is 2, not 0.
    const double t = chord2 > 0 ? std::clamp(along / chord2, 0.0, 1.0) : 0.0;
    double dist2 = 0;
    for (int d = 0; d < dimension; ++d) {
        const double e = q[d] - (a[d] + t * (b[d] - a[d]));
        dist2 += e * e;
    }
    return std::sqrt(dist2);
}

struct Flattener {
    BEZ_LinearTest test;
    const void* block;
    int32_t maxDepth;
    double epsilon;
    LIST_Handle list;

    HostError Run(const Piece& piece, int32_t depth, double span) {
        // `span` is the piece's share of the parameter range. With epsilon 0.1 a span of 0.25 may
        // still be halved, one of 0.125 not. At a limit the piece is accepted without a test.
        if (depth < maxDepth && span / 2 >= epsilon) {
            Piece copy = piece;
            const BEZ_Curve view = copy.View();
            int32_t linear = 0;
            if (HostError err = test(block, &view, &linear)) return err;
            if (!linear) {
                Piece left, right;
                Split(piece, left, right);
                // The left half goes first so that points are listed in curve order.
                if (HostError err = Run(left, depth + 1, span / 2)) return err;
                return Run(right, depth + 1, span / 2);
            }
        }
        // Only the end is added; the start is already listed as the previous piece's end or as the
        // curve's first point.
        return LIST_Insert(piece.p[3], -1, list);
    }
};

} // namespace

extern "C" {

HostError BEZ_IsLinearFunc(const void* block, const BEZ_Curve* piece, int32_t* isLinear) {
    const BEZ_FlatnessBlock* b = BlockOf(block);
    if (!b || !ValidCurve(piece) || !isLinear) return kErrParam;
    // Flat when both inner control points lie within `flatness` of the chord;
    // the curve stays inside the hull of its control points.
    const double* const* p = piece->points;
    const double worst = std::max(DistanceFromChord(p[1], p[0], p[3], piece->dimension),
                                  DistanceFromChord(p[2], p[0], p[3], piece->dimension));
    *isLinear = worst <= b->flatness ? 1 : 0;
    return 0;
}

// The weights sum to 1; at t = 0.5 they are 1/8, 3/8, 3/8, 1/8. t may lie outside 0 to 1 but must
// be finite, and `point` needs room for `dimension` values.
HostError BEZ_EvaluatePoint(const BEZ_Curve* curve, double t, double* point) {
    if (!ValidCurve(curve) || !point || !std::isfinite(t)) return kErrParam;
    const double s = 1 - t;
    const double w[4] = {s * s * s, 3 * s * s * t, 3 * s * t * t, t * t * t};
    for (int d = 0; d < curve->dimension; ++d)
        point[d] = w[0] * curve->points[0][d] + w[1] * curve->points[1][d] + w[2] * curve->points[2][d] +
                   w[3] * curve->points[3][d];
    return 0;
}

HostError BEZ_EvaluateAdaptively(BEZ_LinearTest test, const void* block, int32_t, int32_t, const BEZ_Curve* curve,
                                 int32_t, int32_t, int32_t, LIST_Handle* list) {
    const BEZ_FlatnessBlock* b = BlockOf(block);
    // The block is required even with a custom test, since the depth and epsilon limits are read
    // from it. The list must already exist, with items of one point each: 16 bytes in two
    // dimensions.
    if (!b || !ValidCurve(curve) || !list || !*list || !**list) return kErrParam;
    if ((**list)->itemSize != static_cast<int32_t>(curve->dimension * sizeof(double))) return kErrParam;
    Piece piece{curve->dimension, {}};
    for (int i = 0; i < 4; ++i)
        std::copy_n(curve->points[i], curve->dimension, piece.p[i]);
    if (HostError err = LIST_Insert(piece.p[0], -1, *list)) return err;
    // A null test selects BEZ_IsLinearFunc. A maximum depth of 0 or less gives just the start and
    // end points.
    Flattener flattener{test ? test : BEZ_IsLinearFunc, block, std::clamp(b->maxDepth, 0, kDeepestSplit), b->epsilon,
                        *list};
    return flattener.Run(piece, 0, 1.0);
}

} // extern "C"
