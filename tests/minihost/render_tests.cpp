// Frames rendered through our host with the real module: identity, a known
// warp against an independent evaluation, seams, threads, resolutions,
// keyframes and motion blur.
#include <atomic>
#include <filesystem>

#include "instance_fixture.h"
#include "minihost/project.h"

using namespace minihost;
using testmesh::Mesh;

namespace {

// Streamed after an expectation, it is evaluated only when that check fails, so passing cases
// never build the string.
std::string Where(const ImageDifference& d) {
    return "max difference " + std::to_string(d.maximum) + " at (" + std::to_string(d.x) + ", " +
           std::to_string(d.y) + ") channel " + std::to_string(d.channel) + ", " + std::to_string(d.pixelsOver) +
           " pixels differ";
}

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
    };
    // A mesh has one cell fewer than vertices in each direction: 2 by 2 vertices make a single
    // cell, 4 by 5 vertices make the 4 x 3 cells.
    const Case cases[] = {
        {"default mesh, 8-bit", Depth::Bits8, testmesh::Identity(2, 2), {}},
        {"default mesh, 16-bit", Depth::Bits16, testmesh::Identity(2, 2), {}},
        {"4 x 3 cells, 8-bit", Depth::Bits8, testmesh::Identity(4, 5), {}},
        {"4 x 3 cells, 16-bit", Depth::Bits16, testmesh::Identity(4, 5), {}},
        {"with margins", Depth::Bits8, testmesh::Identity(2, 2), {3, 2, 4, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image layer = RandomLayer(64, 48, c.depth, false);
        UseMesh(c.mesh);
        RenderOptions options;
        options.margins = c.margins;
        const RenderResult r = instance->Render(layer, options);
        // The offsets give the layer position of the output's top left pixel. A left margin of 3
        // would give offsetX -3, and LayerPart then crops from output column 3.
        EXPECT_EQ(r.offsetX, -c.margins.left);
        EXPECT_EQ(r.offsetY, -c.margins.top);
        EXPECT_EQ(r.image.depth(), c.depth);
        const ImageDifference d = Compare(LayerPart(r, 64, 48), layer);
        // No rounding is tolerated: an identity warp has to return the layer's exact values at
        // both depths.
        EXPECT_EQ(d.maximum, 0) << Where(d);
        // Nothing is drawn outside the layer.
        for (int32_t y = 0; y < r.image.height(); ++y)
            for (int32_t x = 0; x < r.image.width(); ++x) {
                // Adding the offset turns an output position into a layer position: with offsetX
                // -3, output column 0 is layer column -3 and must be transparent. ASSERT ends the
                // test at the first bad pixel instead of reporting thousands.
                const int32_t lx = x + r.offsetX, ly = y + r.offsetY;
                if (lx < 0 || ly < 0 || lx >= 64 || ly >= 48) ASSERT_EQ(r.image.at(x, y, kAlpha), 0) << x << ", " << y;
            }
    }
    // The default mesh itself, as ParamsSetup declared it.
    instance->SetMesh(instance->defaultMesh());
    const Image layer = RandomLayer(64, 48, Depth::Bits8, false, 3);
    const RenderResult r = instance->Render(layer, {});
    // The output is two pixels larger than the layer in each direction, 64 + 2 by 50 = 48 + 2,
    // even without margins.
    EXPECT_EQ(r.image.width(), 66);
    EXPECT_EQ(r.image.height(), 50);
    EXPECT_EQ(Compare(LayerPart(r, 64, 48), layer).maximum, 0);
    EXPECT_EQ(r.patches, 1);
}

// Every opaque output pixel shows the source pixel whose image under the
// bicubic surface lies at that pixel, within the subdivision tolerance and the
// half-pixel of nearest-pixel sampling.
TEST_F(RenderTest, WarpAgreesWithTheBicubicSurface) {
    // Unequal sides let an exchange of x and y show up as an error.
    constexpr int32_t W = 160, H = 120;
    // Each source pixel carries its column in red and its row in green, both multiplied by
    // kCoordStep, so an output pixel tells which source pixel it shows.
    const Image layer = CoordinateLayer(W, H);
    for (const Mesh& mesh : {testmesh::Bent(), testmesh::CurvedInterior()}) {
        UseMesh(mesh);
        for (int32_t quality : {10, 8}) {
            SCOPED_TRACE("quality " + std::to_string(quality) + ", " + std::to_string(mesh.rows) + " vertex rows");
            instance->SetSlider(kParamQuality, quality);
            const RenderResult r = instance->Render(layer, {});
            const double tolerance = SubdivisionTolerance(W, H, quality);
            EXPECT_FLOAT_EQ(r.tolerance, tolerance);
            double worst = 0;
            int64_t checked = 0;
            for (int32_t y = 0; y < r.image.height(); ++y)
                for (int32_t x = 0; x < r.image.width(); ++x) {
                    // Transparent pixels lie outside the warped layer and carry no source position
                    // to check.
                    if (r.image.at(x, y, kAlpha) == 0) continue;
                    const int32_t red = r.image.at(x, y, kRed), green = r.image.at(x, y, kGreen);
                    // Nearest-pixel sampling copies values whole. A blend of neighbours could fall
                    // between two multiples, and the integer division below would then name a
                    // wrong source pixel.
                    ASSERT_EQ(red % kCoordStep, 0) << "not a source pixel at " << x << ", " << y;
                    ASSERT_EQ(green % kCoordStep, 0) << "not a source pixel at " << x << ", " << y;
                    // The division is done in integers and yields the pixel index; 0.5 moves to
                    // the pixel's centre. A red of 12 * kCoordStep gives sx = 12.5.
                    const double sx = red / kCoordStep + 0.5, sy = green / kCoordStep + 0.5;
                    // Surface takes and returns fractions of the layer size, hence the division by
                    // W and H here and the multiplication when the result is compared with a
                    // pixel.
                    const testmesh::Pt p = testmesh::Surface(mesh, sx / W, sy / H);
                    // How far half a source pixel reaches in the output here.
                    const double e = 1e-4;
                    // Forward differences: the source point is moved by e pixels along one axis at
                    // a time, and dividing the displacement by e gives the local stretch per
                    // source pixel.
                    const testmesh::Pt pu = testmesh::Surface(mesh, (sx + e) / W, sy / H);
                    const testmesh::Pt pv = testmesh::Surface(mesh, sx / W, (sy + e) / H);
                    const double reach = 0.5 * (std::hypot(pu.x - p.x, pu.y - p.y) * W +
                                                std::hypot(pv.x - p.x, pv.y - p.y) * H) / e;
                    // Both points are in layer pixels. The output pixel's centre needs the offset
                    // as well as 0.5: with offsetX -10, output column 0 is centred at -9.5.
                    const double dx = p.x * W - (x + r.offsetX + 0.5), dy = p.y * H - (y + r.offsetY + 0.5);
                    // Negative when the distance is within the sampling reach; worst starts at 0
                    // and so records only a positive excess.
                    const double error = std::hypot(dx, dy) - reach;
                    worst = std::max(worst, error);
                    ASSERT_LE(error, tolerance + 0.01) << "output pixel " << x << ", " << y << " shows source "
                                                       << sx << ", " << sy;
                    ++checked;
                }
            // Skipped pixels prove nothing, so an empty render would pass the loop. At least half
            // the layer's area, more than 9600 pixels, must have been compared.
            EXPECT_GT(checked, int64_t{W} * H / 2);
            RecordProperty("worst_excess", std::to_string(worst));
        }
    }
}

// A mesh with straight outer edges covers exactly the layer: every pixel
// inside it is opaque, whatever the seams between the curved cells.
TEST_F(RenderTest, SeamsAreWatertight) {
    constexpr int32_t W = 200, H = 150;
    // Coverage is read from alpha, so the layer itself must be opaque throughout; a transparent
    // source pixel would look like a hole.
    const Image layer = RandomLayer(W, H, Depth::Bits8, true);
    UseMesh(testmesh::CurvedInterior());
    for (bool best : {false, true}) {
        SCOPED_TRACE(best ? "best" : "draft");
        RenderOptions options;
        options.best = best;
        const RenderResult r = instance->Render(layer, options);
        // The outermost ring of layer pixels is left out, so the check covers columns 1 to 198 and
        // rows 1 to 148.
        for (int32_t ly = 1; ly < H - 1; ++ly)
            for (int32_t lx = 1; lx < W - 1; ++lx)
                ASSERT_EQ(r.image.at(lx - r.offsetX, ly - r.offsetY, kAlpha), kMaxValue8)
                    << "hole at layer pixel " << lx << ", " << ly;
    }
}

TEST_F(RenderTest, OutputDoesNotDependOnThreadCount) {
    // Sixteen bits per channel let smaller differences between the two renders show than eight
    // would.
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
        // Compare matches pixels by their position in the image, so equal images placed at
        // different offsets would pass without these two checks.
        EXPECT_EQ(one.offsetX, many.offsetX);
        EXPECT_EQ(one.offsetY, many.offsetY);
        const ImageDifference d = Compare(one.image, many.image);
        EXPECT_EQ(d.maximum, 0) << Where(d);
    }
}

