#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "renderer_fixture.h"

using fixture::Image16;
using fixture::Image8;

namespace {

// Each pixel's alpha is 10 + x, its colour (x, y, x + y), so a sample names
// the pixel it came from.
template <class T> void FillNamed(fixture::Image<T>& image) {
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x)
            image.Set(x, y, 10 + x, x, y, x + y);
}

TEST(Raster, FetchPixelClampsAndMakesOutsideTransparent) {
    Image8 image(6, 8);
    FillNamed(image);
    struct Case {
        int x, y;
        int fromX, fromY; // the pixel whose colour comes back
        bool outside;
    } const cases[] = {
        {-3, 5, 0, 5, true},
        {6, 2, 5, 2, true},
        {5, 2, 5, 2, false},
        {2, -1, 2, 0, true},
        {2, 8, 2, 7, true},
        {0, 0, 0, 0, false},
        {-1000000, 1000000, 0, 7, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        uint8_t out[4] = {};
        image.raster.FetchPixel8(c.x, c.y, out);
        EXPECT_EQ(out[0], c.outside ? 0 : 10 + c.fromX);
        EXPECT_EQ(out[1], c.fromX);
        EXPECT_EQ(out[2], c.fromY);
        EXPECT_EQ(out[3], c.fromX + c.fromY);
    }
}

TEST(Raster, BoxLevelOneClampsItsStartAndAppliesTheOutsideRuleToIt) {
    Image8 image(7, 6); // odd width: 2x = width - 1 is a real column
    FillNamed(image);
    struct Case {
        int x, y;
        int startX, startY; // top-left pixel of the averaged block
        bool outside;
    } const cases[] = {
        {1, 1, 2, 2, false}, {3, 1, 5, 2, false}, // 2x = width - 1: start clamped to width - 2, still inside
        {4, 1, 5, 2, true},                       // 2x = width: same block, alpha 0
        {-1, 0, 0, 0, true}, {1, 3, 2, 4, true},  // 2y = height
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        uint8_t out[4] = {};
        image.raster.FetchBox8(c.x, c.y, out, 1);
        // Mean of x and x + 1 over a 2 x 2 block, truncated.
        const int meanX = (4 * c.startX + 2) / 4, meanY = (4 * c.startY + 2) / 4;
        EXPECT_EQ(out[0], c.outside ? 0 : 10 + meanX);
        EXPECT_EQ(out[1], meanX);
        EXPECT_EQ(out[2], meanY);
        EXPECT_EQ(out[3], c.startX + c.startY + 1);
    }
}

TEST(Raster, BoxAveragesTruncateAtEitherDepth) {
    Image8 image8(2, 2);
    Image16 image16(2, 2);
    const int alphas8[4] = {255, 255, 255, 254};
    const int alphas16[4] = {32768, 32768, 32768, 32767};
    for (int i = 0; i < 4; ++i) {
        image8.Set(i % 2, i / 2, alphas8[i], 1, 2, i);
        image16.Set(i % 2, i / 2, alphas16[i], 1, 2, i);
    }
    uint8_t out8[4] = {};
    image8.raster.FetchBox8(0, 0, out8, 1);
    EXPECT_EQ(out8[0], 254);
    EXPECT_EQ(out8[3], 1); // (0 + 1 + 2 + 3) / 4
    uint16_t out16[4] = {};
    image16.raster.FetchBox16(0, 0, out16, 1);
    EXPECT_EQ(out16[0], 32767);
    EXPECT_EQ(out16[3], 1);
}

TEST(Raster, WrongDepthOrNoPixelsLeavesTheBufferAndGivesNoAddress) {
    Image8 image8(3, 3);
    image8.Fill(255, 1, 2, 3);
    Image16 image16(3, 3);
    Deform::TRaster empty(3, 3, 4, 12, nullptr, false, true);
    uint8_t out8[4] = {9, 9, 9, 9};
    uint16_t out16[4] = {9, 9, 9, 9};
    image16.raster.FetchPixel8(1, 1, out8);
    image16.raster.FetchBox8(1, 1, out8, 0);
    image8.raster.FetchBox16(1, 1, out16, 0);
    empty.FetchPixel8(1, 1, out8);
    empty.FetchBox8(1, 1, out8, 1);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out8[c], 9);
        EXPECT_EQ(out16[c], 9);
    }
    EXPECT_EQ(image16.raster.PixelAddress8(0, 0), nullptr);
    EXPECT_EQ(image8.raster.PixelAddress16(0, 0), nullptr);
    EXPECT_EQ(empty.PixelAddress8(0, 0), nullptr);
    // Addresses clamp like samples do.
    EXPECT_EQ(image8.raster.PixelAddress8(-5, 7), image8.At(0, 2));
}

