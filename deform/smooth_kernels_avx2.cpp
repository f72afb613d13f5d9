// The best-quality kernels eight pixels at a time in AVX2's 256-bit lanes,
// chosen at run time where the processor has them. This file alone is built
// with -mavx2 (and no fused multiply-add, so every operation rounds as it
// does in the baseline's kernels). The formula is the shared one; what is
// written out in AVX2 instructions here is only how the 8-bit taps are
// loaded and split and how the pixels are stored.
#include <immintrin.h>

#include "deform/smooth_span.h"

namespace Deform {
namespace {

using F8 = TLanes<8>::F;
using I8 = TLanes<8>::I;
using I16 = int16_t __attribute__((vector_size(32)));

// The weights of the 16-bit fixed-point mix, doubled for the rounding
// multiply: mulhrs(d, 2q) is (d * 2q + 2^14) >> 15, which is FixedLerp's
// (d * q + 2^13) >> 14 on lanes too narrow for the product.
struct TDoubledWeights {
    I16 doubled;
};

template <> struct TFixedRounding<I16, TDoubledWeights> {
    [[gnu::always_inline]] static I16 Product(I16 d, TDoubledWeights q) {
        return reinterpret_cast<I16>(
            _mm256_mulhrs_epi16(reinterpret_cast<__m256i>(d), reinterpret_cast<__m256i>(q.doubled)));
    }
    [[gnu::always_inline]] static I16 Level(I16 m) { // (m + 64) >> 7
        return reinterpret_cast<I16>(
            _mm256_mulhrs_epi16(reinterpret_cast<__m256i>(m), _mm256_set1_epi16(1 << (15 - kTapFractionBits))));
    }
};

// What the AVX2 kernels read of an integer source, as values: kept in
// registers across a span, where the fields of the source, which the
// stores through dst could alias, would be loaded again for every group.
struct TPixelSource {
    const uint8_t* data;
    int rowPixels; // a pixel's index is row * rowPixels + column
    int width;
    int height;
};

// The source's pixels as 32-bit indices (rows a whole number of pixels
// apart), or false where they do not fit.
template <class T> inline bool PixelRows(const TSmoothSource<T>& in, TPixelSource& pixels) {
    constexpr intptr_t kPixelBytes = 4 * sizeof(T);
    if (in.rowBytes <= 0 || in.rowBytes % kPixelBytes != 0 || !in.packed) return false;
    const int64_t rowPixels = in.rowBytes / kPixelBytes;
    if (static_cast<int64_t>(in.height) * rowPixels > INT32_MAX - 2) return false;
    pixels = TPixelSource{in.data, static_cast<int>(rowPixels), in.width, in.height};
    return true;
}

// The run can be drawn in groups of eight from a source of pixel indices.
template <class T> inline bool IndexedRun(const TSpanRun<T>& run, int level, TPixelSource& pixels) {
    return level == 0 && run.x1 - run.x0 < kMaxVectorSpan && PixelRows(run.source, pixels);
}

// A group of eight at source positions (u, v) with a tap outside: the general path.
template <class T> inline void GeneralGroup(const TSpanRun<T>& run, T* dst, F8 u, F8 v, int level) {
    float us[2][4], vs[2][4];
    std::memcpy(us, &u, sizeof us);
    std::memcpy(vs, &v, sizeof vs);
    SmoothQuad<T>(run.source, dst, us[0], vs[0], level);
    SmoothQuad<T>(run.source, dst + 16, us[1], vs[1], level);
}

// The positions of the group of a run from column x on, `left` pixels of
// which lie on the span: fewer than eight take the lanes it returns, the
// others the first pixel's position.
[[gnu::always_inline]] inline I8 RunLanes(const TGroupPositions<8>& at, int x, int left, F8& u, F8& v) {
    u = at.U(x);
    v = at.V(x);
    if (left >= 8) return I8{} - 1;
    const I8 used = left > __builtin_convertvector(at.lanes, I8);
    u = Select(used, u, __builtin_shufflevector(u, u, 0, 0, 0, 0, 0, 0, 0, 0));
    v = Select(used, v, __builtin_shufflevector(v, v, 0, 0, 0, 0, 0, 0, 0, 0));
    return used;
}

// True where every lane of a mask is set.
[[gnu::always_inline]] inline bool AllLanes(I8 mask) {
    return _mm256_movemask_epi8(reinterpret_cast<__m256i>(mask)) == -1;
}

// How a group of eight writes its pixels.
enum class TGroupStore {
    Whole,  // all eight lanes used
    Within, // some unused, but all eight pixels lie on the row: they are read
            // and the unused written back as they were, by the worker that owns the row
    Masked, // some unused, at the row's end: a masked store
};

// SmoothInterior<uint8_t, 8> in two steps, so that a span can load one group
// while it draws the one before: the same float and integer operations on
// every value in the same order, so the same bytes (a pixel of opaque taps
// the integer colour, any other the float one, which is computed only where
// some pixel takes it), but the taps loaded two at a time and split into
// channels in registers, and the eight pixels written as one store (a
// transparent pixel keeps its colour bytes as they were).
struct TGroupTaps {
    __m256i word[4]; // taps 00, 01, 10, 11, one pixel a lane
    F8 fx, fy;
};

// The float formula on the group's eight pixels: the packed pixels, and
// their alpha alone in alphaBytes.
[[gnu::always_inline]] inline __m256i FloatColours(const TGroupTaps& g, I8& alphaBytes) {
    // Channel c of every pixel in the low byte of its lane, the rest zero.
    const __m256i channel1 =
        _mm256_set_epi64x(0x8080800D80808009, 0x8080800580808001, 0x8080800D80808009, 0x8080800580808001);
    const __m256i channel2 =
        _mm256_set_epi64x(0x8080800E8080800A, 0x8080800680808002, 0x8080800E8080800A, 0x8080800680808002);
    F8 tap[4][4];
    for (int j = 0; j < 4; ++j) {
        const __m256i w = g.word[j];
        const __m256i bits[4] = {_mm256_and_si256(w, _mm256_set1_epi32(0xff)), _mm256_shuffle_epi8(w, channel1),
                                 _mm256_shuffle_epi8(w, channel2), _mm256_srli_epi32(w, 24)};
        for (int c = 0; c < 4; ++c)
            tap[j][c] = __builtin_convertvector(reinterpret_cast<I8>(bits[c]), F8);
    }
    F8 mixed[4];
    MixChannels<uint8_t>(tap, g.fx, g.fy, mixed);
    // Every value lies within 0 .. 255 (the taps are bytes, the weights
    // within 0 .. 1), so shifts alone pack them.
    alphaBytes = __builtin_convertvector(mixed[0], I8);
    I8 packed = alphaBytes;
    const F8 reciprocal = Reciprocal(mixed[0]);
    for (int c = 1; c < 4; ++c)
        packed |= Unpremultiply<uint8_t>(mixed[c], reciprocal) << (8 * c);
    return reinterpret_cast<__m256i>(packed);
}

// The integer colour of the same eight pixels, all taken as opaque: each
// pixel's four channels as 16-bit lanes.
[[gnu::always_inline]] inline __m256i FixedColours(const TGroupTaps& g) {
    const auto doubled = [](F8 f) {
        const I8 q = FixedWeights<I8>(f);
        return reinterpret_cast<__m256i>(q + q);
    };
    const __m256i wx = doubled(g.fx), wy = doubled(g.fy);
    // Unpacking a 128-bit half's bytes takes its pixels 0 and 1 (low) or 2
    // and 3 (high); each pixel's weight goes to its four channels' lanes.
    const __m256i spreadLow = _mm256_setr_epi8(0, 1, 0, 1, 0, 1, 0, 1, 4, 5, 4, 5, 4, 5, 4, 5, 0, 1, 0, 1, 0, 1, 0, 1,
                                               4, 5, 4, 5, 4, 5, 4, 5);
    const __m256i spreadHigh = _mm256_add_epi8(spreadLow, _mm256_set1_epi8(8));
    const __m256i zero = _mm256_setzero_si256();
    __m256i colour[2];
    for (int h = 0; h < 2; ++h) {
        const __m256i spread = h ? spreadHigh : spreadLow;
        const TDoubledWeights qx{reinterpret_cast<I16>(_mm256_shuffle_epi8(wx, spread))};
        const TDoubledWeights qy{reinterpret_cast<I16>(_mm256_shuffle_epi8(wy, spread))};
        I16 t[4];
        for (int j = 0; j < 4; ++j)
            t[j] = reinterpret_cast<I16>(h ? _mm256_unpackhi_epi8(g.word[j], zero)
                                           : _mm256_unpacklo_epi8(g.word[j], zero));
        colour[h] = reinterpret_cast<__m256i>(FixedBilinear(t[0], t[1], t[2], t[3], qx, qy));
    }
    return _mm256_packus_epi16(colour[0], colour[1]); // back in the pixels' order
}

// The taps of the pixels at source positions (u, v); false, with nothing
// loaded, when a tap of some pixel lies outside. The rows a few below are
// asked for ahead, as the nearest span does.
[[gnu::always_inline]] inline bool FetchGroup(const TPixelSource in, F8 u, F8 v, TGroupTaps& g) {
    I8 x0, y0;
    SampleCell(u, x0, g.fx);
    SampleCell(v, y0, g.fy);
    if (!AllLanes((x0 > -1) & (y0 > -1) & (in.width - 1 > x0) & (in.height - 1 > y0))) return false;
    // Each pixel's two taps of a row are one 8-byte load; two pixels' loads
    // make a register, and a shuffle parts the left taps from the right.
    // The offsets are not negative: as unsigned words they widen to
    // addresses for free.
    alignas(32) uint32_t at[8];
    const I8 offsets = y0 * in.rowPixels + x0;
    std::memcpy(at, &offsets, sizeof at);
    const uint8_t* const data = in.data;
    const int rowWords = in.rowPixels;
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
[[gnu::always_inline]] inline void DrawGroup(const TGroupTaps& g, uint8_t* dst, I8 usedLanes, TGroupStore store) {
    const __m256i used = reinterpret_cast<__m256i>(usedLanes);
    const __m256i(&word)[4] = g.word;
    const __m256i byte = _mm256_set1_epi32(0xff);
    // Pixels whose four taps are opaque take the integer colour, the others
    // the float formula.
    const __m256i alphas = _mm256_and_si256(_mm256_and_si256(word[0], word[1]), _mm256_and_si256(word[2], word[3]));
    const __m256i opaque = _mm256_cmpeq_epi32(_mm256_and_si256(alphas, byte), byte);
    __m256i packed = FixedColours(g);
    __m256i transparent = _mm256_setzero_si256();
    if (__builtin_expect(_mm256_movemask_epi8(opaque) != -1, 0)) {
        I8 alphaBytes;
        const __m256i mixed = FloatColours(g, alphaBytes);
        packed = _mm256_blendv_epi8(mixed, packed, opaque);
        // A transparent pixel: alpha 0, the colour as it was.
        transparent = _mm256_andnot_si256(opaque, reinterpret_cast<__m256i>(alphaBytes == 0));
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

// The groups of a packed span at level 0 in a pipeline: the taps of the
// next are loaded (Fetch, false where a tap lies outside) before the current
// is drawn (Draw), so that their loads need not wait behind its arithmetic
// (the source is not the destination); the span's last pixels, fewer than
// eight, in the lanes that lie on it; where a tap lies outside, the general
// path.
template <class T, class Taps, bool (*Fetch)(TPixelSource, F8, F8, Taps&),
          void (*Draw)(const Taps&, T*, I8, TGroupStore)>
void PipelinedGroups(TSpanRun<T>& run, int level) {
    TPixelSource pixels;
    if (!IndexedRun(run, level, pixels)) {
        Groups<8>(run, level);
        return;
    }
    // The run's state in locals: the stores through dst could otherwise
    // alias it and force it through memory every group.
    T* dst = run.dst;
    int x = run.x;
    const int x1 = run.x1;
    const TGroupPositions<8> at(run.start, run.step, run.x0);
    // The group from column x on (see RunLanes).
    const auto fetch = [&](int from, Taps& g, I8& used) {
        F8 u, v;
        used = RunLanes(at, from, x1 - from + 1, u, v);
        return Fetch(pixels, u, v, g);
    };
    Taps current;
    I8 used;
    bool inside = x <= x1 && fetch(x, current, used);
    while (x <= x1) {
        const int left = x1 - x + 1;
        Taps next;
        I8 nextUsed;
        const bool nextInside = left > 8 && fetch(x + 8, next, nextUsed);
        if (left < 8) {
            if (inside) {
                Draw(current, dst, used, run.roomAfter ? TGroupStore::Within : TGroupStore::Masked);
                x += left;
                dst += 4 * left;
            }
            break;
        }
        if (inside)
            Draw(current, dst, used, TGroupStore::Whole);
        else
            GeneralGroup(run, dst, at.U(x), at.V(x), level); // a tap outside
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
    Groups<4>(run, level);
}

// ---- 16 bits -----------------------------------------------------------------
// The taps of eight 16-bit pixels, a channel a vector: element[m] holds
// element m of the pixels' two taps of a row (channels 0 to 3 of the left
// tap, then of the right), the first row in the low 128 bits, the second in
// the high, pixel k in 16-bit lane k of each.
struct TDeepTaps {
    __m256i element[8];
    F8 fx, fy;
};

// An 8 x 8 transpose of 16-bit lanes within each 128-bit half.
[[gnu::always_inline]] inline void Transpose16(const __m256i (&v)[8], __m256i (&t)[8]) {
    __m256i a[8], b[8];
    for (int i = 0; i < 4; ++i) {
        a[i] = _mm256_unpacklo_epi16(v[2 * i], v[2 * i + 1]);
        a[4 + i] = _mm256_unpackhi_epi16(v[2 * i], v[2 * i + 1]);
    }
    for (int h = 0; h < 8; h += 4) {
        b[h] = _mm256_unpacklo_epi32(a[h], a[h + 1]);
        b[h + 1] = _mm256_unpackhi_epi32(a[h], a[h + 1]);
        b[h + 2] = _mm256_unpacklo_epi32(a[h + 2], a[h + 3]);
        b[h + 3] = _mm256_unpackhi_epi32(a[h + 2], a[h + 3]);
        t[h] = _mm256_unpacklo_epi64(b[h], b[h + 2]);
        t[h + 1] = _mm256_unpackhi_epi64(b[h], b[h + 2]);
        t[h + 2] = _mm256_unpacklo_epi64(b[h + 1], b[h + 3]);
        t[h + 3] = _mm256_unpackhi_epi64(b[h + 1], b[h + 3]);
    }
}

// The 16-bit taps of the pixels at source positions (u, v); false, with
// nothing loaded, when a tap of some pixel lies outside. Each pixel's two
// taps of a row are one 16-byte load, both rows one register.
[[gnu::always_inline]] inline bool FetchDeepGroup(const TPixelSource in, F8 u, F8 v, TDeepTaps& g) {
    I8 x0, y0;
    SampleCell(u, x0, g.fx);
    SampleCell(v, y0, g.fy);
    if (!AllLanes((x0 > -1) & (y0 > -1) & (in.width - 1 > x0) & (in.height - 1 > y0))) return false;
    alignas(32) uint32_t at[8];
    const I8 offsets = y0 * in.rowPixels + x0;
    std::memcpy(at, &offsets, sizeof at);
    const uint8_t* const data = in.data;
    const uintptr_t rowBytes = static_cast<uintptr_t>(in.rowPixels) * 8;
    // The rows a few below asked for ahead, from the first pixel's column to the last's.
    for (const uint32_t column : {at[0], at[7] + 1})
        for (uintptr_t row = 0; row < 2; ++row)
            __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) +
                                                             static_cast<uintptr_t>(column) * 8 +
                                                             (kPrefetchRows + row) * rowBytes));
    __m256i rows[8];
    for (int k = 0; k < 8; ++k) {
        const uint8_t* const first = data + static_cast<uintptr_t>(at[k]) * 8;
        rows[k] = _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(first + rowBytes),
                                      reinterpret_cast<const __m128i*>(first));
    }
    Transpose16(rows, g.element);
    return true;
}

// Eight 16-bit lanes as 32-bit integer lanes: the first row's (low) or the second's.
[[gnu::always_inline]] inline I8 Widen(__m256i v, int row) {
    return reinterpret_cast<I8>(
        _mm256_cvtepu16_epi32(row ? _mm256_extracti128_si256(v, 1) : _mm256_castsi256_si128(v)));
}

// The pixels whose lanes are set in `used` written to dst, as DrawGroup
// writes the 8-bit ones. The float formula, but where a pixel's four taps are
// opaque the premultiplication and the division by the mixed alpha are left
// out: alpha is then 2^15 throughout, so both only scale by powers of two,
// which no rounding of the mix sees, and the colour comes out bit for bit
// the same.
[[gnu::always_inline]] inline void DrawDeepGroup(const TDeepTaps& g, uint16_t* dst, I8 used, TGroupStore store) {
    const __m256i(&e)[8] = g.element;
    // Taps 00, 01, 10, 11 of channel c: the left tap's element c of each row, then the right's.
    const auto tap = [&e](int j, int c) { return __builtin_convertvector(Widen(e[(j / 2) * 4 + c], j % 2), F8); };
    const __m256i full = _mm256_set1_epi16(static_cast<short>(kChannelMax<uint16_t>));
    const __m256i both = _mm256_and_si256(_mm256_cmpeq_epi16(e[0], full), _mm256_cmpeq_epi16(e[4], full));
    const I8 opaque = reinterpret_cast<I8>(
        _mm256_cvtepi16_epi32(_mm_and_si128(_mm256_castsi256_si128(both), _mm256_extracti128_si256(both, 1))));
    constexpr float kMax = static_cast<float>(kChannelMax<uint16_t>);
    I8 lanes[4];
    lanes[0] = I8{} + kChannelMax<uint16_t>;
    for (int c = 1; c < 4; ++c) {
        F8 mean = Mix(tap(0, c), tap(1, c), tap(2, c), tap(3, c), g.fx, g.fy) + 0.5f;
        mean = mean < kMax ? mean : kMax;
        lanes[c] = __builtin_convertvector(mean, I8);
    }
    I8 transparent = {};
    if (__builtin_expect(!AllLanes(opaque), 0)) {
        F8 taps[4][4];
        for (int j = 0; j < 4; ++j)
            for (int c = 0; c < 4; ++c)
                taps[j][c] = tap(j, c);
        F8 mixed[4];
        MixChannels<uint16_t>(taps, g.fx, g.fy, mixed);
        const I8 alpha = __builtin_convertvector(mixed[0], I8);
        lanes[0] = opaque ? lanes[0] : alpha;
        const F8 reciprocal = Reciprocal(mixed[0]);
        for (int c = 1; c < 4; ++c)
            lanes[c] = opaque ? lanes[c] : Unpremultiply<uint16_t>(mixed[c], reciprocal);
        // A transparent pixel: alpha 0, the colour as it was.
        transparent = ~opaque & ((alpha & 0xffff) == 0);
    }
    // Channels 0 and 1, 2 and 3 of each pixel in a word; two pixels' words
    // side by side, then the halves in the pixels' order.
    const __m256i low = reinterpret_cast<__m256i>((lanes[0] & 0xffff) | lanes[1] << 16);
    const __m256i high = reinterpret_cast<__m256i>((lanes[2] & 0xffff) | lanes[3] << 16);
    const __m256i pairs0 = _mm256_unpacklo_epi32(low, high), pairs1 = _mm256_unpackhi_epi32(low, high);
    const __m256i packed[2] = {_mm256_permute2x128_si256(pairs0, pairs1, 0x20),
                               _mm256_permute2x128_si256(pairs0, pairs1, 0x31)};
    // Per pixel, a 64-bit mask from its 32-bit lane: pixels 0 to 3, then 4 to 7.
    const auto wide = [](I8 mask, int half) {
        const __m256i m = reinterpret_cast<__m256i>(mask);
        return _mm256_cvtepi32_epi64(half ? _mm256_extracti128_si256(m, 1) : _mm256_castsi256_si128(m));
    };
    const __m256i alphaBits = _mm256_set1_epi64x(0xffff);
    __m256i* const at = reinterpret_cast<__m256i*>(dst);
    const bool none =
        _mm256_testz_si256(reinterpret_cast<__m256i>(transparent), reinterpret_cast<__m256i>(transparent));
    for (int h = 0; h < 2; ++h) {
        if (store == TGroupStore::Whole && none) {
            _mm256_storeu_si256(at + h, packed[h]);
            continue;
        }
        const __m256i keep = wide(transparent, h), into = wide(used, h);
        if (store != TGroupStore::Masked) {
            const __m256i below = _mm256_loadu_si256(at + h);
            const __m256i drawn = _mm256_blendv_epi8(packed[h], _mm256_andnot_si256(alphaBits, below), keep);
            _mm256_storeu_si256(at + h, _mm256_blendv_epi8(below, drawn, into));
            continue;
        }
        auto* const words = reinterpret_cast<long long*>(at + h);
        const __m256i before = _mm256_maskload_epi64(words, into);
        _mm256_maskstore_epi64(words, into,
                               _mm256_blendv_epi8(packed[h], _mm256_andnot_si256(alphaBits, before), keep));
    }
}

} // namespace

template <> const TSmoothKernels<uint8_t>& Avx2Kernels() {
    static constexpr TSmoothKernels<uint8_t> kernels =
        KernelsOf<uint8_t, PipelinedGroups<uint8_t, TGroupTaps, FetchGroup, DrawGroup>>();
    return kernels;
}
template <> const TSmoothKernels<uint16_t>& Avx2Kernels() {
    static constexpr TSmoothKernels<uint16_t> kernels =
        KernelsOf<uint16_t, PipelinedGroups<uint16_t, TDeepTaps, FetchDeepGroup, DrawDeepGroup>>();
    return kernels;
}
template <> const TSmoothKernels<float>& Avx2Kernels() {
    static constexpr TSmoothKernels<float> kernels = KernelsOf<float, Groups<8, float>>();
    return kernels;
}

} // namespace Deform
