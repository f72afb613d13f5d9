// Resampling a mesh onto another grid: the old mesh is read as a surface of
// one bicubic Coons patch per cell, and the new vertices and their handles are
// placed on it.
#include <cmath>

#include "mesh/mesh.h"
#include "shell/report.h"
#include "shell/host/corelib.h"

namespace {

CoonsPoint ToCoons(const MeshPoint& p) { return {p.x, p.y}; }

// The curve holds pointers into the local coordinates array, which therefore has to live until the
// evaluation returns. point is written only on success.
HostError EvaluateCurve(const CoonsPoint (&control)[4], double t, CoonsPoint& point) {
    double coordinates[4][2];
    BEZ_Curve curve{2, {}};
    for (int i = 0; i < 4; ++i) {
        coordinates[i][0] = control[i].x;
        coordinates[i][1] = control[i].y;
        curve.points[i] = coordinates[i];
    }
    double result[2] = {0, 0};
    const HostError error = BEZ_EvaluatePoint(&curve, t, result);
    if (error == ErrNone) point = {result[0], result[1]};
    return error;
}

// The cell whose top-left vertex is (row, column).
CoonsBoundary CellBoundary(const DistortionMesh& mesh, int32_t row, int32_t column) {
    // Nothing is checked here: the mesh must have vertices, and row and column must be at most
    // rows - 2 and columns - 2. In a mesh 3 columns wide, cell (1, 0) uses vertices 3, 4, 6 and 7.
    const MeshVertex* v = VerticesOf(&mesh);
    const MeshVertex& p00 = v[row * mesh.columns + column];
    const MeshVertex& p01 = v[row * mesh.columns + column + 1];
    const MeshVertex& p10 = v[(row + 1) * mesh.columns + column];
    const MeshVertex& p11 = v[(row + 1) * mesh.columns + column + 1];
    CoonsBoundary b;
    // Each edge runs from one vertex through its handle facing along the edge, then the other
    // vertex's handle facing back. Opposite edges run the same way, so one parameter serves both,
    // and curves that meet share the exact corner point, which EvaluateCoonsPatch relies on.
    b.top[0] = ToCoons(p00.point), b.top[1] = ToCoons(p00.handleRight);
    b.top[2] = ToCoons(p01.handleLeft), b.top[3] = ToCoons(p01.point);
    b.right[0] = ToCoons(p01.point), b.right[1] = ToCoons(p01.handleDown);
    b.right[2] = ToCoons(p11.handleUp), b.right[3] = ToCoons(p11.point);
    b.bottom[0] = ToCoons(p10.point), b.bottom[1] = ToCoons(p10.handleRight);
    b.bottom[2] = ToCoons(p11.handleLeft), b.bottom[3] = ToCoons(p11.point);
    b.left[0] = ToCoons(p00.point), b.left[1] = ToCoons(p00.handleDown);
    b.left[2] = ToCoons(p10.handleUp), b.left[3] = ToCoons(p10.point);
    return b;
}

// Cell index of parameter p on a side of `cells` cells of size d; NaN falls
// into the first cell rather than into an undefined conversion.
int32_t CellIndex(double p, double d, int32_t cells) {
    // Written as a negated comparison so that NaN is caught together with negative values.
    if (!(p >= 0)) return 0;
    // With 4 cells of size 0.25, p = 1 would give index 4, one past the last cell. Values beyond 1
    // also use the last cell, and EvaluateMeshPoint then sees a local parameter above 1.
    if (p >= 1) return cells - 1;
    const double index = std::trunc(p / d);
    // The quotient for a p just below 1 can round up to the cell count, so it is limited again.
    return index >= cells ? cells - 1 : static_cast<int32_t>(index);
}

bool InUnitRange(double p) { return !(p < 0 || p > 1); } // NaN counts as inside: it stays NaN

} // namespace

