#include "deform/shard_renderer.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <typeinfo>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace Deform {

namespace {

TSpanKernel DefaultKernel() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2") ? TSpanKernel::Avx2 : TSpanKernel::Sse2;
#else
    return TSpanKernel::Sse2;
#endif
}

std::atomic<TSpanKernel> gKernel{DefaultKernel()};

// Span source positions beyond this are not converted to integers.
constexpr float kMaxSpanSource = 1 << 30;

// What the nearest-pixel span reads of the source, copied out of the raster:
// the span's stores through byte pointers could otherwise alias the raster's
// fields and force them to be reloaded for every pixel.
template <class T> struct TNearestSource {
    explicit TNearestSource(const TRaster& in)
        : data(in.buffer.data), rowBytes(in.buffer.rowBytes), width(static_cast<unsigned>(in.width)),
          height(static_cast<unsigned>(in.height)), maxX(in.maxX), maxY(in.maxY),
          transparentOutside(in.transparentOutside) {}

    // Source position (sx, sy) truncated toward zero, then the raster's
    // clamping and outside rule; four channels. A position outside leaves a
    // pixel already drawn as it is.
    void Copy(float sx, float sy, T* out) const {
        const int su = static_cast<int>(sx);
        const int sv = static_cast<int>(sy);
        const int cx = std::max(std::min(su, maxX), 0);
        const int cy = std::max(std::min(sv, maxY), 0);
        T pixel[4];
        std::memcpy(pixel, data + static_cast<intptr_t>(cy) * rowBytes + static_cast<intptr_t>(cx) * 4 * sizeof(T),
                    sizeof pixel);
        if (transparentOutside && (static_cast<unsigned>(su) >= width || static_cast<unsigned>(sv) >= height)) {
            // A transparent sample over a drawn pixel would cut a hole in it.
            if (out[0] != 0) return;
            pixel[0] = 0;
        }
        std::memcpy(out, pixel, sizeof pixel);
    }

    // A position known to lie inside, truncated.
    void CopyInside(float sx, float sy, T* out) const {
        std::memcpy(out,
                    data + static_cast<intptr_t>(static_cast<int>(sy)) * rowBytes +
                        static_cast<intptr_t>(static_cast<int>(sx)) * 4 * sizeof(T),
                    4 * sizeof(T));
    }

    // The source at a position (truncated; within kMaxSpanSource), asked for
    // ahead of its reads. Only an address is formed, never read: a prefetch
    // beyond the buffer does no harm. On x86-64 the instruction is written
    // out, since the compiler drops a loop of nothing but its prefetch builtins.
    void Prefetch(float sx, float sy) const {
        const intptr_t offset = static_cast<intptr_t>(static_cast<int>(sy)) * rowBytes +
                                static_cast<intptr_t>(static_cast<int>(sx)) * kPixelBytes;
        const uintptr_t address = reinterpret_cast<uintptr_t>(data) + static_cast<uintptr_t>(offset);
#if defined(__x86_64__)
        asm volatile("prefetcht0 (%0)" : : "r"(address));
#else
        __builtin_prefetch(reinterpret_cast<const void*>(address));
#endif
    }

    // The source's pixels as 32-bit indices, rows a whole number of pixels
    // apart; false where they do not fit.
    bool PixelRows(int& rowPixels) const {
        if (rowBytes <= 0 || rowBytes % kPixelBytes != 0) return false;
        const int64_t pixels = rowBytes / kPixelBytes;
        if (static_cast<int64_t>(height) * pixels > INT32_MAX) return false;
        rowPixels = static_cast<int>(pixels);
        return true;
    }

    static constexpr intptr_t kPixelBytes = 4 * sizeof(T);
    // Source pixels in a cache line.
    static constexpr int kLinePixels = 64 / kPixelBytes;
    const uint8_t* data;
    intptr_t rowBytes;
    unsigned width;
    unsigned height;
    int maxX;
    int maxY;
    bool transparentOutside;
};

