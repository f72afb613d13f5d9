// `lattifold stmap`: the map holds, at every covered output pixel, the source
// position that the mesh's bicubic surface sends to that pixel's centre,
// within the tolerance the render itself keeps.
#include <cmath>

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