// Adds the surface ruled between top and bottom to the one ruled between left and right, then
// subtracts the bilinear surface of the corners, which was counted twice. At s = 0, t = 0 the
// ruled sum is twice p00 and the bilinear part is p00, leaving p00. Along t = 0 the result is the
// top curve itself, so neighbouring cells that share an edge curve join without a gap.
HostError EvaluateCoonsPatch(const CoonsBoundary& boundary, double s, double t, CoonsPoint& point) {
    CoonsPoint top, bottom, left, right;
    HostError error = EvaluateCurve(boundary.top, s, top);
    if (error == ErrNone) error = EvaluateCurve(boundary.bottom, s, bottom);
    if (error == ErrNone) error = EvaluateCurve(boundary.left, t, left);
    if (error == ErrNone) error = EvaluateCurve(boundary.right, t, right);
    if (error != ErrNone) return error;
    // The corners are read from the top and bottom curves alone; left and right must end in the
    // same points, or the subtraction no longer cancels.
    const CoonsPoint& p00 = boundary.top[0];
    const CoonsPoint& p01 = boundary.top[3];
    const CoonsPoint& p10 = boundary.bottom[0];
    const CoonsPoint& p11 = boundary.bottom[3];
    const auto coons = [&](double CoonsPoint::*axis) {
        const double ruled = (1 - t) * top.*axis + t * bottom.*axis + (1 - s) * left.*axis + s * right.*axis;
        const double bilinear =
            (1 - s) * (1 - t) * p00.*axis + s * (1 - t) * p01.*axis + (1 - s) * t * p10.*axis + s * t * p11.*axis;
        return ruled - bilinear;
    };
    point = {coons(&CoonsPoint::x), coons(&CoonsPoint::y)};
    return ErrNone;
}

// u runs across the columns and v down the rows, each from 0 to 1 over the whole mesh. The cell is
// found first, then the position inside it. point keeps its old value if a curve evaluation fails.
HostError EvaluateMeshPoint(const DistortionMesh& meshIn, double u, double v, MeshPoint& point) {
    const MeshSurface surface(meshIn);
    const DistortionMesh& mesh = surface.get();
    const double du = 1.0 / (mesh.columns - 1);
    const double dv = 1.0 / (mesh.rows - 1);
    const int32_t column = CellIndex(u, du, mesh.columns - 1);
    const int32_t row = CellIndex(v, dv, mesh.rows - 1);
    // For 5 columns du is 0.25, so u = 0.6 falls in column 2 with s = 0.4. Outside the mesh the
    // edge cell is used and s leaves 0 to 1: u = 1.1 gives column 3 and s = 1.4.
    const double s = (u - column * du) / du;
    const double t = (v - row * dv) / dv;
    const CoonsBoundary boundary = CellBoundary(mesh, row, column);

    CoonsPoint result{0, 0};
    HostError error = ErrNone;
    const bool sInside = InUnitRange(s);
    const bool tInside = InUnitRange(t);
    if (sInside && tInside) {
        error = EvaluateCoonsPatch(boundary, s, t, result);
    } else {
        // Beyond the unit square the surface continues its nearest boundary
        // straight outwards, one cell size per unit of local parameter.
        const double offsetX = s < 0 ? s * du : s > 1 ? (s - 1) * du : 0;
        // The excess is turned back into mesh units: with dv = 0.25, t = 1.4 moves the point down
        // by 0.4 * 0.25 = 0.1.
        const double offsetY = t < 0 ? t * dv : t > 1 ? (t - 1) * dv : 0;
        // With one parameter inside, the start is a point on the nearest edge curve; with both
        // outside, it is the nearest corner.
        if (sInside)
            error = EvaluateCurve(t < 0 ? boundary.top : boundary.bottom, s, result);
        else if (tInside)
            error = EvaluateCurve(s < 0 ? boundary.left : boundary.right, t, result);
        else
            result =
                t < 0 ? (s < 0 ? boundary.top[0] : boundary.top[3]) : (s < 0 ? boundary.bottom[0] : boundary.bottom[3]);
        result.x += offsetX;
        result.y += offsetY;
    }
    if (error == ErrNone) point = {static_cast<float>(result.x), static_cast<float>(result.y)};
    return error;
}

