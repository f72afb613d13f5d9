#include "deform/smooth_renderer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <typeinfo>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Deform {

namespace {

constexpr float kMaxPixelSource = 1 << 30;

// floor for the positions a span can reach (|v| below 2^30), without a
// library call.
inline int FloorToInt(float v) {
    const int i = static_cast<int>(v);
    return v < static_cast<float>(i) ? i - 1 : i;
}

// Four float lanes, one per channel: the compiler's vector extension, which
// maps onto SSE on x86-64 and onto plain code elsewhere; every lane rounds
// exactly as the scalar operation would.
using F4 = float __attribute__((vector_size(16)));
using I4 = int32_t __attribute__((vector_size(16)));
using U8x4 = uint8_t __attribute__((vector_size(4)));
using U16x4 = uint16_t __attribute__((vector_size(8)));

// One four-channel integer pixel as integer lanes, read as a whole.
template <class T> inline I4 PixelLanes(const T* p) {
    static_assert(!kIsFloat<T>);
    std::conditional_t<sizeof(T) == 1, U8x4, U16x4> pixel;
    std::memcpy(&pixel, p, sizeof pixel);
    return __builtin_convertvector(pixel, I4);
}

// One four-channel pixel of any depth as float lanes.
template <class T> inline F4 PixelFloats(const T* p) {
    if constexpr (kIsFloat<T>) {
        F4 pixel;
        std::memcpy(&pixel, p, sizeof pixel);
        return pixel;
    } else {
        return __builtin_convertvector(PixelLanes(p), F4);
    }
}

// Lanes of a where mask is set (all bits), of b elsewhere.
inline F4 Select(I4 mask, F4 a, F4 b) {
    return reinterpret_cast<F4>((reinterpret_cast<I4>(a) & mask) | (reinterpret_cast<I4>(b) & ~mask));
}

// Float alpha as the weighting uses it: clamped to 0..1, NaN as 0, so a
// non-finite alpha never spreads into neighbouring samples.
inline F4 UnitAlpha(F4 a) {
    const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
    const F4 one = {1.0f, 1.0f, 1.0f, 1.0f};
    a = Select(a > zero, a, zero);
    return Select(a < one, a, one);
}
inline float UnitAlpha(float a) { return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f; }

// What the smooth span reads of the source, copied out of the raster: stores
// through the destination's byte pointers could otherwise alias the raster's
// fields and force them to be reloaded for every pixel.
template <class T> struct TSmoothSource {
    TSmoothSource(const TRaster& in, const TLevelPyramid* levels_)
        : raster(in), levels(levels_), data(in.buffer.data), rowBytes(in.buffer.rowBytes), width(in.width),
          height(in.height), packed(in.channels == 4 && in.buffer.channels == 4),
          premultiplied(kIsFloat<T> && in.buffer.premultiplied) {}

    const T* At(int x, int y) const {
        return reinterpret_cast<const T*>(data + static_cast<intptr_t>(y) * rowBytes +
                                          static_cast<intptr_t>(x) * 4 * static_cast<intptr_t>(sizeof(T)));
    }

    // The four taps of a bilinear sample at `level`, as lanes: (x, y),
    // (x, y + 1), (x + 1, y), (x + 1, y + 1). Where the taps lie wholly
    // inside, nothing is clamped and no outside rule applies, so the pixels
    // are read directly. True when a tap lies outside and came back
    // transparent: the sample is then an edge pixel of the layer's outline.
    bool Taps(int x, int y, int level, F4& t00, F4& t01, F4& t10, F4& t11) const {
        if (level >= TLevelPyramid::kFirstLevel && levels && level < levels->Count())
            return PyramidTaps(x, y, level, t00, t01, t10, t11);
        if (packed && level == 0 && x >= 0 && y >= 0 && x + 1 < width && y + 1 < height) {
            const T* row0 = At(x, y);
            const T* row1 = At(x, y + 1);
            t00 = PixelFloats(row0);
            t10 = PixelFloats(row0 + 4);
            t01 = PixelFloats(row1);
            t11 = PixelFloats(row1 + 4);
            return false;
        }
        if (packed && level == 1 && x >= 0 && y >= 0 && 2 * x + 4 <= width && 2 * y + 4 <= height) {
            // Each tap the truncated mean of a 2 x 2 block, as the raster's box level gives it.
            const auto box = [this](int bx, int by) {
                const T* r0 = At(bx, by);
                const T* r1 = At(bx, by + 1);
                if constexpr (kIsFloat<T>) {
                    return (PixelFloats(r0) + PixelFloats(r0 + 4) + PixelFloats(r1) + PixelFloats(r1 + 4)) / 4.0f;
                } else {
                    const I4 sum = PixelLanes(r0) + PixelLanes(r0 + 4) + PixelLanes(r1) + PixelLanes(r1 + 4);
                    return __builtin_convertvector(sum / 4, F4);
                }
            };
            t00 = box(2 * x, 2 * y);
            t10 = box(2 * x + 2, 2 * y);
            t01 = box(2 * x, 2 * y + 2);
            t11 = box(2 * x + 2, 2 * y + 2);
            return false;
        }
        T fetched[4][4] = {};
        raster.FetchBox<T>(x, y, fetched[0], level);
        raster.FetchBox<T>(x, y + 1, fetched[1], level);
        raster.FetchBox<T>(x + 1, y, fetched[2], level);
        raster.FetchBox<T>(x + 1, y + 1, fetched[3], level);
        t00 = PixelFloats(fetched[0]);
        t01 = PixelFloats(fetched[1]);
        t10 = PixelFloats(fetched[2]);
        t11 = PixelFloats(fetched[3]);
        // A tap's start at this level beyond the raster, as the box fetch tests it.
        const int64_t scale = int64_t{1} << level;
        const auto outside = [scale](int i, int size) { return i < 0 || i * scale >= size; };
        return raster.transparentOutside &&
               (outside(x, width) || outside(x + 1, width) || outside(y, height) || outside(y + 1, height));
    }

    // The same from a kept level of the pyramid, clamped to it, with the
    // raster's outside rule.
    bool PyramidTaps(int x, int y, int level, F4& t00, F4& t01, F4& t10, F4& t11) const {
        const int w = levels->Width(level), h = levels->Height(level);
        const bool outside = raster.transparentOutside && (x < 0 || y < 0 || x + 1 >= w || y + 1 >= h);
        const auto tap = [&](int tx, int ty) {
            F4 t = PixelFloats(levels->At<T>(level, std::clamp(tx, 0, w - 1), std::clamp(ty, 0, h - 1)));
            if (outside && (tx < 0 || ty < 0 || tx >= w || ty >= h)) t[0] = 0.0f;
            return t;
        };
        t00 = tap(x, y);
        t01 = tap(x, y + 1);
        t10 = tap(x + 1, y);
        t11 = tap(x + 1, y + 1);
        return outside;
    }

    const TRaster& raster;
    const TLevelPyramid* levels; // levels 2 and up; null or empty without them
    const uint8_t* data;
    intptr_t rowBytes;
    int width;
    int height;
    bool packed; // four channels, no more in the buffer
    // Float colour premultiplied by alpha, drawn so (PremultipliedPixel): one
    // flag a frame, the straight path left as it is.
    bool premultiplied;
};

// Alpha in lane 0, the colour lanes premultiplied by it. A float tap's alpha
// is taken within 0..1 first, and a transparent tap's colour is not read at
// all, so that NaN or infinite colour under alpha 0 stays invisible.
template <class T> inline F4 Premultiplied(F4 t) {
    const F4 colourLanes = {0.0f, 1.0f, 1.0f, 1.0f};
    if constexpr (kIsFloat<T>) {
        const float a = UnitAlpha(t[0]);
        if (a == 0.0f) return F4{0.0f, 0.0f, 0.0f, 0.0f};
        t[0] = a;
    }
    const F4 alpha = {t[0], t[0], t[0], t[0]};
    return t * (alpha * colourLanes + (1.0f - colourLanes));
}

// An edge sample over what is drawn at dst already: premultiplied "over", so
// that the partial coverage along the outline (a fringe's, or that of the
// pixels just inside) adds to the pixel beneath and never makes it more
// transparent. Where a fold or a neighbouring patch lies under the outline of
// another, overwriting cut see-through cracks. Only samples that reach past
// the source compose; inside, a later shard replaces an earlier one, so a
// pixel on an edge that two shards share is not counted twice.
template <class T> inline void ComposeOver(T* dst, int count, F4 mixed) {
    if constexpr (kIsFloat<T>) {
        // Float: the same "over" with alpha kept within 0..1, colour unclamped.
        const float below = UnitAlpha(dst[0]);
        const float keep = 1.0f - UnitAlpha(mixed[0]);
        const float area = mixed[0] + below * keep;
        for (int c = 1; c < count; ++c)
            dst[c] = (mixed[c] + dst[c] * below * keep) / area;
        dst[0] = UnitAlpha(std::max({area, below, mixed[0]}));
        return;
    }
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    const float below = static_cast<float>(dst[0]);
    const float keep = 1.0f - std::min(mixed[0], kMax) / kMax;
    const float area = mixed[0] + below * keep;
    const int32_t alpha =
        std::max({static_cast<int32_t>(area + 0.5f), static_cast<int32_t>(dst[0]), static_cast<int32_t>(mixed[0])});
    for (int c = 1; c < count; ++c) {
        const float mean = (mixed[c] + static_cast<float>(dst[c]) * below * keep) / area + 0.5f;
        dst[c] = static_cast<T>(static_cast<int32_t>(std::min(mean, kMax)));
    }
    dst[0] = static_cast<T>(std::min(alpha, kChannelMax<T>));
}

#if defined(__GNUC__) && !defined(__clang__)
// Helpers from here on return vectors of any width; the 256-bit ones are
// only ever inlined into AVX2 code, so the note that such returns differ
// between compiler versions without AVX concerns no call.
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

// 8-bit pixels whose four taps are all opaque: with every alpha 255 the
// premultiplication and the division by the mixed alpha cancel, so the
// colour is the plain bilinear mean of the taps, and it is computed in
// integers. Each weight is its float fraction f quantised once, in one way
// on every path: q = min(trunc(f * 2^14 + 1/2), 2^14 - 1). The taps carry 7
// fraction bits (t * 128, at most 32640) through two interpolations across
// and one down, each a + ((b - a) * q + 2^13) >> 14 (arithmetic shift:
// rounded half up, never past a or b), and the result is rounded to the
// nearest level, (m + 64) >> 7. The quantised weight is off by at most
// 2^-15 and each rounding by half a 128th of a level, so the colour lies
// within one level of the float formula's (it is the same on nearly every
// pixel), equal taps give their value exactly (a solid colour keeps it) and
// alpha stays 255. Every other pixel, and every 16-bit and float one, takes
// the float formula. Vector kernels select per lane, so a pixel's bytes do
// not depend on its neighbours or on the kernel.
constexpr int kWeightBits = 14;
constexpr int32_t kMaxWeight = (1 << kWeightBits) - 1;
constexpr int kTapFractionBits = 7;

// The quantised weights of fractions f (0 <= f <= 1), lane by lane.
template <class I, class F> [[gnu::always_inline]] inline I FixedWeights(F f) {
    const I q = __builtin_convertvector(f * static_cast<float>(1 << kWeightBits) + 0.5f, I);
    const I most = I{} + kMaxWeight;
    return q < most ? q : most;
}

template <class I> [[gnu::always_inline]] inline I FixedLerp(I a, I b, I q) {
    return a + (((b - a) * q + (1 << (kWeightBits - 1))) >> kWeightBits);
}

// The colour of taps 00, 01, 10, 11 (levels, lane by lane) at weights qx, qy.
template <class I> [[gnu::always_inline]] inline I FixedBilinear(I t00, I t01, I t10, I t11, I qx, I qy) {
    constexpr int s = kTapFractionBits;
    const I top = FixedLerp<I>(t00 << s, t10 << s, qx);
    const I bottom = FixedLerp<I>(t01 << s, t11 << s, qx);
    return (FixedLerp<I>(top, bottom, qy) + (1 << (s - 1))) >> s;
}

// The first tap's cell of source position (u, v) at `level`, the weights of
// the second column and row, and the four taps (see TSmoothSource::Taps);
// |u| and |v| below 2^30. Single-precision arithmetic throughout: on x86-64
// the arithmetic runs on SSE, which has no precision control, so float
// operations stand in for the FPU's single-precision mode and the caller's
// floating-point environment is left as it is.
template <class T>
[[gnu::always_inline]] inline bool SampleTaps(const TSmoothSource<T>& in, float u, float v, int level, F4 (&t)[4],
                                              float& fx, float& fy) {
    if (level > 0) {
        const float scale = static_cast<float>(1 << level);
        u /= scale;
        v /= scale;
    }
    const float su = u - 0.5f;
    const float sv = v - 0.5f;
    const int x0 = FloorToInt(su);
    const int y0 = FloorToInt(sv);
    fx = su - static_cast<float>(x0);
    fy = sv - static_cast<float>(y0);
    return in.Taps(x0, y0, level, t[0], t[1], t[2], t[3]);
}

// Bilinear, alpha-weighted mix of taps 00, 01, 10, 11 at weights fx, fy.
template <class T> [[gnu::always_inline]] inline F4 MixTaps(const F4 (&t)[4], float fx, float fy) {
    const F4 &t00 = t[0], &t01 = t[1], &t10 = t[2], &t11 = t[3];
    // The weights are applied as two interpolations across and one down
    // rather than as four products summed: equal taps then come out exactly
    // equal, so an opaque layer stays at full alpha (the summed form leaves
    // 254.99998, which truncates to 254) and a solid colour keeps its value.
    const F4 p00 = Premultiplied<T>(t00);
    const F4 p10 = Premultiplied<T>(t10);
    const F4 p01 = Premultiplied<T>(t01);
    const F4 p11 = Premultiplied<T>(t11);
    const F4 top = p00 + (p10 - p00) * fx;
    const F4 bottom = p01 + (p11 - p01) * fx;
    return top + (bottom - top) * fy;
}

// The premultiplied sample written to dst: alpha truncated, the colour the
// alpha-weighted mean; an edge sample is composed over a drawn pixel.
template <class T> [[gnu::always_inline]] inline void StoreMixed(T* dst, int count, const F4& mixed, bool edge) {
    if (edge && dst[0] != 0) {
        ComposeOver(dst, count, mixed);
        return;
    }
    const float area = mixed[0];
    if constexpr (kIsFloat<T>) {
        // Colour is never clamped: highlights and negatives pass through.
        const float alpha = UnitAlpha(area);
        dst[0] = alpha;
        if (alpha == 0.0f) return;
        for (int c = 1; c < count; ++c)
            dst[c] = mixed[c] / area;
        return;
    }
    const T alpha = static_cast<T>(static_cast<int32_t>(area));
    dst[0] = alpha;
    if (alpha == 0) return; // transparent: the colour stays as it was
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

// A premultiplied sample written as it is, colour under alpha 0 included
// (a glow keeps its light); an edge sample is composed premultiplied "over"
// what is drawn, which a cleared pixel (all zero) leaves as it is.
template <class T> inline void StorePremultiplied(T* dst, int count, const F4& mixed, bool edge) {
    const float alpha = UnitAlpha(mixed[0]);
    const float keep = edge ? 1.0f - alpha : 0.0f;
    for (int c = 1; c < count; ++c)
        dst[c] = mixed[c] + dst[c] * keep;
    dst[0] = UnitAlpha(alpha + UnitAlpha(dst[0]) * keep);
}

template <class T>
[[gnu::always_inline]] inline void SmoothPixel(const TSmoothSource<T>& in, T* dst, int count, float u, float v,
                                               int level) {
    F4 t[4];
    float fx, fy;
    const bool edge = SampleTaps(in, u, v, level, t, fx, fy);
    if constexpr (kIsFloat<T>) {
        if (in.premultiplied) {
            // Premultiplied taps are mixed as they are: bilinear filtering of
            // premultiplied colour is the right filter.
            const F4 top = t[0] + (t[2] - t[0]) * fx;
            const F4 bottom = t[1] + (t[3] - t[1]) * fx;
            StorePremultiplied(dst, count, top + (bottom - top) * fy, edge);
            return;
        }
    }
    if constexpr (std::is_same_v<T, uint8_t>) {
        if (!edge && t[0][0] == 255.0f && t[1][0] == 255.0f && t[2][0] == 255.0f && t[3][0] == 255.0f) {
            const auto tap = [&t](int j) { return __builtin_convertvector(t[j], I4); };
            const I4 qx = FixedWeights<I4>(F4{fx, fx, fx, fx}), qy = FixedWeights<I4>(F4{fy, fy, fy, fy});
            const I4 colour = FixedBilinear(tap(0), tap(1), tap(2), tap(3), qx, qy);
            for (int c = 0; c < count; ++c)
                dst[c] = static_cast<T>(colour[c]);
            return;
        }
    }
    StoreMixed(dst, count, MixTaps<T>(t, fx, fy), edge);
}

constexpr int kAreaTaps = 6; // texels an area sample reads each way

// How much of each of kAreaTaps texels from `first` on a box from a to b
// covers (a fraction of its length each), with a and b less than 5 texels apart.
inline void BoxWeights(float a, float b, int& first, float (&w)[kAreaTaps]) {
    first = FloorToInt(a);
    const float length = b - a;
    for (int k = 0; k < kAreaTaps; ++k) {
        const float lo = static_cast<float>(first + k), hi = lo + 1.0f;
        const float overlap = std::min(b, hi) - std::max(a, lo);
        w[k] = overlap > 0.0f ? overlap / length : 0.0f;
    }
}

// Past a squeeze of 2^level: the texels' mean over the pixel's footprint,
// each weighted by how much of it the footprint covers, as an area resize
// computes it. Taken one level finer than the squeeze suggests, where the
// footprint spans 2 to 4 texels, so that the texels' own box adds little to
// the footprint's.
template <class T>
inline void AreaPixel(const TSmoothSource<T>& in, T* dst, int count, float u, float v, int level,
                      const TSpread& footprint) {
    const int finer = level - 1;
    const float scale = static_cast<float>(1 << finer);
    const float cu = u / scale, cv = v / scale;
    const float hu = std::clamp(footprint.ax / scale, 1.0f, 4.9f) * 0.5f;
    const float hv = std::clamp(footprint.ay / scale, 1.0f, 4.9f) * 0.5f;
    int x0, y0;
    float wx[kAreaTaps], wy[kAreaTaps];
    BoxWeights(cu - hu, cu + hu, x0, wx);
    BoxWeights(cv - hv, cv + hv, y0, wy);
    F4 mixed = {0.0f, 0.0f, 0.0f, 0.0f};
    bool edge = false;
    for (int j = 0; j < kAreaTaps; j += 2)
        for (int i = 0; i < kAreaTaps; i += 2) {
            if (wx[i] + wx[i + 1] == 0.0f || wy[j] + wy[j + 1] == 0.0f) continue;
            F4 t[4]; // (i, j), (i, j + 1), (i + 1, j), (i + 1, j + 1)
            edge |= in.Taps(x0 + i, y0 + j, finer, t[0], t[1], t[2], t[3]);
            if (!in.premultiplied)
                for (F4& tap : t)
                    tap = Premultiplied<T>(tap);
            mixed += t[0] * (wx[i] * wy[j]) + t[1] * (wx[i] * wy[j + 1]) + t[2] * (wx[i + 1] * wy[j]) +
                     t[3] * (wx[i + 1] * wy[j + 1]);
        }
    // The weights' float sum may fall a hair short of 1: opaque stays opaque.
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    if (mixed[0] > kMax * (1.0f - 1e-5f) && mixed[0] < kMax) mixed[0] = kMax;
    if (in.premultiplied)
        StorePremultiplied(dst, count, mixed, edge);
    else
        StoreMixed(dst, count, mixed, edge);
}

// Rows to columns: on return lane i of a holds what was lane 0 of the i-th
// argument, and so on.
template <class V> inline void Transpose(V& a, V& b, V& c, V& d) {
    const V t0 = __builtin_shufflevector(a, b, 0, 4, 1, 5);
    const V t1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const V t2 = __builtin_shufflevector(c, d, 0, 4, 1, 5);
    const V t3 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    c = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

// The first tap's column (or row) of sample positions p, lane by lane, and
// the weight of the second: floor(p - 0.5) as truncation, one less where that
// rounded up (a true lane is -1).
template <class F, class I> [[gnu::always_inline]] inline void SampleCell(F p, I& cell, F& weight) {
    const F s = p - 0.5f;
    cell = __builtin_convertvector(s, I);
    cell += s < __builtin_convertvector(cell, F);
    weight = s - __builtin_convertvector(cell, F);
}

// Four pixels of a span at once, one per lane, into a packed four-channel
// destination: the very operations of SmoothPixel on every value, so each
// pixel comes out exactly as it would alone; the four just run side by side.
template <class T>
[[gnu::always_inline]] inline void SmoothQuad(const TSmoothSource<T>& in, T* dst, const float (&us)[4],
                                              const float (&vs)[4], int level) {
    F4 u = {us[0], us[1], us[2], us[3]};
    F4 v = {vs[0], vs[1], vs[2], vs[3]};
    if (level > 0) {
        const float scale = static_cast<float>(1 << level);
        u /= scale;
        v /= scale;
    }
    I4 x0, y0;
    F4 fx, fy;
    SampleCell(u, x0, fx);
    SampleCell(v, y0, fy);
    // tap[j][k]: tap j (00, 01, 10, 11) of pixel k, channels in lanes; then
    // transposed to tap[j][c], pixels in lanes.
    F4 tap[4][4];
    bool edge[4];
    for (int k = 0; k < 4; ++k)
        edge[k] = in.Taps(x0[k], y0[k], level, tap[0][k], tap[1][k], tap[2][k], tap[3][k]);
    for (F4(&t)[4] : tap)
        Transpose(t[0], t[1], t[2], t[3]);
    if constexpr (kIsFloat<T>) {
        const F4 zero = {0.0f, 0.0f, 0.0f, 0.0f};
        for (F4(&t)[4] : tap) {
            t[0] = UnitAlpha(t[0]);
            const I4 opaque = t[0] > zero;
            for (int c = 1; c < 4; ++c)
                t[c] = Select(opaque, t[c] * t[0], zero);
        }
    }
    // Lanes whose four taps are opaque, inside: the integer colour (8 bits).
    I4 opaque = {};
    I4 fixed[4] = {};
    if constexpr (std::is_same_v<T, uint8_t>) {
        const F4 full = {255.0f, 255.0f, 255.0f, 255.0f};
        const I4 inside = {edge[0] ? 0 : -1, edge[1] ? 0 : -1, edge[2] ? 0 : -1, edge[3] ? 0 : -1};
        opaque = inside & (tap[0][0] == full) & (tap[1][0] == full) & (tap[2][0] == full) & (tap[3][0] == full);
        if (opaque[0] | opaque[1] | opaque[2] | opaque[3]) {
            const I4 qx = FixedWeights<I4>(fx), qy = FixedWeights<I4>(fy);
            const auto level = [&tap](int j, int c) { return __builtin_convertvector(tap[j][c], I4); };
            fixed[0] = I4{} + 255;
            for (int c = 1; c < 4; ++c)
                fixed[c] = FixedBilinear(level(0, c), level(1, c), level(2, c), level(3, c), qx, qy);
        }
        if (opaque[0] & opaque[1] & opaque[2] & opaque[3]) {
            Transpose(fixed[0], fixed[1], fixed[2], fixed[3]);
            for (int k = 0; k < 4; ++k, dst += 4) {
                const U8x4 pixel = __builtin_convertvector(fixed[k], U8x4);
                std::memcpy(dst, &pixel, sizeof pixel);
            }
            return;
        }
    }
    F4 mixed[4];
    for (int c = 0; c < 4; ++c) {
        const auto premultiplied = [&](int j) {
            if constexpr (kIsFloat<T>)
                return tap[j][c]; // weighted above
            else
                return c ? tap[j][c] * tap[j][0] : tap[j][0];
        };
        const F4 p00 = premultiplied(0), p01 = premultiplied(1), p10 = premultiplied(2), p11 = premultiplied(3);
        const F4 top = p00 + (p10 - p00) * fx;
        const F4 bottom = p01 + (p11 - p01) * fx;
        mixed[c] = top + (bottom - top) * fy;
    }
    const F4 area = mixed[0];
    if constexpr (kIsFloat<T>) {
        F4 lanes[4];
        lanes[0] = UnitAlpha(area);
        const I4 covered = lanes[0] > 0.0f;
        const F4 one = {1.0f, 1.0f, 1.0f, 1.0f};
        const F4 divisor = Select(covered, area, one); // no division by 0 where nothing is drawn
        for (int c = 1; c < 4; ++c)
            lanes[c] = mixed[c] / divisor;
        Transpose(lanes[0], lanes[1], lanes[2], lanes[3]);
        for (int k = 0; k < 4; ++k, dst += 4) {
            if (edge[k] && dst[0] != 0.0f) {
                ComposeOver(dst, 4, F4{mixed[0][k], mixed[1][k], mixed[2][k], mixed[3][k]});
                continue;
            }
            if (!covered[k]) {
                dst[0] = 0.0f; // transparent: the colour stays as it was
                continue;
            }
            std::memcpy(dst, &lanes[k], sizeof lanes[k]);
        }
        return;
    }
    I4 lanes[4];
    lanes[0] = __builtin_convertvector(area, I4);
    // A lane of alpha 0 is not divided by its area (which raises no flag).
    const F4 reciprocal = 1.0f / (area < 1.0f ? 1.0f : area);
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    for (int c = 1; c < 4; ++c) {
        F4 mean = mixed[c] * reciprocal + 0.5f;
        mean = mean < kMax ? mean : kMax;
        lanes[c] = __builtin_convertvector(mean, I4);
    }
    if constexpr (std::is_same_v<T, uint8_t>)
        for (int c = 0; c < 4; ++c)
            lanes[c] = opaque ? fixed[c] : lanes[c];
    const I4 alpha = lanes[0];
    Transpose(lanes[0], lanes[1], lanes[2], lanes[3]); // back to one pixel a vector
    using Pixel = std::conditional_t<sizeof(T) == 1, U8x4, U16x4>;
    for (int k = 0; k < 4; ++k, dst += 4) {
        if (edge[k] && dst[0] != 0) {
            ComposeOver(dst, 4, F4{mixed[0][k], mixed[1][k], mixed[2][k], mixed[3][k]});
            continue;
        }
        if (static_cast<T>(alpha[k]) == 0) {
            dst[0] = 0; // transparent: the colour stays as it was
            continue;
        }
        const Pixel pixel = __builtin_convertvector(lanes[k], Pixel);
        std::memcpy(dst, &pixel, sizeof pixel);
    }
}

// The cells and weights of a group of a span's positions, as SampleCell
// gives them; false when a tap of some pixel lies outside the source. The
// positions, and so the cells, move monotonically along a span, so the group
// lies inside when its first and last pixel do.
template <class T, class F, class I>
[[gnu::always_inline]] inline bool InteriorCells(const TSmoothSource<T>& in, F u, F v, I& x0, I& y0, F& fx, F& fy) {
    SampleCell(u, x0, fx);
    SampleCell(v, y0, fy);
    constexpr int kLast = sizeof(F) / sizeof(float) - 1;
    for (const int k : {0, kLast})
        if (!(x0[k] >= 0 && y0[k] >= 0 && x0[k] + 1 < in.width && y0[k] + 1 < in.height)) return false;
    return true;
}

// N pixels of a span side by side at level 0 where every tap lies inside:
// the operations of SmoothQuad on every value, in the same order, so each
// pixel comes out exactly as it would alone, whatever N and whichever
// instruction set runs it. Each pixel is loaded as whole words and its
// channels split off with shifts and masks, and each is written as whole
// words, instead of a conversion per byte. False, with nothing written, when
// a tap of some pixel lies outside: the caller then takes the general path.
template <int N> struct TLanes;
template <> struct TLanes<4> {
    using F = float __attribute__((vector_size(16)));
    using I = int32_t __attribute__((vector_size(16)));
    using U = uint32_t __attribute__((vector_size(16)));
};
template <> struct TLanes<8> {
    using F = float __attribute__((vector_size(32)));
    using I = int32_t __attribute__((vector_size(32)));
    using U = uint32_t __attribute__((vector_size(32)));
};

template <class T, int N>
[[gnu::always_inline]] inline bool SmoothInterior(const TSmoothSource<T>& in, T* dst, const float* us,
                                                  const float* vs) {
    static_assert(!kIsFloat<T>, "integer pixels as words");
    using F = typename TLanes<N>::F;
    using I = typename TLanes<N>::I;
    using U = typename TLanes<N>::U;
    F u, v;
    std::memcpy(&u, us, sizeof u);
    std::memcpy(&v, vs, sizeof v);
    I x0, y0;
    F fx, fy;
    if (!InteriorCells(in, u, v, x0, y0, fx, fy)) return false;
    // word[j][w]: word w of tap j (00, 01, 10, 11) of every pixel; an 8-bit
    // pixel is one word, a 16-bit pixel two (channels 0 and 1, 2 and 3).
    constexpr int kWords = sizeof(T) == 1 ? 1 : 2;
    uint32_t loaded[4][kWords][N];
    for (int k = 0; k < N; ++k) {
        const T* row0 = in.At(x0[k], y0[k]);
        const T* row1 = in.At(x0[k], y0[k] + 1);
        uint32_t w[4][kWords];
        std::memcpy(w[0], row0, sizeof w[0]);
        std::memcpy(w[1], row1, sizeof w[1]);
        std::memcpy(w[2], row0 + 4, sizeof w[2]);
        std::memcpy(w[3], row1 + 4, sizeof w[3]);
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < kWords; ++i)
                loaded[j][i][k] = w[j][i];
    }
    U word[4][kWords];
    static_assert(sizeof word == sizeof loaded);
    std::memcpy(word, loaded, sizeof word);
    constexpr int kBits = 8 * sizeof(T);
    constexpr uint32_t kMask = (1u << kBits) - 1;
    constexpr int kPerWord = 4 / kWords;
    // Pixels whose four taps are opaque: the integer colour (8 bits).
    I opaque = {};
    U fixed = {};
    if constexpr (sizeof(T) == 1) {
        const U alphas = word[0][0] & word[1][0] & word[2][0] & word[3][0] & kMask;
        opaque = alphas == kMask;
        bool any = false, all = true;
        for (int k = 0; k < N; ++k) {
            any |= opaque[k] != 0;
            all &= opaque[k] != 0;
        }
        if (any) {
            const I qx = FixedWeights<I>(fx), qy = FixedWeights<I>(fy);
            fixed = U{} + kMask;
            for (int c = 1; c < 4; ++c) {
                I level[4];
                for (int j = 0; j < 4; ++j)
                    level[j] = reinterpret_cast<I>((word[j][0] >> (8 * c)) & kMask);
                const I colour = FixedBilinear(level[0], level[1], level[2], level[3], qx, qy);
                fixed |= reinterpret_cast<U>(colour) << (8 * c);
            }
        }
        if (all) {
            std::memcpy(dst, &fixed, sizeof fixed);
            return true;
        }
    }
    F tap[4][4];
    for (int j = 0; j < 4; ++j)
        for (int c = 0; c < 4; ++c) {
            const U bits = (word[j][c / kPerWord] >> (kBits * (c % kPerWord))) & kMask;
            tap[j][c] = __builtin_convertvector(__builtin_convertvector(bits, I), F);
        }
    F mixed[4];
    for (int c = 0; c < 4; ++c) {
        F p[4];
        for (int j = 0; j < 4; ++j)
            p[j] = c ? tap[j][c] * tap[j][0] : tap[j][0];
        const F p00 = p[0], p01 = p[1], p10 = p[2], p11 = p[3];
        const F top = p00 + (p10 - p00) * fx;
        const F bottom = p01 + (p11 - p01) * fx;
        mixed[c] = top + (bottom - top) * fy;
    }
    const F area = mixed[0];
    U lanes[4];
    lanes[0] = __builtin_convertvector(__builtin_convertvector(area, I), U);
    const F reciprocal = 1.0f / (area < 1.0f ? 1.0f : area);
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    for (int c = 1; c < 4; ++c) {
        F mean = mixed[c] * reciprocal + 0.5f;
        mean = mean < kMax ? mean : kMax;
        lanes[c] = __builtin_convertvector(__builtin_convertvector(mean, I), U);
    }
    // Every value lies within its channel's range, so a plain truncation to T
    // is the packing.
    U packed[kWords];
    for (int i = 0; i < kWords; ++i) {
        const int c = i * (4 / kWords);
        packed[i] = (lanes[c] & kMask) | (lanes[c + 1] & kMask) << kBits;
        if (kWords == 1) packed[i] |= (lanes[2] & kMask) << 16 | (lanes[3] & kMask) << 24;
    }
    if constexpr (sizeof(T) == 1) {
        packed[0] = opaque ? fixed : packed[0];
        lanes[0] = opaque ? fixed : lanes[0]; // the low byte is alpha, 255
    }
    for (int k = 0; k < N; ++k, dst += 4) {
        if (static_cast<T>(lanes[0][k]) == 0) {
            dst[0] = 0; // transparent: the colour stays as it was
            continue;
        }
        uint32_t w[kWords];
        for (int i = 0; i < kWords; ++i)
            w[i] = packed[i][k];
        std::memcpy(dst, w, sizeof w);
    }
    return true;
}

// P float pixels side by side in one vector, a pixel's channels in four
// neighbouring lanes: 128 bits for SSE2, 256 for AVX2 (whose code alone uses
// the wider one). Templates over the vector, so that none is declared with
// 256-bit arguments outside AVX2 code.
template <int P> struct TPixelVector {
    static_assert(P == 1 || P == 2);
    using F = std::conditional_t<P == 1, F4, TLanes<8>::F>;
    using I = std::conditional_t<P == 1, I4, TLanes<8>::I>;
    // Lane 0 of each pixel in all its lanes.
    template <class V> [[gnu::always_inline]] static V Spread(V v) {
        if constexpr (P == 1)
            return __builtin_shufflevector(v, v, 0, 0, 0, 0);
        else
            return __builtin_shufflevector(v, v, 0, 0, 0, 0, 4, 4, 4, 4);
    }
    // Lane 0 of each pixel from a, its others from b.
    template <class V> [[gnu::always_inline]] static V FirstOf(V a, V b) {
        if constexpr (P == 1)
            return __builtin_shufflevector(b, a, 4, 1, 2, 3);
        else
            return __builtin_shufflevector(b, a, 8, 1, 2, 3, 12, 5, 6, 7);
    }
    template <class V = F> [[gnu::always_inline]] static V Load(const float* const (&at)[P]) {
        if constexpr (P == 1)
            return PixelFloats(at[0]);
        else
            return __builtin_shufflevector(PixelFloats(at[0]), PixelFloats(at[1]), 0, 1, 2, 3, 4, 5, 6, 7);
    }
    // Lanes K to K + P - 1 of w, each in every lane of its pixel.
    template <int K, class W> [[gnu::always_inline]] static F Weights(W w) {
        if constexpr (P == 1)
            return __builtin_shufflevector(w, w, K, K, K, K);
        else
            return __builtin_shufflevector(w, w, K, K, K, K, K + 1, K + 1, K + 1, K + 1);
    }
};

// UnitAlpha on every lane, for vectors of either width: max(a, 0) is a > 0
// ? a : 0 and min(a, 1) is a < 1 ? a : 1 lane by lane, NaN to 0 included,
// in one instruction each.
template <class F> [[gnu::always_inline]] inline F UnitLanes(F a) {
    const F zero = F{}, one = zero + 1.0f;
#if defined(__x86_64__) && !defined(__clang__)
    if constexpr (sizeof(F) == 16) {
        return __builtin_ia32_minps(__builtin_ia32_maxps(a, zero), one);
    } else {
        // Only in AVX2 code, whose compiler options the builtins would need.
        F r;
        asm("vmaxps %2, %1, %0" : "=x"(r) : "x"(a), "x"(zero));
        asm("vminps %2, %1, %0" : "=x"(a) : "x"(r), "x"(one));
        return a;
    }
#else
    // clang takes no 256-bit "x" operand outside AVX2 functions; these are
    // the same lanes.
    a = a > zero ? a : zero;
    return a < one ? a : one;
#endif
}

// Pixels K to K + P - 1 of FloatInterior's group.
template <int P, int K, class FN, class IN>
[[gnu::always_inline]] inline void FloatPixels(const TSmoothSource<float>& in, float* dst, const IN& x0, const IN& y0,
                                               const FN& fx, const FN& fy) {
    using L = TPixelVector<P>;
    using F = typename L::F;
    const F zero = F{};
    // Taps 00, 01, 10, 11 of the pixels, their alpha within 0..1 in every
    // lane of the pixel, the colour lanes weighted by it; a tap of alpha 0
    // all zeros.
    F p[4];
    for (int j = 0; j < 4; ++j) {
        const float* at[P];
        for (int i = 0; i < P; ++i)
            at[i] = in.At(x0[K + i] + j / 2, y0[K + i] + j % 2);
        const F t = L::Load(at);
        const F a = UnitLanes(L::Spread(t));
        p[j] = reinterpret_cast<F>(reinterpret_cast<typename L::I>(L::FirstOf(a, t * a)) &
                                   reinterpret_cast<typename L::I>(a > zero));
    }
    const F wx = L::template Weights<K>(fx), wy = L::template Weights<K>(fy);
    const F top = p[0] + (p[2] - p[0]) * wx;
    const F bottom = p[1] + (p[3] - p[1]) * wx;
    const F mixed = top + (bottom - top) * wy;
    const F area = L::Spread(mixed);
    const F alpha = UnitLanes(area);
    const F pixels = L::FirstOf(alpha, mixed / area);
    if constexpr (P == 2) {
        if (alpha[0] > 0.0f && alpha[4] > 0.0f) {
            std::memcpy(dst + 4 * K, &pixels, sizeof pixels);
            return;
        }
    }
    float out[4 * P];
    std::memcpy(out, &pixels, sizeof out);
    for (int i = 0; i < P; ++i) {
        if (alpha[4 * i] > 0.0f)
            std::memcpy(dst + 4 * (K + i), out + 4 * i, 4 * sizeof(float));
        else
            dst[4 * (K + i)] = 0.0f; // transparent: the colour stays as it was
    }
}

// N float pixels of a span at level 0 where every tap lies inside, P to a
// vector: the operations of SmoothQuad on every value, in the same order,
// with a pixel's channels in lanes instead of one channel of four pixels, so
// nothing is transposed and a tap is one load. False, with nothing
// written, when a tap of some pixel lies outside.
template <int N, int P, int... K>
[[gnu::always_inline]] inline bool FloatInterior(const TSmoothSource<float>& in, float* dst, typename TLanes<N>::F u,
                                                 typename TLanes<N>::F v, std::integer_sequence<int, K...>) {
    typename TLanes<N>::I x0, y0;
    typename TLanes<N>::F fx, fy;
    if (!InteriorCells(in, u, v, x0, y0, fx, fy)) return false;
    // The rows a few below asked for ahead, as the nearest span does: the
    // group's lines of both, from its first pixel's column to its last's.
    const auto ahead = [&](int row, int column) {
        __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(in.data) +
                                                         static_cast<uintptr_t>(row + kPrefetchRows) * in.rowBytes +
                                                         static_cast<uintptr_t>(column) * 4 * sizeof(float)));
    };
    for (const int row : {y0[0], y0[0] + 1})
        for (const int column : {x0[0], x0[N - 1] + 1})
            ahead(row, column);
    (FloatPixels<P, K * P>(in, dst, x0, y0, fx, fy), ...);
    return true;
}

