#include "deform/smooth_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <typeinfo>

namespace Deform {

namespace {

constexpr float kMaxPixelSource = 1 << 30;

// An edge's movement in the source per row, squared; where the edge runs
// flatter than 45 degrees, per column instead.
inline float EdgeValue(const TShardVertex& e) {
    float a = e.sx;
    float b = e.sy;
    if (std::fabs(e.x) > 1.0f) {
        a /= e.x;
        b /= e.x;
    }
    return a * a + b * b;
}

// Minification from the span's step and its left and right edge's values.
inline float MinificationOf(const TShardVertex& spanStep, float l, float r) {
    const float m = l < r ? l : r;
    const float s = spanStep.sx * spanStep.sx + spanStep.sy * spanStep.sy;
    if (s <= 1.0f && m <= 1.0f) return 1.0f;
    const float larger = s > m ? s : m;
    const float root = std::sqrt(larger);
    return std::isnan(root) ? 1.0f : root;
}

// ChooseLevel from Minification's root: floor(log2) of its integer part.
inline int32_t LevelOf(float root) {
    if (!(root < 2147483648.0f)) return 31; // beyond any level a raster serves
    int n = static_cast<int>(root);
    int level = 0;
    while (n > 1) {
        n >>= 1;
        ++level;
    }
    return level;
}

// The edge value of a walker's current edge, worked out once per edge: each
// edge a walker enters runs to a vertex of its own.
struct TEdgeValue {
    float Of(const TShardEdge& e) {
        if (e.vertexIndex != vertexIndex) {
            vertexIndex = e.vertexIndex;
            value = EdgeValue(e.step);
        }
        return value;
    }
    int32_t vertexIndex = -1;
    float value = 0.0f;
};

} // namespace

template <class T>
void TSmoothShardRenderer::BestRows(TRowWalk& walk, int firstRow, int lastRow, const TRowTarget* into) {
    const TSpanDraw<T> draw(*input, &levels, *output, into);
    // As the nearest rows: a band's spans are set up first, side by side,
    // then drawn. The level is chosen as RenderSpan chooses it, the edges'
    // values taken once per edge and Minification's root once per span.
    TRowEnds ends;
    int rowOf[kRowBand];
    TShardVertex leftStep[kRowBand];
    float leftValue[kRowBand], rightValue[kRowBand];
    TEdgeValue valueA, valueB;
    bool more = true;
    for (int y = firstRow; more && y <= lastRow;) {
        int n = 0;
        more = walk.Fill(y, lastRow, ends, rowOf, n, [&](int from, int to) {
            const float a = valueA.Of(walk.a), b = valueB.Of(walk.b);
            for (int k = from; k < to; ++k) {
                const bool aLeft = ends.leftIsA[k];
                leftStep[k] = aLeft ? walk.a.step : walk.b.step;
                leftValue[k] = aLeft ? a : b;
                rightValue[k] = aLeft ? b : a;
            }
        });
        SpanExtents(clip, ends, n);
        for (int k = 0; k < n; ++k) {
            if (!ends.drawn[k]) continue;
            const TShardVertex d = ends.Step(k);
            const float root = MinificationOf(d, leftValue[k], rightValue[k]);
            int level = LevelOf(root);
            float blend = 0.0f;
            if (level >= 1) Beyond(root, level, blend);
            TSpread spread;
            if (blend > 0.0f) spread = Spread(d, leftStep[k], level);
            draw.Span(rowOf[k], ends.x0[k], ends.x1[k], ends.Start(k), d, level, blend > 0.0f ? &spread : nullptr);
        }
    }
}

TSmoothShardRenderer::TSmoothShardRenderer(TRaster* input_, TRaster* output_) : TShardRenderer(input_, output_) {
    DrawRowsAs(
        typeid(TSmoothShardRenderer),
        [](TShardRenderer& renderer, TRowWalk& walk, int firstRow, int lastRow, const TRowTarget* into) {
            auto& self = static_cast<TSmoothShardRenderer&>(renderer);
            WithChannelType(self.floating, self.deep, [&](auto* type) {
                self.BestRows<std::remove_pointer_t<decltype(type)>>(walk, firstRow, lastRow, into);
            });
            return true;
        },
        false);
}

void TSmoothShardRenderer::Arrange(TShardList& list) const {
    list.AddEdgeFringes();
    list.SortForRendering();
}

float TSmoothShardRenderer::Minification(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                         const TShardVertex& rightStep) {
    return MinificationOf(spanStep, EdgeValue(leftStep), EdgeValue(rightStep));
}

int32_t TSmoothShardRenderer::ChooseLevel(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                          const TShardVertex& rightStep) {
    return LevelOf(Minification(spanStep, leftStep, rightStep));
}

void TSmoothShardRenderer::RenderSpan(int y, TShardEdge& left, TShardEdge& right) {
    int x0, x1;
    TShardVertex p, d;
    if (!CanRender() || !SetupSpanExtent(left, right, x0, x1, p, d)) return;
    int level;
    float blend;
    ChooseLevels(d, left.step, right.step, level, blend);
    const TSpread spread = Spread(d, left.step, level);
    const TSpread* spreadOrNone = blend > 0.0f ? &spread : nullptr;
    WithChannelType(floating, deep, [&](auto* type) {
        TSpanDraw<std::remove_pointer_t<decltype(type)>>(*input, &levels, *output)
            .Span(y, x0, x1, p, d, level, spreadOrNone);
    });
}

void TSmoothShardRenderer::ChooseLevels(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                        const TShardVertex& rightStep, int& level, float& blend) {
    level = std::max(ChooseLevel(spanStep, leftStep, rightStep), 0);
    blend = 0.0f;
    if (level >= 1) Beyond(Minification(spanStep, leftStep, rightStep), level, blend);
}

void TSmoothShardRenderer::Beyond(float root, int& level, float& blend) {
    // Up to a squeeze of 2 the raster's own levels 0 and 1 serve, as they
    // always did; beyond it the level whose texels the squeeze rounds down
    // to, from the pyramid from level 2 on, averaged over the footprint.
    const float between = std::log2(root) - static_cast<float>(level);
    if (level >= TLevelPyramid::kFirstLevel) {
        const int32_t count = Levels().Count();
        if (level >= count - 1) {
            level = count - 1;
            return;
        }
    }
    if (between > 0.0f) blend = std::min(between, 1.0f);
}

TSpread TSmoothShardRenderer::Spread(const TShardVertex& spanStep, const TShardVertex& leftStep, int) {
    // Along the row, the span's step; down, the edge's step per row less its
    // move along the row, the step at a fixed column. The footprint is the
    // source box the two span.
    const float gx = leftStep.sx - leftStep.x * spanStep.sx, gy = leftStep.sy - leftStep.x * spanStep.sy;
    TSpread s{std::fabs(spanStep.sx) + std::fabs(gx), std::fabs(spanStep.sy) + std::fabs(gy)};
    if (!(s.ax < kMaxPixelSource && s.ay < kMaxPixelSource)) s = TSpread{1.0f, 1.0f};
    return s;
}

const TLevelPyramid& TSmoothShardRenderer::Levels() {
    // Built once, by the first worker whose span needs it; the others wait.
    std::call_once(levelsBuilt, [this] {
        WithChannelType(floating, deep,
                        [this](auto* type) { levels.Build<std::remove_pointer_t<decltype(type)>>(*input); });
    });
    return levels;
}

void TSmoothShardRenderer::RenderPixel(int x, int y, const TShardVertex& p, int level) {
    RenderPixelSpread(x, y, p, level, nullptr);
}

void TSmoothShardRenderer::RenderPixelSpread(int x, int y, const TShardVertex& p, int level, const TSpread* spread) {
    if (!(std::fabs(p.sx) <= kMaxPixelSource && std::fabs(p.sy) <= kMaxPixelSource)) return;
    level = std::clamp(level, 0, 15);
    if (level >= TLevelPyramid::kFirstLevel) level = std::min(level, Levels().Count() - 1);
    WithChannelType(floating, deep, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        if (T* dst = output->PixelAddress<T>(x, y); dst && input->HasPixels<T>())
            SmoothKernels<T>(SpanKernel())
                .pixel(TSmoothSource<T>(*input, &levels), dst, std::min(output->channels, kMaxChannels), p.sx, p.sy,
                       level, spread);
    });
}

} // namespace Deform
