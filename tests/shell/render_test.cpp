// The render driver: patches one after another on the host's worker threads,
// progress from the calling thread only, stop requests, the renderer chosen by
// the host's quality, and progress objects of the workers.
#include <atomic>
#include <new>
#include <random>
#include <stdexcept>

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

class Render : public EffectTest {
protected:
    // A layer of `cells` patches side by side, 32 pixels each, random opaque pixels.
    void UseStrip(int32_t cells) {
        layer.width = 32 * cells;
        layer.height = 32;
        layer.pixels.resize(size_t(layer.width * layer.height * 4));
        std::mt19937 random(5);
        for (size_t i = 0; i < layer.pixels.size(); ++i)
            layer.pixels[i] = i % 4 == 0 ? 255 : uint8_t(random());
        host.input.layerWidth = layer.width;
        host.input.layerHeight = layer.height;
        host.params[ParamLayer].u.layer = layer.record();
        if (host.mesh())
            DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = IdentityMesh(host.input, host.output, 2, cells + 1);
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

TEST_F(Render, EveryPatchOnTheWorkersAndTheWholeOutputCleared) {
    minihost::SetThreadCount(4);
    UseStrip(3);
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(host.iterations, 1 + 3) << "one pass of the workers to clear, then one per patch";
    ExpectLayerIn(0, layer.width);
    ExpectTransparentFrom(layer.width);
    EXPECT_EQ(host.offThreadCalls, 0) << "only the calling thread's worker calls the host";
    EXPECT_GT(host.abortCalls, 0);
    minihost::SetThreadCount(0);
}

TEST_F(Render, OnePassPerPatchOfTheGridAndItsMarginStrips) {
    struct Case {
        const char* name;
        int32_t cells; // 0: the default mesh
        int32_t left, top, right, bottom;
        int passes;
    };
    const Case cases[] = {
        {"default mesh", 0, 0, 0, 0, 0, 1},  {"three cells", 3, 0, 0, 0, 0, 3},
        {"left margin", 3, 5, 0, 0, 0, 4},   {"left and top margins", 3, 5, 2, 0, 0, 8},
        {"all four margins", 1, 1, 2, 3, 4, 9},
    };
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
        EXPECT_EQ(host.iterations, 1 + c.passes) << "the clear, then the patches";
        host.input.sourceOriginX = host.input.sourceOriginY = 0;
    }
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
        Image source;
        source.width = c.width + 2 * c.marginX;
        source.height = c.height + 2 * c.marginY;
        source.pixels.resize(size_t(source.width * source.height * 4));
        std::mt19937 random(9);
        for (size_t i = 0; i < source.pixels.size(); ++i)
            source.pixels[i] = i % 4 == 0 ? 255 : uint8_t(random());
        host.input.layerWidth = c.width;
        host.input.layerHeight = c.height;
        host.input.sourceOriginX = c.marginX;
        host.input.sourceOriginY = c.marginY;
        host.params[ParamLayer].u.layer = source.record();
        if (host.mesh())
            DisposeMesh(&host.input, &host.output, host.mesh());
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

TEST_F(Render, AStopEndsTheRenderAfterThePatchItCameIn) {
    struct Case {
        const char* name;
        int stopInPass;  // the patch in whose pass the host asks to stop
        bool byProgress; // through ShowProgress rather than ShouldAbort
        int32_t threads;
    };
    // A flat patch is two shards: with more workers than that the calling
    // thread's share has no total, and so no progress to refuse.
    const Case cases[] = {
        {"abort in the first patch", 1, false, 3},
        {"abort in the second patch", 2, false, 3},
        {"progress refused in the second patch", 2, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        minihost::SetThreadCount(c.threads);
        UseStrip(3);
        host.iterations = 0;
        // The first pass of the workers clears the output.
        const auto stop = [&] { return host.iterations > c.stopInPass ? kStop : 0; };
        host.shouldAbort = c.byProgress ? std::function<HostError()>() : stop;
        host.showProgress = c.byProgress ? [&](int32_t, int32_t) { return stop(); }
                                         : std::function<HostError(int32_t, int32_t)>();
        EXPECT_EQ(Run(), kStop);
        EXPECT_EQ(host.iterations, 1 + c.stopInPass) << "no patch after the stop";
        // The patches before the stop are whole; those after it transparent.
        ExpectLayerIn(0, 32 * (c.stopInPass - 1) - 1);
        ExpectTransparentFrom(32 * c.stopInPass + 1);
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
            if (service == "ShouldAbort")
                c.raise();
        };
        c.ExpectCode(Run());
        EXPECT_EQ(host.iterations, 1 + 1) << "the clear and the first patch";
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