// The float kernel on the next N pixels of a run, their positions computed
// in lanes as SpanPosition computes them (k exact as a float).
template <int N>
[[gnu::always_inline]] inline bool FloatGroup(const TSmoothSource<float>& in, float* dst, int k,
                                              const TShardVertex& start, const TShardVertex& step) {
    using F = typename TLanes<N>::F;
    F lanes;
    for (int i = 0; i < N; ++i)
        lanes[i] = static_cast<float>(i);
    const F at = static_cast<float>(k) + lanes;
    const F u = start.sx + step.sx * at, v = start.sy + step.sy * at;
    return FloatInterior < N, N == 8 ? 2 : 1 > (in, dst, u, v, std::make_integer_sequence<int, 4>());
}

template <class T> struct TSpanRun {
    const TSmoothSource<T>& source;
    T* dst;
    int x, x0, x1;
    TShardVertex start, step;
    bool roomAfter; // eight pixels from any of the span's lie on its row

    // The positions of the next N pixels, as one pixel at a time computes them.
    template <int N> void Positions(float (&us)[N], float (&vs)[N]) const {
        for (int k = 0; k < N; ++k) {
            us[k] = SpanPosition(start.sx, step.sx, x - x0 + k);
            vs[k] = SpanPosition(start.sy, step.sy, x - x0 + k);
        }
    }
};

