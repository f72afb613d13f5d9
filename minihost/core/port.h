// The port record behind GrafPtr, shared by the drawing and text code of the
// core library. Nothing outside minihost/core/ sees this layout; hosts reach
// ports through minihost/window.h.
#pragma once

#include <cstdint>
#include <vector>

#include "minihost/core.h"
#include "shell/host/corelib.h"

struct HostPolygon {
    struct Edge {
        int32_t h0, v0, h1, v1;
    };
    std::vector<Edge> edges; // every traced segment, plus the closing one of each contour
};

struct HostPort {
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowBytes = 0;
    std::vector<uint8_t> pixels; // A, R, G, B bytes per pixel, rows top to bottom
    PenState pen{};
    int16_t textFont = 0;
    int16_t textSize = 0;
    // While a polygon is open, MoveTo/MacLineTo trace into it instead of drawing.
    HostPolygon* openPoly = nullptr;
    int32_t contourStartH = 0;
    int32_t contourStartV = 0;
    bool contourOpen = false;
    // While set, lines, inverted rectangles and polygons are kept here instead of drawn.
    std::vector<halvorsk::DrawnShape>* recording = nullptr;
};

namespace corelib_detail {

HostPort* CurrentPort();

inline uint8_t* PixelAt(HostPort& port, int32_t h, int32_t v) {
    return port.pixels.data() + static_cast<size_t>(v) * port.rowBytes + static_cast<size_t>(h) * 4;
}

// Inversion flips the colour channels only, so a window stays opaque and
// inverting twice gives the exact bytes back.
inline void InvertPixel(HostPort& port, int32_t h, int32_t v) {
    uint8_t* p = PixelAt(port, h, v);
    p[1] ^= 0xFF;
    p[2] ^= 0xFF;
    p[3] ^= 0xFF;
}

} // namespace corelib_detail
