// QuickDraw-style drawing into the current port: the pen, lines, rectangles
// and polygons. Coordinates are window pixels; pixel (h, v) covers h to h + 1.
// Everything is clipped to the port. Without a current port nothing is drawn.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "minihost/core/port.h"

using corelib_detail::CurrentPort;
using corelib_detail::InvertPixel;
using corelib_detail::PixelAt;
using halvorsk::DrawnShape;

namespace {

constexpr int16_t kModeXor = PenModeXor;

// Pen colour of the copying modes: black, alpha untouched.
void PaintPixel(HostPort& port, int32_t h, int32_t v) {
    uint8_t* p = PixelAt(port, h, v);
    p[1] = p[2] = p[3] = 0;
}

// Visits every pixel of the Bresenham line from (h0, v0) to (h1, v1), both ends
// included. The walk always starts at the same end, so a line drawn backwards
// covers the same pixels and XOR-erases the line drawn forwards.
template <typename Visit> void WalkLine(int32_t h0, int32_t v0, int32_t h1, int32_t v1, Visit&& visit) {
    if (h0 > h1 || (h0 == h1 && v0 > v1)) {
        std::swap(h0, h1);
        std::swap(v0, v1);
    }
    const int32_t dh = std::abs(h1 - h0);
    const int32_t dv = -std::abs(v1 - v0);
    const int32_t sh = h0 < h1 ? 1 : -1;
    const int32_t sv = v0 < v1 ? 1 : -1;
    int32_t error = dh + dv;
    for (;;) {
        visit(h0, v0);
        if (h0 == h1 && v0 == v1) {
            return;
        }
        const int32_t e2 = 2 * error;
        if (e2 >= dv) {
            error += dv;
            h0 += sh;
        }
        if (e2 <= dh) {
            error += dh;
            v0 += sv;
        }
    }
}

// Visits once each pixel of a width x height surface that the line covers
// with the pen rectangle's top-left corner on every pixel of it.
template <typename Visit>
void CoverLine(int32_t width, int32_t height, int32_t pw, int32_t ph, int32_t h0, int32_t v0, int32_t h1, int32_t v1,
               Visit&& visit) {
    if (pw <= 0 || ph <= 0) {
        return;
    }
    // A line wholly outside the port (marks far off at a high zoom) covers
    // nothing: not walked.
    if (std::max(h0, h1) + pw <= 0 || std::max(v0, v1) + ph <= 0 || std::min(h0, h1) >= width ||
        std::min(v0, v1) >= height) {
        return;
    }
    if (pw == 1 && ph == 1) {
        WalkLine(h0, v0, h1, v1, [&](int32_t h, int32_t v) {
            if (h >= 0 && v >= 0 && h < width && v < height) {
                visit(h, v);
            }
        });
        return;
    }
    // Covered pixels, clipped to the port, as a mask over the line's bounding box.
    const int32_t left = std::max(std::min(h0, h1), 0);
    const int32_t top = std::max(std::min(v0, v1), 0);
    const int32_t right = std::min(std::max(h0, h1) + pw, width);
    const int32_t bottom = std::min(std::max(v0, v1) + ph, height);
    if (left >= right || top >= bottom) {
        return;
    }
    const int32_t maskWidth = right - left;
    std::vector<uint8_t> mask(static_cast<size_t>(maskWidth) * (bottom - top), 0);
    WalkLine(h0, v0, h1, v1, [&](int32_t h, int32_t v) {
        for (int32_t y = std::max(v, top); y < std::min(v + ph, bottom); ++y) {
            for (int32_t x = std::max(h, left); x < std::min(h + pw, right); ++x) {
                mask[static_cast<size_t>(y - top) * maskWidth + (x - left)] = 1;
            }
        }
    });
    for (int32_t y = top; y < bottom; ++y) {
        for (int32_t x = left; x < right; ++x) {
            if (mask[static_cast<size_t>(y - top) * maskWidth + (x - left)]) {
                visit(x, y);
            }
        }
    }
}

// Draws the line with the pen. In XOR mode each pixel the pen covers is
// inverted once, however often the pen passes over it, so the same line drawn
// again restores the port exactly.
void StrokeLine(HostPort& port, int32_t h0, int32_t v0, int32_t h1, int32_t v1) {
    const bool invert = port.pen.mode == kModeXor;
    CoverLine(port.width, port.height, port.pen.size.h, port.pen.size.v, h0, v0, h1, v1,
              [&](int32_t h, int32_t v) { invert ? InvertPixel(port, h, v) : PaintPixel(port, h, v); });
}

// Visits the pixels whose centre lies inside the outline by the even-odd
// rule: a ray from the centre crosses it an odd number of times.
template <typename Edges, typename Visit>
void CoverPolygon(int32_t width, int32_t height, const Edges& edges, Visit&& visit) {
    if (edges.empty()) {
        return;
    }
    int32_t top = INT32_MAX;
    int32_t bottom = INT32_MIN;
    int32_t left = INT32_MAX;
    int32_t right = INT32_MIN;
    for (const auto& e : edges) {
        top = std::min({top, e.v0, e.v1});
        bottom = std::max({bottom, e.v0, e.v1});
        left = std::min({left, e.h0, e.h1});
        right = std::max({right, e.h0, e.h1});
    }
    // No pixel centre of the port lies within an outline wholly beside it.
    if (right <= 0 || left >= width) {
        return;
    }
    top = std::max(top, 0);
    bottom = std::min(bottom, height);
    std::vector<double> crossings;
    for (int32_t v = top; v < bottom; ++v) {
        const double yc = v + 0.5;
        crossings.clear();
        for (const auto& e : edges) {
            if ((e.v0 <= yc) != (e.v1 <= yc)) {
                crossings.push_back(e.h0 + (yc - e.v0) * (e.h1 - e.h0) / static_cast<double>(e.v1 - e.v0));
            }
        }
        std::sort(crossings.begin(), crossings.end());
        for (size_t i = 0; i + 1 < crossings.size(); i += 2) {
            // Pixels whose centre h + 0.5 lies in [a, b).
            const double a = std::max(std::ceil(crossings[i] - 0.5), 0.0);
            const double b = std::min(std::ceil(crossings[i + 1] - 0.5), static_cast<double>(width));
            for (auto h = static_cast<int32_t>(a); h < static_cast<int32_t>(b); ++h) {
                visit(h, v);
            }
        }
    }
}

template <typename Visit> void ForRect(int32_t width, int32_t height, const HostRect16& r, Visit&& visit) {
    const int32_t top = std::max<int32_t>(r.top, 0);
    const int32_t left = std::max<int32_t>(r.left, 0);
    const int32_t bottom = std::min<int32_t>(r.bottom, height);
    const int32_t right = std::min<int32_t>(r.right, width);
    for (int32_t v = top; v < bottom; ++v) {
        for (int32_t h = left; h < right; ++h) {
            visit(h, v);
        }
    }
}

void CloseContour(HostPort& port) {
    if (port.openPoly && port.contourOpen &&
        (port.pen.location.h != port.contourStartH || port.pen.location.v != port.contourStartV)) {
        port.openPoly->edges.push_back(
            {port.pen.location.h, port.pen.location.v, port.contourStartH, port.contourStartV});
    }
    port.contourOpen = false;
}

} // namespace

