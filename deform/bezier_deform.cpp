#include "deform/bezier_deform.h"

#include <utility>

namespace Deform {

TBezierDeform::TBezierDeform(const TRect& source_)
    : TDeform(source_, 4, 4), transposed(false), handleParameter(0.5f, 1.0f / 3.0f) {}

TBezierDeform::~TBezierDeform() = default;

int TBezierDeform::GetHandleCount() const { return 1; }

int TBezierDeform::FindNearestHandle(const TPoint&) const { return 0; }

TPoint TBezierDeform::GetHandle(int) const {
    if (transposed)
        return Evaluate(handleParameter.y, handleParameter.x);
    return Evaluate(handleParameter.x, handleParameter.y);
}

void TBezierDeform::SetHandle(const TPoint& p, int) {
    TPoint q = p;
    if (transposed) {
        Transpose();
        std::swap(q.x, q.y);
    }
    ApplyHandle(q);
    if (transposed)
        Transpose();
}

void TBezierDeform::ApplyHandle(const TPoint&) { ResetPoints(); }

namespace {

// A vertex's five points scaled from normalised to layer pixels, each
// product rounded to single precision.
struct TScaledVertex {
    TPoint point, up, right, down, left;
};

TPoint ScalePoint(const MeshPoint& p, float w, float h) { return {p.x * w, p.y * h}; }

TScaledVertex ScaleVertex(const MeshVertex& v, float w, float h) {
    return {ScalePoint(v.point, w, h), ScalePoint(v.handleUp, w, h), ScalePoint(v.handleRight, w, h),
            ScalePoint(v.handleDown, w, h), ScalePoint(v.handleLeft, w, h)};
}

// The fourth corner of the parallelogram spanned by a corner and two handles,
// rounded to single precision once.
TPoint Parallelogram(const TPoint& a, const TPoint& b, const TPoint& corner) {
    return {static_cast<float>(static_cast<double>(a.x) + b.x - corner.x),
            static_cast<float>(static_cast<double>(a.y) + b.y - corner.y)};
}

} // namespace

void TBezierDeform::SetFromMeshCell(const DistortionMesh& mesh, int row, int column) {
    const float w = static_cast<float>(mesh.bounds.right - mesh.bounds.left);
    const float h = static_cast<float>(mesh.bounds.bottom - mesh.bounds.top);
    ResetPoints();
    // A cell the vertex block does not hold keeps the identity net.
    const MeshVertex* vertices = VerticesOf(&mesh);
    if (!vertices || row < 0 || column < 0 || row + 1 >= mesh.rows || column + 1 >= mesh.columns)
        return;
    const auto vertex = [&](int r, int c) { return ScaleVertex(vertices[r * mesh.columns + c], w, h); };
    const TScaledVertex a = vertex(row, column);
    const TScaledVertex b = vertex(row, column + 1);
    const TScaledVertex c = vertex(row + 1, column);
    const TScaledVertex d = vertex(row + 1, column + 1);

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
        for (int k = rows; k < columns; ++k)
            std::swap(points[i][k], points[k][i]);
    }
    std::swap(columns, rows);
    for (int j = 0; j < rows; ++j)
        for (int i = 0; i < columns; ++i)
            std::swap(points[j][i].x, points[j][i].y);
}

} // namespace Deform
