/*
 * Sets a raster up over borrowed or newly allocated memory, clears it to transparent, and copies
 * finished rows out with stores that bypass the cache. The size is held twice, in the raster and
 * in its buffer, and Allocate changes both together: clearing goes by the buffer, sampling by the
 * raster. The depth flags choose the channel type that is written. StreamAndClearRows joins the
 * two halves, copying a row out and clearing it before it turns to the next.
 */
#include "deform/raster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <limits>
#include <new>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace Deform {

// floating masks deep in both the raster and its buffer, so at most one of the two is set and
// ChannelBytes and HasPixels agree. A width or height of 0 leaves maxX or maxY at -1; HasPixels
// turns such a raster away before they are used.
TRaster::TRaster(int32_t width_, int32_t height_, int32_t channels_, int32_t rowBytes, void* data, bool deep_,
                 bool transparentOutside_, bool floating_)
    : bounds(0.0f, 0.0f, static_cast<float>(width_), static_cast<float>(height_)),
      buffer{static_cast<uint8_t*>(data), width_, height_, channels_, rowBytes, false, deep_ && !floating_, floating_},
      levelCount(2), channels(channels_), width(width_), height(height_), deep(deep_ && !floating_),
      floating(floating_), transparentOutside(transparentOutside_), maxX(width_ - 1), maxY(height_ - 1) {}

TRaster::~TRaster() {
    if (buffer.ownsData) delete[] buffer.data;
}

// Thousands of pixels plus one, so even an empty raster counts as 1: 1920 x 1080 gives 2073600 /
// 1000 + 1 = 2074. The product is taken in 64 bits because it can pass the 32-bit range.
int32_t TRaster::EstimateWork() const { return static_cast<int32_t>(static_cast<int64_t>(width) * height / 1000 + 1); }

TRect TRaster::GetBounds() const { return bounds; }

TRect TRaster::GetPixelRect() const { return TRect(0.0f, 0.0f, static_cast<float>(width), static_cast<float>(height)); }

namespace {

// One four-channel float pixel as one word.
struct alignas(16) TWord128 {
    uint64_t low, high;
};

// Rows are clipped to the buffer, so a band may reach past either end. Alignment is tested row by
// row, since rowBytes need not be a multiple of the word size; a four-channel row that fails the
// test gets the same pattern through memcpy.
template <class T> void ClearPixels(const TPixelBuffer& buffer, int32_t top, int32_t bottom) {
    const int stride = buffer.channels;
    if (stride < 1) return;
    // Premultiplied colour under alpha 0 is light: cleared, it is none.
    const T full = buffer.premultiplied ? T{0} : static_cast<T>(kChannelMax<T>);
    for (int y = std::max(top, 0); y < std::min(bottom, buffer.height); ++y) {
        T* row = reinterpret_cast<T*>(buffer.data + static_cast<intptr_t>(y) * buffer.rowBytes);
        using Word =
            std::conditional_t<sizeof(T) == 1, uint32_t, std::conditional_t<sizeof(T) == 2, uint64_t, TWord128>>;
        static_assert(sizeof(Word) == 4 * sizeof(T));
        const T pattern[4] = {0, full, full, full};
        if (stride == 4 && reinterpret_cast<uintptr_t>(row) % alignof(Word) == 0) {
            // One pixel as one word, so that the fill runs as wide stores.
            Word word;
            std::memcpy(&word, pattern, sizeof word);
            Word* words = reinterpret_cast<Word*>(row);
            std::fill(words, words + buffer.width, word);
        } else if (stride == 4) {
            for (int x = 0; x < buffer.width; ++x)
                std::memcpy(row + 4 * x, pattern, sizeof pattern);
        } else {
            for (int x = 0; x < buffer.width; ++x) {
                T* pixel = row + static_cast<intptr_t>(x) * stride;
                pixel[0] = 0;
                for (int c = 1; c < stride; ++c)
                    pixel[c] = full;
            }
        }
    }
}

} // namespace

// The pixel stride is the buffer's own channel count, so a raster of fewer
// than four channels is not written past its rows.
void TRaster::Clear() { ClearRows(0, buffer.height); }

void TRaster::ClearRows(int32_t top, int32_t bottom) {
    if (buffer.data == nullptr) return;
    if (buffer.floating)
        ClearPixels<float>(buffer, top, bottom);
    else if (buffer.deep)
        ClearPixels<uint16_t>(buffer, top, bottom);
    else
        ClearPixels<uint8_t>(buffer, top, bottom);
}