// The four-pixel groups of a packed span: the word-wise kernel where all taps
// lie inside at level 0, SmoothQuad elsewhere.
template <class T> void QuadsOfFour(TSpanRun<T>& run, int level) {
    for (; run.x + 3 <= run.x1; run.x += 4, run.dst += 16) {
        if constexpr (kIsFloat<T>)
            if (level == 0 && run.x1 - run.x0 < kMaxVectorSpan && run.source.packed &&
                FloatGroup<4>(run.source, run.dst, run.x - run.x0, run.start, run.step))
                continue;
        float us[4], vs[4];
        run.Positions(us, vs);
        if constexpr (!kIsFloat<T>)
            if (level == 0 && SmoothInterior<T, 4>(run.source, run.dst, us, vs)) continue;
        SmoothQuad<T>(run.source, run.dst, us, vs, level);
    }
}

#if defined(__x86_64__)
// What the AVX2 kernel reads of an 8-bit source, as values: kept in
// registers across a span, where the fields of the source, which the
// stores through dst could alias, would be loaded again for every group.
struct TWordSource {
    const uint8_t* data;
    int rowWords; // one pixel a word
    int width;
    int height;
};

// The source's pixels as 32-bit indices (one 8-bit pixel a word, rows a
// whole number of words apart), or false where they do not fit.
inline bool WordRows(const TSmoothSource<uint8_t>& in, TWordSource& words) {
    if (in.rowBytes <= 0 || in.rowBytes % 4 != 0 || !in.packed) return false;
    const int64_t rowWords = in.rowBytes / 4;
    if (static_cast<int64_t>(in.height) * rowWords > INT32_MAX - 2) return false;
    words = TWordSource{in.data, static_cast<int>(rowWords), in.width, in.height};
    return true;
}

