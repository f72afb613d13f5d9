// The render driver, in two passes of the host's worker threads: first every
// patch is subdivided, arranged and binned into bands of rows, patches taken
// a few at a time from a shared counter; then the workers take the bands of
// the output, clearing each just before drawing into it. Two dispatches a
// frame whatever the grid (one more, first, for a grid large enough to be
// made on the workers, and one for a mesh whose folded area must be probed
// against the work limit), the patches' set-up spread over the workers too,
// and the same bytes as drawing the patches one after another over a cleared
// output.
#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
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
constexpr int32_t kMostPatchesPerTake = 16;

// The work of one frame is bounded. A mesh may fold a layer many times over
// a small part of the output (an accordion of 30 pleats squeezed into a
// quarter of the layer draws its pixels 30 times over there) and still draw
// in milliseconds; what cannot be drawn is a mesh whose handles are thrown
// many layer widths out: its patches sweep areas hundreds of times the
// output's, for minutes, and hold gigabytes of shards. So a frame may draw
// kWorkBudget pixels (each shard's area, and one for each row it spans: a
// fraction of a second of drawing on a few cores) and hold kShardBudget
// shards (a shard and its binning take about 100 bytes: some 400 MB), and
// beyond that 16 times its output's pixels and a shard per 16 of them, so
// that the largest outputs draw real warps too. Beyond the bound the frame
// is refused as a bad parameter: the mesh cannot be drawn.
constexpr int64_t kWorkBudget = int64_t{1} << 28;  // pixels drawn
constexpr int64_t kShardBudget = int64_t{1} << 22; // shards
constexpr double kMaxOverdraw = 16;
constexpr double kOutputPixelsPerShard = 16;

// Shards the patches' storage may keep from one frame to the next (about
// 80 bytes each): beyond that a frame's storage is given back when it ends.
constexpr int64_t kKeptShards = int64_t{1} << 20;

// The patches' storage of the last frame, kept for the next, so that a frame
// like the one before allocates nothing for its shards and their binning. A
// render takes it for its duration; one running meanwhile makes its own.
struct PatchStore {
    std::unique_ptr<Deform::TPatchShards[]> patches;
    size_t count = 0;
};
std::mutex storeLock;
PatchStore keptStore;

PatchStore TakeStore(size_t count) {
    PatchStore store;
    {
        const std::lock_guard guard(storeLock);
        store = std::exchange(keptStore, PatchStore());
    }
    if (store.count < count) {
        store.patches.reset(); // given back before the larger array is made
        store.patches = std::make_unique<Deform::TPatchShards[]>(count);
        store.count = count;
    }
    return store;
}

void KeepStore(PatchStore store) {
    int64_t room = 0;
    for (size_t k = 0; k < store.count; ++k)
        room += store.patches[k].shards.Room();
    if (room > kKeptShards) return;
    const std::lock_guard guard(storeLock);
    if (!keptStore.patches) keptStore = std::exchange(store, PatchStore());
}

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
    std::vector<int32_t> outline; // each patch's edges on the grid's outline, which alone grow fringes
    Deform::TPatchShards* patches;
    const Deform::TShardRenderer* renderer;
    float x, y;
    Deform::TPoint margins;
    float tolerance;
    int64_t maxShards = 0;
    int64_t maxWork = 0;
    std::atomic<bool> failed{false}; // the others take no more patches
    std::atomic<bool> overLimit{false};
    // The counters every worker writes, each on a cache line of its own, so
    // that taking a patch or counting its work does not evict what the
    // others read: the counter, and the frame's work so far against its limits.
    alignas(64) std::atomic<int32_t> nextPatch{0};
    alignas(64) std::atomic<int64_t> shards{0};
    std::atomic<int64_t> work{0}; // the type's alignment pads the line out
};

double TriangleArea(double ax, double ay, double bx, double by, double cx, double cy) {
    return std::fabs((bx - ax) * (cy - ay) - (cx - ax) * (by - ay)) / 2;
}

// What drawing a patch's shards costs, in pixels: the pixels they cover, and
// one for each row a shard spans (its edges are stepped row by row).
int64_t DrawingWork(const Deform::TShardRenderer& renderer, const Deform::TShardList& shards) {
    double work = 0;
    for (int32_t k = 0; k < shards.count; ++k) {
        const Deform::TShard* s = shards.items[k];
        int first = 0, last = 0;
        if (!s || !renderer.RowsOf(*s, first, last)) continue;
        const Deform::TShardVertex* v = s->vertices;
        work += TriangleArea(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y) + (last - first + 1);
    }
    return static_cast<int64_t>(std::min(work, 9e18));
}

