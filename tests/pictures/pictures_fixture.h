// Meshes made from smooth maps of the unit square, the exact surface of a
// mesh with its inverse (Newton's method on the bicubic patches), coverage
// masks, and golden frames as PAM files.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "minihost/instance_fixture.h"

namespace pictures {

using testmesh::Mesh;
using testmesh::Pt;

// A map of normalised layer positions, applied to every point of an
// identity mesh (vertices and handles alike).
using Map = std::function<Pt(Pt)>;

inline Mesh FromMap(int32_t rows, int32_t columns, const Map& f) {
    Mesh m = testmesh::Identity(rows, columns);
    for (testmesh::Vertex& v : m.v)
        for (Pt* p : {&v.point, &v.up, &v.right, &v.down, &v.left})
            *p = f(*p);
    return m;
}

constexpr double kPi = 3.14159265358979323846;

// A soft wave, everything moves a little.
inline Pt Gentle(Pt p) {
    return {p.x + 0.03 * std::sin(2 * kPi * p.y) * std::sin(kPi * p.x),
            p.y + 0.025 * std::sin(2 * kPi * p.x) * std::sin(kPi * p.y)};
}

// A turn about the centre that fades out towards the corners.
inline Pt Swirl(Pt p) {
    const double dx = p.x - 0.5, dy = p.y - 0.5, r = std::sqrt(dx * dx + dy * dy);
    const double a = 1.2 * std::max(0.0, 0.7 - r);
    return {0.5 + dx * std::cos(a) - dy * std::sin(a), 0.5 + dx * std::sin(a) + dy * std::cos(a)};
}

// The right 30 % folds back over the page.
inline Pt Fold(Pt p) { return {p.x <= 0.7 ? p.x : 0.7 - 0.9 * (p.x - 0.7), p.y}; }

// The bottom-right corner rolls back over the page along a diagonal.
inline Pt PageCurl(Pt p) {
    const double nx = 0.70710678, ny = 0.70710678; // across the crease
    const double d = (p.x * nx + p.y * ny) - 1.05; // beyond the crease when > 0
    if (d <= 0) return p;
    const double radius = 0.08, bend = std::min(d / radius, kPi);
    double back = radius * std::sin(bend);
    if (d > kPi * radius) back = -(d - kPi * radius); // flat again, running back over the page
    const double move = back - d;
    return {p.x + move * nx, p.y + move * ny};
}

struct NamedMesh {
    const char* name;
    Mesh mesh;
    bool slantedOutline; // some of the outline runs off the pixel grid, so best quality softens it
};

// The table of meshes the pictures are pinned on.
inline std::vector<NamedMesh> MeshTable() {
    return {
        {"identity", testmesh::Identity(4, 4), false}, {"gentle", FromMap(5, 5, Gentle), true},
        {"swirl", FromMap(7, 7, Swirl), true},         {"fold", FromMap(3, 11, Fold), false},
        {"page_curl", FromMap(9, 9, PageCurl), true},
    };
}

// The exact surface of a mesh in output pixels, and its inverse.
class Surface {
public:
    // Each cell's 4 x 4 net, built from the vertices as testmesh::Surface does.
    Surface(const Mesh& m, double width, double height, double offsetX, double offsetY)
        : mesh_(m), w_(width), h_(height), ox_(offsetX), oy_(offsetY) {
        const auto sum = [](Pt p, Pt q, Pt o) { return Pt{p.x + q.x - o.x, p.y + q.y - o.y}; };
        for (int r = 0; r + 1 < m.rows; ++r)
            for (int c = 0; c + 1 < m.columns; ++c) {
                const testmesh::Vertex &a = m.at(r, c), &b = m.at(r, c + 1), &d = m.at(r + 1, c),
                                       &e = m.at(r + 1, c + 1);
                nets_.push_back({{{a.point, a.right, b.left, b.point},
                                  {a.down, sum(a.right, a.down, a.point), sum(b.down, b.left, b.point), b.down},
                                  {d.up, sum(d.right, d.up, d.point), sum(e.left, e.up, e.point), e.up},
                                  {d.point, d.right, e.left, e.point}}});
            }
    }

