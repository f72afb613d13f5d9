// Small images, shards and warped patch scenes for the rendering tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "deform/deform.h"
#include "deform/raster.h"
#include "deform/shard.h"
#include "deform/shard_renderer.h"
#include "deform/smooth_renderer.h"
#include "deform/subdiv_deform.h"
#include "tests/pixel_difference.h"

namespace fixture {

using Deform::TShardVertex;

// A 4-channel image in its own memory, wrapped in a borrowing raster.
template <class T> struct Image {
    Image(int w, int h, int padBytes = 0)
        : width(w), height(h), rowBytes(w * 4 * static_cast<int>(sizeof(T)) + padBytes),
          bytes(static_cast<size_t>(rowBytes) * h, 0xAB),
          raster(w, h, 4, rowBytes, bytes.data(), sizeof(T) == 2, true, Deform::kIsFloat<T>) {}
    Image(const Image&) = delete;

    T* At(int x, int y) { return reinterpret_cast<T*>(bytes.data() + static_cast<size_t>(y) * rowBytes) + 4 * x; }
    const T* At(int x, int y) const {
        return reinterpret_cast<const T*>(bytes.data() + static_cast<size_t>(y) * rowBytes) + 4 * x;
    }
    void Set(int x, int y, int a, int r, int g, int b) {
        T* p = At(x, y);
        p[0] = static_cast<T>(a);
        p[1] = static_cast<T>(r);
        p[2] = static_cast<T>(g);
        p[3] = static_cast<T>(b);
    }
    T Alpha(int x, int y) const { return At(x, y)[0]; }
    // The image holds these bytes (another image's of the same size), or where not.
    ::testing::AssertionResult SameAs(const std::vector<uint8_t>& other) const {
        return pixeltest::SameRasterBytes<T>(bytes, other, width, rowBytes);
    }
    void Fill(int a, int r, int g, int b) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                Set(x, y, a, r, g, b);
    }
    // Opaque, every pixel different: (x, y) coded in the colour channels.
    void FillCoded() {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                Set(x, y, Deform::kChannelMax<T>, x % 251, y % 241, (x * 7 + y * 13) % 239);
    }

    int width;
    int height;
    int rowBytes;
    std::vector<uint8_t> bytes;
    Deform::TRaster raster;
};

// Two unpadded images' bytes, rows of `width` pixels of channel type T.
template <class T>
::testing::AssertionResult SameBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int width) {
    return pixeltest::SameRasterBytes<T>(a, b, width, static_cast<size_t>(width) * 4 * sizeof(T));
}

using Image8 = Image<uint8_t>;
using Image16 = Image<uint16_t>;
using ImageF = Image<float>;

inline TShardVertex V(float x, float y, float sx = 0, float sy = 0) { return {x, y, sx, sy}; }

// The two shards of an axis-aligned rectangle whose source is the same rectangle.
inline void AddRect(Deform::TShardList& list, float left, float top, float right, float bottom) {
    const TShardVertex tl = V(left, top, left, top), tr = V(right, top, right, top);
    const TShardVertex bl = V(left, bottom, left, bottom), br = V(right, bottom, right, bottom);
    list.Add(new Deform::TShard(tl, tr, br, 0));
    list.Add(new Deform::TShard(tl, br, bl, 0));
}

// Worker i of n on its own thread, each calling RenderRange(list, i, count, nullptr, n).
inline void RenderOnThreads(Deform::TShardRenderer& renderer, Deform::TShardList& list, int n) {
    std::vector<std::thread> workers;
    for (int i = 0; i < n; ++i)
        workers.emplace_back([&, i] { renderer.RenderRange(list, i, list.count, nullptr, n); });
    for (std::thread& t : workers)
        t.join();
}

// A grid x grid patch scene over a size x size source, warped by a smooth
// map that is the identity on the outer boundary, so the warped layer still
// covers exactly the square (offset by `margin` in the output). Neighbouring
// patches share their edge's control points, so their seams are curved but
// common. `fold` > 1 pushes the interior far enough to fold the surface over.
struct WarpScene {
    int grid = 3;
    float size = 60.0f;
    float margin = 5.0f;
    float amplitude = 6.0f;
    float tolerance = 0.4f;

    Deform::TPoint Warp(float x, float y) const {
        const float pi = 3.14159265f;
        const float sx = std::sin(pi * x / size), sy = std::sin(pi * y / size);
        const float s2 = std::sin(2.0f * pi * x / size);
        return {margin + x + amplitude * sx * sy * std::cos(pi * y / size) + amplitude * 0.5f * s2 * sy,
                margin + y + amplitude * s2 * sy};
    }

    std::vector<Deform::TDeform> Patches() const {
        std::vector<Deform::TDeform> patches;
        const float cell = size / grid;
        for (int j = 0; j < grid; ++j)
            for (int i = 0; i < grid; ++i) {
                Deform::TDeform d(Deform::TRect(i * cell, j * cell, (i + 1) * cell, (j + 1) * cell), 4, 4);
                for (int r = 0; r < 4; ++r)
                    for (int c = 0; c < 4; ++c)
                        d.points[r][c] = Warp(i * cell + c * cell / 3.0f, j * cell + r * cell / 3.0f);
                d.tolerance = tolerance;
                patches.push_back(d);
            }
        return patches;
    }

    // The render driver's loop: per patch, subdivide, prepare, render on n workers.
    void Render(Deform::TShardRenderer& renderer, int workers) const {
        Deform::TShardList list(0);
        for (const Deform::TDeform& patch : Patches()) {
            Deform::TSubdivDeform piece(patch);
            piece.UpdateFlatness(0);
            piece.UpdateFlatness(1);
            piece.BuildShards(list, 0, 0);
            renderer.Prepare(list);
            RenderOnThreads(renderer, list, workers);
            list.Clear();
        }
    }
};

} // namespace fixture
