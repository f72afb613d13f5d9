#include "deform/smooth_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace Deform {

namespace {

constexpr float kMaxPixelSource = 1 << 30;

// floor for the positions a span can reach (|v| below 2^30), without a
// library call.
inline int FloorToInt(float v) {
    const int i = static_cast<int>(v);
    return v < static_cast<float>(i) ? i - 1 : i;
}

// What the smooth span reads of the source, copied out of the raster: stores
// through the destination's byte pointers could otherwise alias the raster's
// fields and force them to be reloaded for every pixel.
template <class T> struct TSmoothSource {
    explicit TSmoothSource(const TRaster& in)
        : raster(in), data(in.buffer.data), rowBytes(in.buffer.rowBytes), width(in.width), height(in.height),
          packed(in.channels == 4 && in.buffer.channels == 4) {}

    const T* At(int x, int y) const {
        return reinterpret_cast<const T*>(data + static_cast<intptr_t>(y) * rowBytes +
                                          static_cast<intptr_t>(x) * 4 * static_cast<intptr_t>(sizeof(T)));
    }

    // The four taps of a bilinear sample at `level`: (x, y), (x, y + 1),
    // (x + 1, y), (x + 1, y + 1). Where the taps lie wholly inside, nothing
    // is clamped and no outside rule applies, so the pixels are read directly.
    void Taps(int x, int y, int level, T (&t00)[4], T (&t01)[4], T (&t10)[4], T (&t11)[4]) const {
        if (packed && level == 0 && x >= 0 && y >= 0 && x + 1 < width && y + 1 < height) {
            const T* row0 = At(x, y);
            const T* row1 = At(x, y + 1);
            for (int c = 0; c < 4; ++c) {
                t00[c] = row0[c];
                t10[c] = row0[4 + c];
                t01[c] = row1[c];
                t11[c] = row1[4 + c];
            }
            return;
        }
        if (packed && level == 1 && x >= 0 && y >= 0 && 2 * x + 4 <= width && 2 * y + 4 <= height) {
            // Each tap the truncated mean of a 2 x 2 block, as the raster's box level gives it.
            using Sum = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;
            const T* r0 = At(2 * x, 2 * y);
            const T* r1 = At(2 * x, 2 * y + 1);
            const T* r2 = At(2 * x, 2 * y + 2);
            const T* r3 = At(2 * x, 2 * y + 3);
            for (int c = 0; c < 4; ++c) {
                const auto box = [c](const T* a, const T* b, int i) {
                    return static_cast<T>(static_cast<Sum>(a[4 * i + c] + a[4 * i + 4 + c] + b[4 * i + c] +
                                                           b[4 * i + 4 + c]) /
                                          4);
                };
                t00[c] = box(r0, r1, 0);
                t10[c] = box(r0, r1, 2);
                t01[c] = box(r2, r3, 0);
                t11[c] = box(r2, r3, 2);
            }
            return;
        }
        raster.FetchBox<T>(x, y, t00, level);
        raster.FetchBox<T>(x, y + 1, t01, level);
        raster.FetchBox<T>(x + 1, y, t10, level);
        raster.FetchBox<T>(x + 1, y + 1, t11, level);
    }

    const TRaster& raster;
    const uint8_t* data;
    intptr_t rowBytes;
    int width;
    int height;
    bool packed; // four channels, no more in the buffer
};

// Four float lanes, one per channel: the compiler's vector extension, which
// maps onto SSE on x86-64 and onto plain code elsewhere; every lane rounds
// exactly as the scalar operation would.
using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));

template <class T> inline F4 Lanes(const T (&t)[4]) {
    return F4{static_cast<float>(t[0]), static_cast<float>(t[1]), static_cast<float>(t[2]), static_cast<float>(t[3])};
}

// Alpha in lane 0, the colour lanes premultiplied by it.
inline F4 Premultiplied(F4 t) {
    const F4 colourLanes = {0.0f, 1.0f, 1.0f, 1.0f};
    const F4 alpha = {t[0], t[0], t[0], t[0]};
    return t * (alpha * colourLanes + (1.0f - colourLanes));
}

// Bilinear, alpha-weighted sample of source position (u, v) at `level`,
// written to dst (`count` channels); |u| and |v| below 2^30. Single-precision
// arithmetic throughout: on x86-64 the arithmetic runs on SSE, which has no
// precision control, so float operations stand in for the FPU's
// single-precision mode and the caller's floating-point environment is left
// as it is.
template <class T>
[[gnu::always_inline]] inline void SmoothPixel(const TSmoothSource<T>& in, T* dst, int count, float u, float v,
                                               int level) {
    if (level > 0) {
        const float scale = static_cast<float>(1 << level);
        u /= scale;
        v /= scale;
    }
    const float su = u - 0.5f;
    const float sv = v - 0.5f;
    const int x0 = FloorToInt(su);
    const int y0 = FloorToInt(sv);
    const float fx = su - static_cast<float>(x0);
    const float fy = sv - static_cast<float>(y0);
    T t00[4] = {}, t01[4] = {}, t10[4] = {}, t11[4] = {};
    in.Taps(x0, y0, level, t00, t01, t10, t11);
    // The weights are applied as two interpolations across and one down
    // rather than as four products summed: equal taps then come out exactly
    // equal, so an opaque layer stays at full alpha (the summed form leaves
    // 254.99998, which truncates to 254) and a solid colour keeps its value.
    const F4 p00 = Premultiplied(Lanes(t00));
    const F4 p10 = Premultiplied(Lanes(t10));
    const F4 p01 = Premultiplied(Lanes(t01));
    const F4 p11 = Premultiplied(Lanes(t11));
    const F4 top = p00 + (p10 - p00) * fx;
    const F4 bottom = p01 + (p11 - p01) * fx;
    const F4 mixed = top + (bottom - top) * fy;
    const float area = mixed[0];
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
    F4 mean = mixed * reciprocal + 0.5f;
    mean = mean < kMax ? mean : kMax;
    const I4 colour = __builtin_convertvector(mean, I4);
    for (int c = 1; c < count; ++c)
        dst[c] = static_cast<T>(colour[c]);
}

template <class T>
void SpanSmooth(const TRaster& in, const TRaster& out, int y, int x0, int x1, TShardVertex p,
                const TShardVertex& d, int level) {
    const TSmoothSource<T> source(in);
    const int count = std::min(out.channels, kMaxChannels);
    const int stride = out.buffer.channels;
    T* dst = out.PixelAt<T>(x0, y);
    float u = p.sx;
    float v = p.sy;
    const float du = d.sx;
    const float dv = d.sy;
    for (int x = x0; x <= x1; ++x, dst += stride) {
        SmoothPixel<T>(source, dst, count, u, v, level);
        u += du;
        v += dv;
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
            SmoothPixel<uint16_t>(TSmoothSource<uint16_t>(*input), dst, count, p.sx, p.sy, level);
    } else if (uint8_t* dst = output->PixelAddress8(x, y); dst && input->HasPixels<uint8_t>()) {
        SmoothPixel<uint8_t>(TSmoothSource<uint8_t>(*input), dst, count, p.sx, p.sy, level);
    }
}

} // namespace Deform
