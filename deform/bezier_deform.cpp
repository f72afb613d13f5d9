/*
 * Builds the 4 x 4 control net of one cell and offers a single surface handle on top of the
 * evaluation inherited from TDeform. Construction leaves the identity net; SetFromCorners then
 * overwrites all sixteen points but leaves the source rectangle alone. With transposed set,
 * SetHandle mirrors the patch, applies the mirrored target and mirrors the patch back.
 */
#include "deform/bezier_deform.h"

#include <utility>

namespace Deform {

TBezierDeform::TBezierDeform(const TRect& source_)
    : TDeform(source_, 4, 4), transposed(false), handleParameter(0.5f, 1.0f / 3.0f) {}

TBezierDeform::~TBezierDeform() = default;

int TBezierDeform::GetHandleCount() const { return 1; }

int TBezierDeform::FindNearestHandle(const TPoint&) const { return 0; }

// With transposed set, swapping the two parameters finds the mirrored surface's handle without
// touching the net. The result stays in unmirrored coordinates, the same ones SetHandle takes.
TPoint TBezierDeform::GetHandle(int) const {
    if (transposed) return Evaluate(handleParameter.y, handleParameter.x);
    return Evaluate(handleParameter.x, handleParameter.y);
}

void TBezierDeform::SetHandle(const TPoint& p, int) {
    TPoint q = p;
    if (transposed) {
        Transpose();
        std::swap(q.x, q.y);
    }
    ApplyHandle(q);
    if (transposed) Transpose();
}

// Ignores the target and puts the net back to identity; being virtual, it lets a subclass fit the
// net to the target instead.
void TBezierDeform::ApplyHandle(const TPoint&) { ResetPoints(); }

namespace {

// The fourth corner of the parallelogram spanned by a corner and two handles,
// rounded to single precision once.
TPoint Parallelogram(const TPoint& a, const TPoint& b, const TPoint& corner) {
    return {static_cast<float>(static_cast<double>(a.x) + b.x - corner.x),
            static_cast<float>(static_cast<double>(a.y) + b.y - corner.y)};
}

} // namespace

void TBezierDeform::SetFromCorners(const TCellCorners& cell) {
    const TCellVertex& a = cell.topLeft;
    const TCellVertex& b = cell.topRight;
    const TCellVertex& c = cell.bottomLeft;
    const TCellVertex& d = cell.bottomRight;

    points[0][0] = a.point;
    points[0][1] = a.right;
    points[0][2] = b.left;
    points[0][3] = b.point;

    points[1][0] = a.down;
    points[1][1] = Parallelogram(a.right, a.down, a.point);
    points[1][2] = Parallelogram(b.left, b.down, b.point);
    points[1][3] = b.down;

    points[2][0] = c.up;
    points[2][1] = Parallelogram(c.right, c.up, c.point);
    points[2][2] = Parallelogram(d.left, d.up, d.point);
    points[2][3] = d.up;

    points[3][0] = c.point;
    points[3][1] = c.right;
    points[3][2] = d.left;
    points[3][3] = d.point;
}

void TBezierDeform::Transpose() {
    std::swap(source.left, source.top);
    std::swap(source.right, source.bottom);
    for (int i = 0; i < rows; ++i) {
        for (int k = 0; k < i; ++k)
            std::swap(points[i][k], points[k][i]);
        // Covers the columns past the square part when the net is wider than tall; a 4 x 4 net
        // skips it.
        for (int k = rows; k < columns; ++k)
            std::swap(points[i][k], points[k][i]);
    }
    std::swap(columns, rows);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            std::swap(points[j][i].x, points[j][i].y);
}

} // namespace Deform
