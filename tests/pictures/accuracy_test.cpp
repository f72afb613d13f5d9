// The command's default quality against the exact surface of the mesh, on
// HD and 4K layers: every opaque pixel shows content from where the surface
// puts it, no hole opens, and a keyframed move runs at constant speed. The
// layer's red and green channels name each pixel's column and row, so the
// nearest renderer's output says which source pixel it copied.
//
// These render and check millions of pixels; under the sanitizers, whose
// runs cover the same code through the table of meshes, they are skipped.
#include <thread>

#include "pictures_fixture.h"

using namespace minihost;
using namespace pictures;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The command's default for new work.
constexpr int32_t kDefaultQuality = 10;

// Opaque, 16-bit, red = column and green = row (both below 32768).
Image PositionLayer(int32_t w, int32_t h) {
    Image image(w, h, Depth::Bits16);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.setPixel(x, y, kMaxValue16, x, y, 0);
    return image;
}

// Red and green are 16 times the position of each pixel's centre, so that
// the bilinear sample of best quality names the source position it was
// taken at, to a 32nd of a pixel.
constexpr int32_t kFine = 16;
Image FinePositionLayer(int32_t w, int32_t h) {
    Image image(w, h, Depth::Bits16);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            image.setPixel(x, y, kMaxValue16, kFine * x + kFine / 2, kFine * y + kFine / 2, 0);
    return image;
}

// Rows [0, height) cut among the hardware's threads.
void ForRows(int32_t height, const std::function<void(int32_t, int32_t)>& rows) {
    const int32_t n = std::max(1, std::min(8, int32_t(std::thread::hardware_concurrency())));
    std::vector<std::thread> threads;
    for (int32_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] { rows(height * i / n, height * (i + 1) / n); });
    for (std::thread& t : threads)
        t.join();
}

struct Accuracy {
    int64_t opaque = 0, within = 0, holes = 0;
    double worst = 0; // output pixels beyond the allowance, at the worst pixel
};

Accuracy Measure(const RenderResult& r, const Mesh& mesh, int32_t w, int32_t h) {
    const Surface surface(mesh, w, h, r.offsetX, r.offsetY);
    const Coverage coverage(surface, w, h, r.image.width(), r.image.height(), 3, 1);
    std::vector<Accuracy> parts(size_t(r.image.height()));
    ForRows(r.image.height(), [&](int32_t from, int32_t to) {
        for (int32_t y = from; y < to; ++y) {
            Accuracy& a = parts[size_t(y)];
            for (int32_t x = 0; x < r.image.width(); ++x) {
                if (r.image.at(x, y, kAlpha) == 0) {
                    // A hole where the exact surface reaches well inside the layer.
                    if (coverage.Interior(x, y))
                        for (const Pt& p : surface.Inverse({x + 0.5, y + 0.5}))
                            if (p.x > 1 && p.y > 1 && p.x < w - 1 && p.y < h - 1) {
                                ++a.holes;
                                break;
                            }
                    continue;
                }
                // Where the copied source pixel's centre belongs.
                const double sx = r.image.at(x, y, kRed) + 0.5, sy = r.image.at(x, y, kGreen) + 0.5;
                const Pt at = surface.At(sx, sy);
                const double miss = std::hypot(at.x - (x + 0.5), at.y - (y + 0.5));
                const double allowed = 0.75 * surface.Stretch(sx, sy) + 0.5;
                ++a.opaque;
                a.within += miss <= allowed;
                a.worst = std::max(a.worst, miss - allowed);
            }
        }
    });
    Accuracy all;
    for (const Accuracy& a : parts) {
        all.opaque += a.opaque;
        all.within += a.within;
        all.holes += a.holes;
        all.worst = std::max(all.worst, a.worst);
    }
    return all;
}

} // namespace

using Accurate = EffectTest;

