// Frame set-up: the patch grid of the mesh, its deformed bounds and the output
// size and origin they give.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "deform/bezier_deform.h"
#include "deform/deform_list.h"
#include "shell/handlers.h"

namespace {

// The width and height allowance around the deformed box.
constexpr int32_t kOutputAllowance = 2;
// A left or top bound this close above a whole pixel counts as that pixel.
// Mesh vertices are float fractions of the layer (resampling evaluates them
// over the surface in float), so an outer edge meant to lie on a margin's
// whole pixel comes out a few float steps off: up to about 1/500 pixel at the
// 30000-pixel output limit. Rounded up, such a bound lost the whole outermost
// column or row. 1/64 pixel is well beyond that drift and well below anything
// a pixel centre, half a pixel away, could show.
constexpr double kWholePixelSlack = 1.0 / 64.0;

// The first whole pixel at or after the bound, allowing for the slack.
int32_t FirstPixel(float bound) {
    return static_cast<int32_t>(static_cast<float>(std::ceil(static_cast<double>(bound) - kWholePixelSlack)));
}

// Truncated toward zero; values a 16-bit bound cannot hold are refused, not wrapped.
bool TruncateToInt16(double value, int16_t& out) {
    const double truncated = std::trunc(value);
    if (!(truncated >= INT16_MIN && truncated <= INT16_MAX)) return false;
    out = static_cast<int16_t>(truncated);
    return true;
}

int16_t WrapToInt16(int64_t value) { return static_cast<int16_t>(static_cast<uint16_t>(value & 0xFFFF)); }

double Ratio(const HostRatio& r) { return static_cast<double>(r.num) / static_cast<double>(r.den); }

// A resolution ratio without a denominator has no size.
bool HasScale(const HostInput* input) { return input->scaleX.den != 0 && input->scaleY.den != 0; }

// Every vertex coordinate must be a number: a NaN or an infinity has no place
// in an output box.
bool HasFiniteVertices(const DistortionMesh& mesh) {
    const MeshVertex* v = VerticesOf(&mesh);
    if (!HasMeshSurface(mesh)) return true; // read as the default mesh
    const int64_t count = static_cast<int64_t>(mesh.rows) * mesh.columns;
    for (int64_t i = 0; i < count; ++i) {
        const MeshPoint* p = &v[i].point;
        for (int k = 0; k < 5; ++k)
            if (!std::isfinite(p[k].x) || !std::isfinite(p[k].y)) return false;
    }
    return true;
}

// Grids of at least this many cells are made on the host's workers, smaller
// ones on the calling thread, where they take less than a dispatch.
constexpr int32_t kSpreadCells = 64;
constexpr int32_t kHostChoosesCount = -1;

// What the workers share while they make a grid's cells: cell (r, c) is the
// mesh cell whose top-left vertex is (r, c), over its share of the source.
struct CellWork {
    const DistortionMesh* mesh;
    float cellW, cellH;
    Deform::TDeformList* grid;
    CellBounds* measured;
    std::atomic<int32_t> next{0};

    void Fill(int32_t r, int32_t c) const {
        Deform::TBezierDeform patch(Deform::TRect(static_cast<float>(c) * cellW, static_cast<float>(r) * cellH,
                                                  static_cast<float>(c + 1) * cellW,
                                                  static_cast<float>(r + 1) * cellH));
        patch.SetFromMeshCell(*mesh, r, c);
        grid->SetPatch(patch, static_cast<short>(r), static_cast<short>(c));
    }
};

// Rows of cells taken one at a time from a shared counter; each cell is made
// and measured as the calling thread alone would have, and each row's bounds
// folded left to right as GetGridBounds would.
HostError CellWorker(void* context, int32_t, int32_t, int32_t) {
    auto& work = *static_cast<CellWork*>(context);
    const int32_t columns = work.grid->columnCount;
    for (;;) {
        const int32_t r = work.next.fetch_add(1, std::memory_order_relaxed);
        if (r >= work.grid->rowCount) return ErrNone;
        Deform::TRect row = Deform::EmptyBounds();
        for (int32_t c = 0; c < columns; ++c) {
            work.Fill(r, c);
            const Deform::TDeform& patch = work.grid->patches[r][c];
            Deform::FoldBounds(row, patch.GetDeformedBounds());
            work.measured->areaBounds[static_cast<size_t>(r) * columns + c] =
                Deform::FoldedAreaBound(patch, kAreaProbe);
        }
        work.measured->rowBounds[static_cast<size_t>(r)] = row;
    }
}

HostError RefuseBounds(HostInput* input, HostOutput* output) {
    ReportError(input, output, StrBadParameter);
    return ErrBadParameter;
}

} // namespace

double CellBounds::AreaBound(int32_t row, int32_t column, const Deform::TDeform& patch) const {
    const int32_t r = row - firstRow, c = column - firstColumn;
    if (r >= 0 && r < rows && c >= 0 && c < columns && !areaBounds.empty())
        return areaBounds[static_cast<size_t>(r) * columns + c];
    return Deform::FoldedAreaBound(patch, kAreaProbe);
}

void PatchGridDisposer::operator()(Deform::TDeformList* grid) const {
    grid->DisposePatches();
    delete grid;
}

bool WriteMeshBounds(const HostInput* input, DistortionMesh& mesh) {
    const int16_t left = WrapToInt16(int64_t{input->outputOriginX} + input->sourceOriginX);
    const int16_t top = WrapToInt16(int64_t{input->outputOriginY} + input->sourceOriginY);
    int16_t right = 0, bottom = 0;
    if (!TruncateToInt16(left + input->layerWidth * Ratio(input->scaleX), right) ||
        !TruncateToInt16(top + input->layerHeight * Ratio(input->scaleY), bottom))
        return false;
    mesh.bounds = MeshBounds{top, left, bottom, right};
    return true;
}

