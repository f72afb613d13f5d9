// Frames rendered through our host with the real module: identity, a known
// warp against an independent evaluation, seams, threads, resolutions,
// keyframes and motion blur.
#include <dlfcn.h>
#include <stdlib.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <numbers>
#include <thread>
#include <utility>

#include "instance_fixture.h"
#include "minihost/project.h"
#include "module_fixture.h"

using namespace minihost;
using testmesh::Mesh;

namespace {

// The layer's own rectangle of a render.
Image LayerPart(const RenderResult& r, int32_t w, int32_t h) { return Crop(r.image, -r.offsetX, -r.offsetY, w, h); }

} // namespace

using RenderTest = EffectTest;

TEST_F(RenderTest, IdentityMeshReproducesTheLayer) {
    struct Case {
        const char* name;
        Depth depth;
        Mesh mesh;
        Margins margins;
        Resolution resolution = Resolution::Full;
    };
    const Case cases[] = {
        {"default mesh, 8-bit", Depth::Bits8, testmesh::Identity(2, 2), {}},
        {"default mesh, 16-bit", Depth::Bits16, testmesh::Identity(2, 2), {}},
        {"4 x 3 cells, 8-bit", Depth::Bits8, testmesh::Identity(4, 5), {}},
        {"4 x 3 cells, 16-bit", Depth::Bits16, testmesh::Identity(4, 5), {}},
        {"with margins", Depth::Bits8, testmesh::Identity(2, 2), {3, 2, 4, 1}},
        // The module sees the host's downsampled layer and reproduces it.
        {"half resolution, 16-bit", Depth::Bits16, testmesh::Identity(3, 3), {}, Resolution::Half},
        {"third resolution with margins", Depth::Bits8, testmesh::Identity(2, 2), {1, 2, 0, 3}, Resolution::Third},
        {"quarter resolution", Depth::Bits8, testmesh::Identity(2, 2), {}, Resolution::Quarter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image full = RandomLayer(64, 48, c.depth, false);
        const Image layer = Downsample(full, c.resolution);
        const int32_t w = layer.width(), h = layer.height();
        UseMesh(c.mesh);
        RenderOptions options;
        options.margins = c.margins;
        options.resolution = c.resolution;
        const RenderResult r = instance->Render(full, options);
        EXPECT_EQ(r.offsetX, -c.margins.left);
        EXPECT_EQ(r.offsetY, -c.margins.top);
        EXPECT_EQ(r.image.depth(), c.depth);
        EXPECT_TRUE(pixeltest::SameImage(LayerPart(r, w, h), layer));
        // Nothing is drawn outside the layer.
        for (int32_t y = 0; y < r.image.height(); ++y)
            for (int32_t x = 0; x < r.image.width(); ++x) {
                const int32_t lx = x + r.offsetX, ly = y + r.offsetY;
                if (lx < 0 || ly < 0 || lx >= w || ly >= h) {
                    ASSERT_EQ(r.image.at(x, y, kAlpha), 0) << x << ", " << y;
                }
            }
    }
    // The default mesh itself, as ParamsSetup declared it.
    instance->SetMesh(instance->defaultMesh());
    const Image layer = RandomLayer(64, 48, Depth::Bits8, false, 3);
    const RenderResult r = instance->Render(layer, {});
    EXPECT_EQ(r.image.width(), 66);
    EXPECT_EQ(r.image.height(), 50);
    EXPECT_TRUE(pixeltest::SameImage(LayerPart(r, 64, 48), layer));
    EXPECT_EQ(r.patches, 1);
}

// Every opaque output pixel shows the source pixel whose image under the
// bicubic surface lies at that pixel, within the subdivision tolerance and the
// half-pixel of nearest-pixel sampling.
TEST_F(RenderTest, WarpAgreesWithTheBicubicSurface) {
    constexpr int32_t W = 160, H = 120;
    const Image layer = CoordinateLayer(W, H);
    for (const Mesh& mesh : {testmesh::Bent(), testmesh::CurvedInterior()}) {
        UseMesh(mesh);
        // A layer under 180 pixels a side: 3 - Quality x 0.275 pixels.
        for (const auto& [quality, tolerance] : {std::pair{10, 0.25}, std::pair{8, 0.8}}) {
            SCOPED_TRACE("quality " + std::to_string(quality) + ", " + std::to_string(mesh.rows) + " vertex rows");
            instance->SetSlider(ParamQuality, quality);
            const RenderResult r = instance->Render(layer, {});
            EXPECT_FLOAT_EQ(r.tolerance, tolerance);
            double worst = 0;
            int64_t checked = 0;
            for (int32_t y = 0; y < r.image.height(); ++y)
                for (int32_t x = 0; x < r.image.width(); ++x) {
                    if (r.image.at(x, y, kAlpha) == 0) continue;
                    const int32_t red = r.image.at(x, y, kRed), green = r.image.at(x, y, kGreen);
                    ASSERT_EQ(red % kCoordStep, 0) << "not a source pixel at " << x << ", " << y;
                    ASSERT_EQ(green % kCoordStep, 0) << "not a source pixel at " << x << ", " << y;
                    const double sx = red / kCoordStep + 0.5, sy = green / kCoordStep + 0.5;
                    const testmesh::Pt p = testmesh::Surface(mesh, sx / W, sy / H);
                    // How far half a source pixel reaches in the output here.
                    const double e = 1e-4;
                    const testmesh::Pt pu = testmesh::Surface(mesh, (sx + e) / W, sy / H);
                    const testmesh::Pt pv = testmesh::Surface(mesh, sx / W, (sy + e) / H);
                    const double reach =
                        0.5 * (std::hypot(pu.x - p.x, pu.y - p.y) * W + std::hypot(pv.x - p.x, pv.y - p.y) * H) / e;
                    const double dx = p.x * W - (x + r.offsetX + 0.5), dy = p.y * H - (y + r.offsetY + 0.5);
                    const double error = std::hypot(dx, dy) - reach;
                    worst = std::max(worst, error);
                    ASSERT_LE(error, tolerance + 0.01)
                        << "output pixel " << x << ", " << y << " shows source " << sx << ", " << sy;
                    ++checked;
                }
            EXPECT_GT(checked, int64_t{W} * H / 2);
            RecordProperty("worst_excess", std::to_string(worst));
        }
    }
}

// A mesh with straight outer edges covers exactly the layer: every pixel
// inside it is opaque, whatever the seams between the curved cells.
TEST_F(RenderTest, SeamsAreWatertight) {
    constexpr int32_t W = 200, H = 150;
    const Image layer = RandomLayer(W, H, Depth::Bits8, true);
    UseMesh(testmesh::CurvedInterior());
    for (bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "draft");
        RenderOptions options;
        options.best = best;
        const RenderResult r = instance->Render(layer, options);
        for (int32_t ly = 1; ly < H - 1; ++ly)
            for (int32_t lx = 1; lx < W - 1; ++lx)
                ASSERT_EQ(r.image.at(lx - r.offsetX, ly - r.offsetY, kAlpha), kMaxValue8)
                    << "hole at layer pixel " << lx << ", " << ly;
    }
}

