#include "deform/smooth_renderer.h"

#include <algorithm>
#include <cmath>

namespace Deform {

namespace {

constexpr float kMaxPixelSource = 1 << 30;

// The four taps of a bilinear sample at `level`: (x, y), (x, y + 1),
// (x + 1, y), (x + 1, y + 1).
template <class T>
inline void FetchTaps(const TRaster& in, int x, int y, int level, T (&t00)[4], T (&t01)[4], T (&t10)[4],
                      T (&t11)[4]) {
    if (level == 0 && static_cast<unsigned>(x) < static_cast<unsigned>(in.maxX) &&
        static_cast<unsigned>(y) < static_cast<unsigned>(in.maxY) && in.channels == 4 &&
        in.buffer.channels == 4) {
        // Wholly inside: no clamping and no outside rule to apply.
        const T* row0 = in.PixelAt<T>(x, y);
        const T* row1 = in.PixelAt<T>(x, y + 1);
        for (int c = 0; c < 4; ++c) {
            t00[c] = row0[c];
            t10[c] = row0[4 + c];
            t01[c] = row1[c];
            t11[c] = row1[4 + c];
        }
        return;
    }
    in.FetchBox<T>(x, y, t00, level);
    in.FetchBox<T>(x, y + 1, t01, level);
    in.FetchBox<T>(x + 1, y, t10, level);
    in.FetchBox<T>(x + 1, y + 1, t11, level);
}

// Bilinear, alpha-weighted sample of source position (u, v) at `level`,
// written to dst (`count` channels). Single-precision arithmetic throughout:
// on x86-64 the arithmetic runs on SSE, which has no precision control, so
// float operations stand in for the FPU's single-precision mode and the
// caller's floating-point environment is left as it is.
template <class T> inline void SmoothPixel(const TRaster& in, T* dst, int count, float u, float v, int level) {
    if (level > 0) {
        const float scale = static_cast<float>(1 << level);
        u /= scale;
        v /= scale;
    }
    const float su = u - 0.5f;
    const float sv = v - 0.5f;
    const float fx0 = std::floor(su);
    const float fy0 = std::floor(sv);
    const int x0 = static_cast<int>(fx0);
    const int y0 = static_cast<int>(fy0);
    const float fx = su - fx0;
    const float fy = sv - fy0;
    T t00[4] = {}, t01[4] = {}, t10[4] = {}, t11[4] = {};
    FetchTaps<T>(in, x0, y0, level, t00, t01, t10, t11);
    // Lane 0 is alpha, the others colour premultiplied by alpha. The weights
    // are applied as two interpolations across and one down rather than as
    // four products summed: equal taps then come out exactly equal, so an
    // opaque layer stays at full alpha (the summed form leaves 254.99998,
    // which truncates to 254) and a solid colour keeps its value.
    float top[4], bottom[4];
    for (int c = 0; c < 4; ++c) {
        const float p00 = static_cast<float>(t00[c]) * (c ? static_cast<float>(t00[0]) : 1.0f);
        const float p10 = static_cast<float>(t10[c]) * (c ? static_cast<float>(t10[0]) : 1.0f);
        const float p01 = static_cast<float>(t01[c]) * (c ? static_cast<float>(t01[0]) : 1.0f);
        const float p11 = static_cast<float>(t11[c]) * (c ? static_cast<float>(t11[0]) : 1.0f);
        top[c] = p00 + (p10 - p00) * fx;
        bottom[c] = p01 + (p11 - p01) * fx;
    }
    const float area = top[0] + (bottom[0] - top[0]) * fy;
    const T alpha = static_cast<T>(static_cast<int32_t>(area));
    dst[0] = alpha;
    if (alpha == 0)
        return; // transparent: the colour stays as it was
    // The colour is the alpha-weighted mean, divided by the interpolated
    // alpha itself and rounded to nearest. Dividing by the truncated alpha
    // would brighten the faint pixels of the outline (alpha 1.9 taken as 1
    // nearly doubles the colour), and truncating would turn a solid colour
    // c into c - 1 wherever rounding leaves the mean a hair below c.
    const float reciprocal = 1.0f / area;
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    for (int c = 1; c < count; ++c) {
        const float sum = top[c] + (bottom[c] - top[c]) * fy;
        const float mean = std::min(sum * reciprocal + 0.5f, kMax);
        dst[c] = static_cast<T>(static_cast<int32_t>(mean));
    }
}

template <class T>
void SpanSmooth(const TRaster& in, const TRaster& out, int y, int x0, int x1, TShardVertex p,
                const TShardVertex& d, int level) {
    const int count = std::min(out.channels, kMaxChannels);
    const int stride = out.buffer.channels;
    T* dst = out.PixelAt<T>(x0, y);
    float u = p.sx;
    float v = p.sy;
    for (int x = x0; x <= x1; ++x, dst += stride) {
        SmoothPixel<T>(in, dst, count, u, v, level);
        u += d.sx;
        v += d.sy;
    }
}

} // namespace

TSmoothShardRenderer::TSmoothShardRenderer(TRaster* input_, TRaster* output_) : TShardRenderer(input_, output_) {}

void TSmoothShardRenderer::Prepare(TShardList& list) {
    list.AddEdgeFringes();
    list.SortForRendering();
}

int32_t TSmoothShardRenderer::ChooseLevel(const TShardVertex& spanStep, const TShardVertex& leftStep,
                                          const TShardVertex& rightStep) {
    // Where an edge runs flatter than 45 degrees its movement per row becomes
    // one per column.
    const auto edgeValue = [](const TShardVertex& e) {
        float a = e.sx;
        float b = e.sy;
        if (std::fabs(e.x) > 1.0f) {
            a /= e.x;
            b /= e.x;
        }
        return a * a + b * b;
    };
    const float l = edgeValue(leftStep);
    const float r = edgeValue(rightStep);
    const float m = l < r ? l : r;
    const float s = spanStep.sx * spanStep.sx + spanStep.sy * spanStep.sy;
    if (s <= 1.0f && m <= 1.0f)
        return 0;
    const float larger = s > m ? s : m;
    const float root = std::sqrt(larger);
    if (std::isnan(root))
        return 0;
    if (!(root < 2147483648.0f))
        return 31; // beyond any level a raster serves
    int n = static_cast<int>(root);
    int level = 0;
    while (n > 1) {
        n >>= 1;
        ++level;
    }
    return level;
}

void TSmoothShardRenderer::RenderSpan(int y, TShardEdge& left, TShardEdge& right) {
    int x0, x1;
    TShardVertex p, d;
    if (!CanRender() || !SetupSpanExtent(left, right, x0, x1, p, d))
        return;
    int level = ChooseLevel(d, left.step, right.step);
    if (level >= input->levelCount)
        level = input->levelCount - 1;
    level = std::max(level, 0);
    if (deep)
        SpanSmooth<uint16_t>(*input, *output, y, x0, x1, p, d, level);
    else
        SpanSmooth<uint8_t>(*input, *output, y, x0, x1, p, d, level);
}

void TSmoothShardRenderer::RenderPixel(int x, int y, const TShardVertex& p, int level) {
    if (!(std::fabs(p.sx) <= kMaxPixelSource && std::fabs(p.sy) <= kMaxPixelSource))
        return;
    level = std::clamp(level, 0, 15);
    const int count = std::min(output->channels, kMaxChannels);
    if (deep) {
        if (uint16_t* dst = output->PixelAddress16(x, y); dst && input->HasPixels<uint16_t>())
            SmoothPixel<uint16_t>(*input, dst, count, p.sx, p.sy, level);
    } else if (uint8_t* dst = output->PixelAddress8(x, y); dst && input->HasPixels<uint8_t>()) {
        SmoothPixel<uint8_t>(*input, dst, count, p.sx, p.sy, level);
    }
}

} // namespace Deform