#if defined(__x86_64__)
// The pixels of an inner span eight at a time: the eight positions as vector
// lanes, their source offsets as 32-bit indices (the caller checked that they
// fit). Pixels of four or eight bytes are gathered by the indices and stored
// as whole vectors, the last ones, fewer than eight, in masked lanes; wider
// pixels are copied one by one.
template <class T>
[[gnu::target("avx2")]] void InsideAvx2(const TNearestSource<T>& source, int rowPixels, T* dst, int count,
                                        const TShardVertex& p, const TShardVertex& d) {
    constexpr size_t kPixelBytes = 4 * sizeof(T);
    const __m256 lanes = _mm256_setr_ps(0.0f, 1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f);
    const __m256i laneNumbers = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256 startX = _mm256_set1_ps(p.sx), startY = _mm256_set1_ps(p.sy);
    const __m256 stepX = _mm256_set1_ps(d.sx), stepY = _mm256_set1_ps(d.sy);
    const __m256i row = _mm256_set1_epi32(rowPixels);
    for (int k = 0; k < count; k += 8, dst += 32) {
        const __m256 at = _mm256_add_ps(_mm256_set1_ps(static_cast<float>(k)), lanes);
        const __m256i x = _mm256_cvttps_epi32(_mm256_add_ps(startX, _mm256_mul_ps(stepX, at)));
        const __m256i y = _mm256_cvttps_epi32(_mm256_add_ps(startY, _mm256_mul_ps(stepY, at)));
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(y, row), x);
        const int left = count - k;
        if constexpr (kPixelBytes == 4 || kPixelBytes == 8) {
            // Lanes k + j < count.
            const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), laneNumbers);
            if constexpr (kPixelBytes == 4) {
                const auto* base = reinterpret_cast<const int*>(source.data);
                auto* out = reinterpret_cast<__m256i*>(dst);
                if (left >= 8) {
                    _mm256_storeu_si256(out, _mm256_i32gather_epi32(base, index, 4));
                } else {
                    const __m256i pixels = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, index, mask, 4);
                    _mm256_maskstore_epi32(reinterpret_cast<int*>(dst), mask, pixels);
                }
            } else {
                const auto* base = reinterpret_cast<const long long*>(source.data);
                auto* out = reinterpret_cast<long long*>(dst);
                const __m128i low = _mm256_castsi256_si128(index), high = _mm256_extracti128_si256(index, 1);
                if (left >= 8) {
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_i32gather_epi64(base, low, 8));
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_i32gather_epi64(base, high, 8));
                } else {
                    // Each 32-bit lane's mask widened to its pixel's 64 bits.
                    const __m256i lowMask = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask));
                    const __m256i highMask = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1));
                    const __m256i zero = _mm256_setzero_si256();
                    _mm256_maskstore_epi64(out, lowMask, _mm256_mask_i32gather_epi64(zero, base, low, lowMask, 8));
                    _mm256_maskstore_epi64(out + 4, highMask,
                                           _mm256_mask_i32gather_epi64(zero, base, high, highMask, 8));
                }
            }
        } else {
            alignas(32) int32_t offsets[8];
            _mm256_store_si256(reinterpret_cast<__m256i*>(offsets), index);
            const int n = std::min(left, 8);
            for (int j = 0; j < n; ++j)
                std::memcpy(dst + 4 * j, source.data + static_cast<intptr_t>(offsets[j]) * kPixelBytes, kPixelBytes);
        }
    }
}
#endif

// The four-channel pixels of one span at dst, the source already copied out
// and its pixel rows known (rowPixels 0: the vector kernel is not used).
template <class T>
void SpanNearestFour(const TNearestSource<T>& source, int rowPixels, T* dst, int count, const TShardVertex& p,
                     const TShardVertex& d) {
    // The positions move monotonically (rounding keeps the order of
    // products and sums), so when both ends truncate inside the source no
    // pixel of the span needs clamping or the outside rule.
    const float endX = SpanPosition(p.sx, d.sx, count - 1), endY = SpanPosition(p.sy, d.sy, count - 1);
    if (std::min(p.sx, endX) >= 0.0f && double{std::max(p.sx, endX)} < source.maxX + 1.0 &&
        std::min(p.sy, endY) >= 0.0f && double{std::max(p.sy, endY)} < source.maxY + 1.0) {
#if defined(__x86_64__)
        if (rowPixels > 0 && count < kMaxVectorSpan) {
            InsideAvx2(source, rowPixels, dst, count, p, d);
            return;
        }
#else
        static_cast<void>(rowPixels);
#endif
        for (int k = 0; k < count; ++k, dst += 4)
            source.CopyInside(SpanPosition(p.sx, d.sx, k), SpanPosition(p.sy, d.sy, k), dst);
        return;
    }
    for (int k = 0; k < count; ++k, dst += 4)
        source.Copy(SpanPosition(p.sx, d.sx, k), SpanPosition(p.sy, d.sy, k), dst);
}

