#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "renderer_fixture.h"

using Deform::TSmoothShardRenderer;
using fixture::Image16;
using fixture::Image8;
using fixture::V;

namespace {

template <class T> struct Pair {
    Pair(int w, int h) : in(w, h), out(w, h), renderer(&in.raster, &out.raster) { out.raster.Clear(); }
    const T* Render(float sx, float sy, int level = 0) {
        renderer.RenderPixel(0, 0, V(0.5f, 0.5f, sx, sy), level);
        return out.At(0, 0);
    }
    fixture::Image<T> in;
    fixture::Image<T> out;
    TSmoothShardRenderer renderer;
};

TEST(SmoothRenderer, PixelSamples) {
    Pair<uint8_t> p(24, 12);
    p.in.FillCoded();
    // On a pixel centre: that pixel exactly.
    const uint8_t* centre = p.Render(10.5f, 3.5f);
    for (int c = 0; c < 4; ++c)
        EXPECT_EQ(centre[c], p.in.At(10, 3)[c]) << c;

    // Halfway to a transparent neighbour: half the alpha, the colour pure.
    p.in.Set(10, 3, 255, 255, 0, 0);
    p.in.Set(11, 3, 0, 0, 0, 0);
    const uint8_t* half = p.Render(11.0f, 3.5f);
    EXPECT_EQ(half[0], 127);
    EXPECT_EQ(half[1], 255);
    EXPECT_EQ(half[2], 0);
    EXPECT_EQ(half[3], 0);

    // On the left edge the tap at column -1 is transparent.
    p.in.Set(0, 3, 201, 10, 20, 30);
    p.out.raster.Clear();
    const uint8_t* edge = p.Render(0.0f, 3.5f);
    EXPECT_EQ(edge[0], 100);
    EXPECT_EQ(edge[1], 10);
    EXPECT_EQ(edge[2], 20);
    EXPECT_EQ(edge[3], 30);

    // Four transparent taps: alpha 0, the colour as it was.
    p.out.Set(0, 0, 99, 1, 2, 3);
    for (int x = 15; x <= 16; ++x)
        for (int y = 5; y <= 6; ++y)
            p.in.Set(x, y, 0, 200, 200, 200);
    const uint8_t* none = p.Render(16.0f, 6.0f);
    EXPECT_EQ(none[0], 0);
    EXPECT_EQ(none[1], 1);
    EXPECT_EQ(none[3], 3);
}

// A sample that reaches past the source is an edge pixel of the outline: it
// is composed over what is drawn (premultiplied), never leaving the pixel
// more transparent; a sample inside replaces what is there.
TEST(SmoothRenderer, EdgePixelsComposeOverWhatIsDrawn) {
    Pair<uint8_t> p(24, 12);
    p.in.Fill(255, 200, 100, 0);
    struct Case {
        const char* name;
        float sx;
        int below[4]; // the destination beforehand
        int after[4];
    } const cases[] = {
        {"outside over opaque keeps it", -3.0f, {255, 10, 20, 30}, {255, 10, 20, 30}},
        {"half outside over opaque stays opaque", 0.0f, {255, 10, 20, 30}, {255, 105, 60, 15}},
        {"half outside over half", 0.0f, {128, 0, 0, 250}, {192, 133, 67, 84}},
        {"half outside over nothing is the sample", 0.0f, {0, 1, 2, 3}, {127, 200, 100, 0}},
        {"inside replaces", 5.5f, {255, 10, 20, 30}, {255, 200, 100, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        p.out.Set(0, 0, c.below[0], c.below[1], c.below[2], c.below[3]);
        const uint8_t* got = p.Render(c.sx, 3.5f);
        for (int k = 0; k < 4; ++k)
            EXPECT_EQ(got[k], c.after[k]) << k;
    }
}

TEST(SmoothRenderer, LevelOneSamplesTheHalfResolutionImage) {
    Pair<uint16_t> p(24, 12);
    p.in.FillCoded();
    // (21, 7) is (10.5, 3.5) on the half-size grid: the 2 x 2 block at (20, 6).
    const uint16_t* s = p.Render(21.0f, 7.0f, 1);
    for (int c = 0; c < 4; ++c) {
        const int sum = p.in.At(20, 6)[c] + p.in.At(21, 6)[c] + p.in.At(20, 7)[c] + p.in.At(21, 7)[c];
        EXPECT_EQ(s[c], sum / 4) << c;
    }
}

TEST(SmoothRenderer, LevelChoice) {
    Image8 in(4, 4), out(4, 4);
    TSmoothShardRenderer renderer(&in.raster, &out.raster);
    const Deform::TShardVertex still = V(0, 0, 0.5f, 0.5f);
    struct Case {
        const char* name;
        Deform::TShardVertex span, left, right;
        int level;
    } const cases[] = {
        {"one pixel per column", V(0, 0, 1, 0), still, still, 0},
        {"2 per column", V(0, 0, 2, 0), still, still, 1},
        {"1.5 per column truncates to 1", V(0, 0, 1.5f, 0), still, still, 0},
        {"4 per column", V(0, 0, 0, 4), still, still, 2},
        {"3 per column", V(0, 0, 3, 0), still, still, 1},
        {"the smaller edge counts", V(0, 0, 1, 0), V(0, 0, 9, 0), V(0, 0, 2, 0), 1},
        {"flat edge per column: (6, 0) over 3 columns is 2", still, V(3, 0, 6, 0), V(3, 0, 6, 0), 1},
        {"steep edge per row", still, V(0.5f, 0, 6, 0), V(0.5f, 0, 6, 0), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(renderer.ChooseLevel(c.span, c.left, c.right), c.level) << c.name;
}

// Past a squeeze of 2 the span samples the box pyramid, at the level whose
// texels are as large as the squeeze rounded down to a power of two and with
// the next level blended in as far as the squeeze has gone towards it; up to
// 2 the choice is the plain one, and the last level (one pixel) holds beyond.
TEST(SmoothRenderer, LevelsAndBlendsPastASqueezeOfTwo) {
    Image8 in(64, 64), out(4, 4);
    in.FillCoded();
    TSmoothShardRenderer renderer(&in.raster, &out.raster);
    const Deform::TShardVertex still = V(0, 0, 0.5f, 0.5f);
    struct Case {
        float perColumn;
        int level;
        float blend;
    } const cases[] = {
        {1.0f, 0, 0.0f},       {1.5f, 0, 0.0f},        {1.99f, 0, 0.0f},      {2.0f, 1, 0.0f},
        {3.0f, 1, 0.5849625f}, {4.0f, 2, 0.0f},        {6.0f, 2, 0.5849625f}, {10.0f, 3, 0.3219281f},
        {32.0f, 5, 0.0f},      {48.0f, 5, 0.5849625f}, {64.0f, 6, 0.0f},      {1000.0f, 6, 0.0f},
    };
    EXPECT_EQ(renderer.Levels().Count(), 7) << "64, 32, 16, 8, 4, 2 and 1 pixels";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.perColumn);
        int level = -1;
        float blend = -1;
        renderer.ChooseLevels(V(0, 0, c.perColumn, 0), still, still, level, blend);
        EXPECT_EQ(level, c.level);
        EXPECT_NEAR(blend, c.blend, 1e-5f);
    }
}

// Squeezed n x each way, a pixel is the mean of the n x n block it covers, as
// an area resize gives it: exactly, rounded, where n is a power of two (one
// level of the pyramid); within rounding between two (a blend of two levels),
// where an opaque layer also stays opaque.
TEST(SmoothRenderer, ASqueezeAveragesTheFootprint) {
    struct Case {
        int factor;
        float rowStep; // source rows per output row along the edges
        bool exact;
    } const cases[] = {{4, 0, true}, {3, 3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        const int n = c.factor;
        Image8 wide(16 * n, 2 * n), narrow(16, 1);
        wide.FillCoded();
        narrow.raster.Clear();
        TSmoothShardRenderer squeeze(&wide.raster, &narrow.raster);
        Deform::TShardEdge left{}, right{};
        left.position = V(0, 0, 0, n / 2.0f);
        right.position = V(16, 0, 16.0f * n, n / 2.0f);
        left.step = right.step = V(0, 0, 0, c.rowStep);
        squeeze.RenderSpan(0, left, right);
        for (int x = 1; x < 15; ++x) {
            if (!c.exact) {
                EXPECT_EQ(narrow.At(x, 0)[0], 255) << x;
            }
            for (int ch = c.exact ? 0 : 1; ch < 4; ++ch) {
                int sum = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i)
                        sum += wide.At(n * x + i, j)[ch];
                if (c.exact) {
                    EXPECT_EQ(narrow.At(x, 0)[ch], (sum + n * n / 2) / (n * n)) << x << " channel " << ch;
                } else {
                    EXPECT_NEAR(narrow.At(x, 0)[ch], sum / double(n * n), 0.51) << x << " channel " << ch;
                }
            }
        }
    }
}

// A span renders each of its pixels exactly as RenderPixel does alone, at
// any level or blend between two and either depth, wherever the taps fall: inside, on the edges,
// outside, on transparent pixels; and on a mostly opaque layer, where 8-bit
// pixels whose taps are all opaque take the integer colour and their
// neighbours in the same group the float one.
template <class T> void ExpectSpansMatchPixels(bool mostlyOpaque) {
    fixture::Image<T> in(23, 17), spans(40, 3), pixels(40, 3);
    std::mt19937 random(5);
    const int full = Deform::kChannelMax<T>;
    std::uniform_int_distribution<int> value(0, full);
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            const int alpha = mostlyOpaque ? (x % 7 == 3 && y % 3 == 0 ? value(random) : full)
                                           : ((x + y) % 5 == 0 ? 0 : value(random));
            in.Set(x, y, alpha, value(random), value(random), value(random));
        }
    TSmoothShardRenderer spanRenderer(&in.raster, &spans.raster);
    TSmoothShardRenderer pixelRenderer(&in.raster, &pixels.raster);
    std::uniform_real_distribution<float> start(-3.0f, 26.0f), slope(-3.0f, 3.0f), column(0.0f, 39.0f);
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        spans.raster.Clear();
        pixels.raster.Clear();
        float lx = column(random), rx = column(random);
        if (lx > rx) std::swap(lx, rx);
        Deform::TShardEdge left{}, right{};
        left.position = V(lx, 0, start(random), start(random) * 0.6f);
        right.position = V(rx, 0, start(random), start(random) * 0.6f);
        if (round % 3 == 0) // a steep source run: the half-resolution level
            right.position.sx = left.position.sx + (rx - lx) * 2.5f * slope(random);
        spanRenderer.RenderSpan(1, left, right);
        const int x0 = static_cast<int>(std::ceil(lx - 0.5f)), x1 = static_cast<int>(std::floor(rx - 0.5f));
        if (x0 > x1) continue;
        Deform::TShardVertex p{}, d{};
        Deform::SetupSpan(left.position, right.position, p, d, x0);
        int level;
        float beyond;
        spanRenderer.ChooseLevels(d, left.step, right.step, level, beyond);
        const Deform::TSpread spread = TSmoothShardRenderer::Spread(d, left.step, level);
        for (int x = x0; x <= x1; ++x) {
            const Deform::TShardVertex at{0, 0, Deform::SpanPosition(p.sx, d.sx, x - x0),
                                          Deform::SpanPosition(p.sy, d.sy, x - x0)};
            pixelRenderer.RenderPixelSpread(x, 1, at, level, beyond > 0.0f ? &spread : nullptr);
        }
        ASSERT_TRUE(spans.SameAs(pixels.bytes)) << "span " << lx << " to " << rx << ", level " << level;
    }
}

TEST(SmoothRenderer, SpansRenderEachPixelAsItWouldAlone) {
    for (const bool mostlyOpaque : {false, true}) {
        SCOPED_TRACE(mostlyOpaque ? "mostly opaque" : "partly transparent");
        ExpectSpansMatchPixels<uint8_t>(mostlyOpaque);
        ExpectSpansMatchPixels<uint16_t>(mostlyOpaque);
    }
}

// An 8-bit pixel whose four taps are opaque is the bilinear mean of their
// colour computed in integers: alpha 255, and the colour within one level of
// the float formula's (premultiplied mix, divided by the mixed alpha,
// rounded) everywhere and equal to it on at least 99 % of the samples, on
// random levels and on the harshest steps, 0 against 255.
TEST(SmoothRenderer, OpaqueEightBitPixelsStayWithinALevelOfTheFloatFormula) {
    struct Case {
        const char* name;
        bool extremes; // every channel 0 or 255
    } const cases[] = {{"random levels", false}, {"0 against 255", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair<uint8_t> p(19, 13);
        std::mt19937 random(9);
        for (int y = 0; y < p.in.height; ++y)
            for (int x = 0; x < p.in.width; ++x) {
                const auto level = [&] { return c.extremes ? 255 * int(random() % 2) : int(random() % 256); };
                p.in.Set(x, y, 255, level(), level(), level());
            }
        std::uniform_real_distribution<float> column(0.5f, 18.5f), row(0.5f, 12.5f);
        int samples = 0, equal = 0;
        for (int n = 0; n < 20000; ++n) {
            const float u = column(random), v = row(random);
            const uint8_t* got = p.Render(u, v);
            ASSERT_EQ(got[0], 255) << u << ", " << v;
            // The float formula, operation for operation.
            const float su = u - 0.5f, sv = v - 0.5f;
            const int x0 = int(std::floor(su)), y0 = int(std::floor(sv));
            const float fx = su - float(x0), fy = sv - float(y0);
            const auto premultiplied = [&](int dx, int dy, int ch) {
                return float(p.in.At(x0 + dx, y0 + dy)[ch]) * 255.0f;
            };
            for (int ch = 1; ch < 4; ++ch) {
                const float top = premultiplied(0, 0, ch) + (premultiplied(1, 0, ch) - premultiplied(0, 0, ch)) * fx;
                const float bottom = premultiplied(0, 1, ch) + (premultiplied(1, 1, ch) - premultiplied(0, 1, ch)) * fx;
                const float mixed = top + (bottom - top) * fy;
                const int expected = std::min(int(mixed * (1.0f / 255.0f) + 0.5f), 255);
                ASSERT_LE(std::abs(got[ch] - expected), 1) << u << ", " << v << " channel " << ch;
                ++samples;
                equal += got[ch] == expected;
            }
        }
        EXPECT_GE(equal, samples * 99 / 100) << equal << " of " << samples << " samples equal";
    }
}

// A solid opaque layer keeps its exact colour wherever the render is not
// transparent, and the outline fades over one pixel along every side: with
// the square's edge a quarter pixel off the pixel grid, the centres a quarter
// inside and a quarter outside are partly covered, every other one either
// opaque or transparent.
template <class T> void ExpectCleanOutline(int workers) {
    fixture::WarpScene scene;
    scene.margin = 5.25f;
    fixture::Image<T> in(60, 60), out(70, 70);
    const int full = Deform::kChannelMax<T>;
    const int colour[3] = {full * 3 / 4, full / 3, 37};
    in.Fill(full, colour[0], colour[1], colour[2]);
    out.raster.Clear();
    TSmoothShardRenderer renderer(&in.raster, &out.raster);
    scene.Render(renderer, workers);
    for (int y = 0; y < 70; ++y)
        for (int x = 0; x < 70; ++x) {
            const T* p = out.At(x, y);
            if (p[0] != 0) {
                for (int c = 1; c < 4; ++c)
                    ASSERT_EQ(p[c], colour[c - 1]) << "fringe at " << x << ", " << y;
            }
            // Signed distance of the centre inside the square, per axis.
            const float dx = std::min(x + 0.5f - 5.25f, 65.25f - (x + 0.5f));
            const float dy = std::min(y + 0.5f - 5.25f, 65.25f - (y + 0.5f));
            const float d = std::min(dx, dy);
            if (d > 0.5f) {
                ASSERT_EQ(p[0], full) << "inside at " << x << ", " << y;
            } else if (d < -0.5f) {
                ASSERT_EQ(p[0], 0) << "outside at " << x << ", " << y;
            } else if (std::max(dx, dy) > 0.5f) { // along a side, not at a corner
                ASSERT_TRUE(p[0] > 0 && p[0] < full) << "hard edge at " << x << ", " << y << ": " << p[0];
            }
        }
}

TEST(SmoothRenderer, SolidLayerKeepsItsColourAndGetsAnAntiAliasedOutline) {
    for (const int workers : {1, 4}) {
        SCOPED_TRACE(workers);
        ExpectCleanOutline<uint8_t>(workers);
        ExpectCleanOutline<uint16_t>(workers);
    }
}

} // namespace

// Every kernel the spans can run on gives the same bytes: the general one,
// four pixels as words (SSE2) and eight (AVX2, where the processor has it),
// over a warped and a folded scene of a partly transparent (or an opaque)
// layer with a hole, so that inner spans, outlines, fringes and squeezed
// levels all meet each kernel, and whole groups of opaque pixels as well as
// groups of mixed ones, at best quality and nearest, the rows drawn straight
// from the row walk and through RenderSpan.
template <class T, class Renderer>
std::vector<uint8_t> RenderWithKernel(Deform::TSpanKernel kernel, float amplitude, bool opaque) {
    EXPECT_TRUE(Deform::SetSpanKernel(kernel));
    fixture::WarpScene scene;
    scene.amplitude = amplitude;
    fixture::Image<T> in(60, 60), out(71, 71);
    std::mt19937 random(3);
    const int full = Deform::kChannelMax<T>;
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 60; ++x) {
            if constexpr (Deform::kIsFloat<T>) {
                // Alpha past 0..1 as well, highlights, negatives, and now and
                // then a non-finite value.
                std::uniform_real_distribution<float> alpha(-0.25f, 1.25f), colour(-2.0f, 8.0f);
                float* p = in.At(x, y);
                p[0] = opaque || random() % 3 ? 1.0f : alpha(random);
                for (int c = 1; c < 4; ++c)
                    p[c] = colour(random);
                if (random() % 41 == 0) p[random() % 4] = random() % 2 ? NAN : -INFINITY;
            } else {
                in.Set(x, y, opaque || random() % 3 ? full : int(random() % (full + 1)), int(random() % (full + 1)),
                       int(random() % (full + 1)), int(random() % (full + 1)));
            }
            // A hole, so that whole groups of pixels inside come out transparent.
            if (x >= 20 && x < 34 && y >= 24 && y < 36) in.At(x, y)[0] = 0;
        }
    out.raster.Clear();
    Renderer renderer(&in.raster, &out.raster);
    scene.Render(renderer, 1);
    Deform::ResetSpanKernel();
    return out.bytes;
}