TEST_F(RenderTest, OutputDoesNotDependOnThreadCount) {
    const Image layer = RandomLayer(300, 200, Depth::Bits16, false);
    UseMesh(testmesh::Bent());
    for (bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "draft");
        RenderOptions options;
        options.best = best;
        options.threads = 1;
        const RenderResult one = instance->Render(layer, options);
        options.threads = 15;
        const RenderResult many = instance->Render(layer, options);
        EXPECT_TRUE(SameRender(one, many));
    }
}

// A float layer renders as its 16-bit twin does, within the 16-bit steps:
// nearest exactly, best within two steps where the 16-bit render is not
// transparent; the same frame on 1, 3 and 15 threads, HDR values kept.
TEST_F(RenderTest, FloatRendersMatchSixteenBitsAndKeepHighlights) {
    const Image deep = RandomLayer(96, 72, Depth::Bits16, false);
    const Image floating = ConvertDepth(deep, Depth::Float);
    for (const Mesh& mesh : {testmesh::Identity(4, 5), testmesh::Bent(), testmesh::CurvedInterior()}) {
        UseMesh(mesh);
        for (const bool best : {false, true}) {
            SCOPED_TRACE(std::to_string(mesh.rows) + " vertex rows, " + (best ? "best" : "draft"));
            RenderOptions options;
            options.best = best;
            const RenderResult r16 = instance->Render(deep, options);
            const RenderResult rf = instance->Render(floating, options);
            ASSERT_EQ(rf.image.depth(), Depth::Float);
            ASSERT_EQ(rf.image.width(), r16.image.width());
            ASSERT_EQ(rf.image.height(), r16.image.height());
            int32_t worst = 0;
            for (int32_t y = 0; y < rf.image.height(); ++y)
                for (int32_t x = 0; x < rf.image.width(); ++x)
                    for (int c = 0; c < 4; ++c) {
                        if (c != kAlpha && r16.image.at(x, y, kAlpha) == 0) continue;
                        const double exact = double{rf.image.row<float>(y)[4 * x + c]} * kMaxValue16;
                        worst =
                            std::max(worst, static_cast<int32_t>(std::ceil(std::abs(exact - r16.image.at(x, y, c)))));
                    }
            // An edge pixel composed over one drawn before meets the 16-bit
            // rounding twice, hence two steps at best quality.
            EXPECT_LE(worst, best ? 2 : 0);
        }
    }
    const Image hdr = HdrLayer(300, 200, false);
    UseMesh(testmesh::Bent());
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "draft");
        RenderOptions options;
        options.best = best;
        options.threads = 1;
        const RenderResult one = instance->Render(hdr, options);
        float highest = 0, lowest = 0;
        for (int32_t y = 0; y < one.image.height(); ++y)
            for (int32_t i = 0; i < 4 * one.image.width(); ++i) {
                highest = std::max(highest, one.image.row<float>(y)[i]);
                lowest = std::min(lowest, one.image.row<float>(y)[i]);
            }
        EXPECT_GT(highest, 5.9f);
        EXPECT_LT(lowest, -1.9f);
        for (const int threads : {3, 15}) {
            options.threads = threads;
            EXPECT_TRUE(pixeltest::SameImage(instance->Render(hdr, options).image, one.image)) << threads << " threads";
        }
    }
}

