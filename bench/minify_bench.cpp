// Minification at best quality against OpenCV's INTER_AREA resize: a zone
// plate squeezed to 1/4, 0.3, 1/6 and 1/8 by the module (through our host,
// Quality 10), both compared with the plate's exact area average over each
// output pixel (8 x 8 samples of the analytic plate). Prints PSNR for both
// and their difference; exits 1 when ours falls more than 4 dB behind.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/session.h"

namespace {

constexpr int32_t kSide = 960; // every squeeze below gives a whole number of pixels
constexpr double kPi = 3.14159265358979323846;
constexpr double kAllowedGapDb = 4.0;

// The plate: its local frequency grows with the distance from the centre and
// reaches half a cycle per source pixel at the corners.
double Plate(double x, double y) {
    const double dx = x - kSide / 2.0, dy = y - kSide / 2.0;
    return 0.5 + 0.5 * std::cos(kPi * (dx * dx + dy * dy) / (kSide * std::sqrt(2.0)));
}

// The plate averaged over the square [x0, x0 + size)^2 with n x n samples, 0 to 255.
double Area(double x0, double y0, double size, int n) {
    double sum = 0;
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            sum += Plate(x0 + (i + 0.5) * size / n, y0 + (j + 0.5) * size / n);
    return 255.0 * sum / (n * n);
}

// The stored form of a one-cell mesh that squeezes the layer to `scale`
// towards its top-left corner: big-endian header, then per vertex its point
// and handles up, right, down, left.
std::vector<uint8_t> SqueezeMesh(double scale) {
    std::vector<uint8_t> out;
    const auto put = [&](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(uint8_t(v >> s));
    };
    const auto putFloat = [&](double d) {
        const float f = float(d);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put(bits);
    };
    put(2);
    put(2);
    for (int i = 0; i < 8; ++i)
        out.push_back(0);
    put(StoredMeshMarker);
    const double third = scale / 3;
    for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
            const double x = c * scale, y = r * scale;
            const double up = r ? y - third : y, down = r ? y : y + third;
            const double left = c ? x - third : x, right = c ? x : x + third;
            for (const double v : {x, y, x, up, right, y, x, down, left, y})
                putFloat(v);
        }
    return out;
}

double Psnr(const cv::Mat& a, const cv::Mat& b) {
    const int border = 2; // the anti-aliased outline is not part of the comparison
    const cv::Rect inside(border, border, a.cols - 2 * border, a.rows - 2 * border);
    cv::Mat diff;
    cv::absdiff(a(inside), b(inside), diff);
    diff = diff.mul(diff);
    const double mse = cv::mean(diff)[0];
    return 10.0 * std::log10(255.0 * 255.0 / std::max(mse, 1e-10));
}

} // namespace

int main() {
    // The source: each pixel the plate's mean over it.
    cv::Mat source(kSide, kSide, CV_64F);
    minihost::Image layer(kSide, kSide, minihost::Depth::Bits8);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x) {
            const double v = Area(x, y, 1.0, 4);
            source.at<double>(y, x) = v;
            const int32_t q = int32_t(std::lround(v));
            layer.setPixel(x, y, 255, q, q, q);
        }
    cv::Mat source8;
    source.convertTo(source8, CV_8U);
    for (int y = 0; y < kSide; ++y)
        for (int x = 0; x < kSide; ++x)
            source8.at<uint8_t>(y, x) = uint8_t(layer.at(x, y, minihost::kRed));

    minihost::HostSession session(LATTIFOLD_MODULE_PATH, minihost::Language::English);
    const auto effect = minihost::Effect::Open(session);
    minihost::Instance instance(effect);
    instance.SetSlider(ParamQuality, 10);

    std::printf("%-8s %8s %12s %12s %10s\n", "squeeze", "pixels", "ours dB", "AREA dB", "ours-AREA");
    bool ok = true;
    for (const double scale : {1.0 / 4, 0.3, 1.0 / 6, 1.0 / 8}) {
        const int side = int(std::lround(kSide * scale));
        cv::Mat reference(side, side, CV_64F);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                reference.at<double>(y, x) = Area(x / scale, y / scale, 1.0 / scale, 8);

        instance.SetMeshFromStored(SqueezeMesh(scale));
        minihost::RenderOptions options;
        options.best = true;
        const minihost::RenderResult r = instance.Render(layer, options);
        cv::Mat ours(side, side, CV_64F);
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                ours.at<double>(y, x) = r.image.at(x - r.offsetX, y - r.offsetY, minihost::kRed);

        cv::Mat area8, area;
        cv::resize(source8, area8, cv::Size(side, side), 0, 0, cv::INTER_AREA);
        area8.convertTo(area, CV_64F);

        const double oursDb = Psnr(ours, reference), areaDb = Psnr(area, reference);
        std::printf("%-8.4f %8d %12.2f %12.2f %+10.2f\n", scale, side, oursDb, areaDb, oursDb - areaDb);
        ok = ok && oursDb >= areaDb - kAllowedGapDb;
    }
    if (!ok) std::printf("ours falls more than %.0f dB behind INTER_AREA\n", kAllowedGapDb);
    return ok ? 0 : 1;
}
