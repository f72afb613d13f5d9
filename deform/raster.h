// A view of a block of 8-bit, 16-bit or 32-bit float pixels (channel 0 is alpha), borrowed
// from the host or owned, with the clamped and box-filtered sampling the
// renderers read through and the addresses they write through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <type_traits>

#include "deform/geometry.h"

namespace Deform {

// Full scale of a channel: 255 for 8-bit, 32768 (not 65535) for 16-bit, 1 for
// float (whose values may lie anywhere beyond it).
template <class T> constexpr int kChannelMax = std::is_same_v<T, float> ? 1 : std::is_same_v<T, uint16_t> ? 32768 : 255;

// The channel types a raster holds, one per depth.
template <class T> constexpr bool kIsFloat = std::is_same_v<T, float>;

// The sampling routines serve at most this many channels; callers' buffers hold that many.
constexpr int kMaxChannels = 4;

struct TPixelBuffer {
    uint8_t* data;    // first byte of row 0; may be null
    int32_t width;    // pixels per row
    int32_t height;   // rows
    int32_t channels; // channels per pixel, also the pixel stride in channel units
    int32_t rowBytes; // bytes from one row to the next
    bool ownsData;    // data was allocated here and is freed here
    bool deep;        // 16-bit channels
    bool floating;    // 32-bit float channels (deep is then false)
    // Float colour premultiplied by alpha: cleared to zero, drawn premultiplied.
    bool premultiplied = false;
};

class TRaster {
public:
    // Borrows data; nothing is copied or freed. floating: 32-bit float
    // channels, which take precedence over deep.
    TRaster(int32_t width, int32_t height, int32_t channels, int32_t rowBytes, void* data, bool deep,
            bool transparentOutside, bool floating = false);
    TRaster(const TRaster&) = delete;
    TRaster& operator=(const TRaster&) = delete;

    // ---- virtual operations, in slot order ----
    virtual ~TRaster();
    virtual int32_t EstimateWork() const;
    virtual TRect GetBounds() const;
    virtual TRect GetPixelRect() const;
    // Every pixel transparent with full-scale colour (zero when premultiplied); bytes past the pixels of a row stay.
    virtual void Clear();
    // Own memory of r's size (rounded), uninitialised; throws std::bad_alloc when
    // it cannot be had, the raster then unchanged.
    virtual void Allocate(const TRect& r);
    virtual TPoint GetPixelScale() const;
    virtual int32_t GetWidth() const;
    virtual int32_t GetHeight() const;

    // Clear for the rows from top up to bottom (exclusive) only, so that bands
    // of rows can be cleared on different threads.
    void ClearRows(int32_t top, int32_t bottom);

    // ---- sampling; out holds up to kMaxChannels values, and stays as it was
    // when there are no pixels or the depth does not match the routine (kept
    // surface: the kernels use the templates these wrap) ----
    void FetchPixel8(int x, int y, uint8_t* out) const { FetchPixel(x, y, out); }
    void FetchBox8(int x, int y, uint8_t* out, int level) const { FetchBox(x, y, out, level); }
    void FetchBox16(int x, int y, uint16_t* out, int level) const { FetchBox(x, y, out, level); }
    // The clamped pixel's address; null without pixels or at the other depth.
    uint8_t* PixelAddress8(int x, int y) const { return PixelAddress<uint8_t>(x, y); }
    uint16_t* PixelAddress16(int x, int y) const { return PixelAddress<uint16_t>(x, y); }

    // The same routines for either channel type, so pixel code is written once.
    template <class T> bool HasPixels() const {
        return buffer.data != nullptr && width > 0 && height > 0 && floating == kIsFloat<T> && deep == (sizeof(T) == 2);
    }
    // Bytes of one channel.
    int32_t ChannelBytes() const { return floating ? 4 : deep ? 2 : 1; }
    bool IsOutside(int x, int y) const { return x < 0 || x >= width || y < 0 || y >= height; }
    // Unclamped address of pixel (x, y); the caller keeps x, y inside.
    template <class T> T* PixelAt(int x, int y) const {
        return reinterpret_cast<T*>(buffer.data + static_cast<intptr_t>(y) * buffer.rowBytes +
                                    static_cast<intptr_t>(x) * buffer.channels * static_cast<intptr_t>(sizeof(T)));
    }
    template <class T> T* PixelAddress(int x, int y) const {
        if (!HasPixels<T>()) return nullptr;
        return PixelAt<T>(std::max(std::min(x, maxX), 0), std::max(std::min(y, maxY), 0));
    }
    template <class T> void FetchPixel(int x, int y, T* out) const;
    // Levels 0 to 15; level l averages the (l + 1) x (l + 1) pixels from (x, y) << l.
    template <class T> void FetchBox(int x, int y, T* out, int level) const;