// Counting shards lets every worker report; the count, the picture and the
// progress the hook hears (the first worker's alone) are those of one thread.
TEST_F(RenderTest, ShardCountsAreThoseOfOneThread) {
    const Image layer = RandomLayer(300, 200, Depth::Bits8, false);
    UseMesh(testmesh::CurvedInterior());
    RenderOptions options;
    options.countShards = true;
    options.threads = 1;
    int32_t calls = 0;
    options.progress = [&](int32_t, int32_t) { return ++calls, true; };
    const RenderResult one = instance->Render(layer, options);
    EXPECT_GT(one.shards, 9 * 2);
    EXPECT_EQ(calls, one.shards); // on one thread, one report a shard
    const auto caller = std::this_thread::get_id();
    bool elsewhere = false;
    for (const int32_t threads : {2, 7}) {
        options.threads = threads;
        options.progress = [&](int32_t, int32_t) { return elsewhere |= std::this_thread::get_id() != caller, true; };
        const RenderResult many = instance->Render(layer, options);
        EXPECT_EQ(many.shards, one.shards) << threads << " threads";
        EXPECT_FALSE(elsewhere);
        EXPECT_EQ(many.image, one.image);
    }
    options.countShards = false;
    EXPECT_EQ(instance->Render(layer, options).shards, 0);
}