// SampleCell in AVX2 instructions.
[[gnu::target("avx2"), gnu::always_inline]] inline void SampleCellAvx2(__m256 p, __m256i& cell, __m256& weight) {
    const __m256 s = _mm256_sub_ps(p, _mm256_set1_ps(0.5f));
    cell = _mm256_cvttps_epi32(s);
    cell = _mm256_add_epi32(cell, _mm256_castps_si256(_mm256_cmp_ps(s, _mm256_cvtepi32_ps(cell), _CMP_LT_OQ)));
    weight = _mm256_sub_ps(s, _mm256_cvtepi32_ps(cell));
}

// How a group of eight writes its pixels.
enum class TGroupStore {
    Whole,  // all eight lanes used
    Within, // some unused, but all eight pixels lie on the row: they are read
            // and the unused written back as they were, by the worker that owns the row
    Masked, // some unused, at the row's end: a masked store
};

// The float formula on eight 8-bit pixels whose taps 00, 01, 10, 11 are
// word[0 .. 3] (one pixel a lane), as SmoothInterior computes it: the
// packed pixels, and their alpha alone in alphaBytes.
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i FloatColoursAvx2(const __m256i (&word)[4], __m256 fx,
                                                                            __m256 fy, __m256i& alphaBytes) {
    const __m256 half = _mm256_set1_ps(0.5f);
    const __m256i byte = _mm256_set1_epi32(0xff);
    // Channel c of every pixel in the low byte of its lane, the rest zero.
    const __m256i channel1 =
        _mm256_set_epi64x(0x8080800D80808009, 0x8080800580808001, 0x8080800D80808009, 0x8080800580808001);
    const __m256i channel2 =
        _mm256_set_epi64x(0x8080800E8080800A, 0x8080800680808002, 0x8080800E8080800A, 0x8080800680808002);
    __m256 alpha[4];
    for (int j = 0; j < 4; ++j)
        alpha[j] = _mm256_cvtepi32_ps(_mm256_and_si256(word[j], byte));
    __m256 mixed[4];
    for (int c = 0; c < 4; ++c) {
        __m256 p[4];
        for (int j = 0; j < 4; ++j) {
            const __m256i bits = c == 1   ? _mm256_shuffle_epi8(word[j], channel1)
                                 : c == 2 ? _mm256_shuffle_epi8(word[j], channel2)
                                          : _mm256_srli_epi32(word[j], 24);
            p[j] = c ? _mm256_mul_ps(_mm256_cvtepi32_ps(bits), alpha[j]) : alpha[j];
        }
        const __m256 top = _mm256_add_ps(p[0], _mm256_mul_ps(_mm256_sub_ps(p[2], p[0]), fx));
        const __m256 bottom = _mm256_add_ps(p[1], _mm256_mul_ps(_mm256_sub_ps(p[3], p[1]), fx));
        mixed[c] = _mm256_add_ps(top, _mm256_mul_ps(_mm256_sub_ps(bottom, top), fy));
    }
    const __m256 area = mixed[0];
    const __m256 unit = _mm256_set1_ps(1.0f);
    const __m256 reciprocal = _mm256_div_ps(unit, _mm256_blendv_ps(area, unit, _mm256_cmp_ps(area, unit, _CMP_LT_OQ)));
    const __m256 most = _mm256_set1_ps(255.0f);
    // Every value lies within 0 .. 255 (the taps are bytes, the weights
    // within 0 .. 1), so shifts alone pack them.
    alphaBytes = _mm256_cvttps_epi32(area);
    __m256i packed = alphaBytes;
    for (int c = 1; c < 4; ++c) {
        __m256 mean = _mm256_add_ps(_mm256_mul_ps(mixed[c], reciprocal), half);
        mean = _mm256_blendv_ps(most, mean, _mm256_cmp_ps(mean, most, _CMP_LT_OQ));
        packed = _mm256_or_si256(packed, _mm256_slli_epi32(_mm256_cvttps_epi32(mean), 8 * c));
    }
    return packed;
}

