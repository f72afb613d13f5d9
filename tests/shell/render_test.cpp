// The render driver: the patches cut and the frame drawn in two passes of the
// host's worker threads, the bytes of a render patch by patch, progress from
// the calling thread only, stop requests, the renderer chosen by the host's
// quality, and progress objects of the workers.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>

#include "deform/deform_list.h"
#include "deform/raster.h"
#include "deform/shard.h"
#include "deform/smooth_renderer.h"
#include "deform/subdiv_deform.h"
#include "fake_host.h"
#include "shell/hv_progress.h"

using namespace fakehost;

namespace {

constexpr HostError kStop = -128;

struct Image {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
    HostImage record() { return HostImage{0, pixels.data(), width * 4, width, height}; }
    const uint8_t* at(int32_t x, int32_t y) const { return &pixels[size_t(y * width + x) * 4]; }
};

// Random opaque pixels.
Image OpaqueNoise(int32_t width, int32_t height, uint32_t seed) {
    Image image{width, height, std::vector<uint8_t>(size_t(width * height * 4))};
    std::mt19937 random(seed);
    for (size_t i = 0; i < image.pixels.size(); ++i)
        image.pixels[i] = i % 4 == 0 ? 255 : uint8_t(random());
    return image;
}

class Render : public EffectTest {
protected:
    // A layer of `cells` patches side by side, 32 pixels each, random opaque pixels.
    void UseStrip(int32_t cells) {
        layer = OpaqueNoise(32 * cells, 32, 5);
        host.input.layerWidth = layer.width;
        host.input.layerHeight = layer.height;
        host.params[ParamLayer].u.layer = layer.record();
        if (host.mesh()) DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = IdentityMesh(host.input, host.output, 2, cells + 1);
    }
    // cells x cells patches whose points all move by up to `reach` each way,
    // so that patches fold and overlap one another.
    void UseJitteredMesh(int32_t cells, float reach, std::mt19937& random) {
        std::uniform_real_distribution<float> jitter(-reach, reach);
        if (host.mesh()) DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = MakeMesh(host.input, host.output, cells + 1, cells + 1, [&](int32_t r, int32_t c) {
            MeshVertex v = IdentityVertex(cells + 1, cells + 1, r, c);
            for (MeshPoint* p : {&v.point, &v.handleUp, &v.handleRight, &v.handleDown, &v.handleLeft}) {
                p->x += jitter(random);
                p->y += jitter(random);
            }
            return v;
        });
        host.params[ParamRows].u.slider.value = host.params[ParamColumns].u.slider.value = cells;
    }
    // FrameSetup, then Render into an output image the size it asked for,
    // filled with a pattern first.
    HostError Run(int32_t quality = 0) {
        host.ClearOutput();
        EXPECT_EQ(host.Call(CmdFrameSetup), 0);
        output.width = host.output.width;
        output.height = host.output.height;
        output.pixels.assign(size_t(output.width * output.height * 4), 0xCD);
        host.input.quality = quality;
        HostImage image = output.record();
        return host.Call(CmdRender, nullptr, &image);
    }
    // Every pixel of output columns [x0, x1) is the layer's (identity mesh).
    void ExpectLayerIn(int32_t x0, int32_t x1) {
        for (int32_t y = 0; y < layer.height; ++y)
            for (int32_t x = x0; x < x1; ++x)
                ASSERT_EQ(std::memcmp(output.at(x, y), layer.at(x, y), 4), 0) << x << ", " << y;
    }
    void ExpectTransparentFrom(int32_t x0) {
        for (int32_t y = 0; y < output.height; ++y)
            for (int32_t x = x0; x < output.width; ++x)
                ASSERT_EQ(output.at(x, y)[0], 0) << x << ", " << y;
    }

    Image layer, output;
};

} // namespace

