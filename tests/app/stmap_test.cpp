// `lattifold stmap`: the map holds, at every covered output pixel, the source
// position that the mesh's bicubic surface sends to that pixel's centre,
// within the tolerance the render itself keeps.
#include <cmath>

#include <nlohmann/json.hpp>

#include "command.h"
#include "minihost/instance_fixture.h"

namespace apptest {
namespace {

// HD in release builds; a smaller layer under the sanitizers, where the
// millions of inversions would take minutes.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kW = 480, kH = 270;
#else
constexpr int kW = 1920, kH = 1080;
#endif
// The map is the render's own warp, so it is as close to the exact surface as
// the render: at the command's default Quality 10 the shards' subdivision
// tolerance is a quarter pixel, and their linear interpolation between corners
// adds to it inside each shard.
constexpr double kTolerance = 0.5;

// A gentle wave over 4 x 4 cells: every inner vertex moved a little, handles along.
testmesh::Mesh Wave() {
    testmesh::Mesh m = testmesh::Identity(5, 5);
    for (int r = 1; r < 4; ++r)
        for (int c = 1; c < 4; ++c)
            testmesh::MoveVertex(m, r, c, 0.012 * std::sin(1.7 * r + c), 0.015 * std::cos(2.3 * c - r));
    m.at(2, 2).right.y += 0.02;
    m.at(2, 2).left.y -= 0.02;
    return m;
}

// The layer position (in pixels) that the surface sends to output point
// (px, py), found by Newton's method from a starting guess.
testmesh::Pt Invert(const testmesh::Mesh& m, double px, double py, testmesh::Pt guess) {
    testmesh::Pt uv{guess.x / kW, guess.y / kH};
    for (int i = 0; i < 8; ++i) {
        const double e = 1e-6;
        const testmesh::Pt p = testmesh::Surface(m, uv.x, uv.y);
        const testmesh::Pt pu = testmesh::Surface(m, uv.x + e, uv.y), pv = testmesh::Surface(m, uv.x, uv.y + e);
        const double a = (pu.x - p.x) * kW / e, b = (pv.x - p.x) * kW / e;
        const double c = (pu.y - p.y) * kH / e, d = (pv.y - p.y) * kH / e;
        const double rx = px - p.x * kW, ry = py - p.y * kH, det = a * d - b * c;
        uv.x += (d * rx - b * ry) / det;
        uv.y += (a * ry - c * rx) / det;
    }
    return {uv.x * kW, uv.y * kH};
}

TEST(Stmap, PositionsLieOnTheExactSurface) {
    Scratch dir;
    const testmesh::Mesh mesh = Wave();
    const std::vector<uint8_t> stored = testmesh::Stored(mesh);
    WriteBytes(dir / "wave.lmesh", stored);
    const std::vector<std::string> common = {
        "--size", std::to_string(kW) + "x" + std::to_string(kH), "--mesh", "wave.lmesh", "--rows", "4", "--columns",
        "4"};
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.end(), common.begin(), common.end());
        return args;
    };
    const auto runs =
        dir.RunAll({with({"stmap", "-o", "top.exr", "--st-origin", "top"}), with({"stmap", "-o", "bottom.exr"})});
    for (const Outcome& o : runs)
        ASSERT_EQ(o.status, 0) << o.err;
    const Pixels top = ReadImage(dir / "top.exr"), bottom = ReadImage(dir / "bottom.exr");
    ASSERT_EQ(top.channels, 4);
    EXPECT_EQ(top.type, OIIO::TypeDesc::FLOAT);
    EXPECT_EQ(top.fullWidth, kW);
    EXPECT_EQ(top.fullHeight, kH);

    double worst = 0;
    int64_t covered = 0, over = 0;
    for (int y = 0; y < top.height; ++y)
        for (int x = 0; x < top.width; ++x) {
            const float alpha = top.at(x, y, 3);
            ASSERT_EQ(alpha, bottom.at(x, y, 3));
            if (alpha < 1) continue;
            const double s = top.at(x, y, 0), t = top.at(x, y, 1);
            // Bottom origin: the same position with t counted from the bottom row.
            ASSERT_NEAR(bottom.at(x, y, 1), 1 - t, 1e-6) << x << ", " << y;
            ASSERT_EQ(bottom.at(x, y, 0), s);
            const testmesh::Pt mapped{s * kW, t * kH};
            const double px = x + top.x + 0.5, py = y + top.y + 0.5;
            const testmesh::Pt exact = Invert(mesh, px, py, mapped);
            const double error = std::hypot(exact.x - mapped.x, exact.y - mapped.y);
            worst = std::max(worst, error);
            over += error > kTolerance;
            ++covered;
        }
    EXPECT_GT(covered, int64_t{kW} * kH * 9 / 10);
    EXPECT_LT(worst, 2 * kTolerance);
    EXPECT_LE(over, covered / 1000) << "worst " << worst << " px over " << covered << " covered pixels";
    RecordProperty("worst_px", std::to_string(worst));
}