// A module made before float pixels (the real one behind an entry point that
// does not announce them) is given a float layer at 16 bits, and the render
// comes back as float, equal to the 16-bit render converted; its 8- and
// 16-bit renders are flagged and made as with the module itself.
TEST(IntegerOnlyModule, IsGivenSixteenBitsForAFloatLayer) {
    ClearStop();
    const fixture::Bytes real = fixture::ReadFile(LATTIFOLD_MODULE_PATH);
    const FileRange range = FindResourceSection(real, LATTIFOLD_MODULE_PATH);
    const auto begin = real.begin() + static_cast<std::ptrdiff_t>(range.offset);
    const std::string path = fixture::WithResources(
        HVFIX_INTEGER_ONLY_PATH, fixture::Bytes(begin, begin + static_cast<std::ptrdiff_t>(range.size)));
    HostSession olderSession(path, Language::English), ownSession(LATTIFOLD_MODULE_PATH, Language::English);
    const auto older = Effect::Open(olderSession), own = Effect::Open(ownSession);
    EXPECT_FALSE(older->floatPixels());
    EXPECT_TRUE(own->floatPixels());
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    const auto* seen = static_cast<const int32_t*>(dlsym(handle, "fixtureImageFlags"));
    ASSERT_NE(seen, nullptr);
    Instance viaOlder(older), direct(own);
    for (Instance* i : {&viaOlder, &direct})
        i->SetMeshFromStored(testmesh::Stored(testmesh::Bent()));
    for (const bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "draft");
        RenderOptions options;
        options.best = best;
        for (const Depth depth : {Depth::Bits8, Depth::Bits16}) {
            const Image layer = RandomLayer(64, 48, depth, false);
            EXPECT_TRUE(
                pixeltest::SameImage(viaOlder.Render(layer, options).image, direct.Render(layer, options).image));
            const int32_t flags = depth == Depth::Bits16 ? HostImageDeep : 0;
            EXPECT_EQ(seen[0], flags);
            EXPECT_EQ(seen[1], flags);
        }
        const Image hdr = HdrLayer(64, 48, false);
        const RenderResult r = viaOlder.Render(hdr, options);
        EXPECT_EQ(seen[0], HostImageDeep);
        EXPECT_EQ(seen[1], HostImageDeep);
        ASSERT_EQ(r.image.depth(), Depth::Float);
        EXPECT_TRUE(r.image ==
                    ConvertDepth(direct.Render(ConvertDepth(hdr, Depth::Bits16), options).image, Depth::Float));
    }
    dlclose(handle);
}