TEST_F(Render, TwoPassesOfTheWorkersWhateverTheGrid) {
    struct Case {
        const char* name;
        int32_t cells; // 0: the default mesh
        int32_t left, top, right, bottom;
    };
    const Case cases[] = {
        {"default mesh", 0, 0, 0, 0, 0},         {"three cells", 3, 0, 0, 0, 0},      {"left margin", 3, 5, 0, 0, 0},
        {"left and top margins", 3, 5, 2, 0, 0}, {"all four margins", 1, 1, 2, 3, 4},
    };
    minihost::SetThreadCount(4);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseStrip(c.cells ? c.cells : 1);
        if (!c.cells) {
            DisposeMesh(&host.input, &host.output, host.mesh());
            ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &host.mesh()), 0);
        }
        Image source;
        source.width = layer.width + c.left + c.right;
        source.height = layer.height + c.top + c.bottom;
        source.pixels.assign(size_t(source.width * source.height * 4), 255);
        host.params[ParamLayer].u.layer = source.record();
        host.input.sourceOriginX = c.left;
        host.input.sourceOriginY = c.top;
        host.iterations = 0;
        ASSERT_EQ(Run(), 0);
        EXPECT_EQ(host.iterations, 2) << "the patches cut, then the frame drawn";
        // The margins' strips are patches too: with an opaque source every
        // pixel of its size is drawn.
        ASSERT_GE(output.width, source.width);
        ASSERT_GE(output.height, source.height);
        for (int32_t y = 0; y < source.height; ++y)
            for (int32_t x = 0; x < source.width; ++x)
                ASSERT_EQ(output.at(x, y)[0], 255) << x << ", " << y;
        host.input.sourceOriginX = host.input.sourceOriginY = 0;
    }
    EXPECT_EQ(host.offThreadCalls, 0) << "only the calling thread's worker calls the host";
    EXPECT_GT(host.abortCalls, 0);
    minihost::SetThreadCount(0);
}

// Frame set-up and render together over a layer image with margins: the
// output's origin is the image's own, and every pixel of the image, the
// outermost margin column and row included, reaches the output. Meshes the
// editor makes are resampled from the default mesh, whose outer vertices then
// land a hair inside the margins' whole pixels.
TEST_F(Render, MarginsReachTheOutputWhole) {
    struct Case {
        const char* name;
        int32_t width, height, marginX, marginY;
        int32_t rows, columns; // 0: the default mesh resampled to that many vertices
        bool resampled;
    };
    const Case cases[] = {
        {"identity 3 x 3, margins 3 and 2", 40, 30, 3, 2, 3, 3, false},
        {"default resampled to 11 x 11, 1-pixel margins", 1920, 1080, 1, 1, 11, 11, true},
        {"default resampled to 7 x 5, margins 2 and 3", 333, 217, 2, 3, 5, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image source = OpaqueNoise(c.width + 2 * c.marginX, c.height + 2 * c.marginY, 9);
        host.input.layerWidth = c.width;
        host.input.layerHeight = c.height;
        host.input.sourceOriginX = c.marginX;
        host.input.sourceOriginY = c.marginY;
        host.params[ParamLayer].u.layer = source.record();
        if (host.mesh()) DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = nullptr;
        if (c.resampled) {
            HostHandle start = nullptr;
            ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &start), 0);
            ASSERT_EQ(ResampleMesh(&host.input, &host.output, c.rows, c.columns, start, &host.mesh()), 0);
            DisposeMesh(&host.input, &host.output, start);
        } else {
            host.mesh() = IdentityMesh(host.input, host.output, c.rows, c.columns);
        }
        for (const int32_t quality : {0, 1}) {
            SCOPED_TRACE(quality);
            ASSERT_EQ(Run(quality), 0);
            EXPECT_EQ(host.output.originH, 0) << "the output starts where the image does";
            EXPECT_EQ(host.output.originV, 0);
            ASSERT_GE(output.width, source.width);
            ASSERT_GE(output.height, source.height);
            int64_t missing = 0, changed = 0;
            for (int32_t y = 0; y < source.height; ++y)
                for (int32_t x = 0; x < source.width; ++x) {
                    missing += output.at(x, y)[0] < (quality ? 128 : 255);
                    changed += quality == 0 && std::memcmp(output.at(x, y), source.at(x, y), 4) != 0;
                }
            EXPECT_EQ(missing, 0);
            EXPECT_EQ(changed, 0) << "the nearest pixel of an unmoved layer is its own";
        }
    }
    host.input.sourceOriginX = host.input.sourceOriginY = 0;
}