// The inverse map: every layer pixel's output position, checked against the
// surface evaluated at the pixel's centre (no inversion needed this way).
struct InverseRun {
    const char* what;
    std::vector<std::string> args;
    bool crop, bottom, ffmpeg;
};

// Pushed out past the layer on the right and the top, so --crop loses some.
testmesh::Mesh PushedWave() {
    testmesh::Mesh m = Wave();
    for (int r = 0; r < 5; ++r)
        testmesh::MoveVertex(m, r, 4, 0.05, 0);
    for (int c = 0; c < 5; ++c)
        testmesh::MoveVertex(m, 0, c, 0, -0.04);
    return m;
}

// One cell stretched to 1.2 layer widths, the next folded back over it: what
// it covers of the first (output x from 1.0 to 1.2) is hidden.
testmesh::Mesh Folded() {
    testmesh::Mesh m = testmesh::Identity(2, 3);
    for (int r = 0; r < 2; ++r) {
        testmesh::MoveVertex(m, r, 1, 0.7, 0);
        m.at(r, 1).right.x = 1.2 - 0.2 / 3;
        m.at(r, 2).left.x = 1.0 + 0.2 / 3;
    }
    return m;
}

TEST(Stmap, InverseGivesEachLayerPixelsPlaceInTheOutput) {
    constexpr int w = 480, h = 270;
    Scratch dir;
    const testmesh::Mesh mesh = PushedWave();
    WriteBytes(dir / "wave.lmesh", testmesh::Stored(mesh));
    const std::vector<std::string> common = {"stmap",  "--size", "480x270",   "--mesh", "wave.lmesh",
                                             "--rows", "4",      "--columns", "4",      "--inverse"};
    const std::vector<InverseRun> cases = {
        {"top", {"-o", "top.exr", "--st-origin", "top"}, false, false, false},
        {"bottom", {"-o", "bottom.exr"}, false, true, false},
        {"crop", {"-o", "crop.exr", "--st-origin", "top", "--crop"}, true, false, false},
        {"ffmpeg", {"-o", "ff.png", "--format", "ffmpeg"}, false, false, true},
        {"ffmpeg crop", {"-o", "ffc.png", "--format", "ffmpeg", "--crop"}, true, false, true},
    };
    std::vector<std::vector<std::string>> runs;
    for (const InverseRun& c : cases) {
        std::vector<std::string> args = common;
        args.insert(args.end(), c.args.begin(), c.args.end());
        runs.push_back(args);
    }
    // Where render puts the grown output, for the ffmpeg maps' indices.
    WriteImage(dir / "layer.png", w, h, 4, OIIO::TypeDesc::UINT8, Pattern);
    runs.push_back({"render", "layer.png", "-o", "out.png", "--mesh", "wave.lmesh", "--rows", "4", "--columns", "4",
                    "--report", "r.json"});
    const auto outcomes = dir.RunAll(runs);
    for (const Outcome& o : outcomes)
        ASSERT_EQ(o.status, 0) << o.err;
    const auto report = nlohmann::json::parse(ReadText(dir / "r.json"));
    const int offsetX = report["offsetX"], offsetY = report["offsetY"];
    const int outWidth = report["width"], outHeight = report["height"];
    ASSERT_LT(offsetY, 0) << "the mesh does not push the output out";

    for (const InverseRun& c : cases) {
        const std::string file = c.args[1];
        // The ffmpeg maps: NAME.x.png and NAME.y.png.
        const auto axis = [&](const char* a) { return dir / (file.substr(0, file.size() - 4) + a + ".png"); };
        const Pixels map = ReadImage(c.ffmpeg ? axis(".x") : dir / file);
        const Pixels ys = c.ffmpeg ? ReadImage(axis(".y")) : map;
        ASSERT_EQ(map.width, w) << c.what;
        ASSERT_EQ(map.height, h) << c.what;
        EXPECT_EQ(map.x, 0) << c.what;
        double worst = 0;
        int64_t checked = 0, over = 0, missed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const testmesh::Pt p = testmesh::Surface(mesh, (x + 0.5) / w, (y + 0.5) / h);
                const double px = p.x * w, py = p.y * h;
                // Off the cropped output (a pixel's margin either way is left out).
                const bool outside = px < 0 || py < 0 || px > w || py > h;
                const bool near = px < 1 || py < 1 || px > w - 1 || py > h - 1;
                if (c.crop && near && !outside) continue;
                const bool edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
                // Only a position between the output's outermost pixel centres is surely drawn.
                const bool surely =
                    px > offsetX + 1 && py > offsetY + 1 && px < offsetX + outWidth - 1 && py < offsetY + outHeight - 1;
                if (c.ffmpeg) {
                    if (!c.crop && !surely) continue;
                    const int ix = int(map.at(x, y, 0) * 65535 + 0.5), iy = int(ys.at(x, y, 0) * 65535 + 0.5);
                    if (c.crop && outside) {
                        EXPECT_EQ(ix, 65535) << c.what << " " << x << ", " << y;
                        continue;
                    }
                    const double ox = c.crop ? px : px - offsetX, oy = c.crop ? py : py - offsetY;
                    // The pixel holding the position, or its neighbour where it lies near their border.
                    const bool same =
                        std::abs(ix + 0.5 - ox) <= 0.5 + kTolerance && std::abs(iy + 0.5 - oy) <= 0.5 + kTolerance;
                    over += !same;
                    ++checked;
                    continue;
                }
                const float alpha = map.at(x, y, 3);
                if (c.crop && outside) {
                    EXPECT_EQ(alpha, 0) << c.what << " " << x << ", " << y;
                    continue;
                }
                if (!(alpha > 0)) {
                    missed += surely;
                    continue;
                }
                if (!edge) {
                    EXPECT_EQ(alpha, 1) << c.what << " " << x << ", " << y;
                }
                const double t = map.at(x, y, 1);
                const double mx = map.at(x, y, 0) * w, my = (c.bottom ? 1 - t : t) * h;
                const double error = std::hypot(mx - px, my - py);
                worst = std::max(worst, error);
                over += error > kTolerance;
                ++checked;
            }
        EXPECT_EQ(missed, 0) << c.what;
        EXPECT_GT(checked, int64_t{w} * h * 8 / 10) << c.what;
        EXPECT_LE(over, checked / 1000) << c.what << ": worst " << worst << " px over " << checked;
        if (!c.ffmpeg) {
            EXPECT_LT(worst, 2 * kTolerance) << c.what;
        }
    }
}