// Fewer than four channels gain one, so 3 become 4 while 4 stay 4; a repeated call on a smaller
// raster adds another. The depth flags are kept.
void TRaster::Allocate(const TRect& r) {
    const int32_t newChannels = buffer.channels < 4 ? buffer.channels + 1 : buffer.channels;
    const float w = std::round(r.Width());
    const float h = std::round(r.Height());
    const int64_t depthBytes = ChannelBytes();
    constexpr float kLargest = 1 << 24;
    // A size that cannot be held (negative, not finite, or rows past 32-bit
    // row bytes) counts as an allocation failure.
    if (!(w >= 0.0f && w <= kLargest && h >= 0.0f && h <= kLargest) || newChannels < 1) throw std::bad_alloc();
    const int64_t newWidth = static_cast<int64_t>(w);
    const int64_t newHeight = static_cast<int64_t>(h);
    const int64_t newRowBytes = newWidth * newChannels * depthBytes;
    if (newRowBytes > std::numeric_limits<int32_t>::max()) throw std::bad_alloc();
    // Allocated before anything is changed: if this throws, the old pixels and sizes are still in
    // place. Nothing below can throw.
    uint8_t* data = new uint8_t[static_cast<size_t>(newRowBytes * newHeight)];
    if (buffer.ownsData) delete[] buffer.data;
    buffer.data = data;
    buffer.ownsData = true;
    buffer.width = static_cast<int32_t>(newWidth);
    buffer.height = static_cast<int32_t>(newHeight);
    buffer.channels = newChannels;
    buffer.rowBytes = static_cast<int32_t>(newRowBytes);
    channels = newChannels;
    width = buffer.width;
    height = buffer.height;
    maxX = width - 1;
    maxY = height - 1;
    // Kept as given, with its origin and unrounded size, whereas GetPixelRect starts at zero and
    // has the rounded size.
    bounds = r;
}

namespace {

// One row of StreamRows, without the fence.
void StreamRow(const uint8_t* source, uint8_t* row, size_t length) {
#if defined(__x86_64__)
    constexpr uintptr_t kLine = 64;
    const uintptr_t start = reinterpret_cast<uintptr_t>(row);
    // The start is rounded up and the end down to whole lines. A row at address 100 of 200 bytes
    // gives first = 128 and end = 256: 28 bytes of head, 128 streamed, 44 of tail. A row that
    // holds no whole line fails the test below and is copied plainly.
    const uintptr_t first = (start + kLine - 1) & ~(kLine - 1), end = (start + length) & ~(kLine - 1);
    if (first < end) {
        const size_t head = first - start;
        std::memcpy(row, source, head);
        // The streaming store needs a 16-byte aligned destination, which starting at a line
        // boundary ensures; the source may lie anywhere, hence the unaligned load.
        for (size_t at = head; at < end - start; at += kLine)
            for (size_t part = 0; part < kLine; part += 16)
                _mm_stream_si128(reinterpret_cast<__m128i*>(row + at + part),
                                 _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + at + part)));
        std::memcpy(row + (end - start), source + (end - start), start + length - end);
        return;
    }
#endif
    std::memcpy(row, source, length);
}

// Streaming stores are weakly ordered, so another thread could otherwise see a later flag before
// the pixels. Other platforms copy with memcpy alone and need nothing here.
void Fence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

} // namespace

void StreamRows(const uint8_t* from, intptr_t fromRowBytes, uint8_t* to, intptr_t toRowBytes, size_t length, int rows) {
    for (int r = 0; r < rows; ++r)
        StreamRow(from + static_cast<intptr_t>(r) * fromRowBytes, to + static_cast<intptr_t>(r) * toRowBytes, length);
    Fence();
}

void StreamAndClearRows(TRaster& rows, uint8_t* to, intptr_t toRowBytes, int count) {
    // Only the bytes of the pixels are copied, so padding at the end of a destination row is left
    // as it was.
    const size_t length = static_cast<size_t>(rows.buffer.width) * static_cast<size_t>(rows.buffer.channels) *
                          static_cast<size_t>(rows.ChannelBytes());
    for (int r = 0; r < count; ++r) {
        // At x = 0 the channel type does not affect the address, so the byte type finds the row's
        // start at any depth. PixelAt does not clamp, so count must not exceed the rows the buffer
        // has.
        StreamRow(rows.PixelAt<uint8_t>(0, r), to + static_cast<intptr_t>(r) * toRowBytes, length);
        rows.ClearRows(r, r + 1);
    }
    Fence();
}

TPoint TRaster::GetPixelScale() const { return TPoint(1.0f, 1.0f); }

int32_t TRaster::GetWidth() const { return width; }

int32_t TRaster::GetHeight() const { return height; }

} // namespace Deform
