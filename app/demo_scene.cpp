/*
 * Paints a synthetic test picture and computes a warped grid, both by arithmetic alone, so equal
 * arguments give equal results. The picture is built back to front: one pass over the pixels lays
 * down gradient, grid lines and rings, then filled rectangles cover parts of it with a panel, its
 * bars and a checkerboard. The mesh shares no state with the picture and stays in normalised
 * coordinates, so it needs the aspect ratio but no pixel size.
 */
#include "demo_scene.h"

#include <algorithm>
#include <cmath>

namespace {

struct Rgb {
    double r, g, b;
};

// Fully saturated colour wheel over h from 0 to 1: 0 gives pure red, 1/3 pure green. The three
// offsets shift one trapezoid curve per channel.
Rgb Hue(double h) {
    const double k = h * 6.0;
    auto channel = [k](double n) {
        const double x = std::fmod(n + k, 6.0);
        return 1.0 - std::clamp(std::min(x, 4.0 - x), 0.0, 1.0);
    };
    return {channel(5.0), channel(3.0), channel(1.0)};
}

// Deterministic pseudo-random numbers for the text blocks.
uint32_t Next(uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped before
    // callers take a remainder.
    return state >> 8;
}

// Fills the half-open rectangle clipped to the image, so callers may pass parts that lie outside;
// an empty one draws nothing. Channels are not clamped here and must be within 0 to 1.
void Fill(minihost::Image& image, int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb c) {
    const int32_t m = image.maxValue();
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, image.width());
    y1 = std::min(y1, image.height());
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x)
            image.setPixel(x, y, m, static_cast<int32_t>(std::lround(c.r * m)),
                           static_cast<int32_t>(std::lround(c.g * m)), static_cast<int32_t>(std::lround(c.b * m)));
}

} // namespace

minihost::Image MakeTestImage(int32_t width, int32_t height, minihost::Depth depth) {
    minihost::Image image(width, height, depth);
    // Never below 1, so small images keep a 24-pixel grid; 1920 x 1080 gives 1.5 and a 36-pixel
    // grid.
    const double unit = std::max(1.0, std::min(width, height) / 720.0); // scale features with the image
    const int32_t fine = std::max(4, static_cast<int32_t>(std::lround(24 * unit)));
    const int32_t m = image.maxValue();

    for (int32_t y = 0; y < height; ++y) {
        const double v = (y + 0.5) / height;
        for (int32_t x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width;
            const Rgb hue = Hue(u);
            const double light = 0.35 + 0.6 * (1.0 - v);
            Rgb c{hue.r * light + 0.15 * v, hue.g * light + 0.15 * v, hue.b * light + 0.15 * v};
            // A fine grid of dark lines, a coarser one of light lines.
            if (x % fine == 0 || y % fine == 0) c = {c.r * 0.25, c.g * 0.25, c.b * 0.25};
            // Tested after the dark lines so that the light ones, two pixels wide, win where both
            // fall.
            if (x % (fine * 4) == 0 || y % (fine * 4) == 0 || x % (fine * 4) == 1 || y % (fine * 4) == 1)
                c = {0.95, 0.95, 0.95};
            // Concentric rings in three places.
            const double centres[3][2] = {{0.25, 0.35}, {0.72, 0.6}, {0.5, 0.5}};
            for (const auto& centre : centres) {
                const double dx = x - centre[0] * width, dy = y - centre[1] * height;
                const double r = std::sqrt(dx * dx + dy * dy) / (fine * 0.75);
                // Leaves a dark disc and three rings, starting at r = 2, 4 and 6; with fine = 36
                // that is 54, 108 and 162 pixels from the centre.
                if (r < 8 && std::fmod(r, 2.0) < 0.45) c = {0.05, 0.05, 0.1};
            }
            image.setPixel(x, y, m, static_cast<int32_t>(std::lround(std::clamp(c.r, 0.0, 1.0) * m)),
                           static_cast<int32_t>(std::lround(std::clamp(c.g, 0.0, 1.0) * m)),
                           static_cast<int32_t>(std::lround(std::clamp(c.b, 0.0, 1.0) * m)));
        }
    }

    // A panel with lines of "words", and a checkerboard of blocks.
    const int32_t px0 = width * 55 / 100, py0 = height * 8 / 100, px1 = width * 94 / 100, py1 = height * 40 / 100;
    Fill(image, px0, py0, px1, py1, {0.97, 0.96, 0.9});
    uint32_t seed = 12345;
    const int32_t lineHeight = std::max(3, fine / 2), glyph = std::max(2, fine / 6);
    for (int32_t y = py0 + lineHeight; y + lineHeight <= py1 - lineHeight / 2; y += lineHeight + lineHeight / 2) {
        int32_t x = px0 + glyph * 3;
        while (x < px1 - glyph * 3) {
            // Two to eight glyphs wide; the fixed seed and one draw per word keep the layout
            // repeatable.
            const int32_t word = glyph * (2 + static_cast<int32_t>(Next(seed) % 7));
            Fill(image, x, y, std::min(x + word, px1 - glyph * 3), y + lineHeight * 2 / 3, {0.1, 0.1, 0.15});
            x += word + glyph * 2;
        }
    }
    const int32_t cell = fine;
    const int32_t bx0 = width * 6 / 100, by0 = height * 70 / 100;
    for (int32_t j = 0; j < 5; ++j)
        for (int32_t i = 0; i < 12; ++i)
            if ((i + j) % 2 == 0)
                Fill(image, bx0 + i * cell, by0 + j * cell, bx0 + (i + 1) * cell, by0 + (j + 1) * cell,
                     Hue((i * 5 + j * 3) % 12 / 12.0));
    return image;
}

