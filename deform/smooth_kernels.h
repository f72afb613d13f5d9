// The best-quality renderer's pixel kernels as the renderer sees them: what a
// span reads and writes, and a table of functions for each instruction set.
// The kernels themselves are compiled once per instruction set, each in a
// file of its own built with that set's flags (smooth_kernels*.cpp); the
// renderer picks a table and never sees a vector.
#pragma once

#include <cstdint>

#include "deform/levels.h"
#include "deform/raster.h"
#include "deform/shard_renderer.h"

namespace Deform {

// The source box one minified output pixel covers, in source pixels.
struct TSpread {
    float ax; // width
    float ay; // height
};

// What the smooth span reads of the source, copied out of the raster: stores
// through the destination's byte pointers could otherwise alias the raster's
// fields and force them to be reloaded for every pixel.
template <class T> struct TSmoothSource {
    TSmoothSource(const TRaster& in, const TLevelPyramid* levels_)
        : raster(in), levels(levels_), data(in.buffer.data), rowBytes(in.buffer.rowBytes), width(in.width),
          height(in.height), packed(in.channels == 4 && in.buffer.channels == 4),
          premultiplied(kIsFloat<T> && in.buffer.premultiplied) {}

    const TRaster& raster;
    const TLevelPyramid* levels; // levels 2 and up; null or empty without them
    const uint8_t* data;
    intptr_t rowBytes;
    int width;
    int height;
    bool packed; // four channels, no more in the buffer
    // Float colour premultiplied by alpha, drawn so (StorePremultiplied): one
    // flag a frame, the straight path left as it is.
    bool premultiplied;
};

template <class T> struct TSmoothKernels;

// What the spans of a shard share, found once rather than per span: the
// source copied out, the destination's layout and the kernels.
template <class T> struct TSpanDraw {
    TSpanDraw(const TRaster& in, const TLevelPyramid* levels, const TRaster& out_, const TRowTarget* into_ = nullptr);

    // Row y from column x0 to x1, the source at p and its step d per column,
    // at `level`; past a squeeze averaged over the footprint `spread`. p and
    // d by value: they come in registers, not as a whole-vertex load of the
    // four values the caller has just stored one by one, which the processor
    // cannot forward and stalls on.
    void Span(int y, int x0, int x1, TShardVertex p, TShardVertex d, int level, const TSpread* spread) const;

    const TSmoothSource<T> source;
    const TRaster& out;
    const TRowTarget* const into; // where the rows are drawn, when not out (four channels a pixel)
    const int count;              // channels written
    const int stride;             // channels a pixel
    const TSmoothKernels<T>& kernels;
};

// One instruction set's kernels for pixels of type T.
template <class T> struct TSmoothKernels {
    // TSpanDraw::Span, its first pixel at dst.
    void (*span)(const TSpanDraw<T>& draw, T* dst, int x0, int x1, TShardVertex p, TShardVertex d, int level,
                 const TSpread* spread);
    // One pixel of `count` channels at dst sampling source position (u, v)
    // at `level`; past a squeeze averaged over the footprint `spread`.
    void (*pixel)(const TSmoothSource<T>& source, T* dst, int count, float u, float v, int level,
                  const TSpread* spread);
};

// The kernels of each instruction set (the AVX2 ones on x86-64 only).
template <class T> const TSmoothKernels<T>& GenericKernels();
template <class T> const TSmoothKernels<T>& Sse2Kernels();
template <class T> const TSmoothKernels<T>& Avx2Kernels();

// The table of `kernel`; SpanKernel() picks it once at start.
template <class T> const TSmoothKernels<T>& SmoothKernels(TSpanKernel kernel);

} // namespace Deform
