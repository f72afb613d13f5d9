#include "stmap_inverse.h"

#include <algorithm>
#include <cmath>

#include "commands.h"

namespace {

// One forward sample: the source position in layer pixels, its coverage (0: none).
struct Sample {
    double x = 0, y = 0;
    float alpha = 0;
};

double Distance(const Sample& a, const Sample& b) {
    const double dx = a.x - b.x, dy = a.y - b.y;
    return std::sqrt(dx * dx + dy * dy); // no overflow to guard against: positions are pixels
}

// A step between neighbouring samples continues the surface when it is not
// much longer than the steps on either side of it along the same line: a
// smooth warp changes its stretch little from one pixel to the next, a fold's
// edge jumps. `before` and `after` may be missing (no coverage).
bool Continues(const Sample* before, const Sample& a, const Sample& b, const Sample* after) {
    const double step = Distance(a, b);
    double beside = -1;
    if (before) beside = std::max(beside, Distance(*before, a));
    if (after) beside = std::max(beside, Distance(b, *after));
    // A strip two samples wide has nothing beside it: a few layer pixels pass.
    if (beside < 0) return step <= 4;
    return step <= 2 * beside + 1;
}

class Inverter {
public:
    Inverter(int32_t layerWidth, int32_t layerHeight) {
        result_.width = layerWidth;
        result_.height = layerHeight;
        const size_t n = static_cast<size_t>(layerWidth) * static_cast<size_t>(layerHeight);
        result_.x.assign(n, 0);
        result_.y.assign(n, 0);
        result_.coverage.assign(n, -1); // -1: not reached yet
    }

    // Triangle of source positions q, carrying output positions px, py.
    void Triangle(const Sample* q[3], const double px[3], const double py[3]) {
        const double ax = q[1]->x - q[0]->x, ay = q[1]->y - q[0]->y;
        const double bx = q[2]->x - q[0]->x, by = q[2]->y - q[0]->y;
        const double det = ax * by - ay * bx;
        if (std::abs(det) < 1e-12) return; // squeezed to a line: its neighbours reach its pixels
        const double minX = std::min({q[0]->x, q[1]->x, q[2]->x}), maxX = std::max({q[0]->x, q[1]->x, q[2]->x});
        const double minY = std::min({q[0]->y, q[1]->y, q[2]->y}), maxY = std::max({q[0]->y, q[1]->y, q[2]->y});
        // Layer pixel centres x + 0.5 within the bounds.
        const int32_t x0 = std::max(0, static_cast<int32_t>(std::ceil(minX - 0.5 - kEdge)));
        const int32_t x1 = std::min(result_.width - 1, static_cast<int32_t>(std::floor(maxX - 0.5 + kEdge)));
        const int32_t y0 = std::max(0, static_cast<int32_t>(std::ceil(minY - 0.5 - kEdge)));
        const int32_t y1 = std::min(result_.height - 1, static_cast<int32_t>(std::floor(maxY - 0.5 + kEdge)));
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x) {
                const double cx = x + 0.5 - q[0]->x, cy = y + 0.5 - q[0]->y;
                const double l1 = (cx * by - cy * bx) / det, l2 = (ax * cy - ay * cx) / det, l0 = 1 - l1 - l2;
                if (l0 < -kEdge || l1 < -kEdge || l2 < -kEdge) continue;
                const float alpha = static_cast<float>(l0 * q[0]->alpha + l1 * q[1]->alpha + l2 * q[2]->alpha);
                const size_t i = static_cast<size_t>(y) * static_cast<size_t>(result_.width) + static_cast<size_t>(x);
                // Where triangles meet, both give the same position; keep the better covered.
                if (alpha <= result_.coverage[i]) continue;
                result_.coverage[i] = std::clamp(alpha, 0.0f, 1.0f);
                result_.x[i] = static_cast<float>(l0 * px[0] + l1 * px[1] + l2 * px[2]);
                result_.y[i] = static_cast<float>(l0 * py[0] + l1 * py[1] + l2 * py[2]);
            }
    }

    InverseWarp Take() {
        for (float& c : result_.coverage)
            c = std::max(c, 0.0f);
        return std::move(result_);
    }

private:
    // Layer pixel centres on a triangle's edge belong to it, and a little
    // beyond: the layer's outermost centres lie on the edge of the drawn
    // samples, within the subdivision's tolerance either way.
    static constexpr double kEdge = 0.02;
    InverseWarp result_;
};

} // namespace

