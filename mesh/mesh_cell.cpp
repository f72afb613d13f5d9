// One cell of the mesh record as the corners of a Bezier patch: the engine's
// TBezierDeform takes plain values, and this is where the record is read.
#include "deform/bezier_deform.h"
#include "mesh/mesh.h"

namespace Deform {

namespace {

// A vertex's five points scaled from normalised to layer pixels, each
// product rounded to single precision.
TPoint ScalePoint(const MeshPoint& p, float w, float h) { return {p.x * w, p.y * h}; }

TCellVertex ScaleVertex(const MeshVertex& v, float w, float h) {
    return {ScalePoint(v.point, w, h), ScalePoint(v.handleUp, w, h), ScalePoint(v.handleRight, w, h),
            ScalePoint(v.handleDown, w, h), ScalePoint(v.handleLeft, w, h)};
}

} // namespace

void TBezierDeform::SetFromMeshCell(const DistortionMesh& mesh, int row, int column) {
    const float w = static_cast<float>(mesh.bounds.right - mesh.bounds.left);
    const float h = static_cast<float>(mesh.bounds.bottom - mesh.bounds.top);
    ResetPoints();
    const MeshVertex* vertices = VerticesOf(&mesh);
    if (!vertices || row < 0 || column < 0 || row + 1 >= mesh.rows || column + 1 >= mesh.columns) return;
    const auto vertex = [&](int r, int c) { return ScaleVertex(vertices[r * mesh.columns + c], w, h); };
    SetFromCorners(
        {vertex(row, column), vertex(row, column + 1), vertex(row + 1, column), vertex(row + 1, column + 1)});
}

} // namespace Deform