// Both rasters hold four channels a pixel, the form the span kernels serve.
bool FourChannels(const TRaster& in, const TRaster& out) {
    return in.channels == 4 && out.channels == 4 && in.buffer.channels == 4 && out.buffer.channels == 4;
}

// The source's pixel rows for the vector kernel where it is the one chosen; 0 otherwise.
template <class T> int VectorRows(const TNearestSource<T>& source) {
#if defined(__x86_64__)
    int rowPixels = 0;
    if (SpanKernel() == TSpanKernel::Avx2 && source.PixelRows(rowPixels)) return rowPixels;
#endif
    static_cast<void>(source);
    return 0;
}

template <class T>
void SpanNearest(const TRaster& in, const TRaster& out, int y, int x0, int x1, const TShardVertex& p,
                 const TShardVertex& d) {
    const int count = x1 - x0 + 1;
    if (FourChannels(in, out)) {
        const TNearestSource<T> source(in);
        SpanNearestFour(source, VectorRows(source), out.PixelAt<T>(x0, y), count, p, d);
        return;
    }
    T buf[kMaxChannels] = {};
    const int channels = std::min(out.channels, kMaxChannels);
    for (int k = 0; k < count; ++k) {
        in.FetchPixel<T>(static_cast<int>(SpanPosition(p.sx, d.sx, k)), static_cast<int>(SpanPosition(p.sy, d.sy, k)),
                         buf);
        std::copy(buf, buf + channels, out.PixelAt<T>(x0 + k, y));
    }
}

// What SetupSpanExtent gives, inline for the row walks that call it per row.
[[gnu::always_inline]] inline bool SpanExtent(const TRect& clip, const TShardVertex& left, const TShardVertex& right,
                                              int& x0, int& x1, TShardVertex& p, TShardVertex& d) {
    const float lx = left.x;
    const float rx = right.x;
    if (!(std::isfinite(lx) && std::isfinite(rx))) return false;
    float first = std::ceil(lx - 0.5f);
    if (first < clip.left) first = std::trunc(clip.left);
    float last = std::floor(rx - 0.5f);
    if (last > clip.right - 1.0f) last = clip.right - 1.0f;
    if (first > last) return false;
    x0 = static_cast<int>(first);
    x1 = static_cast<int>(last);
    SetupSpan(left, right, p, d, x0);
    // The positions along the span run between these two; keep their
    // integer conversions defined.
    const float n = static_cast<float>(x1 - x0);
    const float endX = p.sx + d.sx * n;
    const float endY = p.sy + d.sy * n;
    return std::fabs(p.sx) <= kMaxSpanSource && std::fabs(p.sy) <= kMaxSpanSource &&
           std::fabs(endX) <= kMaxSpanSource && std::fabs(endY) <= kMaxSpanSource;
}

#if defined(__x86_64__)
// ceil and floor of four lanes, exact as the library's for every finite
// value (a zero may lose its sign; only integers and comparisons are taken
// from them). SSE2, so that every x86-64 computes them alike.
inline __m128 Whole(__m128 v, __m128& truncated) {
    const __m128 magnitude = _mm_andnot_ps(_mm_set1_ps(-0.0f), v);
    const __m128 small = _mm_cmplt_ps(magnitude, _mm_set1_ps(8388608.0f)); // below 2^23: a fraction possible
    truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
    return small;
}
inline __m128 Select(__m128 mask, __m128 a, __m128 b) { return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b)); }
inline __m128 Ceil4(__m128 v) {
    __m128 t;
    const __m128 small = Whole(v, t);
    t = _mm_add_ps(t, _mm_and_ps(_mm_cmplt_ps(t, v), _mm_set1_ps(1.0f)));
    return Select(small, t, v);
}
inline __m128 Floor4(__m128 v) {
    __m128 t;
    const __m128 small = Whole(v, t);
    t = _mm_sub_ps(t, _mm_and_ps(_mm_cmpgt_ps(t, v), _mm_set1_ps(1.0f)));
    return Select(small, t, v);
}
inline __m128 AtMost(__m128 v, float bound) {
    return _mm_cmple_ps(_mm_andnot_ps(_mm_set1_ps(-0.0f), v), _mm_set1_ps(bound)); // false for NaN
}