TEST_F(Render, TheFrameIsTheOneDrawnPatchByPatchOnAnyNumberOfThreads) {
    // Folded patches that overlap one another, so that the order of the
    // patches and of their shards shows in the pixels; a grid small enough to
    // be made on the calling thread, and one large enough for the workers.
    for (const int32_t kCells : {4, 9}) {
        SCOPED_TRACE(kCells);
        layer.width = layer.height = 24 * kCells;
        layer.pixels.resize(size_t(layer.width * layer.height * 4));
        std::mt19937 random(11);
        for (size_t i = 0; i < layer.pixels.size(); ++i)
            layer.pixels[i] = i % 4 == 0 ? uint8_t(random() % 2 ? 255 : random()) : uint8_t(random());
        host.input.layerWidth = layer.width;
        host.input.layerHeight = layer.height;
        host.params[ParamLayer].u.layer = layer.record();
        UseJitteredMesh(kCells, 0.2f, random);

        for (const int32_t quality : {0, 1}) {
            SCOPED_TRACE(quality);
            // The reference: the output cleared, then each patch cut and drawn
            // over what the earlier ones left.
            host.ClearOutput();
            ASSERT_EQ(host.Call(CmdFrameSetup), 0);
            Image expected;
            expected.width = host.output.width;
            expected.height = host.output.height;
            expected.pixels.assign(size_t(expected.width * expected.height * 4), 0);
            {
                Deform::TRaster source(layer.width, layer.height, 4, layer.width * 4, layer.pixels.data(), false, true);
                Deform::TRaster destination(expected.width, expected.height, 4, expected.width * 4,
                                            expected.pixels.data(), false, true);
                destination.Clear();
                host.input.quality = quality;
                OutputBounds box;
                ASSERT_EQ(ComputeOutputBounds(&host.input, &host.output, host.params, box), 0);
                Deform::TDeformList* grid = nullptr;
                ASSERT_EQ(BuildPatchGrid(&host.input, host.params, &grid, *MeshOf(host.mesh())), 0);
                std::unique_ptr<Deform::TShardRenderer> renderer;
                if (quality == 1)
                    renderer = std::make_unique<Deform::TSmoothShardRenderer>(&source, &destination);
                else
                    renderer = std::make_unique<Deform::TShardRenderer>(&source, &destination);
                Deform::TShardList shards(0);
                for (int r = 0; r < grid->rowCount; ++r)
                    for (int c = 0; c < grid->columnCount; ++c) {
                        Deform::TDeform patch(grid->patches[r][c]);
                        patch.Translate(float(box.x), float(box.y), Deform::TPoint(0.0f, 0.0f));
                        patch.tolerance = SubdivisionTolerance(&host.input, host.params);
                        Deform::TSubdivDeform pieces(patch);
                        pieces.UpdateFlatness(0);
                        pieces.UpdateFlatness(1);
                        pieces.BuildShards(shards, 0, 0);
                        shards.KeepBoundaryFlags(grid->OutlineEdges(r, c));
                        renderer->RenderAll(shards, nullptr);
                        shards.Clear();
                    }
                grid->DisposePatches();
                delete grid;
            }
            for (const int32_t threads : {1, 2, 3, 8}) {
                SCOPED_TRACE(threads);
                minihost::SetThreadCount(threads);
                ASSERT_EQ(Run(quality), 0);
                EXPECT_TRUE(pixeltest::SamePixels(output.pixels, expected.pixels, expected.width));
            }
        }
    }
    minihost::SetThreadCount(0);
}