TEST(Stmap, InverseLeavesWhatAFoldHidesUncovered) {
    constexpr int w = 240, h = 120;
    Scratch dir;
    const testmesh::Mesh mesh = Folded();
    WriteBytes(dir / "fold.lmesh", testmesh::Stored(mesh));
    const Outcome o = dir.Run({"stmap", "--size", "240x120", "--mesh", "fold.lmesh", "--rows", "1", "--columns", "2",
                               "--inverse", "--st-origin", "top", "-o", "fold.exr"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Pixels map = ReadImage(dir / "fold.exr");
    int64_t hidden = 0, shown = 0;
    for (int y = 1; y < h - 1; ++y)
        for (int x = 1; x < w - 1; ++x) {
            const double u = (x + 0.5) / w;
            const double px = testmesh::Surface(mesh, u, (y + 0.5) / h).x * w;
            const float alpha = map.at(x, y, 3);
            // Near the crease the render draws the layer a pixel or two past it, so those show.
            if (u < 0.5 && px > w + 2 && px < 1.2 * w - 4) {
                EXPECT_EQ(alpha, 0) << "hidden under the fold: " << x << ", " << y;
                ++hidden;
            } else if (u > 0.5 + 2.0 / w || px < w - 2) {
                EXPECT_EQ(alpha, 1) << x << ", " << y;
                EXPECT_NEAR(map.at(x, y, 0) * w, px, 2 * kTolerance) << x << ", " << y;
                ++shown;
            }
        }
    EXPECT_GT(hidden, 1000);
    EXPECT_GT(shown, w * h / 2);
}

TEST(Stmap, Usage) {
    Scratch dir;
    const auto runs = dir.RunAll({{"stmap", "--size", "64x48", "-o", "m.exr", "--format", "nuke"},
                                  {"stmap", "--size", "64x", "-o", "m.exr"},
                                  {"stmap", "--size", "64x48", "-o", "m.exr", "--st-origin", "middle"},
                                  {"stmap", "missing.png", "-o", "m.exr"}});
    EXPECT_EQ(runs[0].status, 2) << runs[0].err;
    EXPECT_EQ(runs[1].status, 2) << runs[1].err;
    EXPECT_EQ(runs[2].status, 2) << runs[2].err;
    EXPECT_EQ(runs[3].status, 1) << runs[3].err;
    EXPECT_TRUE(OneErrorLine(runs[3]));
    EXPECT_FALSE(fs::exists(dir / "m.exr"));
}

} // namespace
} // namespace apptest