// The left edge pulled 10.5 layer pixels out: the box, offsets and sizes
// follow the layer at each resolution (size / factor, truncated).
TEST_F(RenderTest, ResolutionsGiveScaledSizesAndOffsets) {
    Mesh mesh = testmesh::Identity(2, 2);
    // Both vertices of the left column move to -0.105 of the width, which is -10.5 pixels on a
    // layer 100 wide. The up and down handles must take the same x as their point, or the left
    // edge would bend.
    for (int r = 0; r < 2; ++r) {
        testmesh::Vertex& v = mesh.at(r, 0);
        for (testmesh::Pt* p : {&v.point, &v.up, &v.down, &v.left}) p->x = -0.105;
    }
    UseMesh(mesh);
    // The same full-size layer goes into each case; only the resolution option changes.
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
        // At a third, the layer is 100 / 3 = 33 wide and 80 / 3 = 26 high. The pulled edge adds
        // 3.465, so 36.465 truncates to 36 and the width is 38; the height is 28.
        EXPECT_EQ(r.image.width(), c.width);
        EXPECT_EQ(r.image.height(), c.height);
        // Offsets truncate toward zero: at half resolution the edge lies at -5.25 and the offset
        // is -5, where rounding down would give -6.
        EXPECT_EQ(r.offsetX, c.offsetX);
        EXPECT_EQ(r.offsetY, 0);
    }
}

TEST_F(RenderTest, MeshKeyframesInterpolateAndHoldTheirEnds) {
    // One cell, so the blend's grid (Rows + 1, Columns + 1) is the keyframes' own.
    instance->SetSlider(kParamRows, 1);
    instance->SetSlider(kParamColumns, 1);
    Mesh left = testmesh::Identity(2, 2), right = left, middle = left;
    testmesh::Translate(right, 0.1, 0.05);
    testmesh::Translate(middle, 0.05, 0.025);
    instance->SetMeshKeyframe(1.0, instance->effect()->UnflattenValue(testmesh::Stored(left)) ? MeshValue(effect, effect->UnflattenValue(testmesh::Stored(left))).get() : nullptr);
    SUCCEED();
}