// Workers draw bands in rows of their own and write them out: at every
// depth, into rows padded past their pixels and starting part-way through a
// cache line, the frame is the one a lone worker draws in place, and neither
// the padding nor the bytes around the image are touched.
TEST_F(Render, PaddedRowsOffTheCacheLinesAtEveryDepthOnAnyNumberOfThreads) {
    constexpr int32_t kCells = 3;
    constexpr int32_t kSide = 21 * kCells;
    host.input.layerWidth = host.input.layerHeight = kSide;
    std::mt19937 random(17);
    UseJitteredMesh(kCells, 0.25f, random);
    const struct {
        const char* name;
        int32_t flags;
        int32_t channelBytes;
    } depths[] = {{"8 bits", 0, 1}, {"16 bits", HostImageDeep, 2}, {"float", HostImageFloat, 4}};
    constexpr size_t kOffset = 4;    // past a 64-byte boundary
    constexpr int32_t kPadding = 20; // bytes past a row's pixels
    constexpr uint8_t kUntouched = 0xCD;
    for (const auto& depth : depths) {
        SCOPED_TRACE(depth.name);
        const int32_t pixelBytes = 4 * depth.channelBytes;
        std::vector<uint8_t> layerBytes(size_t(kSide * kSide * pixelBytes));
        for (size_t i = 0; i < layerBytes.size(); i += size_t(depth.channelBytes)) {
            const bool alpha = i / size_t(depth.channelBytes) % 4 == 0;
            if (depth.channelBytes == 4) {
                const float value = alpha ? 1.0f : float(random() % 1000) / 250.0f - 1.0f;
                std::memcpy(&layerBytes[i], &value, 4);
            } else if (depth.channelBytes == 2) {
                const uint16_t value = alpha ? 32768 : uint16_t(random() % 32769);
                std::memcpy(&layerBytes[i], &value, 2);
            } else {
                layerBytes[i] = alpha ? 255 : uint8_t(random());
            }
        }
        host.params[ParamLayer].u.layer = HostImage{depth.flags, layerBytes.data(), kSide * pixelBytes, kSide, kSide};
        host.ClearOutput();
        ASSERT_EQ(host.Call(CmdFrameSetup), 0);
        const int32_t width = host.output.width, height = host.output.height;
        const int32_t rowBytes = width * pixelBytes + kPadding;
        std::vector<uint8_t> alone;
        for (const int32_t threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(threads);
            minihost::SetThreadCount(threads);
            std::vector<uint8_t> memory(size_t(rowBytes) * size_t(height) + 192, kUntouched);
            const size_t start = (64 - reinterpret_cast<uintptr_t>(memory.data()) % 64) % 64 + 64 + kOffset;
            HostImage image{depth.flags, memory.data() + start, rowBytes, width, height};
            ASSERT_EQ(host.Call(CmdRender, nullptr, &image), 0);
            const size_t end = start + size_t(rowBytes) * size_t(height);
            for (size_t i = 0; i < memory.size(); ++i) {
                const bool pixel = i >= start && i < end && (i - start) % size_t(rowBytes) < size_t(width * pixelBytes);
                if (!pixel) {
                    ASSERT_EQ(memory[i], kUntouched) << "byte " << long(i) - long(start);
                }
            }
            const std::vector<uint8_t> frame(memory.begin() + long(start), memory.begin() + long(end));
            if (alone.empty())
                alone = frame;
            else
                EXPECT_TRUE(pixeltest::SameChannelBytes(frame, alone, width, size_t(rowBytes), depth.channelBytes));
        }
    }
    minihost::SetThreadCount(0);
}