extern "C" {

void GetPort(GrafPtr* port) {
    if (port) {
        *port = CurrentPort();
    }
}

int16_t GetPortTextFont(GrafPtr port) { return port ? port->textFont : 0; }
int16_t GetPortTextSize(GrafPtr port) { return port ? port->textSize : 0; }

void TextFont(int16_t font) {
    if (HostPort* port = CurrentPort()) {
        port->textFont = font;
    }
}

void TextSize(int16_t size) {
    if (HostPort* port = CurrentPort()) {
        port->textSize = size;
    }
}

unsigned char* c2pstr(char* text) {
    if (!text) {
        return nullptr;
    }
    const size_t length = std::min<size_t>(std::strlen(text), 255);
    std::memmove(text + 1, text, length);
    text[0] = static_cast<char>(length);
    return reinterpret_cast<unsigned char*>(text);
}

void EraseRect(const HostRect16* rect) {
    HostPort* port = CurrentPort();
    if (!port || !rect) {
        return;
    }
    // The background is opaque white.
    ForRect(port->width, port->height, *rect, [&](int32_t h, int32_t v) {
        uint8_t* p = PixelAt(*port, h, v);
        p[0] = p[1] = p[2] = p[3] = 0xFF;
    });
}

void MacInvertRect(const HostRect16* rect) {
    HostPort* port = CurrentPort();
    if (!port || !rect) {
        return;
    }
    if (port->recording) {
        DrawnShape shape;
        shape.kind = DrawnShape::Kind::Rect;
        shape.h0 = rect->left;
        shape.v0 = rect->top;
        shape.h1 = rect->right;
        shape.v1 = rect->bottom;
        port->recording->push_back(std::move(shape));
        return;
    }
    ForRect(port->width, port->height, *rect, [&](int32_t h, int32_t v) { InvertPixel(*port, h, v); });
}

void MoveTo(int16_t h, int16_t v) {
    HostPort* port = CurrentPort();
    if (!port) {
        return;
    }
    if (port->openPoly) {
        CloseContour(*port);
        port->contourStartH = h;
        port->contourStartV = v;
        port->contourOpen = true;
    }
    port->pen.location = {v, h};
}

void MacLineTo(int16_t h, int16_t v) {
    HostPort* port = CurrentPort();
    if (!port) {
        return;
    }
    const int32_t h0 = port->pen.location.h;
    const int32_t v0 = port->pen.location.v;
    if (port->openPoly) {
        if (!port->contourOpen) {
            port->contourStartH = h0;
            port->contourStartV = v0;
            port->contourOpen = true;
        }
        port->openPoly->edges.push_back({h0, v0, h, v});
    } else if (port->recording) {
        DrawnShape shape;
        shape.h0 = h0;
        shape.v0 = v0;
        shape.h1 = h;
        shape.v1 = v;
        shape.penWidth = port->pen.size.h;
        shape.penHeight = port->pen.size.v;
        port->recording->push_back(std::move(shape));
    } else {
        StrokeLine(*port, h0, v0, h, v);
    }
    port->pen.location = {v, h};
}

PolyHandle OpenPoly(void) {
    HostPort* port = CurrentPort();
    if (!port || port->openPoly) {
        return nullptr;
    }
    auto* poly = new (std::nothrow) HostPolygon;
    auto* handle = poly ? new (std::nothrow) HostPolygon*(poly) : nullptr;
    if (!handle) {
        delete poly;
        return nullptr;
    }
    port->openPoly = poly;
    port->contourStartH = port->pen.location.h;
    port->contourStartV = port->pen.location.v;
    port->contourOpen = false;
    return handle;
}

void ClosePoly(void) {
    HostPort* port = CurrentPort();
    if (!port || !port->openPoly) {
        return;
    }
    CloseContour(*port);
    port->openPoly = nullptr;
}

// Even-odd fill sampled at pixel centres: a pixel is inside when a ray from its
// centre crosses the outline an odd number of times.
void InvertPoly(PolyHandle poly) {
    HostPort* port = CurrentPort();
    if (!port || !poly || !*poly) {
        return;
    }
    if (port->recording) {
        DrawnShape shape;
        shape.kind = DrawnShape::Kind::Polygon;
        for (const auto& e : (*poly)->edges) {
            shape.edges.push_back({e.h0, e.v0, e.h1, e.v1});
        }
        port->recording->push_back(std::move(shape));
        return;
    }
    CoverPolygon(port->width, port->height, (*poly)->edges, [&](int32_t h, int32_t v) { InvertPixel(*port, h, v); });
}

void KillPoly(PolyHandle poly) {
    if (!poly) {
        return;
    }
    if (HostPort* port = CurrentPort(); port && port->openPoly == *poly) {
        port->openPoly = nullptr;
    }
    delete *poly;
    delete poly;
}

void GetPenState(PenState* state) {
    HostPort* port = CurrentPort();
    if (state) {
        *state = port ? port->pen : PenState{};
    }
}

void SetPenState(const PenState* state) {
    if (HostPort* port = CurrentPort(); port && state) {
        port->pen = *state;
    }
}

void PenMode(int16_t mode) {
    if (HostPort* port = CurrentPort()) {
        port->pen.mode = mode;
    }
}

void PenSize(int16_t width, int16_t height) {
    if (HostPort* port = CurrentPort()) {
        port->pen.size = {height, width};
    }
}

} // extern "C"

namespace halvorsk {

void ShapePixels(const DrawnShape& shape, int32_t width, int32_t height, std::vector<int32_t>& pixels) {
    const auto add = [&](int32_t h, int32_t v) { pixels.push_back(v * width + h); };
    switch (shape.kind) {
    case DrawnShape::Kind::Line:
        CoverLine(width, height, shape.penWidth, shape.penHeight, shape.h0, shape.v0, shape.h1, shape.v1, add);
        break;
    case DrawnShape::Kind::Rect: {
        const HostRect16 r{static_cast<int16_t>(shape.v0), static_cast<int16_t>(shape.h0),
                           static_cast<int16_t>(shape.v1), static_cast<int16_t>(shape.h1)};
        ForRect(width, height, r, add);
        break;
    }
    case DrawnShape::Kind::Polygon: CoverPolygon(width, height, shape.edges, add); break;
    }
}

} // namespace halvorsk