    TRect bounds;
    TPixelBuffer buffer;
    int32_t levelCount; // box levels served: 2 (0 and 1)
    int32_t channels;   // values a sample delivers
    int32_t width;      // for the outside test
    int32_t height;
    bool deep;
    bool floating;
    bool transparentOutside; // samples addressed outside get alpha 0
    int32_t maxX;            // width - 1
    int32_t maxY;            // height - 1
};

template <class T> void TRaster::FetchPixel(int x, int y, T* out) const {
    if (!HasPixels<T>()) return;
    const T* pixel = PixelAt<T>(std::max(std::min(x, maxX), 0), std::max(std::min(y, maxY), 0));
    const int count = std::min(channels, kMaxChannels);
    for (int c = 0; c < count; ++c)
        out[c] = pixel[c];
    if (transparentOutside && IsOutside(x, y)) out[0] = 0;
}

template <class T> void TRaster::FetchBox(int x, int y, T* out, int level) const {
    if (!HasPixels<T>() || level < 0 || level > 15) return;
    using Sum = std::conditional_t<kIsFloat<T>, float, std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>>;
    const int n = level + 1;
    // 64-bit so that the shift cannot overflow for any int coordinate.
    const int64_t sx = static_cast<int64_t>(x) * (int64_t{1} << level);
    const int64_t sy = static_cast<int64_t>(y) * (int64_t{1} << level);
    const int x0 = static_cast<int>(std::max<int64_t>(std::min<int64_t>(sx, width - level - 1), 0));
    const int y0 = static_cast<int>(std::max<int64_t>(std::min<int64_t>(sy, height - level - 1), 0));
    const int count = std::min(channels, kMaxChannels);
    Sum sum[kMaxChannels] = {};
    for (int j = 0; j < n; ++j) {
        // Each row and column of the block is clamped as well, so a raster
        // narrower than the block repeats its edge instead of reading past it.
        const int row = std::min(y0 + j, maxY);
        for (int i = 0; i < n; ++i) {
            const T* pixel = PixelAt<T>(std::min(x0 + i, maxX), row);
            for (int c = 0; c < count; ++c)
                sum[c] = static_cast<Sum>(sum[c] + pixel[c]);
        }
    }
    const Sum area = static_cast<Sum>(n * n);
    for (int c = 0; c < count; ++c)
        out[c] = static_cast<T>(sum[c] / area);
    if (transparentOutside && (sx < 0 || sx >= width || sy < 0 || sy >= height)) out[0] = 0;
}

// Copies `rows` rows of `length` bytes to memory past the cache, for rows
// written once and not read again soon: the destination's whole 64-byte
// lines with streaming stores, so they are never read from memory before
// being overwritten, the partial lines at a row's ends with plain stores,
// then a store fence, so that any thread the caller hands the rows to sees
// them.
void StreamRows(const uint8_t* from, intptr_t fromRowBytes, uint8_t* to, intptr_t toRowBytes, size_t length, int rows);
// StreamRows of the first `count` rows of `rows` (their pixels' bytes), each
// row cleared again (as ClearRows) right after it is streamed, while it is
// still in the cache.
void StreamAndClearRows(TRaster& rows, uint8_t* to, intptr_t toRowBytes, int count);

// Calls f with a null T* for the channel type of a depth, so that code
// templated over the channel type is chosen once, by the raster's flags.
template <class F> decltype(auto) WithChannelType(bool floating, bool deep, F&& f) {
    if (floating) return f(static_cast<float*>(nullptr));
    if (deep) return f(static_cast<uint16_t*>(nullptr));
    return f(static_cast<uint8_t*>(nullptr));
}

} // namespace Deform
