/*
 * Sums the samples of a blurred frame pixel by pixel, then divides the sums into the averaged
 * image. WithLanes picks a channel type and a sum layout from the depth and sample count; the
 * buffer is sized and later read through that same choice, so the two cannot disagree. Add and
 * Resolve each fill in a Pass, which the worker threads share while they work on separate bands of
 * rows. Add has to run once for every sample announced to the constructor before Resolve will
 * answer, and its first call sets the sums that later calls build on.
 */
#include "motion_blur.h"

#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "minihost/services.h"
#include "threads_pool.h"

namespace minihost {
namespace {

// __extension__ keeps pedantic builds quiet, since a 128-bit integer is not standard C++.
__extension__ typedef unsigned __int128 Word;

// Four sums side by side in one 128-bit word: alpha in the low kAlphaBits,
// then red, green and blue in equal lanes above. No lane ever overflows into
// the next, so a sample is added to all four with one addition.
template <class T, int kAlphaBits> struct PackedLanes {
    // 32 alpha bits leave (128 - 32) / 3 = 32 for each colour, and 20 leave 36; both fill the word
    // exactly.
    static constexpr int kColourBits = (128 - kAlphaBits) / 3;
    using Sum = Word;

    static constexpr Sum Pack(uint64_t a, uint64_t r, uint64_t g, uint64_t b) {
        return Sum{a} | Sum{r} << kAlphaBits | Sum{g} << (kAlphaBits + kColourBits) |
               Sum{b} << (kAlphaBits + 2 * kColourBits);
    }
    static uint64_t Lane(Sum s, int k) {
        const int shift = k == 0 ? 0 : kAlphaBits + (k - 1) * kColourBits;
        const int bits = k == 0 ? kAlphaBits : kColourBits;
        // The mask is built in 64 bits, so a lane must stay narrower than 64 bits.
        return static_cast<uint64_t>(s >> shift) & ((uint64_t{1} << bits) - 1);
    }
    static bool Transparent(Sum s) { return Lane(s, 0) == 0; }
    static Sum Premultiplied(const T* p) {
        const uint64_t a = p[kAlpha];
        return Pack(a, a * p[kRed], a * p[kGreen], a * p[kBlue]);
    }
    // Alpha stays 0 here, so a sum of straight colours still reads as transparent however many are
    // added.
    static Sum Straight(const T* p) { return Pack(0, p[kRed], p[kGreen], p[kBlue]); }
    static Sum Clear(uint64_t max) { return Pack(0, max, max, max); }
};

// Four wide sums: 64-bit integers for more 16-bit samples than the packed
// lanes hold, doubles for float channels (summed unclamped; a transparent
// sample's colour, NaN included, never reaches the premultiplied sums).
template <class T, class S = uint64_t> struct WideLanes {
    struct Sum {
        S lane[4];
        Sum& operator+=(const Sum& o) {
            for (int k = 0; k < 4; ++k)
                lane[k] += o.lane[k];
            return *this;
        }
    };
    static S Lane(const Sum& s, int k) { return s.lane[k]; }
    static bool Transparent(const Sum& s) { return s.lane[0] == 0; }
    static Sum Premultiplied(const T* p) {
        const S a = p[kAlpha];
        return {{a, a * p[kRed], a * p[kGreen], a * p[kBlue]}};
    }
    static Sum Straight(const T* p) { return {{0, S(p[kRed]), S(p[kGreen]), S(p[kBlue])}}; }
    static Sum Clear(S max) { return {{0, max, max, max}}; }
};

// One sample's pixel added to a pixel's sums; the first sample sets them.
template <class L, bool kFirst>
inline void AddPixel(typename L::Sum& sum, const typename L::Sum& premultiplied, const typename L::Sum& straight,
                     bool opaque) {
    // The first sample assigns without reading the sum, so the buffer needs no clearing
    // beforehand.
    if (kFirst) {
        sum = opaque ? premultiplied : straight;
    } else if (L::Transparent(sum)) {
        // The first opaque sample replaces the straight colours gathered so far, as the two kinds
        // of sum must not mix. With 8-bit samples (alpha 0, red 255) and then (alpha 200, red
        // 100), the sums end as alpha 200 and red 20000. Once a sum is opaque, transparent samples
        // leave it alone.
        if (opaque)
            sum = premultiplied;
        else
            sum += straight;
    } else if (opaque) {
        sum += premultiplied;
    }
}

template <class T, class L> struct Pass {
    typename L::Sum* sums;
    int32_t width, height;
    int64_t samples;
    typename L::Sum clear; // a pixel outside the sample
    // Add: the sample and where it lies in the union.
    const uint8_t* pixels = nullptr;
    int32_t rowBytes = 0, left = 0, top = 0, sampleWidth = 0, sampleHeight = 0;
    bool first = false;
    // Resolve: the output.
    uint8_t* out = nullptr;
    int32_t outRowBytes = 0;

    template <bool kFirst> void AddRow(int32_t y) const {
        typename L::Sum* row = sums + size_t(y) * size_t(width);
        const bool inside = y >= top && y < top + sampleHeight;
        // On a row the sample does not reach, both bounds equal the width, so the first loop
        // treats the whole row as clear.
        const int32_t from = inside ? left : width, to = inside ? left + sampleWidth : width;
        for (int32_t x = 0; x < from; ++x)
            AddPixel<L, kFirst>(row[x], clear, clear, false);
        if (inside) {
            // Row starts are computed in bytes because a row may be longer than its pixels.
            const T* src = reinterpret_cast<const T*>(pixels + size_t(y - top) * size_t(rowBytes));
            for (int32_t x = from; x < to; ++x, src += 4)
                AddPixel<L, kFirst>(row[x], L::Premultiplied(src), L::Straight(src), src[kAlpha] != 0);
        }
        for (int32_t x = to; x < width; ++x)
            AddPixel<L, kFirst>(row[x], clear, clear, false);
    }

    void ResolveRow(int32_t y) const {
        const typename L::Sum* row = sums + size_t(y) * size_t(width);
        T* dst = reinterpret_cast<T*>(out + size_t(y) * size_t(outRowBytes));
        for (int32_t x = 0; x < width; ++x, dst += 4) {
            if constexpr (std::is_same_v<T, float>) {
                // Colour is divided by the summed alpha, which undoes the premultiplication; where
                // no sample was opaque the sums hold straight colour, so the sample count divides
                // instead.
                const double a = L::Lane(row[x], 0), n = double(samples);
                dst[kAlpha] = static_cast<float>(a / n);
                for (int k = 1; k < 4; ++k)
                    dst[k] = static_cast<float>(L::Lane(row[x], k) / (a != 0 ? a : n));
            } else {
                const uint64_t a = L::Lane(row[x], 0);
                // Adding half the divisor rounds to nearest. Alpha 200 over 2 samples gives (200 +
                // 1) / 2 = 100, and its red sum of 20000 gives (20000 + 100) / 200 = 100.
                dst[kAlpha] = static_cast<T>((a + uint64_t(samples) / 2) / uint64_t(samples));
                const uint64_t d = a ? a : uint64_t(samples);
                for (int k = 1; k < 4; ++k)
                    dst[k] = static_cast<T>((L::Lane(row[x], k) + d / 2) / d);
            }
        }
    }

    // Band i of n: row(y) for each of its rows.
    template <class F> void ForBand(int32_t i, int32_t n, F&& row) const {
        // Neighbouring bands compute their shared border with the same formula, so no row is
        // missed or done twice: 10 rows in 4 bands start at 0, 2, 5 and 7. The 64-bit product
        // keeps height times i from overflowing.
        for (int32_t y = int32_t(int64_t{height} * i / n), end = int32_t(int64_t{height} * (i + 1) / n); y < end; ++y)
            row(y);
    }
    static HostError AddBand(void* context, int32_t, int32_t i, int32_t n) {
        const Pass& p = *static_cast<const Pass*>(context);
        // The run-time flag becomes a template argument here, once per row, which keeps the test
        // out of the pixel loops.
        p.ForBand(i, n, [&](int32_t y) { p.first ? p.template AddRow<true>(y) : p.template AddRow<false>(y); });
        return 0;
    }
    static HostError ResolveBand(void* context, int32_t, int32_t i, int32_t n) {
        const Pass& p = *static_cast<const Pass*>(context);
        p.ForBand(i, n, [&](int32_t y) { p.ResolveRow(y); });
        return 0;
    }
};

// Calls f with the channel type and the lanes of this depth and sample count.
template <class F> void WithLanes(Depth depth, int32_t samples, F&& f) {
    // The values handed to f only carry types; callers read them with decltype. Float ignores the
    // sample count because doubles serve any number of samples.
    if (depth == Depth::Float)
        f(float{}, WideLanes<float, double>{});
    else if (depth == Depth::Bits8)
        f(uint8_t{}, PackedLanes<uint8_t, 32>{});
    else if (samples <= BlurSum::kPackedDeepSamples)
        f(uint16_t{}, PackedLanes<uint16_t, 20>{});
    else
        f(uint16_t{}, WideLanes<uint16_t>{});
}

// The lanes' widths hold their largest sums.
static_assert(256ull * kMaxValue8 < (1ull << 32) && 256ull * kMaxValue8 * kMaxValue8 < (1ull << 32));
// Raising kPackedDeepSamples fails here before a lane could spill into its neighbour.
static_assert(uint64_t{BlurSum::kPackedDeepSamples} * kMaxValue16 < (1ull << 20) &&
              uint64_t{BlurSum::kPackedDeepSamples} * kMaxValue16 * kMaxValue16 < (1ull << 36));

} // namespace

BlurSum::BlurSum(int32_t x0, int32_t y0, int32_t width, int32_t height, int32_t samples, Depth depth)
    : x0_(x0), y0_(y0), width_(width), height_(height), samples_(samples), depth_(depth) {
    // The limit of 256 samples is the count the 8-bit lanes are checked for above, so the two have
    // to change together.
    if (width <= 0 || height <= 0 || samples < 1 || samples > 256)
        throw std::invalid_argument("motion blur: bad size or sample count");
    sums_ = PixelBlock(size_t(width) * size_t(height) * bytesPerPixel());
}

size_t BlurSum::bytesPerPixel() const {
    size_t bytes = 0;
    WithLanes(depth_, samples_, [&](auto, auto lanes) { bytes = sizeof(typename decltype(lanes)::Sum); });
    return bytes;
}

template <class F> void BlurSum::WithPass(F&& f) const {
    WithLanes(depth_, samples_, [&](auto t, auto lanes) {
        using L = decltype(lanes);
        Pass<decltype(t), L> pass{reinterpret_cast<typename L::Sum*>(sums_.data()), width_, height_, samples_,
                                  L::Clear(MaxValue(depth_))};
        f(pass);
    });
}

void BlurSum::Add(const Image& sample, int32_t offsetX, int32_t offsetY) {
    // Moves the sample from the layer's frame into the union's: with x0_ at -5, an offset of -3
    // becomes column 2.
    const int32_t left = offsetX - x0_, top = offsetY - y0_;
    if (sample.depth() != depth_ || left < 0 || top < 0 || left + sample.width() > width_ ||
        top + sample.height() > height_ || added_ >= samples_)
        throw std::logic_error("motion blur: a sample outside the union");
    WithPass([&](auto& pass) {
        pass.pixels = sample.row<uint8_t>(0);
        pass.rowBytes = sample.rowBytes();
        pass.left = left;
        pass.top = top;
        pass.sampleWidth = sample.width();
        pass.sampleHeight = sample.height();
        pass.first = added_ == 0;
        // The pass is a local variable handed over by address, so the bands must be finished with
        // it when this call returns.
        IterateOnThreads(-1, &pass, pass.AddBand);
    });
    // Counted after the bands have run, since added_ == 0 is what marks the first sample.
    ++added_;
}

Image BlurSum::Resolve() const {
    // The divisor is samples_, not added_, so a missing sample would darken the result.
    if (added_ != samples_) throw std::logic_error("motion blur: samples missing");
    // The pixels can start uninitialized because ResolveRow writes all four channels of every
    // pixel.
    Image out(width_, height_, depth_, Image::Contents::Uninitialized);
    WithPass([&](auto& pass) {
        pass.out = out.row<uint8_t>(0);
        pass.outRowBytes = out.rowBytes();
        IterateOnThreads(-1, &pass, pass.ResolveBand);
    });
    return out;
}

} // namespace minihost