// The left edge pulled 10.5 layer pixels out: the box, offsets and sizes
// follow the layer at each resolution (size / factor, truncated).
TEST_F(RenderTest, ResolutionsGiveScaledSizesAndOffsets) {
    Mesh mesh = testmesh::Identity(2, 2);
    for (int r = 0; r < 2; ++r) {
        testmesh::Vertex& v = mesh.at(r, 0);
        for (testmesh::Pt* p : {&v.point, &v.up, &v.down, &v.left})
            p->x = -0.105;
    }
    UseMesh(mesh);
    const Image layer = RandomLayer(100, 80, Depth::Bits8, true);
    struct Case {
        Resolution resolution;
        int32_t width, height, offsetX;
    };
    // Width: truncated (layer width / factor + 0.105 x that) + 2; height: layer height / factor + 2.
    const Case cases[] = {
        {Resolution::Full, 112, 82, -10},
        {Resolution::Half, 57, 42, -5},
        {Resolution::Third, 38, 28, -3},
        {Resolution::Quarter, 29, 22, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("factor " + std::to_string(Factor(c.resolution)));
        RenderOptions options;
        options.resolution = c.resolution;
        const RenderResult r = instance->Render(layer, options);
        EXPECT_EQ(r.image.width(), c.width);
        EXPECT_EQ(r.image.height(), c.height);
        EXPECT_EQ(r.offsetX, c.offsetX);
        EXPECT_EQ(r.offsetY, 0);
    }
}

// The host keeps the layer it prepared for a resolution and margins under the
// layer's version: the same layer renders from the kept copy, while a layer
// written since, or a copy of it written, is prepared again.
TEST_F(RenderTest, ALayerWrittenBetweenRendersIsPreparedAgain) {
    UseMesh(testmesh::Identity(2, 2));
    RenderOptions options;
    options.resolution = Resolution::Half;
    options.margins = {2, 1, 0, 3};
    Image layer = RandomLayer(40, 30, Depth::Bits8, true, 11);
    const Image first = instance->Render(layer, options).image;
    EXPECT_EQ(instance->Render(layer, options).image, first);
    const uint64_t before = layer.version();
    for (int32_t y = 0; y < layer.height(); ++y)
        for (int32_t x = 0; x < layer.width(); ++x)
            layer.setPixel(x, y, 255, 9, 99, 199);
    EXPECT_NE(layer.version(), before);
    const RenderResult changed = instance->Render(layer, options);
    EXPECT_EQ(changed.image.at(5 - changed.offsetX, 5 - changed.offsetY, kGreen), 99);
    Image copy = layer;
    EXPECT_NE(copy.version(), layer.version());
    copy.row<uint8_t>(6)[4 * 6 + kGreen] = 7; // a write through a row: pixel (3, 3) at half resolution
    const RenderResult fromCopy = instance->Render(copy, options);
    EXPECT_EQ(fromCopy.image.at(3 - fromCopy.offsetX, 3 - fromCopy.offsetY, kGreen), (3 * 99 + 7 + 2) / 4);
    EXPECT_EQ(instance->Render(layer, options).image, changed.image);
    // At full resolution without margins the module reads the caller's pixels.
    EXPECT_TRUE(pixeltest::SameImage(LayerPart(instance->Render(copy, {}), 40, 30), copy));
}

// Downsampling and padding in one pass match the two steps one after the other.
TEST(PrepareLayer, MatchesDownsampleThenMargins) {
    const Image layer = RandomLayer(23, 17, Depth::Bits16, false, 5);
    for (const Resolution r : {Resolution::Full, Resolution::Half, Resolution::Third})
        for (const Margins m : {Margins{}, Margins{3, 0, 1, 2}, Margins{0, 4, 0, 0}}) {
            const Image one = PrepareLayer(layer, r, m);
            EXPECT_EQ(one, AddMargins(Downsample(layer, r), m));
            EXPECT_EQ(one.width(), ScaledSize(23, r) + m.left + m.right);
        }
}

// The filtered reduction: stripes finer than the reduced pixels average out
// (the box average folds them back as a coarser pattern), a flat colour keeps
// its value at every depth, transparency stays transparent, and the padding
// around it is clear.
TEST(PrepareLayer, LanczosFiltersWhatTheBoxFoldsBack) {
    // Stripes of 2.5 px across, opaque; their frequency lies past the Nyquist
    // limit of a quarter resolution.
    Image stripes(200, 256, Depth::Bits8); // tall enough for the rows to be shared by two threads
    for (int32_t y = 0; y < stripes.height(); ++y)
        for (int32_t x = 0; x < stripes.width(); ++x) {
            const auto v = static_cast<int32_t>(std::lround(127.5 + 127.5 * std::cos(2 * std::numbers::pi * x / 2.5)));
            stripes.setPixel(x, y, 255, v, v, v);
        }
    const auto swing = [](const Image& image) {
        int32_t lo = 255, hi = 0;
        for (int32_t x = 8; x < image.width() - 8; ++x) {
            lo = std::min(lo, image.at(x, 40, kRed));
            hi = std::max(hi, image.at(x, 40, kRed));
        }
        return hi - lo;
    };
    const Image box = PrepareLayer(stripes, Resolution::Quarter, {});
    const Image lanczos = PrepareLayer(stripes, Resolution::Quarter, {}, Reduction::Lanczos);
    EXPECT_GT(swing(box), 20);
    EXPECT_LE(swing(lanczos), 4);

    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        SCOPED_TRACE(static_cast<int>(depth));
        Image flat(30, 21, Depth::Bits8, Image::Contents::Transparent);
        for (int32_t y = 0; y < 21; ++y)
            for (int32_t x = 0; x < 15; ++x)
                flat.setPixel(x, y, 255, 40, 200, 90);
        const Image out = PrepareLayer(ConvertDepth(flat, depth), Resolution::Third, {1, 0, 0, 0}, Reduction::Lanczos);
        const Image shown = ConvertDepth(out, Depth::Bits8);
        EXPECT_EQ(shown.width(), 11);
        EXPECT_EQ(shown.at(0, 3, kAlpha), 0) << "the margin";
        EXPECT_EQ(shown.at(2, 3, kGreen), 200) << "inside the opaque half";
        EXPECT_EQ(shown.at(2, 3, kAlpha), 255);
        EXPECT_EQ(shown.at(10, 3, kAlpha), 0) << "far inside the transparent half";
    }
}

