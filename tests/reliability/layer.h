// A small test layer, shared by the reliability tests and the fuzz targets.
#pragma once

#include <cstdint>

#include "minihost/image.h"

namespace reliability {

// A layer with colour across it and a transparent notch, so both renderers
// take every path.
inline minihost::Image Layer(int32_t w, int32_t h, minihost::Depth depth) {
    minihost::Image image(w, h, depth);
    const int32_t top = image.maxValue();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const int32_t a = (x < 2 && y < 2) ? 0 : top;
            image.setPixel(x, y, a, a ? x * top / w : 0, a ? y * top / h : 0, a ? top / 3 : 0);
        }
    return image;
}

} // namespace reliability
