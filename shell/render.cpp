// The render driver, in two passes of the host's worker threads: first every
// patch is subdivided, arranged and binned into bands of rows, patches taken
// one at a time from a shared counter; then the workers take the bands of the
// output, clearing each just before drawing into it. Two dispatches a frame
// whatever the grid, the patches' set-up spread over the workers too, and the
// same bytes as drawing the patches one after another over a cleared output.
#include <memory>
#include <new>
#include <atomic>
#include <vector>

#include "deform/deform_list.h"
#include "deform/frame_bands.h"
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

// The output image's depth decides for both images.
Deform::TRaster WrapImage(const HostImage& image, const HostImage& output) {
    const bool floating = (output.flags & HostImageFloat) != 0;
    const bool deep = (output.flags & HostImageDeep) != 0;
    return Deform::TRaster(image.width, image.height, kChannels, image.rowBytes, image.data, deep, true, floating);
}

// What the workers of the first pass share: the grid's patches in order, each
// cut into its own list.
struct BuildContext {
    std::vector<const Deform::TDeform*> sources;
    Deform::TPatchShards* patches;
    const Deform::TShardRenderer* renderer;
    float x, y;
    Deform::TPoint margins;
    float tolerance;
    std::atomic<int32_t> nextPatch{0};
    std::atomic<bool> failed{false}; // the others take no more patches
};

void BuildPatch(const BuildContext& build, int32_t index) {
    Deform::TDeform patch(*build.sources[static_cast<size_t>(index)]);
    patch.Translate(build.x, build.y, build.margins);
    patch.tolerance = build.tolerance;
    Deform::TPatchShards& target = build.patches[index];
    {
        Deform::TSubdivDeform pieces(patch);
        pieces.UpdateFlatness(0);
        pieces.UpdateFlatness(1);
        pieces.BuildShards(target.shards, 0, 0);
    }
    build.renderer->Arrange(target.shards);
    target.Bin(*build.renderer);
}

// An exception must not leave a host thread.
HostError BuildWorker(void* context, int32_t, int32_t, int32_t) {
    auto& build = *static_cast<BuildContext*>(context);
    try {
        for (;;) {
            const int32_t index = build.nextPatch.fetch_add(1, std::memory_order_relaxed);
            if (index >= static_cast<int32_t>(build.sources.size()) || build.failed.load(std::memory_order_relaxed))
                return ErrNone;
            BuildPatch(build, index);
        }
    } catch (const std::bad_alloc&) {
        build.failed.store(true, std::memory_order_relaxed);
        return ErrOutOfMemory;
    } catch (...) {
        build.failed.store(true, std::memory_order_relaxed);
        return ErrBadParameter;
    }
}

HostError RenderPatches(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                        DistortionMesh& mesh) {
    Deform::TRaster source = WrapImage(params[ParamLayer].u.layer, *outputImage);
    Deform::TRaster destination = WrapImage(*outputImage, *outputImage);

    int32_t x = 0, y = 0, w = 0, h = 0;
    if (const HostError error = ComputeOutputBounds(input, output, params, &x, &y, &w, &h))
        return error;

    Deform::TDeformList* built = nullptr;
    const HostError error = BuildPatchGrid(input, params, &built, mesh);
    const PatchGrid grid(built);
    if (error != ErrNone)
        return error;

    std::unique_ptr<Deform::TShardRenderer> renderer;
    if (input->quality == kBestQuality)
        renderer = std::make_unique<Deform::TSmoothShardRenderer>(&source, &destination);
    else
        renderer = std::make_unique<Deform::TShardRenderer>(&source, &destination);

    BuildContext build;
    for (int r = 0; r < grid->rowCount; ++r) {
        if (!grid->patches || !grid->patches[r])
            continue;
        for (int c = 0; c < grid->columnCount; ++c)
            build.sources.push_back(&grid->patches[r][c]);
    }
    const auto patches = std::make_unique<Deform::TPatchShards[]>(build.sources.size());
    build.patches = patches.get();
    build.renderer = renderer.get();
    build.x = static_cast<float>(x);
    build.y = static_cast<float>(y);
    build.margins = Deform::TPoint(static_cast<float>(input->sourceOriginX), static_cast<float>(input->sourceOriginY));
    build.tolerance = SubdivisionTolerance(input, params);
    const HostError prepared = input->utils->IterateOnThreads(kHostChoosesCount, &build, BuildWorker);

    // After a failure the drawing pass still clears the whole output.
    Deform::TFrameBands bands(patches.get(), prepared == ErrNone ? static_cast<int32_t>(build.sources.size()) : 0,
                              destination.GetHeight());
    std::atomic<int32_t> stopCode{0};
    RenderContext context{&bands, renderer.get(), &destination, &stopCode, input};
    bands.PreparePass();
    const HostError drawn = input->utils->IterateOnThreads(kHostChoosesCount, &context, RenderWorker);
    return prepared != ErrNone ? prepared : drawn;
}

} // namespace

float SubdivisionTolerance(const HostInput* input, const HostParam* params) {
    return QualityTolerance(input->layerWidth, input->layerHeight, params[ParamQuality].u.slider.value);
}

HostError RenderWorker(void* context, int32_t threadIndex, int32_t i, int32_t n) {
    if (!context)
        return ErrBadParameter;
    auto& render = *static_cast<RenderContext*>(context);
    HostError result = ErrNone;
    // An exception must not leave a host thread; the bands it leaves are
    // cleared all the same, and the others stop at their next check.
    try {
        Deform::THVProgress progress(threadIndex == 0 ? render.input : nullptr, render.stopCode);
        return render.bands->Pass(*render.renderer, *render.output, &progress, i, n);
    } catch (const std::bad_alloc&) {
        result = ErrOutOfMemory;
    } catch (...) {
        result = ErrBadParameter;
    }
    int32_t expected = 0;
    render.stopCode->compare_exchange_strong(expected, result);
    render.bands->ClearRest(*render.output);
    return result;
}

HostError HandleRender(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage) {
    DistortionMesh* mesh = MeshOf(params[ParamMesh].u.arb.value);
    if (!mesh)
        return ErrNone;
    if (!outputImage)
        return ErrBadParameter;
    // Whatever was built is released on the way out, also when an allocation
    // fails (EffectMain gives the host its code); a code from the host or the
    // workers is passed on as it came.
    return RenderPatches(input, output, params, outputImage, *mesh);
}
