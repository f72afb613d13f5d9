// The command handlers behind the entry point, and the frame set-up and render
// pieces they share.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "deform/deform.h"

#include "mesh/mesh.h"
#include "shell/effect.h"

namespace Deform {
class TDeformList;
class TFrameBands;
class TRaster;
class TShardRenderer;
} // namespace Deform

// The table the effect hands to LoadStrings: English key texts.
extern const HostStringTableDescriptor StringTableDescriptor;

HostError HandleAbout(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);
HostError HandleGlobalSetup(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);
HostError HandleGlobalSetdown(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);
HostError HandleParamsSetup(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);
HostError HandleFrameSetup(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);
HostError HandleRender(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage);

// Neither output dimension may exceed this.
constexpr int32_t kMaxOutputSize = MaxOutputSide;

// Owns a patch grid: disposes its patches, then the grid.
struct PatchGridDisposer {
    void operator()(Deform::TDeformList* grid) const;
};
using PatchGrid = std::unique_ptr<Deform::TDeformList, PatchGridDisposer>;

// Points a side of the probe that estimates a patch's folded area.
constexpr int kAreaProbe = 16;

// What was measured of a grid's mesh cells as they were made, the cells at
// grid rows firstRow .. firstRow + rows - 1 and columns firstColumn ..
// firstColumn + columns - 1 (none when nothing was measured): each row's
// deformed bounds as GetGridBounds folds them, and row by row each cell's
// FoldedAreaBound(cell, kAreaProbe).
struct CellBounds {
    std::vector<Deform::TRect> rowBounds;
    std::vector<double> areaBounds;
    int32_t firstRow = 0, firstColumn = 0, rows = 0, columns = 0;

    // The FoldedAreaBound of the grid's patch at (row, column), measured or not.
    double AreaBound(int32_t row, int32_t column, const Deform::TDeform& patch) const;
};

// The output box: its offsets from the layer's top-left corner and its size,
// all at the render resolution.
struct OutputBounds {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The output box of the frame (all zero without a mesh). On the way it writes the layer's
// rectangle into the mesh's bounds (WriteMeshBounds), which scale the
// vertices of the patches it builds. A layer rectangle beyond the 16-bit
// bounds, and deformed bounds that are not finite or lie beyond the output
// limit, are refused with "Bad parameter". With `grid`, the patches it
// measured are handed over when it succeeds (the render draws the very same),
// and with `cells` too what was measured of them on the host's workers.
HostError ComputeOutputBounds(HostInput* input, HostOutput* output, HostParam* params, OutputBounds& bounds,
                              PatchGrid* grid = nullptr, CellBounds* cells = nullptr);
// Stores the grid at *grid as soon as it exists; the caller disposes it, also
// after a failure. An allocation that fails is its result, ErrOutOfMemory,
// not an exception: the grid built so far stays for the caller to dispose.
// With `measured`, a large grid's cells are made on the host's workers and
// their bounds measured there.
HostError BuildPatchGrid(HostInput* input, HostParam* params, Deform::TDeformList** grid, const DistortionMesh& mesh,
                         CellBounds* measured = nullptr);

// Writes the layer's rectangle in output pixels into the mesh's bounds; false,
// with the bounds unchanged, when the rectangle does not fit their 16 bits.
bool WriteMeshBounds(const HostInput* input, DistortionMesh& mesh);

float SubdivisionTolerance(const HostInput* input, const HostParam* params);

// Gives back the shard storage a render keeps for the next frame.
void ReleaseFrameStore();

// What the worker threads of the frame's drawing pass share.
struct RenderContext {
    Deform::TFrameBands* bands;
    Deform::TShardRenderer* renderer;
    Deform::TRaster* output;
    std::atomic<int32_t>* stopCode;
    HostInput* input;
};

HostError RenderWorker(void* context, int32_t threadIndex, int32_t i, int32_t n);
