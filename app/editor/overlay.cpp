/*
 * Collects the pixels of lines and marks as one ink value per window pixel, then blends them over
 * a picture in a single pass. Begin sizes the ink buffer, Add and AddShapes fill it, and Draw adds
 * the haloes, paints and empties it for the next round. A list of inked pixels runs beside the
 * buffer, so clearing, haloing and painting visit those pixels and not the whole window.
 */
#include "overlay.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

namespace lattifold::editor {
namespace {

using halvorsk::DrawnShape;

// Red, green, blue of each ink: a white core, a near-black halo, the soft
// selection's radius light blue, the selection amber.
constexpr std::array<std::array<uint8_t, 3>, 5> kColours{{
    {0, 0, 0},
    {16, 16, 16},
    {255, 255, 255},
    {140, 210, 255},
    {255, 184, 0},
}};

} // namespace

void Overlay::Begin(int32_t width, int32_t height) {
    // The listed indexes belong to the old size, so they are reset before the buffer can change.
    for (const int32_t at : inked_)
        ink_[size_t(at)] = 0;
    inked_.clear();
    if (width != width_ || height != height_) {
        width_ = width;
        height_ = height;
        ink_.assign(size_t(width) * size_t(height), 0);
    }
}

void Overlay::Add(const std::vector<int32_t>& pixels, Ink ink) {
    const auto value = static_cast<uint8_t>(ink);
    for (const int32_t at : pixels) {
        uint8_t& here = ink_[size_t(at)];
        // A pixel is listed at its first ink alone; a duplicate would be blended twice in Draw.
        if (here == 0) inked_.push_back(at);
        here = std::max(here, value);
    }
}

void Overlay::AddShapes(const std::vector<DrawnShape>& shapes) {
    // A handle's line runs from its vertex's square to its diamond, centre to centre.
    std::set<std::pair<int32_t, int32_t>> squares, diamonds;
    // Centres are gathered in a pass of their own, so a handle's line is recognised wherever it
    // stands in the list.
    for (const DrawnShape& s : shapes) {
        if (s.kind == DrawnShape::Kind::Rect) squares.insert({(s.h0 + s.h1) / 2, (s.v0 + s.v1) / 2});
        if (s.kind == DrawnShape::Kind::Polygon && !s.edges.empty()) {
            int32_t left = s.edges[0].h0, right = left, top = s.edges[0].v0, bottom = top;
            for (const halvorsk::DrawnEdge& e : s.edges) {
                left = std::min({left, e.h0, e.h1});
                right = std::max({right, e.h0, e.h1});
                top = std::min({top, e.v0, e.v1});
                bottom = std::max({bottom, e.v0, e.v1});
            }
            diamonds.insert({(left + right) / 2, (top + bottom) / 2});
        }
    }
    const auto handleLine = [&](const DrawnShape& s) {
        // The ends must equal the centres exactly, in either direction.
        const std::pair<int32_t, int32_t> a{s.h0, s.v0}, b{s.h1, s.v1};
        return (squares.count(a) && diamonds.count(b)) || (squares.count(b) && diamonds.count(a));
    };
    for (const DrawnShape& s : shapes) {
        scratch_.clear();
        halvorsk::ShapePixels(s, width_, height_, scratch_);
        Add(scratch_, s.kind == DrawnShape::Kind::Line && !handleLine(s) ? Ink::Line : Ink::Mark);
    }
}

void Overlay::Draw(uint8_t* pixels, int32_t rowBytes, double opacity) {
    // The halo: every free pixel beside a core pixel, the eight around it.
    const size_t cores = inked_.size();
    // The count is fixed before the loop because haloes join the same list; running to its growing
    // end would put haloes around haloes.
    for (size_t i = 0; i < cores; ++i) {
        const int32_t v = inked_[i] / width_, h = inked_[i] - v * width_;
        for (int32_t dv = -1; dv <= 1; ++dv) {
            for (int32_t dh = -1; dh <= 1; ++dh) {
                const int32_t x = h + dh, y = v + dv;
                if (x < 0 || y < 0 || x >= width_ || y >= height_) continue;
                uint8_t& here = ink_[size_t(y) * size_t(width_) + size_t(x)];
                if (here != 0) continue;
                here = static_cast<uint8_t>(Ink::Halo);
                inked_.push_back(y * width_ + x);
            }
        }
    }
    // The weight runs from 0 to 256, so full opacity replaces the picture exactly. At 0.5 it is
    // 128, and white over 100 gives (100 * 128 + 255 * 128 + 128) >> 8 = 178.
    const auto a = static_cast<int32_t>(std::clamp(opacity, 0.0, 1.0) * 256 + 0.5);
    if (a > 0) {
        // Rows packed tightly (a port's are) need no division per pixel.
        const bool packed = rowBytes == width_ * 4;
        for (const int32_t at : inked_) {
            const auto& colour = kColours[ink_[size_t(at)]];
            uint8_t* p = packed ? pixels + size_t(at) * 4
                                : pixels + size_t(at / width_) * size_t(rowBytes) + size_t(at % width_) * 4;
            for (size_t c = 0; c < 3; ++c)
                p[c + 1] = static_cast<uint8_t>((p[c + 1] * (256 - a) + colour[c] * a + 128) >> 8);
        }
    }
    Begin(width_, height_);
}

} // namespace lattifold::editor