// The integer colour of the same eight pixels, all taken as opaque (see
// FixedBilinear): each pixel's four channels as 16-bit lanes, two
// interpolations across and one down with a rounding multiply each, which
// is FixedLerp's (b - a) * q + 2^13 >> 14 with the weight doubled.
// (Lambdas would not take the AVX2 target: these are functions.)
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i DoubledWeightsAvx2(__m256 f) {
    const __m256 scale = _mm256_set1_ps(static_cast<float>(1 << kWeightBits));
    const __m256i q =
        _mm256_min_epi32(_mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(f, scale), _mm256_set1_ps(0.5f))),
                         _mm256_set1_epi32(kMaxWeight));
    return _mm256_add_epi32(q, q);
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i FixedLerpAvx2(__m256i a, __m256i b, __m256i doubled) {
    return _mm256_add_epi16(a, _mm256_mulhrs_epi16(_mm256_sub_epi16(b, a), doubled));
}
[[gnu::target("avx2"), gnu::always_inline]] inline __m256i FixedColoursAvx2(const __m256i (&word)[4], __m256 fx,
                                                                            __m256 fy) {
    const __m256i wx = DoubledWeightsAvx2(fx), wy = DoubledWeightsAvx2(fy);
    // Unpacking a 128-bit half's bytes takes its pixels 0 and 1 (low) or 2
    // and 3 (high); each pixel's weight goes to its four channels' lanes.
    const __m256i spreadLow = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5, 0, 1, 0, 1, 0, 1, 0, 1,
                                               4, 5, 4, 5, 4, 5, 4, 5);
    const __m256i spreadHigh = _mm256_add_epi8(spreadLow, _mm256_set1_epi8(8));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i round = _mm256_set1_epi16(1 << (15 - kTapFractionBits));
    __m256i colour[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i spread = h ? spreadHigh : spreadLow;
        const __m256i qx = _mm256_shuffle_epi8(wx, spread), qy = _mm256_shuffle_epi8(wy, spread);
        __m256i t[4];
        for (int j = 0; j < 4; ++j)
            t[j] = _mm256_slli_epi16(h ? _mm256_unpackhi_epi8(word[j], zero) : _mm256_unpacklo_epi8(word[j], zero),
                                     kTapFractionBits);
        const __m256i top = FixedLerpAvx2(t[0], t[2], qx), bottom = FixedLerpAvx2(t[1], t[3], qx);
        colour[h] = _mm256_mulhrs_epi16(FixedLerpAvx2(top, bottom, qy), round); // (m + 64) >> 7
    }
    return _mm256_packus_epi16(colour[0], colour[1]); // back in the pixels' order
}

