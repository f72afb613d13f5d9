// Interpolation between two keyframed meshes: both are resampled onto one
// grid, then blended vertex by vertex.
#include <algorithm>

#include "mesh/mesh.h"
#include "shell/report.h"

namespace {

// Both sides count vertices, not cells; ReadTargetGrid converts the cell counts of the parameters
// before it fills one.
struct Grid {
    int32_t rows;
    int32_t columns;
};

// The grid a mesh is read on: a mesh without a surface counts as the default 2 x 2.
Grid SurfaceGrid(HostHandle handle) {
    const DistortionMesh* mesh = MeshOf(handle);
    // This is the test MeshSurface uses, so the size given here matches the mesh that resampling
    // will read.
    if (!mesh || !HasMeshSurface(*mesh)) return {2, 2};
    return {mesh->rows, mesh->columns};
}

// Vertex count from a cell count, without overflowing on a wild value.
int32_t VerticesFromCells(int32_t cells) { return cells >= kMaxMeshSide ? kMaxMeshSide + 1 : cells + 1; }

// A parameter that was read is released again whichever later step fails: if the columns cannot be
// read, the rows still are released. The first error is the one returned, and grid is set only
// after both reads succeed.
HostError ReadTargetGrid(HostInput* input, Grid& grid) {
    const HostInterfaceServices& inter = *input->inter;
    HostParam rowsParam{};
    HostParam columnsParam{};
    HostError result = inter.ReadParamAtTime(input->effectReference, ParamRows, input->currentTime, input->timeStep,
                                             input->timeScale, &rowsParam);
    if (result != ErrNone) return result;
    result = inter.ReadParamAtTime(input->effectReference, ParamColumns, input->currentTime, input->timeStep,
                                   input->timeScale, &columnsParam);
    if (result == ErrNone) {
        // A slider value of 4 cells gives 5 vertices. Values of 4096 and above all give 4097,
        // which ResampleMesh refuses; a side below 2 is raised to 2 there.
        grid = {VerticesFromCells(rowsParam.u.slider.value), VerticesFromCells(columnsParam.u.slider.value)};
        result = inter.ReleaseParamRead(input->effectReference, &columnsParam);
    }
    const HostError releaseRows = inter.ReleaseParamRead(input->effectReference, &rowsParam);
    return result != ErrNone ? result : releaseRows;
}

} // namespace

// Blends by index, so both meshes need the same grid. The result must be a separate mesh from
// both, because its old vertices are disposed of before the sources are read.
HostError BlendMeshes(HostInput* input, HostOutput* output, const DistortionMesh& first, const DistortionMesh& second,
                      double t, DistortionMesh& result) {
    if (first.rows != second.rows || first.columns != second.columns || !VerticesOf(&first) || !VerticesOf(&second))
        return ErrBadParameter;
    const auto& utils = *input->utils;
    const int32_t count = first.rows * first.columns;
    HostHandle vertices = utils.NewHandle(static_cast<uint32_t>(sizeof(MeshVertex)) * static_cast<uint32_t>(count));
    if (!vertices) {
        ReportError(input, output, StrAllocationError);
        return ErrOutOfMemory;
    }
    // The new block already exists here, so a failed allocation leaves the result as it was. Its
    // bounds and marker are kept.
    if (result.vertices) utils.DisposeHandle(result.vertices);
    result.rows = first.rows;
    result.columns = first.columns;
    result.vertices = vertices;

    const double keep = 1.0 - t;
    // With t = 0.25, the values 0 and 1 blend to 0.25. t is not clamped, so values outside 0 to 1
    // extrapolate.
    const auto blend = [&](float a, float b) { return static_cast<float>(a * keep + b * t); };
    const MeshVertex* a = VerticesOf(&first);
    const MeshVertex* b = VerticesOf(&second);
    auto* out = static_cast<MeshVertex*>(utils.LockHandle(vertices));
    for (int32_t i = 0; i < count; ++i) {
        const MeshPoint* pa = &a[i].point;
        const MeshPoint* pb = &b[i].point;
        MeshPoint* po = &out[i].point;
        for (int p = 0; p < 5; ++p)
            po[p] = {blend(pa[p].x, pb[p].x), blend(pa[p].y, pb[p].y)};
    }
    utils.UnlockHandle(vertices);
    return ErrNone;
}

HostError InterpolateMesh(HostInput* input, HostOutput* output, double t, HostHandle* left, HostHandle* right,
                          HostHandle* result) {
    Grid grid{};
    if (!input->effectReference) {
        // Without an effect reference the parameters are not read, and each side takes the finer
        // of the two meshes: 3 x 5 and 4 x 2 give 4 x 5.
        const Grid a = SurfaceGrid(*left);
        const Grid b = SurfaceGrid(*right);
        grid = {std::max(a.rows, b.rows), std::max(a.columns, b.columns)};
    } else if (const HostError error = ReadTargetGrid(input, grid); error != ErrNone) {
        return error;
    }

    HostHandle first = nullptr;
    HostHandle second = nullptr;
    HostError error = ResampleMesh(input, output, grid.rows, grid.columns, *left, &first);
    if (error == ErrNone) error = ResampleMesh(input, output, grid.rows, grid.columns, *right, &second);
    if (error == ErrNone) {
        // The target record must already exist; its vertices are replaced in place. It may be the
        // left or right mesh itself, since both have been resampled into temporaries by now.
        DistortionMesh* target = MeshOf(*result);
        error = target ? BlendMeshes(input, output, *MeshOf(first), *MeshOf(second), t, *target) : ErrBadParameter;
    }
    // Runs after success and failure alike. ResampleMesh sets its handle only on success, so a
    // failed one is still null and is skipped.
    for (HostHandle temporary : {first, second}) {
        if (temporary) {
            const HostError disposed = DisposeMesh(input, output, temporary);
            if (error == ErrNone) error = disposed;
        }
    }
    return error;
}