TEST_F(Render, AStopLeavesWholeBandsDrawnAndTheRestTransparent) {
    struct Case {
        const char* name;
        int stopAtCall;  // the host's answer to this call is the stop
        bool byProgress; // through ShowProgress rather than ShouldAbort
        int32_t threads;
        int drawnRows; // on one thread: the rows drawn before the stop
    };
    // Three flat patches, six shards, over the 33 rows of the output, five
    // bands: on one thread the bands report the shards up to 1, 2, 3, 4 and 6.
    const Case cases[] = {
        {"abort at the first call", 1, false, 1, 8},
        {"abort at the third call", 3, false, 1, 24},
        {"progress refused at the fourth call", 4, true, 1, 32},
        {"abort on three threads", 1, false, 3, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        minihost::SetThreadCount(c.threads);
        UseStrip(3);
        int calls = 0;
        const auto stop = [&] { return ++calls >= c.stopAtCall ? kStop : 0; };
        host.shouldAbort = c.byProgress ? std::function<HostError()>() : stop;
        host.showProgress =
            c.byProgress ? [&](int32_t, int32_t) { return stop(); } : std::function<HostError(int32_t, int32_t)>();
        EXPECT_EQ(Run(), kStop);
        EXPECT_EQ(calls, c.stopAtCall) << "nothing asked after the stop";
        // Each band is drawn whole or left transparent, never the pattern of before.
        for (int32_t top = 0; top < output.height; top += 8) {
            const bool drawn = output.at(0, top)[0] == 255;
            if (c.drawnRows >= 0) {
                EXPECT_EQ(drawn, top < c.drawnRows) << top;
            }
            for (int32_t y = top; y < std::min(top + 8, output.height); ++y)
                for (int32_t x = 0; x < layer.width; ++x) {
                    if (drawn) {
                        ASSERT_EQ(std::memcmp(output.at(x, y), layer.at(x, y), 4), 0) << x << ", " << y;
                    } else {
                        ASSERT_EQ(output.at(x, y)[0], 0) << x << ", " << y;
                    }
                }
        }
        host.shouldAbort = nullptr;
        host.showProgress = nullptr;
    }
    minihost::SetThreadCount(0);
}

TEST_F(Render, ProgressCountsTheCallingThreadsShare) {
    minihost::SetThreadCount(1);
    UseStrip(1);
    int32_t expected = 1, total = 0;
    bool ordered = true;
    host.showProgress = [&](int32_t current, int32_t n) {
        ordered = ordered && current == expected++ && n > 0 && current <= n;
        total = n;
        return 0;
    };
    ASSERT_EQ(Run(), 0);
    EXPECT_TRUE(ordered);
    EXPECT_EQ(host.progressCalls, total) << "one step per item, up to the total";
    EXPECT_EQ(host.abortCalls, total) << "a stop check before every step";
    minihost::SetThreadCount(0);
}

TEST_F(Render, TheBestQualityAloneSmoothsTheOutline) {
    UseStrip(1);
    Vertices(host.mesh())[1].point.y += 0.3f; // a slanted top edge
    for (const int32_t quality : {1, 0, 2, 5}) {
        SCOPED_TRACE(quality);
        ASSERT_EQ(Run(quality), 0);
        int partial = 0;
        for (int32_t y = 0; y < output.height; ++y)
            for (int32_t x = 0; x < output.width; ++x)
                partial += output.at(x, y)[0] != 0 && output.at(x, y)[0] != 255;
        if (quality == 1) {
            EXPECT_GT(partial, 0);
        } else {
            EXPECT_EQ(partial, 0);
        }
    }
}

TEST_F(Render, ExceptionsInAWorkerBecomeCodes) {
    minihost::SetThreadCount(2);
    for (const RaisedInService& c : ExceptionsOfServices()) {
        SCOPED_TRACE(c.name);
        UseStrip(2);
        host.hook = [&](std::string_view service) {
            if (service == "ShouldAbort") c.raise();
        };
        c.ExpectCode(Run());
        EXPECT_EQ(host.iterations, 2) << "the patches cut, then the frame drawn";
        for (int32_t y = 0; y < output.height; ++y)
            for (int32_t x = 0; x < output.width; ++x)
                ASSERT_TRUE(output.at(x, y)[0] == 0 || output.at(x, y)[0] == 255)
                    << "left as it was: " << x << ", " << y;
        host.hook = nullptr;
        host.iterations = 0;
    }
    minihost::SetThreadCount(0);
}

TEST_F(Render, RefusedMeshesLeaveTheOutputAlone) {
    UseStrip(1);
    Vertices(host.mesh())[0].handleRight.y = std::nanf("");
    HostImage image = layer.record(); // any image: it must stay as it is
    const std::vector<uint8_t> before = layer.pixels;
    host.ClearOutput();
    EXPECT_EQ(host.Call(CmdRender, nullptr, &image), ErrBadParameter);
    EXPECT_EQ(host.Message(), "Bad parameter");
    EXPECT_EQ(layer.pixels, before);
    EXPECT_EQ(host.iterations, 0);
}

TEST_F(Render, WithoutAMeshNothingIsDrawn) {
    UseStrip(1);
    DisposeMesh(&host.input, &host.output, host.mesh());
    host.mesh() = nullptr;
    HostImage image = layer.record();
    const std::vector<uint8_t> before = layer.pixels;
    EXPECT_EQ(host.Call(CmdRender, nullptr, &image), 0);
    EXPECT_EQ(layer.pixels, before);
}

TEST(RenderWorker, WithoutAContext) { EXPECT_EQ(RenderWorker(nullptr, 0, 0, 1), ErrBadParameter); }

TEST(HVProgress, HostCallsAndTheSharedStopCode) {
    FakeHost host;
    std::atomic<int32_t> stop{0};
    HostError abortAnswer = 0, progressAnswer = 0;
    host.shouldAbort = [&] { return abortAnswer; };
    host.showProgress = [&](int32_t, int32_t) { return progressAnswer; };

    // Without a host: no progress, and only the shared code stops it.
    Deform::THVProgress worker(nullptr, &stop);
    worker.SetTotal(5);
    EXPECT_EQ(worker.Step(), 0);
    EXPECT_EQ(worker.current, 1);
    EXPECT_EQ(worker.CheckAbort(), 0);

    // With a host but no total, Step does not report.
    Deform::THVProgress first(&host.input, &stop);
    EXPECT_EQ(first.Step(), 0);
    EXPECT_EQ(host.progressCalls, 0);
    first.SetTotal(4);
    EXPECT_EQ(first.Step(), 0);
    EXPECT_EQ(host.progressCalls, 1);

    // A refused progress stops only the one that reported it.
    progressAnswer = kStop;
    EXPECT_EQ(first.Step(), kStop);
    EXPECT_EQ(stop.load(), 0);
    EXPECT_EQ(worker.CheckAbort(), 0);

    // The host's stop request reaches every worker through the shared code.
    EXPECT_EQ(first.CheckAbort(), 0);
    abortAnswer = kStop;
    EXPECT_EQ(first.CheckAbort(), kStop);
    EXPECT_EQ(stop.load(), kStop);
    EXPECT_EQ(worker.CheckAbort(), kStop);
    const int asked = host.abortCalls;
    abortAnswer = 0;
    EXPECT_EQ(first.CheckAbort(), kStop) << "once set, the code stays for the pass";
    EXPECT_EQ(host.abortCalls, asked) << "and the host is not asked again";

    // Without a shared code the host's answer is all there is.
    Deform::THVProgress alone(&host.input, nullptr);
    abortAnswer = 9;
    EXPECT_EQ(alone.CheckAbort(), 9);
}