// SmoothInterior<uint8_t, 8> in AVX2 instructions, in two steps so that a
// span can load one group while it draws the one before: the same float and
// integer operations on every value in the same order, so the same bytes (a
// pixel of opaque taps the integer colour, any other the float one, which is
// computed only where some pixel takes it), but the taps loaded two at a
// time and split into channels in registers, and the eight pixels written as
// one store (a transparent pixel keeps its colour bytes as they were).
struct TGroupTaps {
    __m256i word[4]; // taps 00, 01, 10, 11, one pixel a lane
    __m256 fx, fy;
};

// The taps of the pixels at source positions (u, v); false, with nothing
// loaded, when a tap of some pixel lies outside. The rows a few below are
// asked for ahead, as the nearest span does.
[[gnu::target("avx2"), gnu::always_inline]] inline bool FetchGroupAvx2(const TWordSource in, __m256 u, __m256 v,
                                                                       TGroupTaps& g) {
    __m256i x0, y0;
    __m256& fx = g.fx;
    __m256& fy = g.fy;
    SampleCellAvx2(u, x0, fx);
    SampleCellAvx2(v, y0, fy);
    const __m256i minusOne = _mm256_set1_epi32(-1);
    const __m256i inside =
        _mm256_and_si256(_mm256_and_si256(_mm256_cmpgt_epi32(x0, minusOne), _mm256_cmpgt_epi32(y0, minusOne)),
                         _mm256_and_si256(_mm256_cmpgt_epi32(_mm256_set1_epi32(in.width - 1), x0),
                                          _mm256_cmpgt_epi32(_mm256_set1_epi32(in.height - 1), y0)));
    if (_mm256_movemask_epi8(inside) != -1) return false;
    // Each pixel's two taps of a row are one 8-byte load; two pixels' loads
    // make a register, and a shuffle parts the left taps from the right.
    // The offsets are not negative: as unsigned words they widen to
    // addresses for free.
    alignas(32) uint32_t at[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(at),
                       _mm256_add_epi32(_mm256_mullo_epi32(y0, _mm256_set1_epi32(in.rowWords)), x0));
    const uint8_t* const data = in.data;
    const int rowWords = in.rowWords;
    const auto pairs = [](const uint8_t* row, uint32_t a, uint32_t b) {
        return _mm_unpacklo_epi64(
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + static_cast<uintptr_t>(a) * 4)),
            _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + static_cast<uintptr_t>(b) * 4)));
    };
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(data) +
                            (static_cast<uintptr_t>(at[0]) + static_cast<uintptr_t>(rowWords) * kPrefetchRows) * 4;
    __builtin_prefetch(reinterpret_cast<const void*>(ahead));
    __builtin_prefetch(reinterpret_cast<const void*>(ahead + static_cast<uintptr_t>(rowWords) * 4));
    __m256i(&word)[4] = g.word;
    for (int row = 0; row < 2; ++row) {
        // The second row's taps at the same offsets from a row further on.
        const uint8_t* const from = data + static_cast<intptr_t>(row) * rowWords * 4;
        const __m256i low =
            _mm256_inserti128_si256(_mm256_castsi128_si256(pairs(from, at[0], at[1])), pairs(from, at[4], at[5]), 1);
        const __m256i high =
            _mm256_inserti128_si256(_mm256_castsi128_si256(pairs(from, at[2], at[3])), pairs(from, at[6], at[7]), 1);
        // Taps 00, 01, 10, 11: (x, y), (x, y + 1), (x + 1, y), (x + 1, y + 1).
        word[row] = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _MM_SHUFFLE(2, 0, 2, 0)));
        word[2 + row] = _mm256_castps_si256(
            _mm256_shuffle_ps(_mm256_castsi256_ps(low), _mm256_castsi256_ps(high), _MM_SHUFFLE(3, 1, 3, 1)));
    }
    return true;
}