// The new mesh must already have its counts and a vertex block of that size; only the vertices are
// written. An error part way leaves the remaining vertices unset, so the caller should discard the
// mesh.
HostError ResampleVertices(const DistortionMesh& oldIn, DistortionMesh& newMesh) {
    MeshVertex* out = VerticesOf(&newMesh);
    if (!out || newMesh.rows < 2 || newMesh.columns < 2) return ErrBadParameter;
    const MeshSurface surface(oldIn);
    const DistortionMesh& oldMesh = surface.get();
    const int32_t rows = newMesh.rows;
    const int32_t columns = newMesh.columns;
    // On an equal grid the vertices are copied as they are, which keeps every handle exact, outer
    // ones included. An old mesh without a surface reads as 2 x 2, so a 2 x 2 target receives the
    // default vertices unchanged.
    if (oldMesh.rows == rows && oldMesh.columns == columns) {
        const MeshVertex* in = VerticesOf(&oldMesh);
        for (int32_t i = 0; i < rows * columns; ++i)
            out[i] = in[i];
        return ErrNone;
    }
    const double Du = 1.0 / (columns - 1);
    const double Dv = 1.0 / (rows - 1);
    // Handles pointing out of the mesh shape nothing and are not evaluated:
    // they stay parked at (0, 0).
    constexpr MeshPoint kParkedHandle{0, 0};
    // U and V are sums of steps and may end slightly off 1 by rounding. EvaluateMeshPoint accepts
    // a value just above 1, because it continues the surface past the edge.
    double V = 0;
    for (int32_t r = 0; r < rows; ++r, V += Dv) {
        double U = 0;
        for (int32_t c = 0; c < columns; ++c, U += Du) {
            MeshVertex& vertex = out[r * columns + c];
            vertex.handleLeft = vertex.handleRight = vertex.handleUp = vertex.handleDown = kParkedHandle;
            HostError error = EvaluateMeshPoint(oldMesh, U, V, vertex.point);
            // Handles are sampled on the old surface a third of a new cell away: for 3 columns Du
            // is 0.5, and the middle vertex gets handles at about 0.333 and 0.667. They are points
            // of the surface, not fitted control points, so a curved edge is in general only
            // approximated.
            if (error == ErrNone && c > 0) error = EvaluateMeshPoint(oldMesh, U - Du / 3, V, vertex.handleLeft);
            if (error == ErrNone && c < columns - 1)
                error = EvaluateMeshPoint(oldMesh, U + Du / 3, V, vertex.handleRight);
            if (error == ErrNone && r > 0) error = EvaluateMeshPoint(oldMesh, U, V - Dv / 3, vertex.handleUp);
            if (error == ErrNone && r < rows - 1) error = EvaluateMeshPoint(oldMesh, U, V + Dv / 3, vertex.handleDown);
            if (error != ErrNone) return error;
        }
    }
    return ErrNone;
}

HostError ResampleMesh(HostInput* input, HostOutput* output, int32_t rows, int32_t columns, HostHandle oldMesh,
                       HostHandle* result) {
    // A grid below 2 x 2 has no cells: it is made the default grid.
    rows = rows < 2 ? 2 : rows;
    columns = columns < 2 ? 2 : columns;
    // At the limit of 4096 x 4096 the block takes 671,088,640 bytes, which fits the 32-bit size
    // computed below.
    if (rows > kMaxMeshSide || columns > kMaxMeshSide) {
        ReportError(input, output, StrBadParameter);
        return ErrBadParameter;
    }
    // The mesh is built under a local handle, and result is written only at the end, so a failure
    // leaves the caller's handle untouched.
    HostHandle meshHandle = nullptr;
    HostError error = NewEmptyMesh(input, output, &meshHandle);
    if (error != ErrNone) return error;
    const auto& utils = *input->utils;
    DistortionMesh* mesh = MeshOf(meshHandle);
    HostHandle vertices = utils.NewHandle(static_cast<uint32_t>(sizeof(MeshVertex)) * rows * columns);
    if (!vertices) {
        ReportError(input, output, StrAllocationError);
        DisposeMesh(input, output, meshHandle);
        return ErrOutOfMemory;
    }
    // Filled in before resampling, because ResampleVertices takes the grid from the record, and
    // because DisposeMesh then frees the vertices too if it fails.
    mesh->rows = rows;
    mesh->columns = columns;
    mesh->vertices = vertices;
    // Stands in for a missing old mesh; having no surface, it is read as the default mesh. The old
    // mesh's bounds are not carried over: the new ones stay zero.
    const DistortionMesh empty{0, 0, nullptr, {0, 0, 0, 0}, StoredMeshMarker};
    const DistortionMesh* old = MeshOf(oldMesh);
    error = ResampleVertices(old ? *old : empty, *mesh);
    if (error != ErrNone) {
        DisposeMesh(input, output, meshHandle);
        return error;
    }
    *result = meshHandle;
    return ErrNone;
}