// Frame-sized pixel memory is kept when an image goes and serves the next
// image that fits; a new image is still transparent unless asked otherwise.
TEST(PixelBlocks, AFreedFrameServesTheNextOne) {
    ReleaseKeptPixelBlocks();
    const uint8_t* first = nullptr;
    {
        Image frame(1024, 512, Depth::Bits8);
        frame.row<uint8_t>(0)[0] = 77;
        first = frame.row<uint8_t>(0);
    }
    EXPECT_EQ(KeptPixelBlocks(), 1u);
    const Image again(1000, 500, Depth::Bits8);
    EXPECT_EQ(again.row<uint8_t>(0), first);
    EXPECT_EQ(again.at(0, 0, 0), 0);
    EXPECT_EQ(KeptPixelBlocks(), 0u);
    {
        const Image small(100, 10, Depth::Bits8); // too small to keep, and a large block is not wasted on it
    }
    EXPECT_EQ(KeptPixelBlocks(), 0u);
    ReleaseKeptPixelBlocks();
}

// The host's box filter: colour weighted by alpha, sizes truncated.
TEST(Downsample, AveragesBlocksWeightedByAlpha) {
    Image image(5, 3, Depth::Bits8);
    image.setPixel(0, 0, 255, 200, 0, 10);
    image.setPixel(1, 0, 85, 20, 90, 10); // a third as opaque: a quarter of the colour weight
    image.setPixel(0, 1, 0, 0, 0, 0);
    image.setPixel(1, 1, 0, 0, 0, 0);
    image.setPixel(4, 2, 255, 255, 255, 255); // beyond the last whole block
    const Image half = Downsample(image, Resolution::Half);
    ASSERT_EQ(half.width(), 2);
    ASSERT_EQ(half.height(), 1);
    EXPECT_EQ(half.at(0, 0, kAlpha), 85); // (255 + 85) / 4
    EXPECT_EQ(half.at(0, 0, kRed), 155);  // (255 x 200 + 85 x 20) / 340
    EXPECT_EQ(half.at(0, 0, kGreen), 23); // 85 x 90 / 340, rounded
    EXPECT_EQ(half.at(0, 0, kBlue), 10);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(half.at(1, 0, c), 0) << "a transparent block";
    EXPECT_EQ(Downsample(image, Resolution::Quarter).width(), 1);
    EXPECT_EQ(Downsample(image, Resolution::Full), image);
    const Image deep = Downsample(ConvertDepth(image, Depth::Bits16), Resolution::Half);
    EXPECT_EQ(deep.at(0, 0, kAlpha), 10923); // (32768 + 10923) / 4, rounded
}

