// The best-quality span kernels, written once over the lanes of the
// instruction set a file is built for: the taps of a sample, one pixel at a
// time, four at a time, and the interior groups of N that read and write
// whole words. Included by the kernel files only (everything here has
// internal linkage; see smooth_formula.h).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "deform/smooth_formula.h"
#include "deform/smooth_kernels.h"

namespace Deform {

// What the kernels read through the raster's and the pyramid's own inline
// functions, compiled with the baseline's flags only: those are never
// compiled into a kernel file of a wider instruction set, where the linker
// could keep that copy for every caller.
// TRaster::FetchBox<T> for the four taps from (x, y).
template <class T> void FetchTaps(const TRaster& raster, int x, int y, int level, T (&taps)[4][4]);
// The four taps from a kept level of the pyramid, clamped to it, with the
// raster's outside rule (an outside tap's alpha 0): 1 when a tap lies
// outside, 0 when none does, -1 when the pyramid does not keep the level.
template <class T> int PyramidTaps(const TSmoothSource<T>& in, int x, int y, int level, T (&taps)[4][4]);

namespace {

// floor for the positions a span can reach (|v| below 2^30), without a
// library call.
inline int FloorToInt(float v) {
    const int i = static_cast<int>(v);
    return v < static_cast<float>(i) ? i - 1 : i;
}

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

template <class T> inline const T* At(const TSmoothSource<T>& in, int x, int y) {
    return reinterpret_cast<const T*>(in.data + static_cast<intptr_t>(y) * in.rowBytes +
                                      static_cast<intptr_t>(x) * 4 * static_cast<intptr_t>(sizeof(T)));
}

// The four taps of a bilinear sample at `level`, as lanes: (x, y),
// (x, y + 1), (x + 1, y), (x + 1, y + 1). Where the taps lie wholly
// inside, nothing is clamped and no outside rule applies, so the pixels
// are read directly. True when a tap lies outside and came back
// transparent: the sample is then an edge pixel of the layer's outline.
template <class T>
inline bool Taps(const TSmoothSource<T>& in, int x, int y, int level, F4& t00, F4& t01, F4& t10, F4& t11) {
    if (level >= TLevelPyramid::kFirstLevel && in.levels) {
        T kept[4][4];
        if (const int outside = PyramidTaps(in, x, y, level, kept); outside >= 0) {
            t00 = PixelFloats(kept[0]);
            t01 = PixelFloats(kept[1]);
            t10 = PixelFloats(kept[2]);
            t11 = PixelFloats(kept[3]);
            return outside != 0;
        }
    }
    const int width = in.width, height = in.height;
    if (in.packed && level == 0 && x >= 0 && y >= 0 && x + 1 < width && y + 1 < height) {
        const T* row0 = At(in, x, y);
        const T* row1 = At(in, x, y + 1);
        t00 = PixelFloats(row0);
        t10 = PixelFloats(row0 + 4);
        t01 = PixelFloats(row1);
        t11 = PixelFloats(row1 + 4);
        return false;
    }
    if (in.packed && level == 1 && x >= 0 && y >= 0 && 2 * x + 4 <= width && 2 * y + 4 <= height) {
        // Each tap the truncated mean of a 2 x 2 block, as the raster's box level gives it.
        const auto box = [&in](int bx, int by) {
            const T* r0 = At(in, bx, by);
            const T* r1 = At(in, bx, by + 1);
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
    FetchTaps(in.raster, x, y, level, fetched);
    t00 = PixelFloats(fetched[0]);
    t01 = PixelFloats(fetched[1]);
    t10 = PixelFloats(fetched[2]);
    t11 = PixelFloats(fetched[3]);
    // A tap's start at this level beyond the raster, as the box fetch tests it.
    const int64_t scale = int64_t{1} << level;
    const auto outside = [scale](int i, int size) { return i < 0 || i * scale >= size; };
    return in.raster.transparentOutside &&
           (outside(x, width) || outside(x + 1, width) || outside(y, height) || outside(y + 1, height));
}

// The first tap's cell of source position (u, v) at `level`, the weights of
// the second column and row, and the four taps (see Taps); |u| and |v| below
// 2^30. Single-precision arithmetic throughout: on x86-64 the arithmetic
// runs on SSE, which has no precision control, so float operations stand in
// for the FPU's single-precision mode and the caller's floating-point
// environment is left as it is.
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
    return Taps(in, x0, y0, level, t[0], t[1], t[2], t[3]);
}

// Bilinear, alpha-weighted mix of taps 00, 01, 10, 11 at weights fx, fy.
template <class T> [[gnu::always_inline]] inline F4 MixTaps(const F4 (&t)[4], float fx, float fy) {
    return Mix(PremultipliedPixels<T, 1>(t[0]), PremultipliedPixels<T, 1>(t[1]), PremultipliedPixels<T, 1>(t[2]),
               PremultipliedPixels<T, 1>(t[3]), fx, fy);
}

// The premultiplied sample written to dst: alpha truncated, the colour the
// alpha-weighted mean; an edge sample is composed over a drawn pixel. A
// transparent sample leaves the colour as it was.
template <class T> [[gnu::always_inline]] inline void StoreMixed(T* dst, int count, const F4& mixed, bool edge) {
    if (edge && dst[0] != 0) {
        ComposeOver(dst, count, mixed);
        return;
    }
    const float area = mixed[0];
    if constexpr (kIsFloat<T>) {
        const float alpha = UnitAlpha(area);
        dst[0] = alpha;
        if (alpha == 0.0f) return;
        const F4 colour = UnpremultiplyFloat(mixed, F4{} + area);
        for (int c = 1; c < count; ++c)
            dst[c] = colour[c];
        return;
    }
    const T alpha = static_cast<T>(static_cast<int32_t>(area));
    dst[0] = alpha;
    if (alpha == 0) return;
    const I4 colour = Unpremultiply<T>(mixed, F4{} + Reciprocal(area));
    for (int c = 1; c < count; ++c)
        dst[c] = static_cast<T>(colour[c]);
}

// A premultiplied sample written as it is, colour under alpha 0 included
// (a glow keeps its light); an edge sample is composed premultiplied "over"
// what is drawn, which a cleared pixel (all zero) leaves as it is.
inline void StorePremultiplied(float* dst, int count, const F4& mixed, bool edge) {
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
            StorePremultiplied(dst, count, Mix(t[0], t[1], t[2], t[3], fx, fy), edge);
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
            edge |= Taps(in, x0 + i, y0 + j, finer, t[0], t[1], t[2], t[3]);
            if (!in.premultiplied)
                for (F4& tap : t)
                    tap = PremultipliedPixels<T, 1>(tap);
            mixed += t[0] * (wx[i] * wy[j]) + t[1] * (wx[i] * wy[j + 1]) + t[2] * (wx[i + 1] * wy[j]) +
                     t[3] * (wx[i + 1] * wy[j + 1]);
        }
    // The weights' float sum may fall a hair short of 1: opaque stays opaque.
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    if (mixed[0] > kMax * (1.0f - 1e-5f) && mixed[0] < kMax) mixed[0] = kMax;
    if constexpr (kIsFloat<T>)
        if (in.premultiplied) return StorePremultiplied(dst, count, mixed, edge);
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

// Taps 00, 01, 10, 11 of pixels in lanes, one vector a channel, to the
// premultiplied channels (alpha as TapAlpha gives it), mixed at fx, fy.
template <class T, class F>
[[gnu::always_inline]] inline void MixChannels(const F (&tap)[4][4], F fx, F fy, F (&mixed)[4]) {
    F alpha[4];
    for (int j = 0; j < 4; ++j)
        alpha[j] = TapAlpha<T>(tap[j][0]);
    mixed[0] = Mix(alpha[0], alpha[1], alpha[2], alpha[3], fx, fy);
    // A channel at a time, so that few vectors are live at once.
    for (int c = 1; c < 4; ++c) {
        F p[4];
        for (int j = 0; j < 4; ++j)
            p[j] = Premultiply<T>(tap[j][c], alpha[j]);
        mixed[c] = Mix(p[0], p[1], p[2], p[3], fx, fy);
    }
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
        edge[k] = Taps(in, x0[k], y0[k], level, tap[0][k], tap[1][k], tap[2][k], tap[3][k]);
    for (F4(&t)[4] : tap)
        Transpose(t[0], t[1], t[2], t[3]);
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
    MixChannels<T>(tap, fx, fy, mixed);
    const F4 area = mixed[0];
    if constexpr (kIsFloat<T>) {
        F4 lanes[4];
        lanes[0] = UnitAlpha(area);
        const I4 covered = lanes[0] > 0.0f;
        const F4 one = {1.0f, 1.0f, 1.0f, 1.0f};
        const F4 divisor = Select(covered, area, one); // no division by 0 where nothing is drawn
        for (int c = 1; c < 4; ++c)
            lanes[c] = UnpremultiplyFloat(mixed[c], divisor);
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
    const F4 reciprocal = Reciprocal(area);
    for (int c = 1; c < 4; ++c)
        lanes[c] = Unpremultiply<T>(mixed[c], reciprocal);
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
        const T* row0 = At(in, x0[k], y0[k]);
        const T* row1 = At(in, x0[k], y0[k] + 1);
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
    MixChannels<T>(tap, fx, fy, mixed);
    const F area = mixed[0];
    U lanes[4];
    lanes[0] = __builtin_convertvector(__builtin_convertvector(area, I), U);
    const F reciprocal = Reciprocal(area);
    for (int c = 1; c < 4; ++c)
        lanes[c] = __builtin_convertvector(Unpremultiply<T>(mixed[c], reciprocal), U);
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
// neighbouring lanes: 128 bits, or 256 where the instruction set has them.
template <int P> struct TPixelVector {
    static_assert(P == 1 || P == 2);
    using F = typename TLanes<4 * P>::F;
    [[gnu::always_inline]] static F Load(const float* const (&at)[P]) {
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

// Pixels K to K + P - 1 of FloatInterior's group.
template <int P, int K, class FN, class IN>
[[gnu::always_inline]] inline void FloatPixels(const TSmoothSource<float>& in, float* dst, const IN& x0, const IN& y0,
                                               const FN& fx, const FN& fy) {
    using L = TPixelVector<P>;
    using F = typename L::F;
    // Taps 00, 01, 10, 11 of the pixels.
    F t[4];
    for (int j = 0; j < 4; ++j) {
        const float* at[P];
        for (int i = 0; i < P; ++i)
            at[i] = At(in, x0[K + i] + j / 2, y0[K + i] + j % 2);
        t[j] = L::Load(at);
    }
    const auto wx = L::template Weights<K>(fx), wy = L::template Weights<K>(fy);
    // Where every tap's alpha is exactly 1 the premultiplication multiplies
    // by 1 and the mixed alpha is 1, which the division leaves as it is: both
    // are left out, and every bit comes out the same.
    const F one = F{} + 1.0f;
    if (const auto opaque = t[0] == one && t[1] == one && t[2] == one && t[3] == one;
        opaque[0] && opaque[4 * (P - 1)]) { // each pixel's alpha lane
        const F mixed = Mix(t[0], t[1], t[2], t[3], wx, wy);
        std::memcpy(dst + 4 * K, &mixed, sizeof mixed);
        return;
    }
    F p[4]; // premultiplied
    for (int j = 0; j < 4; ++j)
        p[j] = PremultipliedPixels<float, P>(t[j]);
    const F mixed = Mix(p[0], p[1], p[2], p[3], wx, wy);
    const F area = SpreadFirst<P>(mixed);
    const F alpha = UnitAlpha(area);
    const F pixels = FirstOf<P>(alpha, UnpremultiplyFloat(mixed, area));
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

// The positions of N pixels of a run from pixel k on, in lanes, as
// SpanPosition computes them (k exact as a float).
template <int N> struct TGroupPositions {
    using F = typename TLanes<N>::F;
    TGroupPositions(const TShardVertex& start, const TShardVertex& step, int x0_)
        : startU(F{} + start.sx), startV(F{} + start.sy), stepU(F{} + step.sx), stepV(F{} + step.sy), x0(x0_) {
        for (int i = 0; i < N; ++i)
            lanes[i] = static_cast<float>(i);
    }
    [[gnu::always_inline]] F K(int x) const { return static_cast<float>(x - x0) + lanes; }
    [[gnu::always_inline]] F U(int x) const { return startU + stepU * K(x); }
    [[gnu::always_inline]] F V(int x) const { return startV + stepV * K(x); }
    F lanes, startU, startV, stepU, stepV;
    int x0;
};

// The float kernel on the next N pixels of a run, from pixel k on.
template <int N>
[[gnu::always_inline]] inline bool FloatGroup(const TSmoothSource<float>& in, float* dst, int k,
                                              const TShardVertex& start, const TShardVertex& step) {
    const TGroupPositions<N> at(start, step, 0);
    return FloatInterior < N, N == 8 ? 2 : 1 > (in, dst, at.U(k), at.V(k), std::make_integer_sequence<int, 4>());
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

// The four-pixel groups of a packed span, SmoothQuad on each.
template <class T> void GenericGroups(TSpanRun<T>& run, int level) {
    for (; run.x + 3 <= run.x1; run.x += 4, run.dst += 16) {
        float us[4], vs[4];
        run.Positions(us, vs);
        SmoothQuad<T>(run.source, run.dst, us, vs, level);
    }
}

// The groups of N pixels (four or eight) of a packed span: the interior
// kernels where all taps lie inside at level 0, SmoothQuad on each four
// elsewhere; after the groups of eight, the groups of four the span has left.
template <int N, class T> void Groups(TSpanRun<T>& run, int level) {
    for (; run.x + N - 1 <= run.x1; run.x += N, run.dst += 4 * N) {
        if constexpr (kIsFloat<T>)
            if (level == 0 && run.x1 - run.x0 < kMaxVectorSpan && run.source.packed &&
                FloatGroup<N>(run.source, run.dst, run.x - run.x0, run.start, run.step))
                continue;
        float us[N], vs[N];
        run.Positions(us, vs);
        if constexpr (!kIsFloat<T>)
            if (level == 0 && SmoothInterior<T, N>(run.source, run.dst, us, vs)) continue;
        for (int q = 0; q < N; q += 4) {
            float quadU[4], quadV[4];
            std::memcpy(quadU, us + q, sizeof quadU);
            std::memcpy(quadV, vs + q, sizeof quadV);
            SmoothQuad<T>(run.source, run.dst + 4 * q, quadU, quadV, level);
        }
    }
    if constexpr (N == 8) Groups<4>(run, level);
}

// One span: the area mean past a squeeze, else the packed groups `Groups`
// draws and then the pixels left one at a time.
template <class T, void (*Groups)(TSpanRun<T>&, int)>
void DrawSpan(const TSpanDraw<T>& draw, T* dst, int x0, int x1, TShardVertex p, TShardVertex d, int level,
              const TSpread* spread) {
    const TSmoothSource<T>& source = draw.source;
    const int count = draw.count, stride = draw.stride;
    int x = x0;
    if (spread) {
        for (; x <= x1; ++x, dst += stride)
            AreaPixel<T>(source, dst, count, SpanPosition(p.sx, d.sx, x - x0), SpanPosition(p.sy, d.sy, x - x0), level,
                         *spread);
        return;
    }
    if (count == 4 && stride == 4 && !source.premultiplied) { // premultiplied: pixel by pixel below
        TSpanRun<T> run{source, dst, x, x0, x1, p, d, x1 + 8 <= draw.out.buffer.width};
        Groups(run, level);
        dst = run.dst;
        x = run.x;
    }
    for (; x <= x1; ++x, dst += stride)
        SmoothPixel<T>(source, dst, count, SpanPosition(p.sx, d.sx, x - x0), SpanPosition(p.sy, d.sy, x - x0), level);
}

template <class T>
void DrawPixel(const TSmoothSource<T>& source, T* dst, int count, float u, float v, int level, const TSpread* spread) {
    if (spread)
        AreaPixel(source, dst, count, u, v, level, *spread);
    else
        SmoothPixel(source, dst, count, u, v, level);
}

// The table of kernels whose packed groups `Groups` draws.
template <class T, void (*Groups)(TSpanRun<T>&, int)> constexpr TSmoothKernels<T> KernelsOf() {
    return TSmoothKernels<T>{&DrawSpan<T, Groups>, &DrawPixel<T>};
}

} // namespace
} // namespace Deform
