// The render driver: the output is cleared on the host's worker threads; then,
// patch by patch, shards are cut on the calling thread and scan-converted on
// the workers.
#include <algorithm>
#include <memory>
#include <new>

#include "deform/deform_list.h"
#include "deform/raster.h"
#include "deform/shard.h"
#include "deform/shard_renderer.h"
#include "deform/smooth_renderer.h"
#include "deform/subdiv_deform.h"
#include "shell/handlers.h"
#include "shell/hv_progress.h"

namespace {

constexpr int32_t kChannels = 4;
constexpr int32_t kBestQuality = 1;
constexpr int32_t kHostChoosesCount = -1;
// Below this size (the larger side) the tolerance comes from Quality alone.
constexpr int32_t kSmallLayer = 180;
constexpr int32_t kPixelsPerToleranceStep = 120;

struct GridDisposer {
    void operator()(Deform::TDeformList* grid) const {
        grid->DisposePatches();
        delete grid;
    }
};

Deform::TRaster WrapImage(const HostImage& image, bool deep) {
    return Deform::TRaster(image.width, image.height, kChannels, image.rowBytes, image.data, deep, true);
}

// The output is cleared in one band of rows per worker: on the calling thread
// alone the clear takes as long as a third of the render.
HostError ClearWorker(void* context, int32_t, int32_t i, int32_t n) {
    Deform::TRaster& destination = *static_cast<Deform::TRaster*>(context);
    const int64_t rows = destination.GetHeight();
    destination.ClearRows(static_cast<int32_t>(rows * i / n), static_cast<int32_t>(rows * (i + 1) / n));
    return ErrNone;
}

HostError RenderPatches(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                        DistortionMesh& mesh) {
    const bool deep = (outputImage->flags & HostImageDeep) != 0;
    Deform::TRaster source = WrapImage(params[ParamLayer].u.layer, deep);
    Deform::TRaster destination = WrapImage(*outputImage, deep);

    int32_t x = 0, y = 0, w = 0, h = 0;
    if (const HostError error = ComputeOutputBounds(input, output, params, &x, &y, &w, &h))
        return error;

    Deform::TDeformList* built = nullptr;
    const HostError error = BuildPatchGrid(input, params, &built, mesh);
    const std::unique_ptr<Deform::TDeformList, GridDisposer> grid(built);
    if (error != ErrNone)
        return error;
    const float tolerance = SubdivisionTolerance(input, params);

    if (const HostError cleared = input->utils->IterateOnThreads(kHostChoosesCount, &destination, ClearWorker))
        return cleared;
    std::atomic<int32_t> stopCode{0};
    Deform::TShardList shards(0);
    std::unique_ptr<Deform::TShardRenderer> renderer;
    if (input->quality == kBestQuality)
        renderer = std::make_unique<Deform::TSmoothShardRenderer>(&source, &destination);
    else
        renderer = std::make_unique<Deform::TShardRenderer>(&source, &destination);
    RenderContext context{&shards, renderer.get(), &stopCode, input};

    const Deform::TPoint margins(static_cast<float>(input->sourceOriginX), static_cast<float>(input->sourceOriginY));
    HostError result = ErrNone;
    for (int r = 0; r < grid->rowCount && result == ErrNone; ++r) {
        if (!grid->patches || !grid->patches[r])
            continue;
        for (int c = 0; c < grid->columnCount && result == ErrNone; ++c) {
            Deform::TDeform patch(grid->patches[r][c]);
            patch.Translate(static_cast<float>(x), static_cast<float>(y), margins);
            patch.tolerance = tolerance;
            {
                Deform::TSubdivDeform pieces(patch);
                pieces.UpdateFlatness(0);
                pieces.UpdateFlatness(1);
                pieces.BuildShards(shards, 0, 0);
            }
            renderer->Prepare(shards);
            result = input->utils->IterateOnThreads(kHostChoosesCount, &context, RenderWorker);
            shards.Clear();
        }
    }
    return result;
}

} // namespace

float SubdivisionTolerance(const HostInput* input, const HostParam* params) {
    const int32_t m = std::max(input->layerWidth, input->layerHeight);
    // The declared range; a value beyond it would ask for endless subdivision.
    const double q = std::clamp(params[ParamQuality].u.slider.value, 1, 10);
    if (m < kSmallLayer)
        return static_cast<float>(3.0 - q * 0.275);
    const auto t = static_cast<double>(static_cast<float>(m / kPixelsPerToleranceStep));
    const double tolerance = t - ((t - 0.25) / 10) * q;
    return static_cast<float>(tolerance < 4.0 ? tolerance : 4.0);
}

HostError RenderWorker(void* context, int32_t threadIndex, int32_t i, int32_t n) {
    if (!context)
        return ErrBadParameter;
    // An exception must not leave a host thread.
    try {
        auto& render = *static_cast<RenderContext*>(context);
        Deform::THVProgress progress(threadIndex == 0 ? render.input : nullptr, render.stopCode);
        return render.renderer->RenderRange(*render.shards, i, render.shards->count, &progress, n);
    } catch (const std::bad_alloc&) {
        return ErrOutOfMemory;
    } catch (...) {
        return ErrBadParameter;
    }
}

HostError HandleRender(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage) {
    DistortionMesh* mesh = MeshOf(params[ParamMesh].u.arb.value);
    if (!mesh)
        return ErrNone;
    if (!outputImage)
        return ErrBadParameter;
    // Whatever was built is released on the way out; a code from the host or
    // the workers is passed on as it came.
    try {
        return RenderPatches(input, output, params, outputImage, *mesh);
    } catch (const std::bad_alloc&) {
        return ErrOutOfMemory;
    }
}