HostError BuildPatchGrid(HostInput* input, HostParam* params, Deform::TDeformList** grid, const DistortionMesh& in,
                         CellBounds* measured) {
    return CodeOfExceptions([&]() -> HostError {
        const MeshSurface surface(in);
        const DistortionMesh& mesh = surface.get();
        const int32_t rows = mesh.rows;
        const int32_t columns = mesh.columns;
        const auto scaled = [](int32_t size, const HostRatio& r) {
            return static_cast<float>(static_cast<uint32_t>(size) * static_cast<uint32_t>(r.num) / r.den);
        };
        const float width = scaled(input->layerWidth, input->scaleX);
        const float height = scaled(input->layerHeight, input->scaleY);

        const HostImage& layer = params[ParamLayer].u.layer;
        const auto marginLeft = static_cast<float>(input->sourceOriginX);
        const auto marginTop = static_cast<float>(input->sourceOriginY);
        const float marginRight = std::trunc(static_cast<float>(layer.width) - width - marginLeft);
        const float marginBottom = std::trunc(static_cast<float>(layer.height) - height - marginTop);

        const float cellW = width / static_cast<float>(columns - 1);
        const float cellH = height / static_cast<float>(rows - 1);

        *grid = new Deform::TDeformList(static_cast<short>(rows - 1), static_cast<short>(columns - 1));
        CellWork cells{&mesh, cellW, cellH, *grid, nullptr};
        if (measured && (*grid)->patches && (*grid)->rowCount * (*grid)->columnCount >= kSpreadCells) {
            const auto count = static_cast<size_t>((*grid)->rowCount) * (*grid)->columnCount;
            measured->rowBounds.resize(static_cast<size_t>((*grid)->rowCount));
            measured->areaBounds.resize(count);
            measured->rows = (*grid)->rowCount;
            measured->columns = (*grid)->columnCount;
            measured->firstRow = marginTop != 0 ? 1 : 0;
            measured->firstColumn = marginLeft != 0 ? 1 : 0;
            cells.measured = measured;
            Deform::InitBinomials(); // before the workers read the table
            if (const HostError error = input->utils->IterateOnThreads(kHostChoosesCount, &cells, CellWorker)) {
                *measured = CellBounds();
                return error;
            }
        } else {
            for (int32_t c = 0; c < columns - 1; ++c)
                for (int32_t r = 0; r < rows - 1; ++r)
                    cells.Fill(r, c);
        }
        if (marginLeft != 0) (*grid)->AddColumnLeft(marginLeft);
        if (marginRight != 0) (*grid)->AddColumnRight(marginRight);
        if (marginTop != 0) (*grid)->AddRowTop(marginTop);
        if (marginBottom != 0) (*grid)->AddRowBottom(marginBottom);
        return ErrNone;
    });
}

HostError ComputeOutputBounds(HostInput* input, HostOutput* output, HostParam* params, OutputBounds& bounds,
                              PatchGrid* measured, CellBounds* measuredCells) {
    bounds = OutputBounds();
    DistortionMesh* mesh = MeshOf(params[ParamMesh].u.arb.value);
    if (!mesh) return ErrNone;
    if (!HasScale(input) || !HasFiniteVertices(*mesh) || !WriteMeshBounds(input, *mesh))
        return RefuseBounds(input, output);

    Deform::TRect box;
    Deform::TDeformList* built = nullptr;
    // A render's grid is made on the workers, a frame set-up's on the calling thread.
    CellBounds own;
    CellBounds& cells = measuredCells ? *measuredCells : own;
    cells = CellBounds();
    const HostError error = BuildPatchGrid(input, params, &built, *mesh, measured ? &cells : nullptr);
    PatchGrid grid(built);
    if (error != ErrNone) return error;
    grid->GetGridBounds(box, cells.rowBounds.empty() ? nullptr : cells.rowBounds.data(), cells.firstRow,
                        cells.firstColumn, cells.rows, cells.columns);

    // Only values within the output limit are converted to integers.
    const auto limit = static_cast<float>(kMaxOutputSize);
    if (!std::isfinite(box.left) || !std::isfinite(box.top) || std::fabs(box.left) > limit ||
        std::fabs(box.top) > limit)
        return RefuseBounds(input, output);
    bounds.x = FirstPixel(box.left);
    bounds.y = FirstPixel(box.top);
    const float boxWidth = box.right - box.left;
    const float boxHeight = box.bottom - box.top;
    if (!std::isfinite(boxWidth) || !std::isfinite(boxHeight) || std::fabs(boxWidth) > limit ||
        std::fabs(boxHeight) > limit)
        return RefuseBounds(input, output);
    bounds.width = static_cast<int32_t>(boxWidth) + kOutputAllowance;
    bounds.height = static_cast<int32_t>(boxHeight) + kOutputAllowance;
    if (measured) *measured = std::move(grid);
    return ErrNone;
}

HostError HandleFrameSetup(HostInput* input, HostOutput* output, HostParam* params, HostImage*) {
    OutputBounds box;
    const HostError result = ComputeOutputBounds(input, output, params, box);
    if (result == ErrBadParameter) return result;
    output->originH = WrapToInt16(int64_t{output->originH} - (int64_t{box.x} + input->sourceOriginX));
    output->originV = WrapToInt16(int64_t{output->originV} - (int64_t{box.y} + input->sourceOriginY));
    if (box.width > kMaxOutputSize || box.height > kMaxOutputSize) {
        ReportError(input, output, StrBadParameter);
        return ErrBadParameter;
    }
    output->width = box.width < 1 ? 1 : box.width;
    output->height = box.height < 1 ? 1 : box.height;
    return result;
}