// SpanExtent for four rows at once, lane by lane the very operations it
// does, so that the same bytes come out.
void SpanExtents4(const TRect& clip, TRowEnds& e, int at) {
    const __m128 half = _mm_set1_ps(0.5f);
    const __m128 lx = _mm_loadu_ps(e.lx + at), rx = _mm_loadu_ps(e.rx + at);
    const __m128 finite = _mm_and_ps(AtMost(lx, FLT_MAX), AtMost(rx, FLT_MAX));
    __m128 first = Ceil4(_mm_sub_ps(lx, half));
    first = Select(_mm_cmplt_ps(first, _mm_set1_ps(clip.left)), _mm_set1_ps(std::trunc(clip.left)), first);
    __m128 last = Floor4(_mm_sub_ps(rx, half));
    const __m128 lastColumn = _mm_set1_ps(clip.right - 1.0f);
    last = Select(_mm_cmpgt_ps(last, lastColumn), lastColumn, last);
    __m128 drawn = _mm_andnot_ps(_mm_cmpgt_ps(first, last), finite);
    const __m128i x0 = _mm_cvttps_epi32(first), x1 = _mm_cvttps_epi32(last);
    // SetupSpan
    __m128 dx = _mm_sub_ps(rx, lx);
    dx = Select(_mm_cmpeq_ps(dx, _mm_setzero_ps()), _mm_set1_ps(1.0f), dx);
    const __m128 c = _mm_sub_ps(_mm_add_ps(_mm_cvtepi32_ps(x0), half), lx);
    const __m128 lsx = _mm_loadu_ps(e.lsx + at), lsy = _mm_loadu_ps(e.lsy + at);
    const __m128 dsx = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(e.rsx + at), lsx), dx);
    const __m128 psx = _mm_add_ps(lsx, _mm_mul_ps(dsx, c));
    const __m128 dsy = _mm_div_ps(_mm_sub_ps(_mm_loadu_ps(e.rsy + at), lsy), dx);
    const __m128 psy = _mm_add_ps(lsy, _mm_mul_ps(dsy, c));
    const __m128 n = _mm_cvtepi32_ps(_mm_sub_epi32(x1, x0));
    const __m128 endX = _mm_add_ps(psx, _mm_mul_ps(dsx, n));
    const __m128 endY = _mm_add_ps(psy, _mm_mul_ps(dsy, n));
    drawn = _mm_and_ps(drawn, _mm_and_ps(_mm_and_ps(AtMost(psx, kMaxSpanSource), AtMost(psy, kMaxSpanSource)),
                                         _mm_and_ps(AtMost(endX, kMaxSpanSource), AtMost(endY, kMaxSpanSource))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e.x0 + at), x0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e.x1 + at), x1);
    _mm_storeu_ps(e.psx + at, psx);
    _mm_storeu_ps(e.psy + at, psy);
    _mm_storeu_ps(e.dsx + at, dsx);
    _mm_storeu_ps(e.dsy + at, dsy);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(e.drawn + at), _mm_castps_si128(drawn));
}
#endif

// A shard's spans in one band's rows, set up and their source asked for,
// ready to be drawn.
struct TBandSpans {
    TRowEnds ends;
    int rowOf[kRowBand];
    int rows = 0;
};

// Asks for the source lines the spans in `spans` read: along each span, one
// position for each source cache line it crosses (a line's pixels over the
// span's larger step), and its last pixel. A span is too short for the
// processor to find the stream by itself, and the source's first touch would
// otherwise stall on memory.
template <class T> void PrefetchSpans(const TNearestSource<T>& source, const TBandSpans& spans) {
    for (int k = 0; k < spans.rows; ++k) {
        if (!spans.ends.drawn[k]) continue;
        const float psx = spans.ends.psx[k], psy = spans.ends.psy[k];
        const float dsx = spans.ends.dsx[k], dsy = spans.ends.dsy[k];
        const float reach = std::max(std::fabs(dsx), std::fabs(dsy));
        constexpr float kLine = TNearestSource<T>::kLinePixels;
        const float perLine = reach > 0.0f ? kLine / reach : kLine; // span pixels a source line lasts
        const int step = perLine >= kLine ? static_cast<int>(kLine) : perLine >= 1.0f ? static_cast<int>(perLine) : 1;
        const int last = spans.ends.x1[k] - spans.ends.x0[k];
        for (int j = 0; j < last; j += step)
            source.Prefetch(SpanPosition(psx, dsx, j), SpanPosition(psy, dsy, j));
        source.Prefetch(SpanPosition(psx, dsx, last), SpanPosition(psy, dsy, last));
    }
}