TEST(Raster, ClearWritesTransparentFullScaleAndSparesRowPadding) {
    Image8 image8(3, 2, 5);
    Image16 image16(3, 2, 6);
    image8.raster.Clear();
    image16.raster.Clear();
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 3; ++x) {
            const uint8_t* p8 = image8.At(x, y);
            const uint16_t* p16 = image16.At(x, y);
            EXPECT_EQ(p8[0], 0);
            EXPECT_EQ(p16[0], 0);
            for (int c = 1; c < 4; ++c) {
                EXPECT_EQ(p8[c], 255);
                EXPECT_EQ(p16[c], 32768);
            }
        }
        for (int b = 12; b < image8.rowBytes; ++b)
            EXPECT_EQ(image8.bytes[y * image8.rowBytes + b], 0xAB);
        for (int b = 24; b < image16.rowBytes; ++b)
            EXPECT_EQ(image16.bytes[y * image16.rowBytes + b], 0xAB);
    }
}

TEST(Raster, AllocateOwnsMemoryOfTheRoundedSize) {
    Deform::TRaster raster(1, 1, 3, 3, nullptr, true, false);
    raster.Allocate(Deform::TRect(0.0f, 0.0f, 4.6f, 2.2f));
    EXPECT_TRUE(raster.buffer.ownsData);
    EXPECT_EQ(raster.channels, 4); // fewer than four gain one
    EXPECT_EQ(raster.width, 5);
    EXPECT_EQ(raster.height, 2);
    EXPECT_EQ(raster.maxX, 4);
    EXPECT_EQ(raster.buffer.rowBytes, 5 * 4 * 2);
    raster.Clear();
    EXPECT_EQ(raster.PixelAddress16(4, 1)[1], 32768);
    EXPECT_THROW(raster.Allocate(Deform::TRect(0.0f, 0.0f, NAN, 2.0f)), std::bad_alloc);
    EXPECT_EQ(raster.width, 5); // unchanged by the failure
}

// The work of a raster in thousands of pixels, at least 1 and counted in 64
// bits on the largest; every raster maps one pixel to one pixel.
TEST(Raster, WorkEstimateAndPixelScale) {
    struct Case {
        int32_t width, height, work;
    } const cases[] = {{0, 0, 1}, {999, 1, 1}, {1000, 1, 2}, {1920, 1080, 2074}, {50000, 50000, 2500001}};
    for (const Case& c : cases) {
        const Deform::TRaster raster(c.width, c.height, 4, c.width * 4, nullptr, false, true);
        EXPECT_EQ(raster.EstimateWork(), c.work) << c.width << " x " << c.height;
        EXPECT_EQ(raster.GetPixelScale().x, 1.0f);
        EXPECT_EQ(raster.GetPixelScale().y, 1.0f);
    }
}

} // namespace

// Streaming rows out writes exactly their bytes wherever the destination's
// lines begin: rows within one line, rows that start or end part-way through
// one, rows of whole lines, and the bytes between and around rows untouched.
TEST(StreamRows, CopiesTheRowsExactlyWhereverTheirLinesBegin) {
    const struct {
        size_t offset; // the destination's first byte past a 64-byte boundary
        size_t length;
        intptr_t toRowBytes;
    } cases[] = {
        {0, 12, 12},   {52, 12, 12},  {60, 12, 29},   {0, 64, 64},    {16, 64, 64},
        {4, 200, 200}, {0, 256, 300}, {48, 640, 640}, {63, 129, 131}, {32, 0, 8},
    };
    constexpr int kRows = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.offset << " + " << c.length << " bytes, rows " << c.toRowBytes
                                        << " apart");
        const intptr_t fromRowBytes = static_cast<intptr_t>(c.length) + 5;
        std::vector<uint8_t> from(static_cast<size_t>(fromRowBytes) * kRows);
        for (size_t i = 0; i < from.size(); ++i)
            from[i] = static_cast<uint8_t>(i * 7 + 1);
        const size_t span = static_cast<size_t>(c.toRowBytes) * kRows;
        std::vector<uint8_t> memory(span + 256, 0xAB);
        const size_t misalign = reinterpret_cast<uintptr_t>(memory.data()) % 64;
        const size_t start = 64 + (64 - misalign) % 64 + c.offset; // 64-byte boundary, then the offset
        Deform::StreamRows(from.data(), fromRowBytes, memory.data() + start, c.toRowBytes, c.length, kRows);
        for (size_t i = 0; i < memory.size(); ++i) {
            const bool inside =
                i >= start && i < start + span && (i - start) % static_cast<size_t>(c.toRowBytes) < c.length;
            const size_t row = inside ? (i - start) / static_cast<size_t>(c.toRowBytes) : 0;
            const uint8_t expected =
                inside ? from[row * static_cast<size_t>(fromRowBytes) + (i - start) % static_cast<size_t>(c.toRowBytes)]
                       : 0xAB;
            ASSERT_EQ(memory[i], expected) << "byte " << static_cast<long>(i) - static_cast<long>(start);
        }
    }
}