// The renderer with nothing overridden: being of another class, it draws its
// rows through RenderSpan one at a time rather than straight from the walk.
template <class Renderer> struct TThroughSpans : Renderer { using Renderer::Renderer; };

template <class T, class Renderer> void ExpectSameBytesOnEveryKernel() {
    const struct {
        Deform::TSpanKernel kernel;
        const char* name;
    } kernels[] = {
        {Deform::TSpanKernel::Generic, "general"},
        {Deform::TSpanKernel::Sse2, "SSE2"},
        {Deform::TSpanKernel::Avx2, "AVX2"},
    };
    for (const auto& [amplitude, opaque] : {std::pair{6.0f, false}, {40.0f, false}, {6.0f, true}}) {
        SCOPED_TRACE(testing::Message() << amplitude << (opaque ? ", opaque" : ""));
        const std::vector<uint8_t> general =
            RenderWithKernel<T, Renderer>(Deform::TSpanKernel::Generic, amplitude, opaque);
        for (const auto& k : kernels) {
            if (!Deform::SetSpanKernel(k.kernel)) {
                std::printf("no %s on this processor: its kernel is not compared\n", k.name);
                continue;
            }
            if (k.kernel != Deform::TSpanKernel::Generic) {
                EXPECT_TRUE(
                    fixture::SameBytes<T>(RenderWithKernel<T, Renderer>(k.kernel, amplitude, opaque), general, 71))
                    << k.name;
            }
            EXPECT_TRUE(fixture::SameBytes<T>(RenderWithKernel<T, TThroughSpans<Renderer>>(k.kernel, amplitude, opaque),
                                              general, 71))
                << k.name << ", through RenderSpan";
        }
    }
    Deform::ResetSpanKernel();
}

TEST(SpanKernels, TheSameBytesOnEveryKernel) {
    ExpectSameBytesOnEveryKernel<uint8_t, TSmoothShardRenderer>();
    ExpectSameBytesOnEveryKernel<uint16_t, TSmoothShardRenderer>();
    ExpectSameBytesOnEveryKernel<float, TSmoothShardRenderer>();
    ExpectSameBytesOnEveryKernel<uint8_t, Deform::TShardRenderer>();
    ExpectSameBytesOnEveryKernel<uint16_t, Deform::TShardRenderer>();
    ExpectSameBytesOnEveryKernel<float, Deform::TShardRenderer>();
}