// Up to a band's rows of a shard from firstRow on (the walk at its top row);
// false once the shard has no edge left.
template <class T>
bool SetUpSpans(const TRect& clip, const TNearestSource<T>& source, TRowWalk& walk, int& y, int lastRow,
                TBandSpans& spans) {
    spans.rows = 0;
    const bool more = walk.Fill(y, lastRow, spans.ends, spans.rowOf, spans.rows, [](int, int) {});
    SpanExtents(clip, spans.ends, spans.rows);
    PrefetchSpans(source, spans);
    return more;
}

template <class T>
void DrawSpans(const TNearestSource<T>& source, int rowPixels, const TBandSpans& spans, const TRowTarget& into) {
    const TRowEnds& ends = spans.ends;
    for (int k = 0; k < spans.rows; ++k)
        if (ends.drawn[k])
            SpanNearestFour(source, rowPixels, into.PixelAt<T>(ends.x0[k], spans.rowOf[k]), ends.x1[k] - ends.x0[k] + 1,
                            ends.Start(k), ends.Step(k));
}

// A shard's rows firstRow to lastRow, at nearest, into `into`. A band's
// spans are set up first, side by side, and drawn after: the set-up of one
// row does not wait for the last, and the pixel loops run back to back.
template <class T>
void NearestRows(const TRect& clip, const TNearestSource<T>& source, int rowPixels, TRowWalk& walk, int firstRow,
                 int lastRow, const TRowTarget& into) {
    TBandSpans spans;
    bool more = true;
    for (int y = firstRow; more && y <= lastRow;) {
        more = SetUpSpans(clip, source, walk, y, lastRow, spans);
        DrawSpans(source, rowPixels, spans, into);
    }
}

template <class T> void PixelNearest(const TRaster& in, const TRaster& out, int x, int y, const TShardVertex& p) {
    // Integer conversion only of positions that fit.
    if (!(std::fabs(p.sx) <= kMaxSpanSource && std::fabs(p.sy) <= kMaxSpanSource)) return;
    T* dst = out.PixelAddress<T>(x, y);
    if (dst == nullptr) return;
    T buf[kMaxChannels] = {};
    in.FetchPixel<T>(static_cast<int>(p.sx), static_cast<int>(p.sy), buf);
    std::copy(buf, buf + std::min(out.channels, kMaxChannels), dst);
}

} // namespace

void SpanExtents(const TRect& clip, TRowEnds& e, int rows) {
#if defined(__x86_64__)
    for (int k = rows; k < (rows + 3) / 4 * 4; ++k)
        e.lx[k] = e.rx[k] = e.lsx[k] = e.lsy[k] = e.rsx[k] = e.rsy[k] = 0.0f;
    for (int at = 0; at < rows; at += 4)
        SpanExtents4(clip, e, at);
#else
    for (int k = 0; k < rows; ++k) {
        TShardVertex p, d;
        e.drawn[k] = SpanExtent(clip, {e.lx[k], 0.0f, e.lsx[k], e.lsy[k]}, {e.rx[k], 0.0f, e.rsx[k], e.rsy[k]}, e.x0[k],
                                e.x1[k], p, d)
                         ? -1
                         : 0;
        e.psx[k] = p.sx, e.psy[k] = p.sy, e.dsx[k] = d.sx, e.dsy[k] = d.sy;
    }
#endif
}

bool SetSpanKernel(TSpanKernel kernel) {
#if defined(__x86_64__)
    if (kernel == TSpanKernel::Avx2 && !__builtin_cpu_supports("avx2")) return false;
#else
    if (kernel == TSpanKernel::Avx2) return false;
#endif
    gKernel.store(kernel, std::memory_order_relaxed);
    return true;
}

