// The table of meshes (identity, gentle, swirl, fold, page curl) at both
// renderers and both depths: no hole inside the drawn union, a soft outline
// at best quality only, the same bytes on any number of threads, and golden
// frames that pin every byte.
#include "pictures_fixture.h"

using namespace minihost;
using namespace pictures;

namespace {

constexpr int32_t kLayerW = 64, kLayerH = 48;
constexpr int32_t kQuality = 10;

// The counts overlap: a half-transparent pixel inside the union adds one to each of the three.
struct Counts {
    int64_t holes = 0, partial = 0, drawn = 0;
};

// The result's offsets shift the exact surface into the image's own pixels, so mask and picture
// share coordinates.
Counts Count(const RenderResult& r, const Mesh& mesh) {
    const Surface surface(mesh, kLayerW, kLayerH, r.offsetX, r.offsetY);
    // Eight samples per layer pixel each way give 513 x 385 points, an eighth of a pixel apart. A
    // reach of 2 asks for a covered 5 x 5 block, which keeps soft outline pixels, and those within
    // two pixels of the image's edge, out of the hole count.
    const Coverage coverage(surface, kLayerW, kLayerH, r.image.width(), r.image.height(), 8, 2);
    Counts n;
    const int32_t full = r.image.maxValue();
    for (int32_t y = 0; y < r.image.height(); ++y)
        for (int32_t x = 0; x < r.image.width(); ++x) {
            const int32_t a = r.image.at(x, y, kAlpha);
            n.holes += coverage.Interior(x, y) && a != full;
            n.partial += a != 0 && a != full;
            n.drawn += a != 0;
        }
    return n;
}

} // namespace

using PictureTable = EffectTest;

TEST_F(PictureTable, NoHolesSoftOutlineAtBestAndPinnedBytes) {
    instance->SetSlider(ParamQuality, kQuality);
    for (const NamedMesh& m : MeshTable())
        for (const bool best : {false, true})
            for (const Depth depth : {Depth::Bits8, Depth::Bits16}) {
                // Also the golden's file name, such as "swirl_best_16", so each of the 20
                // combinations needs its own.
                const std::string name =
                    std::string(m.name) + (best ? "_best" : "_nearest") + (depth == Depth::Bits16 ? "_16" : "_8");
                SCOPED_TRACE(name);
                UseMesh(m.mesh);
                const Image layer = RandomLayer(kLayerW, kLayerH, depth, true, 11);
                RenderOptions options;
                options.best = best;
                options.threads = 1;
                const RenderResult one = instance->Render(layer, options);
                options.threads = 4;
                const RenderResult four = instance->Render(layer, options);
                EXPECT_TRUE(pixeltest::SameImage(one.image, four.image))
                    << "the bytes do not depend on the thread count";
                // Counting one picture is enough, as the four-thread one has just been compared
                // with it.
                const Counts n = Count(one, m.mesh);
                EXPECT_EQ(n.holes, 0) << "transparent pixels inside the drawn union";
                // More than 1536 of the layer's 3072 pixels: an empty image has no interior and
                // would pass the hole check.
                EXPECT_GT(n.drawn, kLayerW * kLayerH / 2);
                // Best quality with a straight outline (identity, fold) gets neither check; there
                // only the golden pins the partial pixels.
                if (best && m.slantedOutline) {
                    EXPECT_GT(n.partial, 0) << "the outline fades";
                } else if (!best) {
                    EXPECT_EQ(n.partial, 0);
                }
                ExpectGolden(name, one.image);
            }
}
