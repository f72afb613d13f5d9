#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "renderer_fixture.h"

using Deform::TShard;
using Deform::TShardList;
using Deform::TShardRenderer;
using Deform::TShardVertex;
using fixture::Image16;
using fixture::Image8;
using fixture::V;

namespace {

// Which output pixels a render touched: the cleared output has alpha 0, the
// opaque source gives 255.
std::string Coverage(const Image8& out) {
    std::string rows;
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x)
            rows += out.Alpha(x, y) ? '#' : '.';
        rows += '\n';
    }
    return rows;
}

// The rows [y0, y1] covered over columns [x0, x1] of a w x h picture.
std::string Box(int w, int h, int x0, int x1, int y0, int y1) {
    std::string rows;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            rows += (x >= x0 && x <= x1 && y >= y0 && y <= y1) ? '#' : '.';
        rows += '\n';
    }
    return rows;
}

// Pixel centres decide: a row is drawn when its centre line lies within the
// shard, a pixel when its centre lies between the edges, ends included.
TEST(ShardRenderer, ScanConversionAtPixelCentres) {
    struct Case {
        const char* name;
        std::vector<TShardVertex> vertices; // triangles, three at a time
        std::string expected;
    };
    const auto rect = [](float l, float t, float r, float b) {
        return std::vector<TShardVertex>{V(l, t), V(r, t), V(r, b), V(l, t), V(r, b), V(l, b)};
    };
    const Case cases[] = {
        {"centres on the ends", rect(3.5f, 2.5f, 6.5f, 5.5f), Box(10, 8, 3, 6, 2, 5)},
        {"ends past the centres", rect(3.6f, 2.6f, 6.4f, 5.5f), Box(10, 8, 4, 5, 3, 5)},
        {"thin triangle", {V(0, 0.2f), V(10, 0.2f), V(5, 0.9f)}, Box(10, 8, 2, 7, 0, 0)},
        {"flat triangle", {V(1, 3.2f), V(5, 3.2f), V(9, 3.2f)}, Box(10, 8, 0, -1, 0, -1)},
        {"past the right and left edges", rect(-4.0f, 1.0f, 30.0f, 2.0f), Box(10, 8, 0, 9, 1, 1)},
        {"past the top and bottom", rect(2.0f, -9.0f, 3.0f, 40.0f), Box(10, 8, 2, 2, 0, 7)},
        {"turned over",
         {V(3.5f, 2.5f), V(3.5f, 5.5f), V(6.5f, 5.5f)},
         "..........\n..........\n...#......\n...##.....\n...###....\n...####...\n..........\n..........\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Image8 in(10, 8), out(10, 8);
        in.Fill(255, 1, 2, 3);
        out.raster.Clear();
        TShardList list(0);
        for (size_t i = 0; i + 2 < c.vertices.size(); i += 3)
            list.Add(new TShard(c.vertices[i], c.vertices[i + 1], c.vertices[i + 2], 0));
        TShardRenderer renderer(&in.raster, &out.raster);
        renderer.Prepare(list);
        renderer.RenderRange(list, 0, list.count, nullptr, 1);
        EXPECT_EQ(Coverage(out), c.expected);
    }
}

// Shards sharing an edge leave no gap: both draw the pixels whose centres lie
// on it, and the later one in the sorted order wins them.
TEST(ShardRenderer, SharedEdgesAreDrawnByBothAndTheLaterWins) {
    Image8 in(10, 10), out(10, 10);
    in.FillCoded();
    out.raster.Clear();
    TShardList list(0);
    // Above and below a horizontal edge at y = 4.5, the lower one mapped one column over.
    list.Add(new TShard(V(0, 1.5f, 0, 1.5f), V(8, 1.5f, 8, 1.5f), V(8, 4.5f, 8, 4.5f), 0));
    list.Add(new TShard(V(0, 1.5f, 0, 1.5f), V(8, 4.5f, 8, 4.5f), V(0, 4.5f, 0, 4.5f), 0));
    list.Add(new TShard(V(0, 4.5f, 1, 4.5f), V(8, 4.5f, 9, 4.5f), V(8, 7.5f, 9, 7.5f), 0));
    list.Add(new TShard(V(0, 4.5f, 1, 4.5f), V(8, 7.5f, 9, 7.5f), V(0, 7.5f, 1, 7.5f), 0));
    TShardRenderer renderer(&in.raster, &out.raster);
    renderer.Prepare(list);
    ASSERT_LT(list.items[0]->sortKey, list.items[3]->sortKey);
    renderer.RenderRange(list, 0, list.count, nullptr, 1);
    EXPECT_EQ(Coverage(out), Box(10, 10, 0, 7, 1, 7));
    // Row 4 comes from the lower shards, which sort later (their source lies further out).
    for (int x = 0; x <= 7; ++x) {
        EXPECT_EQ(out.At(x, 4)[1], in.At(x + 1, 4)[1]) << x;
        EXPECT_EQ(out.At(x, 3)[1], in.At(x, 3)[1]) << x;
    }
}

// Source positions truncate toward zero before the raster's clamping: -0.5
// is column 0 with its alpha, -1.2 is column 0 made transparent.
TEST(ShardRenderer, NearestSourcePixelTruncatesTowardZero) {
    for (const float shift : {-1.0f, -1.7f}) {
        SCOPED_TRACE(shift);
        Image8 in(6, 6), out(6, 6);
        in.FillCoded();
        out.raster.Clear();
        TShardList list(0);
        list.Add(new TShard(V(0, 4, shift, 4), V(1, 4, 1 + shift, 4), V(1, 5, 1 + shift, 5), 0));
        list.Add(new TShard(V(0, 4, shift, 4), V(1, 5, 1 + shift, 5), V(0, 5, shift, 5), 0));
        TShardRenderer renderer(&in.raster, &out.raster);
        renderer.RenderRange(list, 0, list.count, nullptr, 1);
        const uint8_t* p = out.At(0, 4);
        EXPECT_EQ(p[0], shift == -1.0f ? 255 : 0);
        for (int c = 1; c < 4; ++c)
            EXPECT_EQ(p[c], in.At(0, 4)[c]);
    }
}

// A pixel already drawn keeps its value under a sample from outside the
// source: the transparent sample would cut a hole where a fold lies over the page.
TEST(ShardRenderer, ASampleFromOutsideLeavesADrawnPixel) {
    Image8 in(6, 6), out(6, 6);
    in.FillCoded();
    out.raster.Clear();
    out.Set(0, 4, 255, 9, 8, 7);
    TShardList list(0);
    list.Add(new TShard(V(0, 4, -2, 4), V(2, 4, -1.5f, 4), V(2, 5, -1.5f, 5), 0));
    list.Add(new TShard(V(0, 4, -2, 4), V(2, 5, -1.5f, 5), V(0, 5, -2, 5), 0));
    TShardRenderer renderer(&in.raster, &out.raster);
    renderer.RenderRange(list, 0, list.count, nullptr, 1);
    EXPECT_EQ(out.At(0, 4)[0], 255);
    EXPECT_EQ(out.At(0, 4)[1], 9);
    EXPECT_EQ(out.At(1, 4)[0], 0) << "a pixel not drawn before takes the transparent sample";
    EXPECT_EQ(out.At(1, 4)[1], in.At(0, 4)[1]);
}

// Wide enough for spans well inside the source, which are copied without
// clamping, and edge spans, which are clamped.
template <class T> void ExpectIdentityCopies() {
    const int w = 41, h = 7;
    fixture::Image<T> in(w, h), out(w, h, 6);
    in.FillCoded();
    in.Set(4, 3, 17, 1, 2, 3); // alpha is copied as it is
    out.raster.Clear();
    TShardList list(0);
    fixture::AddRect(list, 0, 0, static_cast<float>(w), static_cast<float>(h));
    fixture::AddRect(list, 3, 2, w - 3.0f, h - 2.0f); // redrawn from well inside
    TShardRenderer renderer(&in.raster, &out.raster);
    renderer.RenderRange(list, 0, list.count, nullptr, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(out.At(x, y)[c], in.At(x, y)[c]) << x << ", " << y << " channel " << c;
}

TEST(ShardRenderer, IdentityCopiesEveryPixelAtEitherDepth) {
    ExpectIdentityCopies<uint8_t>();
    ExpectIdentityCopies<uint16_t>();
}

// Non-finite or absurd shards are skipped; spans whose source runs far out
// are clamped like any other.
TEST(ShardRenderer, AbsurdShardsAreSkippedAndTheRestDrawn) {
    const float inf = std::numeric_limits<float>::infinity();
    Image8 in(8, 8), out(8, 8);
    in.Fill(255, 9, 9, 9);
    out.raster.Clear();
    TShardList list(0);
    list.Add(new TShard(V(0, 0), V(NAN, 0), V(3, 8), 0));
    list.Add(new TShard(V(0, 0), V(inf, 4), V(-inf, 8), 0));
    list.Add(new TShard(V(1e30f, -1e30f), V(4, 4), V(0, 8), 0));
    list.Add(new TShard(V(0, 0, NAN, 0), V(8, 0, 0, inf), V(0, 8), 0));
    list.Add(new TShard(V(0, 0, 0, 0), V(8, 0, 9e6f, 0), V(8, 8, -9e6f, 8), 0)); // huge source steps
    list.Add(new TShard(V(0, 7, 0, 0), V(8, 7, 8, 0), V(8, 8, 8, 1), 0));
    TShardRenderer renderer(&in.raster, &out.raster);
    renderer.Prepare(list);
    EXPECT_EQ(renderer.RenderRange(list, 0, list.count, nullptr, 1), 0);
    EXPECT_EQ(out.Alpha(7, 7), 255); // the last, sane shard
    EXPECT_EQ(out.At(7, 7)[1], 9);
}

// Counts calls and stops at a given CheckAbort.
class TStopAt : public Deform::TProgress {
public:
    explicit TStopAt(int stopAt) : stopAt(stopAt) {}
    int CheckAbort() override { return ++checks == stopAt ? kCode : 0; }
    static constexpr int kCode = -30;
    int stopAt;
    int checks = 0;
};

// Progress counts the worker's share of the list, one CheckAbort and one
// Step per item, spread over the bands of rows as they are done; an abort
// stops before the next band, so the rows below stay as they were.
TEST(ShardRenderer, ProgressAndAbortGoBandByBand) {
    const int bands = 5;
    Image8 in(40, bands * Deform::kRowBand), out(40, bands * Deform::kRowBand);
    in.Fill(255, 1, 1, 1);
    TShardList list(0);
    for (int i = 0; i < 5; ++i) // ten shards, two per 8-pixel column
        fixture::AddRect(list, 8.0f * i, 0, 8.0f * i + 8, static_cast<float>(in.height));
    TShardRenderer renderer(&in.raster, &out.raster);

    out.raster.Clear();
    renderer.Prepare(list);
    TStopAt never(0);
    EXPECT_EQ(renderer.RenderRange(list, 0, list.count, &never, 4), 0); // alone, it takes every band
    EXPECT_EQ(never.total, 2);                                          // 10 / 4
    EXPECT_EQ(never.checks, 3);                                         // shards 0, 4 and 8
    EXPECT_EQ(never.current, 3);
    EXPECT_EQ(out.Alpha(39, in.height - 1), 255);

    out.raster.Clear();
    renderer.Prepare(list);
    TStopAt first(1);
    EXPECT_EQ(renderer.RenderRange(list, 0, list.count, &first, 1), TStopAt::kCode);
    EXPECT_EQ(first.current, 0); // stopped before its Step
    for (int x = 0; x < 40; ++x) {
        EXPECT_EQ(out.Alpha(x, Deform::kRowBand - 1), 255) << x;
        EXPECT_EQ(out.Alpha(x, Deform::kRowBand), 0) << x;
    }
}

// Each band is rendered by one worker with the whole sorted list, so folds,
// overlaps and shared edges come out the same on any number of threads.
TEST(ShardRenderer, OutputDoesNotDependOnThreadCount) {
    fixture::WarpScene scene;
    scene.amplitude = 14.0f; // folds the interior over itself
    for (const bool smooth : {false, true})
        for (const bool deep : {false, true}) {
            SCOPED_TRACE(std::string(smooth ? "smooth" : "nearest") + (deep ? " 16-bit" : " 8-bit"));
            const auto render = [&](int workers) {
                std::vector<uint8_t> bytes;
                const auto run = [&](auto& in, auto& out) {
                    in.FillCoded();
                    out.raster.Clear();
                    TShardRenderer plain(&in.raster, &out.raster);
                    Deform::TSmoothShardRenderer best(&in.raster, &out.raster);
                    scene.Render(smooth ? best : plain, workers);
                    bytes = out.bytes;
                };
                if (deep) {
                    Image16 in(60, 60), out(70, 70);
                    run(in, out);
                } else {
                    Image8 in(60, 60), out(70, 70);
                    run(in, out);
                }
                return bytes;
            };
            const std::vector<uint8_t> one = render(1);
            for (const int workers : {2, 3, 7, 16})
                EXPECT_TRUE(deep ? fixture::SameBytes<uint16_t>(render(workers), one, 70)
                                 : fixture::SameBytes<uint8_t>(render(workers), one, 70))
                    << workers << " workers";
        }
}

// The scene's warp keeps the square's outline and curves the seams between
// shards and patches: no pixel inside the square stays transparent.
TEST(ShardRenderer, SeamsAreWatertight) {
    fixture::WarpScene scene;
    for (const int workers : {1, 5}) {
        Image8 in(60, 60), out(70, 70);
        in.FillCoded();
        out.raster.Clear();
        TShardRenderer renderer(&in.raster, &out.raster);
        scene.Render(renderer, workers);
        for (int y = 5; y < 65; ++y)
            for (int x = 5; x < 65; ++x)
                ASSERT_EQ(out.Alpha(x, y), 255) << "hole at " << x << ", " << y << " on " << workers << " workers";
    }
}

// Steps counted, and a code from the stop-th Step on.
struct TStepCounter : Deform::TProgress {
    explicit TStepCounter(int stopAt_) : stopAt(stopAt_) {}
    int Step() override { return ++steps >= stopAt ? 7 : 0; }
    int steps = 0;
    int stopAt;
};

// The whole-list and one-shard entries on the calling thread: after Prepare,
// the shards rendered one by one with RenderShard, and the list with
// RenderAll, give the bytes of the banded pass of the render driver, for
// either renderer (RenderShard reaches the smooth renderer's spans through
// the virtual table). So does the nearest renderer's entry for a patch's
// shards together, band by band and over all the rows at once.
template <class Renderer> std::vector<uint8_t> ExpectOneThreadEntriesMatchThePass() {
    fixture::WarpScene scene;
    Image8 in(60, 60), banded(70, 70), whole(70, 70), single(70, 70), together(70, 70), allRows(70, 70);
    in.FillCoded();
    for (Image8* out : {&banded, &whole, &single, &together, &allRows})
        out->raster.Clear();
    Renderer pass(&in.raster, &banded.raster), all(&in.raster, &whole.raster), one(&in.raster, &single.raster);
    constexpr bool kNearest = std::is_same_v<Renderer, TShardRenderer>;
    TShardRenderer byBand(&in.raster, &together.raster);
    scene.Render(pass, 1);
    int shards = 0;
    for (const Deform::TDeform& patch : scene.Patches()) {
        TShardList forAll(0), forOne(0), forTogether(0);
        for (TShardList* list : {&forAll, &forOne, &forTogether}) {
            Deform::TSubdivDeform piece(patch);
            piece.UpdateFlatness(0);
            piece.UpdateFlatness(1);
            piece.BuildShards(*list, 0, 0);
        }
        TStepCounter steps(1 << 30);
        EXPECT_EQ(all.RenderAll(forAll, &steps), 0);
        EXPECT_EQ(steps.steps, forAll.count) << "one Step a shard";
        one.Prepare(forOne);
        for (int k = 0; k < forOne.count; ++k)
            one.RenderShard(*forOne.items[k]);
        shards += forOne.count;
        if constexpr (kNearest) {
            byBand.Prepare(forTogether);
            std::vector<int32_t> order(static_cast<size_t>(forTogether.count));
            for (int32_t k = 0; k < forTogether.count; ++k)
                order[static_cast<size_t>(k)] = k;
            // The list as two runs, the second beginning past its middle.
            const int32_t half = forTogether.count / 2;
            const TShardRenderer::TShardRun runs[2] = {
                {forTogether.items, order.data(), half},
                {forTogether.items, order.data() + half, forTogether.count - half}};
            for (int y = 0; y < 70; y += Deform::kRowBand)
                byBand.RenderShardRows(runs, 2, y, y + Deform::kRowBand - 1,
                                       {together.bytes.data(), 0, together.rowBytes});
            byBand.RenderShardRows(runs, 2, 0, 69, {allRows.bytes.data(), 0, allRows.rowBytes});
        }
    }
    EXPECT_GT(shards, 18);
    EXPECT_TRUE(whole.SameAs(banded.bytes)) << "RenderAll";
    EXPECT_TRUE(single.SameAs(banded.bytes)) << "RenderShard";
    if constexpr (kNearest) {
        EXPECT_TRUE(together.SameAs(banded.bytes)) << "a patch's shards together, band by band";
        EXPECT_TRUE(allRows.SameAs(banded.bytes)) << "a patch's shards together, every row at once";
    }
    return single.bytes;
}

TEST(ShardRenderer, OneThreadEntriesMatchThePass) {
    const std::vector<uint8_t> nearest = ExpectOneThreadEntriesMatchThePass<TShardRenderer>();
    const std::vector<uint8_t> smooth = ExpectOneThreadEntriesMatchThePass<Deform::TSmoothShardRenderer>();
    EXPECT_FALSE(nearest == smooth) << "the smooth renderer's spans were not used";

    // The first non-zero Step ends RenderAll at once with its code.
    Image8 in(8, 8), out(8, 8);
    in.FillCoded();
    out.raster.Clear();
    TShardList list(0);
    fixture::AddRect(list, 0, 0, 4, 4);
    fixture::AddRect(list, 4, 4, 8, 8);
    TShardRenderer renderer(&in.raster, &out.raster);
    TStepCounter steps(2);
    EXPECT_EQ(renderer.RenderAll(list, &steps), 7);
    EXPECT_EQ(steps.steps, 2);
}

} // namespace