MeshFileData MakeSwirlMesh(int32_t cells, double aspect) {
    // The warp in normalised coordinates: around the centre, points turn by an
    // angle that fades to zero at the swirl's radius and are pushed out a little.
    auto warp = [aspect](double u, double v, float& x, float& y) {
        // Scaling by the aspect measures distance in layer heights on both axes; it is divided out
        // again at the end, so it must not be zero.
        const double dx = (u - 0.5) * aspect, dy = v - 0.5;
        const double radius = 0.62;
        const double r = std::sqrt(dx * dx + dy * dy);
        double ox = dx, oy = dy;
        if (r < radius) {
            // Both f and its slope reach zero at the radius, so the warp joins the still area
            // without a crease. The growth is 1 at the centre and peaks near 1.11 a third of the
            // way out.
            const double f = (1.0 - r / radius) * (1.0 - r / radius);
            const double angle = 1.25 * f;
            const double grow = 1.0 + 0.18 * f * (r / radius) * 4.0;
            ox = (dx * std::cos(angle) - dy * std::sin(angle)) * grow;
            oy = (dx * std::sin(angle) + dy * std::cos(angle)) * grow;
        }
        x = static_cast<float>(ox / aspect + 0.5);
        y = static_cast<float>(oy + 0.5);
    };

    MeshFileData mesh;
    mesh.rows = cells + 1;
    mesh.columns = cells + 1;
    mesh.vertices.resize(static_cast<size_t>(mesh.rows) * mesh.columns);
    // Needs at least one cell. Six cells give 49 vertices, with handles 1/18 from their point
    // before warping.
    const double step = 1.0 / cells, third = step / 3.0;
    for (int32_t r = 0; r < mesh.rows; ++r)
        for (int32_t c = 0; c < mesh.columns; ++c) {
            // Row by row; each vertex holds its point, then handles towards the previous row, next
            // column, next row and previous column, as positions rather than offsets.
            auto& v = mesh.vertices[static_cast<size_t>(r) * mesh.columns + c];
            const double u = c * step, w = r * step;
            warp(u, w, v[0], v[1]);
            // Handles a third along each edge of the unwarped grid, warped;
            // those pointing out of the mesh sit on the point.
            if (r > 0)
                warp(u, w - third, v[2], v[3]);
            else {
                v[2] = v[0];
                v[3] = v[1];
            }
            if (c < cells)
                warp(u + third, w, v[4], v[5]);
            else {
                v[4] = v[0];
                v[5] = v[1];
            }
            if (r < cells)
                warp(u, w + third, v[6], v[7]);
            else {
                v[6] = v[0];
                v[7] = v[1];
            }
            if (c > 0)
                warp(u - third, w, v[8], v[9]);
            else {
                v[8] = v[0];
                v[9] = v[1];
            }
        }
    return mesh;
}