// The pixels whose lanes are set in `used` written to dst (the others' positions
// were taken as the first's, and nothing of theirs is changed; see TGroupStore).
[[gnu::target("avx2"), gnu::always_inline]] inline void DrawGroupAvx2(const TGroupTaps& g, uint8_t* dst, __m256i used,
                                                                      TGroupStore store) {
    const __m256i(&word)[4] = g.word;
    const __m256 fx = g.fx, fy = g.fy;
    const __m256i byte = _mm256_set1_epi32(0xff);
    // Pixels whose four taps are opaque take the integer colour, the others
    // the float formula.
    const __m256i alphas = _mm256_and_si256(_mm256_and_si256(word[0], word[1]), _mm256_and_si256(word[2], word[3]));
    const __m256i opaque = _mm256_cmpeq_epi32(_mm256_and_si256(alphas, byte), byte);
    __m256i packed = FixedColoursAvx2(word, fx, fy);
    __m256i transparent = _mm256_setzero_si256();
    if (__builtin_expect(_mm256_movemask_epi8(opaque) != -1, 0)) {
        __m256i alphaBytes;
        const __m256i mixed = FloatColoursAvx2(word, fx, fy, alphaBytes);
        packed = _mm256_blendv_epi8(mixed, packed, opaque);
        // A transparent pixel: alpha 0, the colour as it was.
        transparent = _mm256_andnot_si256(opaque, _mm256_cmpeq_epi32(alphaBytes, _mm256_setzero_si256()));
    }
    if (store != TGroupStore::Masked) {
        // One plain store (a masked store costs many times more), the pixels
        // beneath read only where they are kept in part or whole.
        __m256i* const at8 = reinterpret_cast<__m256i*>(dst);
        if (store == TGroupStore::Whole && _mm256_testz_si256(transparent, transparent)) {
            _mm256_storeu_si256(at8, packed);
            return;
        }
        const __m256i below = _mm256_loadu_si256(at8);
        const __m256i drawn = _mm256_blendv_epi8(packed, _mm256_andnot_si256(byte, below), transparent);
        _mm256_storeu_si256(at8, _mm256_blendv_epi8(below, drawn, used));
        return;
    }
    const __m256i before = _mm256_maskload_epi32(reinterpret_cast<const int*>(dst), used);
    const __m256i kept = _mm256_andnot_si256(byte, before);
    _mm256_maskstore_epi32(reinterpret_cast<int*>(dst), used, _mm256_blendv_epi8(packed, kept, transparent));
}

// The positions of the eight pixels of a run from column x on, as
// SpanPosition computes them (k as a float is exact).
struct TGroupPositions {
    [[gnu::target("avx2")]] TGroupPositions(const TShardVertex& start, const TShardVertex& step, int x0_)
        : lanes(_mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f)), startU(_mm256_set1_ps(start.sx)),
          startV(_mm256_set1_ps(start.sy)), stepU(_mm256_set1_ps(step.sx)), stepV(_mm256_set1_ps(step.sy)), x0(x0_) {}
    [[gnu::target("avx2"), gnu::always_inline]] __m256 K(int x) const {
        return _mm256_add_ps(_mm256_set1_ps(static_cast<float>(x - x0)), lanes);
    }
    [[gnu::target("avx2"), gnu::always_inline]] __m256 U(int x) const {
        return _mm256_add_ps(startU, _mm256_mul_ps(stepU, K(x)));
    }
    [[gnu::target("avx2"), gnu::always_inline]] __m256 V(int x) const {
        return _mm256_add_ps(startV, _mm256_mul_ps(stepV, K(x)));
    }
    __m256 lanes, startU, startV, stepU, stepV;
    int x0;
};

