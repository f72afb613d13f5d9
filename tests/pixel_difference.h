// The one way a test says two pictures differ: how many pixels, the first one
// and the one that differs most, with both values. Channels are compared by
// value (float bit patterns exactly: NaN against NaN of the same bits is equal).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/image.h"

namespace pixeltest {

template <class T> inline bool SameValue(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return std::memcmp(&a, &b, sizeof a) == 0;
    return a == b;
}

template <class T> inline double Gap(T a, T b) {
    const double d = std::fabs(static_cast<double>(a) - static_cast<double>(b));
    return std::isnan(d) ? INFINITY : d;
}

template <class T> inline std::string PixelText(const T* p, int channels) {
    std::ostringstream os;
    os << "(";
    for (int c = 0; c < channels; ++c)
        os << (c ? ", " : "") << +p[c];
    os << ")";
    return os.str();
}

// Two pictures of `height` rows of `width` pixels of `channels` values of
// type T; rowA(y) and rowB(y) give each picture's row y.
template <class T, class RowA, class RowB>
::testing::AssertionResult SameRows(int width, int height, int channels, RowA rowA, RowB rowB) {
    int64_t differing = 0;
    int firstX = -1, firstY = -1, worstX = -1, worstY = -1, worstC = -1;
    double worst = -1;
    for (int y = 0; y < height; ++y) {
        const T* a = rowA(y);
        const T* b = rowB(y);
        if (std::memcmp(a, b, sizeof(T) * channels * width) == 0) continue;
        for (int x = 0; x < width; ++x) {
            bool differs = false;
            for (int c = 0; c < channels; ++c) {
                const size_t i = static_cast<size_t>(x) * channels + c;
                if (SameValue(a[i], b[i])) continue;
                differs = true;
                if (const double gap = Gap(a[i], b[i]); gap > worst) worst = gap, worstX = x, worstY = y, worstC = c;
            }
            if (differs && differing++ == 0) firstX = x, firstY = y;
        }
    }
    if (differing == 0) return ::testing::AssertionSuccess();
    const auto at = [&](auto row, int x, int y) {
        return PixelText(row(y) + static_cast<size_t>(x) * channels, channels);
    };
    return ::testing::AssertionFailure() << differing << " of " << int64_t{width} * height
                                         << " pixels differ; the first at (" << firstX << ", " << firstY
                                         << "): " << at(rowA, firstX, firstY) << " against " << at(rowB, firstX, firstY)
                                         << "; the most at (" << worstX << ", " << worstY << ") channel " << worstC
                                         << ", by " << worst << ": " << at(rowA, worstX, worstY) << " against "
                                         << at(rowB, worstX, worstY);
}

// Two buffers of whole rows of `width` pixels.
template <class T>
::testing::AssertionResult SamePixels(const std::vector<T>& a, const std::vector<T>& b, int width, int channels = 4) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << " values";
    const size_t row = static_cast<size_t>(width) * channels;
    if (row == 0 || a.size() % row != 0)
        return ::testing::AssertionFailure() << a.size() << " values are not rows of " << width << " pixels";
    return SameRows<T>(
        width, static_cast<int>(a.size() / row), channels, [&](int y) { return a.data() + y * row; },
        [&](int y) { return b.data() + y * row; });
}

// Raw bytes holding rows of four channels of type T, `rowBytes` apart (a
// raster's buffer, padding included).
template <class T>
::testing::AssertionResult SameRasterBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width,
                                           size_t rowBytes) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes " << a.size() << " and " << b.size() << " bytes";
    if (rowBytes == 0 || a.size() % rowBytes != 0)
        return ::testing::AssertionFailure() << a.size() << " bytes are not rows of " << rowBytes;
    const auto rows = [&](const std::vector<uint8_t>& bytes) {
        return [&bytes, rowBytes](int y) { return reinterpret_cast<const T*>(bytes.data() + y * rowBytes); };
    };
    return SameRows<T>(width, static_cast<int>(a.size() / rowBytes), 4, rows(a), rows(b));
}

// The same for channels of 1, 2 or 4 bytes (8-bit, 16-bit, float).
inline ::testing::AssertionResult SameChannelBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                                                   int width, size_t rowBytes, int channelBytes) {
    switch (channelBytes) {
    case 1: return SameRasterBytes<uint8_t>(a, b, width, rowBytes);
    case 2: return SameRasterBytes<uint16_t>(a, b, width, rowBytes);
    default: return SameRasterBytes<float>(a, b, width, rowBytes);
    }
}

// Two host images: size, depth, then every pixel.
inline ::testing::AssertionResult SameImage(const minihost::Image& a, const minihost::Image& b) {
    if (a.width() != b.width() || a.height() != b.height() || a.depth() != b.depth())
        return ::testing::AssertionFailure()
               << "sizes " << a.width() << " x " << a.height() << " and " << b.width() << " x " << b.height()
               << ", depths " << static_cast<int>(a.depth()) << " and " << static_cast<int>(b.depth());
    const auto compare = [&](auto sample) {
        using T = decltype(sample);
        return SameRows<T>(
            a.width(), a.height(), 4, [&](int y) { return a.row<T>(y); }, [&](int y) { return b.row<T>(y); });
    };
    switch (a.depth()) {
    case minihost::Depth::Bits8: return compare(uint8_t{});
    case minihost::Depth::Bits16: return compare(uint16_t{});
    default: return compare(float{});
    }
}

} // namespace pixeltest