// Cuts and arranges patch `index`, and adds its shards and drawing work to the counts given.
void CutPatch(BuildContext& build, int32_t index, int64_t& shards, int64_t& work) {
    Deform::TDeform patch(*build.sources[static_cast<size_t>(index)]);
    patch.Translate(build.x, build.y, build.margins);
    patch.tolerance = build.tolerance;
    Deform::TPatchShards& target = build.patches[index];
    target.shards.Clear(); // what the store kept of an earlier frame
    {
        Deform::TSubdivDeform pieces(patch);
        pieces.UpdateFlatness(0);
        pieces.UpdateFlatness(1);
        pieces.BuildShards(target.shards, 0, 0);
    }
    target.shards.KeepBoundaryFlags(build.outline[static_cast<size_t>(index)]);
    build.renderer->Arrange(target.shards);
    shards += target.shards.count;
    work += DrawingWork(*build.renderer, target.shards);
}

// Counts beyond either limit refuse the frame; the others take no more patches.
bool OverLimit(BuildContext& build, int64_t shards, int64_t work) {
    if (shards <= build.maxShards && work <= build.maxWork) return false;
    build.overLimit.store(true, std::memory_order_relaxed);
    build.failed.store(true, std::memory_order_relaxed);
    return true;
}

// Patches are taken a few at a time, their counts added to the frame's once
// a take, so that the workers do not all write the counters' line for every
// patch. The frame is refused before a patch is binned when the counts so far
// pass a limit, and at the latest when the take is added: since the counts
// only grow, exactly the frames whose totals pass a limit are refused, as
// when each patch was added on its own.
HostError BuildTake(BuildContext& build, int32_t first, int32_t end) {
    int64_t shards = 0, work = 0; // the take's so far; each within its limit
    for (int32_t index = first; index < end; ++index) {
        CutPatch(build, index, shards, work);
        if (OverLimit(build, shards + build.shards.load(std::memory_order_relaxed),
                      work + build.work.load(std::memory_order_relaxed)))
            return ErrBadParameter;
        build.patches[index].Bin(*build.renderer);
    }
    const int64_t allShards = build.shards.fetch_add(shards, std::memory_order_relaxed) + shards;
    const int64_t allWork = build.work.fetch_add(work, std::memory_order_relaxed) + work;
    return OverLimit(build, allShards, allWork) ? ErrBadParameter : ErrNone;
}

// Each patch's folded area, patches taken from a shared counter; summed in
// the grid's order afterwards, so that the estimate is the same for any number
// of workers.
struct EstimateContext {
    const std::vector<const Deform::TDeform*>* sources;
    double* areas;
    std::atomic<int32_t> nextPatch{0};
};

HostError EstimateWorker(void* context, int32_t, int32_t, int32_t) {
    auto& estimate = *static_cast<EstimateContext*>(context);
    const auto count = static_cast<int32_t>(estimate.sources->size());
    for (;;) {
        const int32_t index = estimate.nextPatch.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return ErrNone;
        estimate.areas[index] = Deform::FoldedArea(*(*estimate.sources)[static_cast<size_t>(index)], kAreaProbe);
    }
}

// A take is an eighth of a worker's even share, at most kMostPatchesPerTake:
// the last takes stay short enough to even out the workers. An exception
// must not leave a host thread.
HostError BuildWorker(void* context, int32_t, int32_t, int32_t workers) {
    auto& build = *static_cast<BuildContext*>(context);
    const auto count = static_cast<int32_t>(build.sources.size());
    const int32_t take = std::clamp(count / (8 * std::max(workers, 1)), 1, kMostPatchesPerTake);
    return CodeOfExceptions(
        [&]() -> HostError {
            for (;;) {
                const int32_t first = build.nextPatch.fetch_add(take, std::memory_order_relaxed);
                if (first >= count || build.failed.load(std::memory_order_relaxed)) return ErrNone;
                if (const HostError error = BuildTake(build, first, std::min(first + take, count))) return error;
                if (build.overLimit.load(std::memory_order_relaxed)) return ErrBadParameter;
            }
        },
        [&](HostError) { build.failed.store(true, std::memory_order_relaxed); });
}

