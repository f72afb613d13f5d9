// The best-quality kernels at the baseline's flags: the general one, a pixel
// and four at a time, and four at a time read and written as whole words
// (SSE2, every x86-64); and the choice among every instruction set's tables.
#include "deform/smooth_span.h"

namespace Deform {

// The taps land in the order Mix and FixedBilinear name them, the row changing fastest: index 1 is
// one row down, index 2 one column right. Swapping the middle two would apply the horizontal
// weight vertically.
template <class T> void FetchTaps(const TRaster& raster, int x, int y, int level, T (&taps)[4][4]) {
    raster.FetchBox<T>(x, y, taps[0], level);
    raster.FetchBox<T>(x, y + 1, taps[1], level);
    raster.FetchBox<T>(x + 1, y, taps[2], level);
    raster.FetchBox<T>(x + 1, y + 1, taps[3], level);
}
// The template's body is visible in this file only, so other files link against these
// instantiations; a further pixel type needs its own line here.
template void FetchTaps(const TRaster&, int, int, int, uint8_t (&)[4][4]);
template void FetchTaps(const TRaster&, int, int, int, uint16_t (&)[4][4]);
template void FetchTaps(const TRaster&, int, int, int, float (&)[4][4]);

// Returns -1 with taps untouched when the pyramid has no such level, 1 when the 2x2 box reaches
// past an edge of a raster that is transparent outside, and 0 otherwise, including a box clamped
// at an edge that is not transparent.
template <class T> int PyramidTaps(const TSmoothSource<T>& in, int x, int y, int level, T (&taps)[4][4]) {
    const TLevelPyramid& levels = *in.levels;
    if (level >= levels.Count()) return -1;
    const int w = levels.Width(level), h = levels.Height(level);
    const bool outside = in.raster.transparentOutside && (x < 0 || y < 0 || x + 1 >= w || y + 1 >= h);
    // Taps 00, 01, 10, 11: (x, y), (x, y + 1), (x + 1, y), (x + 1, y + 1).
    for (int j = 0; j < 4; ++j) {
        const int tx = x + j / 2, ty = y + j % 2;
        // Clamping keeps the read inside the level even for a tap beyond it: at width 8 and x = 7,
        // the right-hand taps (tx = 8) read column 7 again.
        std::memcpy(taps[j], levels.At<T>(level, std::clamp(tx, 0, w - 1), std::clamp(ty, 0, h - 1)), sizeof taps[j]);
        // Clearing channel 0, the alpha, is enough: the colour copied from the edge pixel gets
        // weight 0 once premultiplied.
        if (outside && (tx < 0 || ty < 0 || tx >= w || ty >= h)) taps[j][0] = 0;
    }
    return outside ? 1 : 0;
}
template int PyramidTaps(const TSmoothSource<uint8_t>&, int, int, int, uint8_t (&)[4][4]);
template int PyramidTaps(const TSmoothSource<uint16_t>&, int, int, int, uint16_t (&)[4][4]);
template int PyramidTaps(const TSmoothSource<float>&, int, int, int, float (&)[4][4]);

template <class T> const TSmoothKernels<T>& GenericKernels() {
    // Built at compile time with static lifetime, so the reference a TSpanDraw keeps stays valid.
    static constexpr TSmoothKernels<T> kernels = KernelsOf<T, GenericGroups<T>>();
    return kernels;
}
template <class T> const TSmoothKernels<T>& Sse2Kernels() {
    static constexpr TSmoothKernels<T> kernels = KernelsOf<T, Groups<4, T>>();
    return kernels;
}

template <class T> const TSmoothKernels<T>& SmoothKernels(TSpanKernel kernel) {
    switch (kernel) {
    case TSpanKernel::Generic: return GenericKernels<T>();
    case TSpanKernel::Sse2: return Sse2Kernels<T>();
    case TSpanKernel::Avx2:
#if defined(__x86_64__)
        return Avx2Kernels<T>();
#else
        // Avx2Kernels is not referenced on other processors; the request ends at the four-lane
        // table below.
        break;
#endif
    }
    return Sse2Kernels<T>();
}

template <class T>
TSpanDraw<T>::TSpanDraw(const TRaster& in, const TLevelPyramid* levels, const TRaster& out_, const TRowTarget* into_)
    : source(in, levels), out(out_), into(into_), count(std::min(out_.channels, kMaxChannels)),
      stride(out_.buffer.channels), kernels(SmoothKernels<T>(SpanKernel())) {}

template <class T>
void TSpanDraw<T>::Span(int y, int x0, int x1, TShardVertex p, TShardVertex d, int level, const TSpread* spread) const {
    kernels.span(*this, into ? into->PixelAt<T>(x0, y) : out.PixelAt<T>(x0, y), x0, x1, p, d, level, spread);
}

template const TSmoothKernels<uint8_t>& SmoothKernels(TSpanKernel);
template const TSmoothKernels<uint16_t>& SmoothKernels(TSpanKernel);
template const TSmoothKernels<float>& SmoothKernels(TSpanKernel);
template struct TSpanDraw<uint8_t>;
template struct TSpanDraw<uint16_t>;
template struct TSpanDraw<float>;

} // namespace Deform
