// The best-quality pixel formula, once for every lane type: one pixel's
// channels in four lanes, or one channel of four or eight pixels. Every lane
// rounds exactly as the scalar operation would, so a pixel's bytes depend
// neither on its neighbours nor on the lanes or the instruction set that
// compute it. Included by the kernel files only: everything here has
// internal linkage, so each instruction set's file keeps its own copy,
// compiled with its own flags.
#pragma once

#include <algorithm>
#include <cstdint>

#include "deform/raster.h"

namespace Deform {
namespace {

// Lanes of floats and of 32-bit integers, N to a vector: the compiler's
// vector extension, which maps onto the instruction set a file is built for.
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
using F4 = TLanes<4>::F;
using I4 = TLanes<4>::I;
// The integer lanes a comparison of float lanes F gives.
template <class F> using TMask = decltype(F{} < F{});

// Lanes of a where mask is set (all bits), of b elsewhere.
template <class F> [[gnu::always_inline]] inline F Select(TMask<F> mask, F a, F b) {
    return reinterpret_cast<F>((reinterpret_cast<TMask<F>>(a) & mask) | (reinterpret_cast<TMask<F>>(b) & ~mask));
}

// Float alpha as the weighting uses it: clamped to 0..1, NaN as 0, so a
// non-finite alpha never spreads into neighbouring samples. max(a, 0) is
// a > 0 ? a : 0 and min(a, 1) is a < 1 ? a : 1 lane by lane, NaN to 0
// included, in one instruction each where the set has them.
inline float UnitAlpha(float a) { return a > 0.0f ? (a < 1.0f ? a : 1.0f) : 0.0f; }
template <class F> [[gnu::always_inline]] inline F UnitAlpha(F a) {
    const F zero = F{}, one = zero + 1.0f;
#if defined(__x86_64__) && !defined(__clang__)
    if constexpr (sizeof(F) == 16) return __builtin_ia32_minps(__builtin_ia32_maxps(a, zero), one);
#if defined(__AVX__)
    if constexpr (sizeof(F) == 32) return __builtin_ia32_minps256(__builtin_ia32_maxps256(a, zero), one);
#endif
#endif
    a = Select(a > zero, a, zero);
    return Select(a < one, a, one);
}

// ---- Premultiplying: the taps' colour weighted by their alpha -------------
// A colour lane of a tap weighted by the tap's alpha as TapAlpha gives it: a
// float alpha is taken within 0..1 first, and a transparent float tap's
// colour is not read at all, so that NaN or infinite colour under alpha 0
// stays invisible.
template <class T, class F> [[gnu::always_inline]] inline F TapAlpha(F alpha) {
    if constexpr (kIsFloat<T>)
        return UnitAlpha(alpha);
    else
        return alpha;
}
template <class T, class F> [[gnu::always_inline]] inline F Premultiply(F colour, F alpha) {
    if constexpr (kIsFloat<T>)
        return Select(alpha > F{}, colour * alpha, F{});
    else
        return colour * alpha;
}

// Lane 0 of each pixel of P (four lanes each) from a, its others from b.
template <int P, class F> [[gnu::always_inline]] inline F FirstOf(F a, F b) {
    if constexpr (P == 1)
        return __builtin_shufflevector(b, a, 4, 1, 2, 3);
    else
        return __builtin_shufflevector(b, a, 8, 1, 2, 3, 12, 5, 6, 7);
}
// Lane 0 of each pixel of P in all its lanes.
template <int P, class F> [[gnu::always_inline]] inline F SpreadFirst(F v) {
    if constexpr (P == 1)
        return __builtin_shufflevector(v, v, 0, 0, 0, 0);
    else
        return __builtin_shufflevector(v, v, 0, 0, 0, 0, 4, 4, 4, 4);
}

// P pixels side by side, their channels in lanes, alpha first: alpha as
// TapAlpha gives it, the colour lanes premultiplied by it.
template <class T, int P, class F> [[gnu::always_inline]] inline F PremultipliedPixels(F t) {
    const F alpha = TapAlpha<T>(SpreadFirst<P>(t));
    if constexpr (kIsFloat<T>)
        return Select(alpha > F{}, FirstOf<P>(alpha, t * alpha), F{});
    else
        return FirstOf<P>(alpha, t * alpha);
}

// ---- The mix ---------------------------------------------------------------
// Bilinear mix of premultiplied taps 00, 01, 10, 11 at weights fx, fy (lanes
// of F, or one value for every lane). The weights are applied as two
// interpolations across and one down rather than as four products summed:
// equal taps then come out exactly equal, so an opaque layer stays at full
// alpha (the summed form leaves 254.99998, which truncates to 254) and a
// solid colour keeps its value.
template <class F, class W> [[gnu::always_inline]] inline F Mix(F p00, F p01, F p10, F p11, W fx, W fy) {
    const F top = p00 + (p10 - p00) * fx;
    const F bottom = p01 + (p11 - p01) * fx;
    return top + (bottom - top) * fy;
}

// ---- Unpremultiplying ------------------------------------------------------
// The colour is the alpha-weighted mean, divided by the interpolated alpha
// itself and rounded to nearest. Dividing by the truncated alpha would
// brighten the faint pixels of the outline (alpha 1.9 taken as 1 nearly
// doubles the colour), and truncating would turn a solid colour c into c - 1
// wherever rounding leaves the mean a hair below c.

// 1 / area for integer pixels. A lane below 1 has alpha 0 and is not drawn;
// it is divided by 1 instead (which raises no flag).
template <class F> [[gnu::always_inline]] inline F Reciprocal(F area) { return 1.0f / (area < 1.0f ? 1.0f : area); }
inline float Reciprocal(float area) { return 1.0f / (area < 1.0f ? 1.0f : area); }

// A mixed colour lane of integer pixels back to its level: times the
// reciprocal of the area, rounded to nearest, at most the channel's maximum.
template <class T, class F> [[gnu::always_inline]] inline TMask<F> Unpremultiply(F mixed, F reciprocal) {
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    F mean = mixed * reciprocal + 0.5f;
    mean = mean < kMax ? mean : kMax;
    return __builtin_convertvector(mean, TMask<F>);
}
// The same for float pixels: divided by the area itself, never clamped
// (highlights and negatives pass through); where the alpha is 0 the lanes
// are not stored, and `divisor` may stand in for the area there.
template <class F> [[gnu::always_inline]] inline F UnpremultiplyFloat(F mixed, F divisor) { return mixed / divisor; }

// The largest of a, b, c, the first of equals, as std::max of the three
// gives it (written out: no library function is compiled into a kernel file).
template <class V> inline V LargestOf(V a, V b, V c) {
    V m = a;
    if (m < b) m = b;
    if (m < c) m = c;
    return m;
}

// ---- Compose-over, for edge samples ----------------------------------------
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
        dst[0] = UnitAlpha(LargestOf(area, below, mixed[0]));
        return;
    }
    constexpr float kMax = static_cast<float>(kChannelMax<T>);
    const float below = static_cast<float>(dst[0]);
    const float keep = 1.0f - std::min(mixed[0], kMax) / kMax;
    const float area = mixed[0] + below * keep;
    const int32_t alpha =
        LargestOf(static_cast<int32_t>(area + 0.5f), static_cast<int32_t>(dst[0]), static_cast<int32_t>(mixed[0]));
    for (int c = 1; c < count; ++c) {
        const float mean = (mixed[c] + static_cast<float>(dst[c]) * below * keep) / area + 0.5f;
        dst[c] = static_cast<T>(static_cast<int32_t>(std::min(mean, kMax)));
    }
    dst[0] = static_cast<T>(std::min(alpha, kChannelMax<T>));
}