HostError RenderPatches(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage) {
    Deform::TRaster source = WrapImage(params[ParamLayer].u.layer, *outputImage);
    Deform::TRaster destination = WrapImage(*outputImage, *outputImage);
    // A premultiplied float layer is drawn premultiplied, into an output that is so too.
    source.buffer.premultiplied = destination.buffer.premultiplied =
        (outputImage->flags & HostImageFloat) && (outputImage->flags & HostImagePremultiplied);

    OutputBounds box;
    PatchGrid grid;
    CellBounds cells;
    if (const HostError error = ComputeOutputBounds(input, output, params, box, &grid, &cells)) return error;
    if (!grid) return ErrNone; // no mesh

    std::unique_ptr<Deform::TShardRenderer> renderer;
    if (input->quality == kBestQuality)
        renderer = std::make_unique<Deform::TSmoothShardRenderer>(&source, &destination);
    else
        renderer = std::make_unique<Deform::TShardRenderer>(&source, &destination);

    // The frame's drawing is estimated before any patch is cut, so that a mesh
    // far beyond the limit is refused at once. Most meshes are well within it
    // by a bound from their nets alone (most measured as the grid was made);
    // past the bound every patch is probed.
    BuildContext build;
    double bound = 0;
    for (int r = 0; r < grid->rowCount; ++r) {
        if (!grid->patches || !grid->patches[r]) continue;
        for (int c = 0; c < grid->columnCount; ++c) {
            build.sources.push_back(&grid->patches[r][c]);
            build.outline.push_back(grid->OutlineEdges(r, c));
            bound += cells.AreaBound(r, c, grid->patches[r][c]);
        }
    }
    PatchStore store = TakeStore(build.sources.size());
    Deform::TPatchShards* const patches = store.patches.get();
    build.patches = patches;
    build.renderer = renderer.get();
    build.x = static_cast<float>(box.x);
    build.y = static_cast<float>(box.y);
    build.margins = Deform::TPoint(static_cast<float>(input->sourceOriginX), static_cast<float>(input->sourceOriginY));
    build.tolerance = SubdivisionTolerance(input, params);
    const double outputPixels = static_cast<double>(destination.GetWidth()) * destination.GetHeight();
    build.maxShards = static_cast<int64_t>(outputPixels / kOutputPixelsPerShard) + kShardBudget;
    build.maxWork = static_cast<int64_t>(kMaxOverdraw * outputPixels) + kWorkBudget;
    HostError prepared = ErrNone;
    if (!(bound <= static_cast<double>(build.maxWork))) {
        std::vector<double> areas(build.sources.size());
        EstimateContext estimating{&build.sources, areas.data()};
        prepared = input->utils->IterateOnThreads(kHostChoosesCount, &estimating, EstimateWorker);
        double estimate = 0;
        for (const double area : areas)
            estimate += area;
        if (prepared == ErrNone && estimate > static_cast<double>(build.maxWork))
            build.overLimit.store(true, std::memory_order_relaxed);
    }
    if (prepared == ErrNone && !build.overLimit.load(std::memory_order_relaxed))
        prepared = input->utils->IterateOnThreads(kHostChoosesCount, &build, BuildWorker);
    if (build.overLimit.load(std::memory_order_relaxed)) {
        ReportError(input, output, StrBadParameter);
        prepared = ErrBadParameter;
    }

    // After a failure the drawing pass still clears the whole output.
    Deform::TFrameBands bands(patches, prepared == ErrNone ? static_cast<int32_t>(build.sources.size()) : 0,
                              destination.GetHeight());
    std::atomic<int32_t> stopCode{0};
    RenderContext context{&bands, renderer.get(), &destination, &stopCode, input};
    bands.PreparePass();
    const HostError drawn = input->utils->IterateOnThreads(kHostChoosesCount, &context, RenderWorker);
    KeepStore(std::move(store));
    return prepared != ErrNone ? prepared : drawn;
}

} // namespace

void ReleaseFrameStore() {
    const std::lock_guard guard(storeLock);
    keptStore = PatchStore();
}

float SubdivisionTolerance(const HostInput* input, const HostParam* params) {
    return QualityTolerance(input->layerWidth, input->layerHeight, params[ParamQuality].u.slider.value);
}

HostError RenderWorker(void* context, int32_t threadIndex, int32_t i, int32_t n) {
    if (!context) return ErrBadParameter;
    auto& render = *static_cast<RenderContext*>(context);
    // An exception must not leave a host thread; the bands it leaves are
    // cleared all the same, and the others stop at their next check.
    return CodeOfExceptions(
        [&] {
            Deform::THVProgress progress(threadIndex == 0 ? render.input : nullptr, render.stopCode);
            return render.bands->Pass(*render.renderer, *render.output, &progress, i, n);
        },
        [&](HostError code) {
            int32_t expected = 0;
            render.stopCode->compare_exchange_strong(expected, code);
            render.bands->ClearRest(*render.output);
        });
}

HostError HandleRender(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage) {
    if (!MeshOf(params[ParamMesh].u.arb.value)) return ErrNone;
    if (!outputImage) return ErrBadParameter;
    // Whatever was built is released on the way out, also when an allocation
    // fails (EffectMain gives the host its code); a code from the host or the
    // workers is passed on as it came.
    return RenderPatches(input, output, params, outputImage);
}