// FetchGroupAvx2 on the group of a run from column x on, `left` pixels of
// which lie on the span: fewer than eight take the lanes set in `used`, the
// others the first pixel's position.
[[gnu::target("avx2"), gnu::always_inline]] inline bool
FetchRunGroupAvx2(const TWordSource& words, const TGroupPositions& at, int x, int left, TGroupTaps& g, __m256i& used) {
    __m256 u = at.U(x), v = at.V(x);
    used = _mm256_set1_epi32(-1);
    if (left < 8) {
        used = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i firstLane = _mm256_setzero_si256();
        u = _mm256_blendv_ps(_mm256_permutevar8x32_ps(u, firstLane), u, _mm256_castsi256_ps(used));
        v = _mm256_blendv_ps(_mm256_permutevar8x32_ps(v, firstLane), v, _mm256_castsi256_ps(used));
    }
    return FetchGroupAvx2(words, u, v, g);
}

// Eight pixels at a time in AVX2's 256-bit lanes, chosen at run time. No
// fused multiply-add is enabled, so every operation rounds as on SSE2.
template <class T> [[gnu::target("avx2")]] void QuadsOfEight(TSpanRun<T>& run, int level) {
    if constexpr (std::is_same_v<T, uint8_t>) {
        TWordSource words;
        if (level == 0 && run.x1 - run.x0 < kMaxVectorSpan && WordRows(run.source, words)) {
            // The run's state in locals: the stores through dst could
            // otherwise alias it and force it through memory every group.
            uint8_t* dst = run.dst;
            int x = run.x;
            const int x1 = run.x1;
            const TGroupPositions at(run.start, run.step, run.x0);
            // Groups in a pipeline: the taps of the next are loaded before
            // the current is drawn, so that their loads need not wait behind
            // its arithmetic (the source is not the destination).
            TGroupTaps current;
            __m256i used;
            bool inside = x <= x1 && FetchRunGroupAvx2(words, at, x, x1 - x + 1, current, used);
            while (x <= x1) {
                const int left = x1 - x + 1;
                TGroupTaps next;
                __m256i nextUsed;
                const bool nextInside = left > 8 && FetchRunGroupAvx2(words, at, x + 8, left - 8, next, nextUsed);
                if (left < 8) {
                    // The span's last pixels, fewer than eight, in the lanes
                    // that lie on it; where a tap lies outside, the general path.
                    if (inside) {
                        DrawGroupAvx2(current, dst, used, run.roomAfter ? TGroupStore::Within : TGroupStore::Masked);
                        x += left;
                        dst += 4 * left;
                    }
                    break;
                }
                if (inside) {
                    DrawGroupAvx2(current, dst, used, TGroupStore::Whole);
                } else {
                    // A tap outside: the general path.
                    alignas(32) float us[8], vs[8];
                    _mm256_store_ps(us, at.U(x));
                    _mm256_store_ps(vs, at.V(x));
                    SmoothQuad<T>(run.source, dst, *reinterpret_cast<const float(*)[4]>(us),
                                  *reinterpret_cast<const float(*)[4]>(vs), level);
                    SmoothQuad<T>(run.source, dst + 16, *reinterpret_cast<const float(*)[4]>(us + 4),
                                  *reinterpret_cast<const float(*)[4]>(vs + 4), level);
                }
                x += 8;
                dst += 32;
                if (nextInside) {
                    current = next;
                    used = nextUsed;
                }
                inside = nextInside;
            }
            run.dst = dst;
            run.x = x;
            QuadsOfFour(run, level);
            return;
        }
    }
    for (; run.x + 7 <= run.x1; run.x += 8, run.dst += 32) {
        if constexpr (kIsFloat<T>)
            if (level == 0 && run.x1 - run.x0 < kMaxVectorSpan && run.source.packed &&
                FloatGroup<8>(run.source, run.dst, run.x - run.x0, run.start, run.step))
                continue;
        float us[8], vs[8];
        run.Positions(us, vs);
        if constexpr (!kIsFloat<T>)
            if (level == 0 && SmoothInterior<T, 8>(run.source, run.dst, us, vs)) continue;
        float lo[2][4], hi[2][4];
        std::memcpy(lo[0], us, sizeof lo[0]);
        std::memcpy(lo[1], vs, sizeof lo[1]);
        std::memcpy(hi[0], us + 4, sizeof hi[0]);
        std::memcpy(hi[1], vs + 4, sizeof hi[1]);
        SmoothQuad<T>(run.source, run.dst, lo[0], lo[1], level);
        SmoothQuad<T>(run.source, run.dst + 16, hi[0], hi[1], level);
    }
    QuadsOfFour(run, level);
}
#endif

// What the spans of a shard share, found once rather than per span: the
// source copied out, the destination's layout and the kernel.
template <class T> struct TSpanDraw {
    TSpanDraw(const TRaster& in, const TLevelPyramid* levels, const TRaster& out_, const TRowTarget* into_ = nullptr)
        : source(in, levels), out(out_), into(into_), count(std::min(out_.channels, kMaxChannels)),
          stride(out_.buffer.channels), kernel(SpanKernel()) {}

    // Row y from column x0 to x1, the source at p and its step d per column,
    // at `level`; past a squeeze averaged over the footprint `spread`. p and
    // d by value: they come in registers, not as a whole-vertex load of the
    // four values the caller has just stored one by one, which the processor
    // cannot forward and stalls on.
    void Span(int y, int x0, int x1, TShardVertex p, TShardVertex d, int level, const TSpread* spread) const {
        T* dst = into ? into->PixelAt<T>(x0, y) : out.PixelAt<T>(x0, y);
        int x = x0;
        if (spread) {
            for (; x <= x1; ++x, dst += stride)
                AreaPixel<T>(source, dst, count, SpanPosition(p.sx, d.sx, x - x0), SpanPosition(p.sy, d.sy, x - x0),
                             level, *spread);
            return;
        }
        if (count == 4 && stride == 4 && !source.premultiplied) { // premultiplied: pixel by pixel below
            TSpanRun<T> run{source, dst, x, x0, x1, p, d, x1 + 8 <= out.buffer.width};
            switch (kernel) {
            case TSpanKernel::Generic:
                for (; run.x + 3 <= run.x1; run.x += 4, run.dst += 16) {
                    float us[4], vs[4];
                    run.Positions(us, vs);
                    SmoothQuad<T>(source, run.dst, us, vs, level);
                }
                break;
            case TSpanKernel::Sse2: QuadsOfFour(run, level); break;
            case TSpanKernel::Avx2:
#if defined(__x86_64__)
                QuadsOfEight(run, level);
#else
                QuadsOfFour(run, level);
#endif
                break;
            }
            dst = run.dst;
            x = run.x;
        }
        for (; x <= x1; ++x, dst += stride)
            SmoothPixel<T>(source, dst, count, SpanPosition(p.sx, d.sx, x - x0), SpanPosition(p.sy, d.sy, x - x0),
                           level);
    }

    const TSmoothSource<T> source;
    const TRaster& out;
    const TRowTarget* const into; // where the rows are drawn, when not out (four channels a pixel)
    const int count;              // channels written
    const int stride;             // channels a pixel
    const TSpanKernel kernel;
};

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
    const auto render = [&](auto* dst, const auto& source) {
        const int count = std::min(output->channels, kMaxChannels);
        if (spread)
            AreaPixel(source, dst, count, p.sx, p.sy, level, *spread);
        else
            SmoothPixel(source, dst, count, p.sx, p.sy, level);
    };
    WithChannelType(floating, deep, [&](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        if (T* dst = output->PixelAddress<T>(x, y); dst && input->HasPixels<T>())
            render(dst, TSmoothSource<T>(*input, &levels));
    });
}

} // namespace Deform