    // Output position of layer pixel position (x, y): the bicubic patch of
    // the cell that holds it (as testmesh::Surface evaluates it, without pow).
    Pt At(double x, double y) const {
        const int cells = mesh_.columns - 1, rows = mesh_.rows - 1;
        const double u = std::clamp(x / w_, 0.0, 1.0) * cells, v = std::clamp(y / h_, 0.0, 1.0) * rows;
        const int c = std::min(int(u), cells - 1), r = std::min(int(v), rows - 1);
        const double s = u - c, t = v - r;
        const double bs[4] = {(1 - s) * (1 - s) * (1 - s), 3 * s * (1 - s) * (1 - s), 3 * s * s * (1 - s), s * s * s};
        const double bt[4] = {(1 - t) * (1 - t) * (1 - t), 3 * t * (1 - t) * (1 - t), 3 * t * t * (1 - t), t * t * t};
        const auto& net = nets_[size_t(r * cells + c)];
        Pt p;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                p.x += bt[i] * bs[j] * net[size_t(i)][size_t(j)].x;
                p.y += bt[i] * bs[j] * net[size_t(i)][size_t(j)].y;
            }
        return {p.x * w_ - ox_, p.y * h_ - oy_};
    }

    // The largest stretch of the map at layer position (x, y): the larger
    // singular value of its derivative, output pixels per layer pixel.
    double Stretch(double x, double y) const {
        const double e = 0.25;
        const Pt a = At(x - e, y), b = At(x + e, y), c = At(x, y - e), d = At(x, y + e);
        const double ux = (b.x - a.x) / (2 * e), uy = (b.y - a.y) / (2 * e);
        const double vx = (d.x - c.x) / (2 * e), vy = (d.y - c.y) / (2 * e);
        const double s = ux * ux + uy * uy + vx * vx + vy * vy, det = ux * vy - uy * vx;
        return std::sqrt((s + std::sqrt(std::max(0.0, s * s - 4 * det * det))) / 2);
    }

    // Every layer position whose image is output position q: Newton's method
    // from a grid of starts in every cell, one answer per distinct root.
    std::vector<Pt> Inverse(Pt q) const {
        std::vector<Pt> roots;
        const int cells = mesh_.columns - 1, rows = mesh_.rows - 1;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cells; ++c)
                for (double s : {0.25, 0.75})
                    for (double t : {0.25, 0.75}) {
                        const std::optional<Pt> p = Newton(q, (c + s) * w_ / cells, (r + t) * h_ / rows);
                        if (!p) continue;
                        bool known = false;
                        for (const Pt& o : roots)
                            known = known || std::hypot(o.x - p->x, o.y - p->y) < 1e-3;
                        if (!known) roots.push_back(*p);
                    }
        return roots;
    }

private:
    std::optional<Pt> Newton(Pt q, double x, double y) const {
        for (int i = 0; i < 30; ++i) {
            const Pt f = At(x, y);
            const double rx = f.x - q.x, ry = f.y - q.y;
            if (rx * rx + ry * ry < 1e-12)
                return x >= 0 && y >= 0 && x <= w_ && y <= h_ ? std::optional<Pt>(Pt{x, y}) : std::nullopt;
            const double e = 1e-4;
            const Pt fx = At(x + e, y), fy = At(x, y + e);
            const double a = (fx.x - f.x) / e, b = (fy.x - f.x) / e, c = (fx.y - f.y) / e, d = (fy.y - f.y) / e;
            const double det = a * d - b * c;
            if (std::fabs(det) < 1e-12) return std::nullopt;
            double dx = (d * rx - b * ry) / det, dy = (a * ry - c * rx) / det;
            const double step = std::hypot(dx, dy), most = 0.25 * std::max(w_, h_);
            if (step > most) {
                dx *= most / step;
                dy *= most / step;
            }
            x = std::clamp(x - dx, -1.0, w_ + 1);
            y = std::clamp(y - dy, -1.0, h_ + 1);
        }
        return std::nullopt;
    }

    Mesh mesh_;
    double w_, h_, ox_, oy_;
    std::vector<std::array<std::array<Pt, 4>, 4>> nets_;
};