TEST_F(Accurate, TheDefaultQualityLandsOnTheExactSurfaceAtHDAnd4K) {
    if (kSanitized) GTEST_SKIP() << "millions of pixels; the table of meshes covers this code under the sanitizers";
    instance->SetSlider(ParamQuality, kDefaultQuality);
    struct Case {
        const char* name;
        int32_t width, height;
        Mesh mesh;
    };
    const Case cases[] = {
        {"gentle, 1920 x 1080", 1920, 1080, FromMap(5, 5, Gentle)},
        {"swirl, 1920 x 1080", 1920, 1080, FromMap(7, 7, Swirl)},
        {"gentle, 3840 x 2160", 3840, 2160, FromMap(5, 5, Gentle)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseMesh(c.mesh);
        const RenderResult r = instance->Render(PositionLayer(c.width, c.height), {});
        const Accuracy a = Measure(r, c.mesh, c.width, c.height);
        EXPECT_GT(a.opaque, int64_t(c.width) * c.height * 9 / 10);
        EXPECT_GE(double(a.within), 0.999 * double(a.opaque))
            << a.opaque - a.within << " of " << a.opaque << " pixels beyond 0.75 J + 0.5, the worst by " << a.worst;
        EXPECT_EQ(a.holes, 0);
        std::printf("%s: %.4f %% of %lld opaque pixels within 0.75 J + 0.5, %lld holes\n", c.name,
                    100.0 * double(a.within) / double(a.opaque), static_cast<long long>(a.opaque),
                    static_cast<long long>(a.holes));
    }
}

// Between two keyframes every point of the surface moves in a straight line
// at constant speed; so must the content, frame by frame, at the default
// quality. Each frame's offset from the exact surface of the in-between mesh
// is averaged over regions of the output; from one frame to the next it must
// stay put, or the content's step would stray by as much. At best quality:
// the nearest pixel snaps content to whole pixels by design.
TEST_F(Accurate, AKeyframedMoveRunsAtConstantSpeed) {
    if (kSanitized) GTEST_SKIP() << "24 HD frames; the table of meshes covers this code under the sanitizers";
    instance->SetSlider(ParamQuality, kDefaultQuality);
    // Interpolated on the keyframes' own grid.
    instance->SetSlider(ParamRows, 4);
    instance->SetSlider(ParamColumns, 4);
    constexpr int32_t kW = 1920, kH = 1080, kFrames = 24, kRegion = 240;
    const Mesh from = FromMap(5, 5, Gentle);
    const Mesh to = FromMap(5, 5, [](Pt p) {
        const Pt g = Gentle(Gentle(p));
        return Pt{g.x + 0.04, g.y + 0.02 * p.x};
    });
    KeyMesh(0, from);
    KeyMesh(1, to);
    const Image layer = FinePositionLayer(kW, kH);
    RenderOptions options;
    options.best = true;
    constexpr int32_t kColumns = kW / kRegion + 2, kRows = kH / kRegion + 2;
    std::vector<Pt> previous;
    double worst = 0;
    for (int32_t f = 0; f <= kFrames; ++f) {
        const double t = double(f) / kFrames;
        options.time = t;
        const RenderResult r = instance->Render(layer, options);
        const Surface surface(testmesh::Blend(from, to, t), kW, kH, r.offsetX, r.offsetY);
        std::vector<double> sum(size_t(kColumns * kRows) * 3);
        for (int32_t y = 0; y < r.image.height(); ++y)
            for (int32_t x = 0; x < r.image.width(); ++x) {
                if (r.image.at(x, y, kAlpha) != kMaxValue16) continue; // the outline's colour is not a position
                const Pt at =
                    surface.At(r.image.at(x, y, kRed) / double(kFine), r.image.at(x, y, kGreen) / double(kFine));
                const int32_t cx = std::clamp((x + r.offsetX) / kRegion, 0, kColumns - 1);
                const int32_t cy = std::clamp((y + r.offsetY) / kRegion, 0, kRows - 1);
                double* s = &sum[size_t(cy * kColumns + cx) * 3];
                s[0] += at.x - (x + 0.5);
                s[1] += at.y - (y + 0.5);
                s[2] += 1;
            }
        std::vector<Pt> offsets;
        for (size_t k = 0; k < sum.size(); k += 3)
            offsets.push_back(sum[k + 2] > 1000 ? Pt{sum[k] / sum[k + 2], sum[k + 1] / sum[k + 2]} : Pt{});
        for (size_t k = 0; k < previous.size(); ++k)
            if (sum[3 * k + 2] > 1000)
                worst = std::max(worst, std::hypot(offsets[k].x - previous[k].x, offsets[k].y - previous[k].y));
        previous = offsets;
    }
    std::printf("largest stray of a frame's step: %.3f pixels\n", worst);
    EXPECT_LE(worst, 0.1) << "pixels a frame's step strays from the surface's own";
}

// A strong swirl (up to 3 radians at the centre) on a 15 x 15 mesh at best
// quality: a float layer holds each pixel centre's own coordinates, so each
// opaque output pixel names the source position its bilinear sample took,
// and the exact surface says where that position belongs. The table is of
// the miss against the subdivision tolerance (a quarter pixel at Quality 10).
// The tolerance bounds how far a piece's control net strays from straight,
// evenly spaced lines, not where content lands inside the piece: the two
// flat triangles of a piece miss the curved surface in their middles by up
// to about three times the tolerance (measured: 96.6 % of pixels within it,
// 99.98 % within twice it, the worst 0.76 pixels at 4K). Fringes over edges
// two patches share, which drew lines of up to 1.3 pixels, are gone.
TEST_F(Accurate, AStrongSwirlAtBestQualityLandsWithinTheTolerance) {
    if (kSanitized) GTEST_SKIP() << "millions of pixels; the table of meshes covers this code under the sanitizers";
    instance->SetSlider(ParamQuality, kDefaultQuality);
    const Mesh swirl = FromMap(15, 15, [](Pt p) {
        const double dx = p.x - 0.5, dy = p.y - 0.5, r = std::sqrt(dx * dx + dy * dy);
        const double a = 3 * std::pow(std::max(0.0, 1 - r / 0.7), 2);
        return Pt{0.5 + dx * std::cos(a) - dy * std::sin(a), 0.5 + dx * std::sin(a) + dy * std::cos(a)};
    });
    UseMesh(swirl);
    constexpr double kTolerance = 0.25;
    RenderOptions options;
    options.best = true;
    for (const auto& [w, h] : {std::pair{1920, 1080}, std::pair{3840, 2160}}) {
        SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
        Image layer(w, h, Depth::Float);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                float* p = layer.row<float>(y) + 4 * x;
                p[kAlpha] = 1, p[kRed] = float(x) + 0.5f, p[kGreen] = float(y) + 0.5f, p[kBlue] = 0;
            }
        const RenderResult r = instance->Render(layer, options);
        const Surface surface(swirl, w, h, r.offsetX, r.offsetY);
        std::vector<std::array<double, 4>> parts(size_t(r.image.height())); // covered, within, within 2x, worst
        ForRows(r.image.height(), [&](int32_t from, int32_t to) {
            for (int32_t y = from; y < to; ++y) {
                const float* row = r.image.row<float>(y);
                auto& part = parts[size_t(y)];
                for (int32_t x = 0; x < r.image.width(); ++x) {
                    if (row[4 * x + kAlpha] != 1.0f) continue; // the outline mixes in transparency
                    const Pt at = surface.At(row[4 * x + kRed], row[4 * x + kGreen]);
                    const double miss = std::hypot(at.x - (x + 0.5), at.y - (y + 0.5));
                    part[0] += 1;
                    part[1] += miss <= kTolerance;
                    part[2] += miss <= 2 * kTolerance;
                    part[3] = std::max(part[3], miss);
                }
            }
        });
        std::array<double, 4> all{};
        for (const auto& part : parts) {
            for (int k = 0; k < 3; ++k)
                all[size_t(k)] += part[size_t(k)];
            all[3] = std::max(all[3], part[3]);
        }
        std::printf("strong swirl %d x %d, best, Quality 10: %.3f %% of %.0f covered pixels within %.2f px, "
                    "%.4f %% within %.2f px, the worst %.3f px\n",
                    w, h, 100 * all[1] / all[0], all[0], kTolerance, 100 * all[2] / all[0], 2 * kTolerance, all[3]);
        EXPECT_GE(all[1], 0.965 * all[0]);
        EXPECT_GE(all[2], 0.9995 * all[0]);
        EXPECT_LE(all[3], 3 * kTolerance + 0.05);
    }
}