// ---- The fixed-point path --------------------------------------------------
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

// The two roundings of the fixed-point mix on integer lanes I with weights
// of type Q: ((d * q + 2^13) >> 14) and ((m + 64) >> 7). An instruction set
// whose lanes are narrower than the products specialises this with its
// rounding multiply.
template <class I, class Q = I> struct TFixedRounding {
    [[gnu::always_inline]] static I Product(I d, Q q) { return (d * q + (1 << (kWeightBits - 1))) >> kWeightBits; }
    [[gnu::always_inline]] static I Level(I m) { return (m + (1 << (kTapFractionBits - 1))) >> kTapFractionBits; }
};

template <class I, class Q = I> [[gnu::always_inline]] inline I FixedLerp(I a, I b, Q q) {
    return a + TFixedRounding<I, Q>::Product(b - a, q);
}

// The colour of taps 00, 01, 10, 11 (levels, lane by lane) at weights qx, qy.
template <class I, class Q = I> [[gnu::always_inline]] inline I FixedBilinear(I t00, I t01, I t10, I t11, Q qx, Q qy) {
    constexpr int s = kTapFractionBits;
    const I top = FixedLerp<I, Q>(t00 << s, t10 << s, qx);
    const I bottom = FixedLerp<I, Q>(t01 << s, t11 << s, qx);
    return TFixedRounding<I, Q>::Level(FixedLerp<I, Q>(top, bottom, qy));
}

// ---- Sample positions -------------------------------------------------------
// The first tap's column (or row) of sample positions p, lane by lane, and
// the weight of the second: floor(p - 0.5) as truncation, one less where that
// rounded up (a true lane is -1).
template <class F, class I> [[gnu::always_inline]] inline void SampleCell(F p, I& cell, F& weight) {
    const F s = p - 0.5f;
    cell = __builtin_convertvector(s, I);
    cell += s < __builtin_convertvector(cell, F);
    weight = s - __builtin_convertvector(cell, F);
}

} // namespace
} // namespace Deform