// A project saved with two mesh keyframes, loaded into another instance,
// renders at the middle time exactly what the blended mesh renders, and holds
// its end keyframes outside them.
TEST_F(RenderTest, AProjectWithKeyframesRendersTheInBetweenFrame) {
    instance->SetSlider(ParamRows, 2);
    instance->SetSlider(ParamColumns, 2);
    const Mesh left = testmesh::CurvedInterior();
    Mesh right = testmesh::Identity(3, 3);
    testmesh::Translate(right, -0.2, 0.1);
    testmesh::MoveVertex(right, 1, 1, 0.1, 0.05);
    KeyMesh(0, left);
    KeyMesh(2, right);
    std::string folder = (std::filesystem::temp_directory_path() / "lattifold-render-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::filesystem::path file = std::filesystem::path(folder) / "keys.lattifold";
    SaveProject(file, *instance, {"layer.png", 24});
    Instance loaded(effect);
    LoadProject(file, loaded);
    std::filesystem::remove_all(folder);

    const Image layer = RandomLayer(90, 70, Depth::Bits8, false);
    Instance reference(effect);
    reference.SetSlider(ParamRows, 2);
    reference.SetSlider(ParamColumns, 2);
    const struct {
        double time;
        Mesh expected;
    } cases[] = {{1, testmesh::Blend(left, right, 0.5)},
                 {0.5, testmesh::Blend(left, right, 0.25)},
                 {-3, left},
                 {0, left},
                 {2, right},
                 {40, right}};
    for (const auto& c : cases) {
        SCOPED_TRACE("time " + std::to_string(c.time));
        UseMesh(c.expected, reference);
        const RenderResult got = loaded.Render(layer, AtTime(c.time));
        const RenderResult want = reference.Render(layer, {});
        EXPECT_TRUE(SameRender(got, want));
    }
}

// Rows and Columns keyframed: the in-between mesh, and so the render, uses the
// grid of the render's own time.
TEST_F(RenderTest, TheGridIsReadAtTheRenderTime) {
    instance->SetSliderKeyframe(ParamRows, 0, 2);
    instance->SetSliderKeyframe(ParamRows, 1, 6);
    instance->SetSlider(ParamColumns, 3);
    KeyMesh(0, testmesh::Identity(3, 4));
    KeyMesh(1, testmesh::Identity(7, 4));
    const Image layer = RandomLayer(60, 60, Depth::Bits8, true);
    const struct {
        double time;
        int32_t patches;
    } cases[] = {{0.5, 4 * 3}, {0.25, 3 * 3}, {0.8, 5 * 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE("time " + std::to_string(c.time));
        EXPECT_EQ(ReadStoredGrid(MeshBytes(c.time)).rows, c.patches / 3 + 1);
        EXPECT_EQ(instance->Render(layer, AtTime(c.time)).patches, c.patches);
    }
}

// A stop asked for through the flag, the progress hook or the host's stop
// request ends the render with the host's code and gives no image; the next
// render is whole again.
TEST_F(RenderTest, StopRequestsEndTheRenderWithTheHostsCode) {
    UseMesh(testmesh::CurvedInterior());
    const Image layer = RandomLayer(200, 150, Depth::Bits16, false);
    int32_t calls = 0;
    RenderOptions counting;
    counting.threads = 4;
    counting.progress = [&](int32_t, int32_t) { return ++calls, true; };
    const RenderResult whole = instance->Render(layer, counting);
    const int32_t perFrame = calls;
    ASSERT_GT(perFrame, 3);

    std::atomic<int32_t> flag{0};
    const struct {
        const char* name;
        std::function<void(RenderOptions&)> ask;
        HostError code = kHostErrCanceled;
    } cases[] = {
        {"flag set before",
         [&](RenderOptions& o) {
             flag = 1;
             o.stop = &flag;
         }},
        {"flag set during the render",
         [&](RenderOptions& o) {
             o.stop = &flag;
             o.progress = [&](int32_t, int32_t) {
                 if (++calls == 3) flag = 1;
                 return true;
             };
         }},
        {"progress hook says stop", [&](RenderOptions& o) { o.progress = [](int32_t, int32_t) { return false; }; }},
        {"progress hook throws",
         [&](RenderOptions& o) { o.progress = [](int32_t, int32_t) -> bool { throw std::runtime_error("hook"); }; },
         kHostErrException},
        {"host stop request", [&](RenderOptions&) { RequestStop(); }},
        {"in the second motion-blur sample",
         [&](RenderOptions& o) {
             o.motionBlurSamples = 3;
             o.progress = [&](int32_t, int32_t) { return ++calls <= perFrame + 1; };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flag = 0;
        calls = 0;
        RenderOptions options;
        options.threads = 4;
        c.ask(options);
        try {
            (void)instance->Render(layer, options);
            ADD_FAILURE() << "rendered";
        } catch (const EffectError& e) {
            EXPECT_EQ(e.code(), c.code) << e.what();
        }
        ClearStop();
        EXPECT_EQ(instance->Render(layer, {}).image, whole.image);
    }
}