TSpanKernel SpanKernel() { return gKernel.load(std::memory_order_relaxed); }

void ResetSpanKernel() { gKernel.store(DefaultKernel(), std::memory_order_relaxed); }

bool IsRenderable(const TShard& s) { return s.renderable; }

void SetupEdge(const TShardVertex& a, const TShardVertex& b, TShardVertex& position, TShardVertex& step, int row) {
    float dy = b.y - a.y;
    if (dy == 0.0f) dy = 1.0f;
    const float c = (static_cast<float>(row) + 0.5f) - a.y;
    // The vertices' four values side by side, so that x, sx and sy take one
    // division, each lane rounding as its own would; y is not stored.
    using F4 = float __attribute__((vector_size(16)));
    static_assert(sizeof(F4) == sizeof(TShardVertex));
    F4 from, to;
    std::memcpy(&from, &a, sizeof from);
    std::memcpy(&to, &b, sizeof to);
    const F4 d = (to - from) / dy;
    const F4 p = from + d * c;
    step.x = d[0], step.sx = d[2], step.sy = d[3];
    position.x = p[0], position.sx = p[2], position.sy = p[3];
}

void SetupSpan(const TShardVertex& a, const TShardVertex& b, TShardVertex& position, TShardVertex& step, int column) {
    float dx = b.x - a.x;
    if (dx == 0.0f) dx = 1.0f;
    const float c = (static_cast<float>(column) + 0.5f) - a.x;
    step.sx = (b.sx - a.sx) / dx;
    position.sx = a.sx + step.sx * c;
    step.sy = (b.sy - a.sy) / dx;
    position.sy = a.sy + step.sy * c;
}

void TShardEdge::Start(const TShard& s, int direction_, int y, int32_t* counter) {
    shard = &s;
    position = {0.0f, 0.0f, 0.0f, 0.0f};
    step = {0.0f, 0.0f, 0.0f, 0.0f};
    direction = direction_;
    vertexIndex = s.topIndex;
    endRow = y - 1;
    edgesLeft = counter;
    EnterEdges(y);
}

// An edge serves the rows up to floor(end.y + 0.5) - 1; edges within one row
// band are passed over at once. So is a horizontal edge while another edge
// remains: lying on a row's centre line it would still serve that row, with
// its start's x for the whole edge, and the row would shrink to one pixel.
void TShardEdge::EnterEdges(int y) {
    if (y < endRow) return;
    bool horizontal;
    do {
        if (*edgesLeft <= 0) return;
        --*edgesLeft;
        const int from = vertexIndex;
        const int to = (from + direction + 3) % 3;
        const TShardVertex& start = shard->vertices[from];
        const TShardVertex& end = shard->vertices[to];
        SetupEdge(start, end, position, step, y);
        endRow = static_cast<int32_t>(std::floor(end.y + 0.5f));
        vertexIndex = to;
        horizontal = end.y == start.y && *edgesLeft > 0;
    } while (endRow <= y || horizontal);
}

TShardRenderer::TShardRenderer(TRaster* input_, TRaster* output_)
    : input(input_), output(output_), clip(output_->GetPixelRect()), deep(input_->deep), floating(input_->floating) {
    // This renderer's own spans of four-channel rasters are drawn inline;
    // other rasters draw through RenderSpan.
    DrawRowsAs(
        typeid(TShardRenderer),
        [](TShardRenderer& renderer, TRowWalk& walk, int firstRow, int lastRow, const TRowTarget* into) {
            if (!FourChannels(*renderer.input, *renderer.output)) return false;
            WithChannelType(renderer.floating, renderer.deep, [&](auto* type) {
                const TNearestSource<std::remove_pointer_t<decltype(type)>> source(*renderer.input);
                NearestRows(renderer.clip, source, VectorRows(source), walk, firstRow, lastRow,
                            into ? *into
                                 : TRowTarget{renderer.output->buffer.data, 0, renderer.output->buffer.rowBytes});
            });
            return true;
        },
        true);
}

TShardRenderer::~TShardRenderer() = default;

bool TShardRenderer::CanRender() const {
    return WithChannelType(floating, deep, [this](auto* type) {
        using T = std::remove_pointer_t<decltype(type)>;
        return input->HasPixels<T>() && output->HasPixels<T>();
    });
}

