// Box-filtered levels of a source raster for minification beyond 2x: level k
// is the source averaged over 2^k x 2^k blocks, down to a single pixel.
// Level 0 is the raster itself and level 1 its 2 x 2 box fetch; these are
// read from the raster directly, so only levels 2 and up are kept here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include "deform/raster.h"

namespace Deform {

class TLevelPyramid {
public:
    // The first level kept; the ones below come from the raster.
    static constexpr int kFirstLevel = 2;

    // Builds every level of a four-channel source (none for other channel
    // counts or an empty raster). Throws std::bad_alloc when the memory cannot be had.
    template <class T> void Build(const TRaster& source);

    // Levels the renderers may ask for, 0 and 1 included: at least 2.
    int32_t Count() const { return kFirstLevel + static_cast<int32_t>(levels.size()); }
    int32_t Width(int level) const { return levels[static_cast<size_t>(level - kFirstLevel)].width; }
    int32_t Height(int level) const { return levels[static_cast<size_t>(level - kFirstLevel)].height; }
    // Pixel (x, y) of a kept level, four channels; x and y inside.
    template <class T> const T* At(int level, int x, int y) const {
        const TLevel& l = levels[static_cast<size_t>(level - kFirstLevel)];
        return reinterpret_cast<const T*>(storage.get()) + l.offset + (static_cast<size_t>(y) * l.width + x) * 4;
    }

private:
    struct TLevel {
        int32_t width, height;
        size_t offset; // in channel values from the start of storage
    };
    std::vector<TLevel> levels;
    std::unique_ptr<uint8_t[]> storage;
};

namespace detail {

// The mean of n channel values summed in `sum`, rounded to nearest for
// integer channels (a truncated mean would darken a little more each level).
template <class T, class Sum> inline T BoxMean(Sum sum, Sum n) {
    if constexpr (std::is_floating_point_v<T>)
        return static_cast<T>(sum / n);
    else
        return static_cast<T>((sum + n / 2) / n);
}

} // namespace detail

template <class T> void TLevelPyramid::Build(const TRaster& source) {
    levels.clear();
    storage.reset();
    if (!source.HasPixels<T>() || source.channels != 4 || source.buffer.channels != 4) return;
    // Sizes halve, rounded up, down to one pixel.
    size_t total = 0;
    int32_t w = source.width, h = source.height;
    for (int level = 1; w > 1 || h > 1; ++level) {
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        if (level >= kFirstLevel) {
            levels.push_back({w, h, total});
            total += static_cast<size_t>(w) * h * 4;
        }
    }
    if (levels.empty()) return;
    storage.reset(new uint8_t[total * sizeof(T)]);
    using Sum = std::conditional_t<std::is_floating_point_v<T>, double, uint64_t>;
    T* const base = reinterpret_cast<T*>(storage.get());
    // The first kept level straight from the source, each block clamped at
    // the far edges; then every level from the one before it.
    const auto reduce = [base](const auto& read, int32_t blockW, int32_t blockH, const TLevel& to) {
        T* out = base + to.offset;
        for (int32_t y = 0; y < to.height; ++y)
            for (int32_t x = 0; x < to.width; ++x, out += 4) {
                Sum sum[4] = {};
                for (int32_t j = 0; j < blockH; ++j)
                    for (int32_t i = 0; i < blockW; ++i) {
                        const T* p = read(x * blockW + i, y * blockH + j);
                        for (int c = 0; c < 4; ++c)
                            sum[c] += p[c];
                    }
                const Sum n = static_cast<Sum>(blockW * blockH);
                for (int c = 0; c < 4; ++c)
                    out[c] = detail::BoxMean<T>(sum[c], n);
            }
    };
    constexpr int32_t kBlock = 1 << kFirstLevel;
    reduce([&source](int32_t x,
                     int32_t y) { return source.PixelAt<T>(std::min(x, source.maxX), std::min(y, source.maxY)); },
           kBlock, kBlock, levels[0]);
    for (size_t k = 1; k < levels.size(); ++k) {
        const TLevel& from = levels[k - 1];
        const T* pixels = base + from.offset;
        reduce(
            [pixels, &from](int32_t x, int32_t y) {
                return pixels +
                       (static_cast<size_t>(std::min(y, from.height - 1)) * from.width + std::min(x, from.width - 1)) *
                           4;
            },
            2, 2, levels[k]);
    }
}

} // namespace Deform