InverseWarp InvertWarp(const minihost::Image& forward, int32_t offsetX, int32_t offsetY, int32_t layerWidth,
                       int32_t layerHeight, const OutputWindow& window) {
    const int32_t left = std::max(0, window.left), top = std::max(0, window.top);
    const int32_t right = std::min(forward.width(), window.right), bottom = std::min(forward.height(), window.bottom);
    Inverter inverter(layerWidth, layerHeight);
    if (right <= left || bottom <= top) return inverter.Take();
    const int32_t w = right - left, h = bottom - top;
    std::vector<Sample> samples(static_cast<size_t>(w) * static_cast<size_t>(h));
    for (int32_t y = 0; y < h; ++y) {
        const float* row = forward.row<float>(top + y) + 4 * left;
        for (int32_t x = 0; x < w; ++x, row += 4) {
            Sample& s = samples[static_cast<size_t>(y) * w + x];
            const float alpha = row[minihost::kAlpha];
            if (!(alpha > 0) || !std::isfinite(row[minihost::kRed]) || !std::isfinite(row[minihost::kGreen])) continue;
            s = {double(row[minihost::kRed]) * layerWidth, double(row[minihost::kGreen]) * layerHeight,
                 std::min(alpha, 1.0f)};
        }
    }
    const auto at = [&](int32_t x, int32_t y) -> const Sample* {
        if (x < 0 || y < 0 || x >= w || y >= h) return nullptr;
        const Sample& s = samples[static_cast<size_t>(y) * w + x];
        return s.alpha > 0 ? &s : nullptr;
    };
    // Whether the step from (x, y) by (dx, dy) continues the surface; both ends covered.
    const auto joined = [&](int32_t x, int32_t y, int32_t dx, int32_t dy) {
        const Sample *a = at(x, y), *b = at(x + dx, y + dy);
        return a && b && Continues(at(x - dx, y - dy), *a, *b, at(x + 2 * dx, y + 2 * dy));
    };
    // Each step once: across from (x, y), and down from it.
    std::vector<uint8_t> across(samples.size()), down(samples.size());
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            across[i] = x + 1 < w && joined(x, y, 1, 0);
            down[i] = y + 1 < h && joined(x, y, 0, 1);
        }
    for (int32_t y = 0; y + 1 < h; ++y)
        for (int32_t x = 0; x + 1 < w; ++x) {
            // Output pixel centres, in layer pixels.
            const double ox = left + x + offsetX + 0.5, oy = top + y + offsetY + 0.5;
            const size_t i = static_cast<size_t>(y) * w + x;
            const bool topEdge = across[i], leftEdge = down[i];
            const bool bottomEdge = across[i + w], rightEdge = down[i + 1];
            if (topEdge && leftEdge) {
                const Sample* q[3] = {at(x, y), at(x + 1, y), at(x, y + 1)};
                const double px[3] = {ox, ox + 1, ox}, py[3] = {oy, oy, oy + 1};
                inverter.Triangle(q, px, py);
            }
            if (rightEdge && bottomEdge) {
                const Sample* q[3] = {at(x + 1, y), at(x + 1, y + 1), at(x, y + 1)};
                const double px[3] = {ox + 1, ox + 1, ox}, py[3] = {oy, oy + 1, oy + 1};
                inverter.Triangle(q, px, py);
            }
        }
    return inverter.Take();
}

namespace {

// An ffmpeg map value that lies outside every image: remap fills those pixels.
constexpr uint16_t kOutside = 65535;

} // namespace

void WriteInverseMaps(const std::string& output, const minihost::RenderResult& render, int32_t layerWidth,
                      int32_t layerHeight, const StmapOptions& options) {
    const bool crop = options.frame.crop;
    // The output image as written: the grown buffer, or the layer's rectangle of it.
    const int32_t originX = crop ? 0 : render.offsetX, originY = crop ? 0 : render.offsetY;
    const int32_t outWidth = crop ? layerWidth : render.image.width();
    const int32_t outHeight = crop ? layerHeight : render.image.height();
    const OutputWindow window =
        crop ? OutputWindow{-render.offsetX, -render.offsetY, layerWidth - render.offsetX, layerHeight - render.offsetY}
             : OutputWindow{0, 0, render.image.width(), render.image.height()};
    const InverseWarp inverse =
        InvertWarp(render.image, render.offsetX, render.offsetY, layerWidth, layerHeight, window);
    const size_t n = inverse.coverage.size();
    if (options.format == "ffmpeg") {
        std::vector<uint16_t> xs(n, kOutside), ys(n, kOutside);
        for (size_t i = 0; i < n; ++i) {
            if (!(inverse.coverage[i] > 0)) continue;
            const double x = std::floor(double(inverse.x[i])) - originX, y = std::floor(double(inverse.y[i])) - originY;
            if (x < 0 || y < 0 || x >= outWidth || y >= outHeight) continue;
            xs[i] = static_cast<uint16_t>(x);
            ys[i] = static_cast<uint16_t>(y);
        }
        OIIO::ImageSpec spec(layerWidth, layerHeight, 1, OIIO::TypeDesc::UINT16);
        spec.channelnames = {"Y"};
        WriteChannels(MapName(output, 'x'), spec, xs.data());
        WriteChannels(MapName(output, 'y'), spec, ys.data());
        return;
    }
    std::vector<float> pixels(n * 4, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        const float alpha = inverse.coverage[i];
        if (!(alpha > 0)) continue;
        const float t = static_cast<float>(double(inverse.y[i]) / layerHeight);
        pixels[4 * i + 0] = static_cast<float>(double(inverse.x[i]) / layerWidth);
        pixels[4 * i + 1] = options.stOriginBottom ? 1.0f - t : t;
        pixels[4 * i + 3] = alpha;
    }
    OIIO::ImageSpec spec(layerWidth, layerHeight, 4, OIIO::TypeDesc::FLOAT);
    spec.channelnames = {"R", "G", "B", "A"};
    spec.alpha_channel = 3;
    // Positions, not colours: kept as they are, never premultiplied.
    spec.attribute("oiio:UnassociatedAlpha", 1);
    WriteChannels(output, spec, pixels.data());
}