int32_t TShardRenderer::RenderRange(TShardList& list, int worker, int end, TProgress* progress, int workers) {
    if (workers < 1) workers = 1;
    if (progress) progress->SetTotal((end - worker) / workers);
    const int last = std::min(end, list.count);
    // The worker's share of the list, items worker, worker + workers, ...: one
    // CheckAbort and one Step for each, spread over the bands as they are done.
    const int share = last > worker ? (last - worker + workers - 1) / workers : 0;
    TShareReport report(progress);
    // The rows the list reaches, cut into bands.
    int top = static_cast<int>(clip.bottom), bottom = static_cast<int>(clip.top) - 1;
    if (CanRender()) {
        for (int k = 0; k < last; ++k) {
            int from, to;
            if (list.items[k] && RowsOf(*list.items[k], from, to)) {
                top = std::min(top, from);
                bottom = std::max(bottom, to);
            }
        }
    }
    const int bands = top <= bottom ? (bottom - top) / kRowBand + 1 : 0;
    int ownBand = 0; // a lone worker takes every band in turn
    for (;;) {
        const int band = workers == 1 ? ownBand++ : nextBand.fetch_add(1, std::memory_order_relaxed);
        if (band >= bands) break;
        const int from = top + band * kRowBand;
        for (int k = 0; k < last; ++k)
            if (list.items[k]) RenderShardRows(*list.items[k], from, from + kRowBand - 1);
        // As much of the share as the pass has done, by the band's number.
        if (progress)
            if (const int32_t result = report.UpTo(static_cast<int64_t>(share) * (band + 1) / bands)) return result;
    }
    return progress ? report.UpTo(share) : 0;
}

int32_t TShardRenderer::RenderAll(TShardList& list, TProgress* progress) {
    Prepare(list);
    const bool canRender = CanRender();
    for (int k = 0; k < list.count; ++k) {
        if (canRender && list.items[k]) RenderShardRows(*list.items[k], INT_MIN, INT_MAX);
        if (progress)
            if (const int32_t result = progress->Step()) return result;
    }
    return 0;
}

void TShardRenderer::Prepare(TShardList& list) {
    Arrange(list);
    PrepareBands();
}

void TShardRenderer::Arrange(TShardList& list) const { list.SortForRendering(); }

void TShardRenderer::PrepareBands() { nextBand.store(0, std::memory_order_relaxed); }

void TShardRenderer::RenderShard(const TShard& s) {
    if (CanRender()) RenderShardRows(s, INT_MIN, INT_MAX);
}

bool TShardRenderer::RowsOf(const TShard& s, int& firstRow, int& lastRow) const {
    if (!s.renderable) return false;
    firstRow = std::max(s.firstRow, static_cast<int>(clip.top));
    lastRow = std::min(s.lastRow, static_cast<int>(clip.bottom) - 1);
    return firstRow <= lastRow;
}

void TRowWalk::FourRows(int y, TRowEnds& ends, int n) const {
    using F4 = float __attribute__((vector_size(16)));
    using I4 = int32_t __attribute__((vector_size(16)));
    const F4 centre =
        F4{static_cast<float>(y), static_cast<float>(y + 1), static_cast<float>(y + 2), static_cast<float>(y + 3)} +
        0.5f;
    // MoveTo, a row a lane.
    struct TLanes {
        F4 x, sx, sy;
    };
    const auto at = [&centre](const TShardEdge& e) {
        const TShardVertex& start = e.shard->vertices[(e.vertexIndex - e.direction + 3) % 3];
        const F4 c = centre - start.y;
        return TLanes{start.x + e.step.x * c, start.sx + e.step.sx * c, start.sy + e.step.sy * c};
    };
    const TLanes la = at(a), lb = at(b);
    const I4 aLeft = lb.x >= la.x; // as Left() chooses
    const auto store = [n](float* lanes, F4 v) { std::memcpy(lanes + n, &v, sizeof v); };
    store(ends.lx, aLeft ? la.x : lb.x);
    store(ends.lsx, aLeft ? la.sx : lb.sx);
    store(ends.lsy, aLeft ? la.sy : lb.sy);
    store(ends.rx, aLeft ? lb.x : la.x);
    store(ends.rsx, aLeft ? lb.sx : la.sx);
    store(ends.rsy, aLeft ? lb.sy : la.sy);
    std::memcpy(ends.leftIsA + n, &aLeft, sizeof aLeft);
}