// Output pixels the exact surface covers, found forwards by sampling the
// layer `density` times per pixel each way; then those whose whole
// neighbourhood of `reach` pixels is covered too, the interior of the union.
struct Coverage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> covered, interior;

    Coverage(const Surface& surface, int32_t layerW, int32_t layerH, int32_t outW, int32_t outH, int density, int reach)
        : width(outW), height(outH), covered(size_t(outW) * outH), interior(size_t(outW) * outH) {
        for (int j = 0; j <= layerH * density; ++j)
            for (int i = 0; i <= layerW * density; ++i) {
                const Pt p = surface.At(double(i) / density, double(j) / density);
                const int x = int(std::floor(p.x)), y = int(std::floor(p.y));
                if (x >= 0 && y >= 0 && x < outW && y < outH) covered[size_t(y) * outW + x] = 1;
            }
        for (int y = 0; y < outH; ++y)
            for (int x = 0; x < outW; ++x) {
                bool all = true;
                for (int dy = -reach; dy <= reach && all; ++dy)
                    for (int dx = -reach; dx <= reach && all; ++dx) {
                        const int nx = x + dx, ny = y + dy;
                        all = nx >= 0 && ny >= 0 && nx < outW && ny < outH && covered[size_t(ny) * outW + nx];
                    }
                interior[size_t(y) * outW + x] = all;
            }
    }
    bool Interior(int32_t x, int32_t y) const { return interior[size_t(y) * width + x] != 0; }
};

// ---- golden frames: PAM files (netpbm's four-channel format, alpha first
// as the module keeps it, 8-bit or 16-bit big-endian) in tests/pictures/golden ----

inline std::string GoldenPath(const std::string& name) {
    return std::string(LATTIFOLD_SOURCE_DIR) + "/tests/pictures/golden/" + name + ".pam";
}

inline std::string EncodePam(const minihost::Image& image) {
    std::string out = "P7\nWIDTH " + std::to_string(image.width()) + "\nHEIGHT " + std::to_string(image.height()) +
                      "\nDEPTH 4\nMAXVAL " + std::to_string(image.maxValue()) + "\nTUPLTYPE ARGB\nENDHDR\n";
    for (int32_t y = 0; y < image.height(); ++y)
        for (int32_t x = 0; x < image.width(); ++x)
            for (int c = 0; c < 4; ++c) {
                const int32_t v = image.at(x, y, c);
                if (image.deep()) out.push_back(char(v >> 8));
                out.push_back(char(v & 0xFF));
            }
    return out;
}

// The picture EncodePam wrote, at `depth`; an empty image when the text is
// not such a picture.
inline minihost::Image DecodePam(const std::string& text, minihost::Depth depth) {
    const size_t end = text.find("ENDHDR\n");
    if (end == std::string::npos) return {};
    std::istringstream header(text.substr(0, end));
    std::string word;
    int32_t width = 0, height = 0, maxValue = 0;
    while (header >> word) {
        if (word == "WIDTH") header >> width;
        if (word == "HEIGHT") header >> height;
        if (word == "MAXVAL") header >> maxValue;
    }
    const size_t bytes = maxValue > 255 ? 2 : 1;
    if (width < 1 || height < 1 || text.size() != end + 7 + bytes * 4 * size_t(width) * size_t(height)) return {};
    minihost::Image image(width, height, depth);
    const auto* p = reinterpret_cast<const uint8_t*>(text.data() + end + 7);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c, p += bytes)
                image.set(x, y, c, bytes == 2 ? (p[0] << 8 | p[1]) : p[0]);
    return image;
}

// LATTIFOLD_UPDATE_GOLDEN=1 rewrites the golden from the picture; otherwise
// they must match byte for byte, and a picture that differs is left beside
// the test's temporary files.
inline void ExpectGolden(const std::string& name, const minihost::Image& image) {
    const std::string picture = EncodePam(image);
    const std::string path = GoldenPath(name);
    if (const char* update = std::getenv("LATTIFOLD_UPDATE_GOLDEN"); update && std::string(update) == "1")
        std::ofstream(path, std::ios::binary) << picture;
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path << " is missing; LATTIFOLD_UPDATE_GOLDEN=1 writes it";
    const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (golden != picture) {
        const std::string actual = ::testing::TempDir() + name + ".actual.pam";
        std::ofstream(actual, std::ios::binary) << picture;
        const minihost::Image expected = DecodePam(golden, image.depth());
        ADD_FAILURE() << "differs from " << path << "; the picture is in " << actual << ": "
                      << (expected.empty() ? "the golden is not a picture"
                                           : pixeltest::SameImage(image, expected).message());
    }
}

} // namespace pictures