bool TShardRenderer::RowsWithin(const TShard& s, int rowFrom, int rowTo, int& firstRow, int& lastRow) const {
    if (!RowsOf(s, firstRow, lastRow)) return false;
    firstRow = std::max(firstRow, rowFrom);
    lastRow = std::min(lastRow, rowTo);
    return firstRow <= lastRow;
}

void TShardRenderer::RenderShardRows(const TShard& s, int rowFrom, int rowTo, const TRowTarget* into) {
    int firstRow, lastRow;
    if (!RowsWithin(s, rowFrom, rowTo, firstRow, lastRow)) return;
    TRowWalk walk(s);
    // The type_info objects compared as addresses: a copy of one elsewhere
    // would only send the rows through RenderSpan, to the same bytes.
    if (rowsDrawer && &typeid(*this) == rowsType && rowsDrawer(*this, walk, firstRow, lastRow, into)) return;
    for (int y = firstRow; y <= lastRow && walk.To(y); ++y)
        RenderSpan(y, walk.Left(), walk.Right());
}

bool TShardRenderer::DrawsRowsInto() const {
    return rowsDrawer && &typeid(*this) == rowsType && FourChannels(*input, *output) &&
           (rowsIntoAnyDepth || (!deep && !floating));
}

bool TShardRenderer::CanRenderInto() const {
    return &typeid(*this) == &typeid(TShardRenderer) && FourChannels(*input, *output);
}

void TShardRenderer::RenderShardRows(const TShardRun* runs, int32_t runCount, int rowFrom, int rowTo,
                                     const TRowTarget& into) {
    WithChannelType(floating, deep, [&](auto* type) {
        const TNearestSource<std::remove_pointer_t<decltype(type)>> source(*input);
        const int rowPixels = VectorRows(source);
        // Each shard's spans are set up, and their source asked for, while
        // the shard before it is drawn (the last of the run before, for a
        // run's first): the source's lines then arrive while there is other
        // work.
        TBandSpans slots[2];
        TBandSpans* waiting = nullptr; // set up, not yet drawn
        for (int32_t r = 0; r < runCount; ++r)
            for (int32_t i = 0; i < runs[r].count; ++i) {
                const TShard& s = *runs[r].items[runs[r].order[i]];
                int firstRow, lastRow;
                if (!RowsWithin(s, rowFrom, rowTo, firstRow, lastRow)) continue;
                TRowWalk walk(s);
                if (lastRow - firstRow >= kRowBand) {
                    if (waiting) DrawSpans(source, rowPixels, *std::exchange(waiting, nullptr), into);
                    NearestRows(clip, source, rowPixels, walk, firstRow, lastRow, into);
                    continue;
                }
                TBandSpans& next = waiting == &slots[0] ? slots[1] : slots[0];
                int y = firstRow;
                SetUpSpans(clip, source, walk, y, lastRow, next);
                if (waiting) DrawSpans(source, rowPixels, *waiting, into);
                waiting = &next;
            }
        if (waiting) DrawSpans(source, rowPixels, *waiting, into);
    });
}

bool TShardRenderer::SetupSpanExtent(const TShardEdge& left, const TShardEdge& right, int& x0, int& x1, TShardVertex& p,
                                     TShardVertex& d) const {
    return SpanExtent(clip, left.position, right.position, x0, x1, p, d);
}

void TShardRenderer::RenderSpan(int y, TShardEdge& left, TShardEdge& right) {
    int x0, x1;
    TShardVertex p, d;
    if (!CanRender() || !SetupSpanExtent(left, right, x0, x1, p, d)) return;
    WithChannelType(floating, deep, [&](auto* type) {
        SpanNearest<std::remove_pointer_t<decltype(type)>>(*input, *output, y, x0, x1, p, d);
    });
}

void TShardRenderer::RenderPixel(int x, int y, const TShardVertex& p, int /*level*/) {
    WithChannelType(floating, deep,
                    [&](auto* type) { PixelNearest<std::remove_pointer_t<decltype(type)>>(*input, *output, x, y, p); });
}

} // namespace Deform
