#include <cmath>
#include <cstring>

#include "minihost/core.h"
#include "shell/host/corelib.h"

using halvorsk::kErrParam;

namespace {

// Cosine and sine of an angle in degrees, exact at multiples of 90 so that
// quarter turns map grid points onto grid points.
void CosSin(double degrees, double& c, double& s) {
    const double turn = std::fmod(degrees, 360.0);
    const double quarter = turn / 90.0;
    if (quarter == std::floor(quarter)) {
        static constexpr double kCos[4] = {1, 0, -1, 0};
        static constexpr double kSin[4] = {0, 1, 0, -1};
        const int q = (static_cast<int>(quarter) % 4 + 4) % 4;
        c = kCos[q];
        s = kSin[q];
        return;
    }
    const double radians = turn * (M_PI / 180.0);
    c = std::cos(radians);
    s = std::sin(radians);
}

} // namespace

extern "C" {

// Row-major 3 x 3; a point (x, y) maps to (m0 x + m1 y + m2, m3 x + m4 y + m5) / (m6 x + m7 y + m8).
HostError M_SetIdentityMatrix(double* matrix) {
    if (!matrix) return kErrParam;
    static constexpr double kIdentity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::memcpy(matrix, kIdentity, sizeof kIdentity);
    return 0;
}

// Composes a rotation about (cx, cy) after the matrix's present mapping.
HostError M_RotateMatrix(double* matrix, double degrees, double cx, double cy) {
    if (!matrix || !std::isfinite(degrees)) return kErrParam;
    double c, s;
    CosSin(degrees, c, s);
    // Translate -c, rotate, translate +c; (1, 0) turns toward (0, 1).
    const double r[9] = {c, -s, cx - c * cx + s * cy, s, c, cy - s * cx - c * cy, 0, 0, 1};
    double product[9];
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            product[i * 3 + j] = r[i * 3] * matrix[j] + r[i * 3 + 1] * matrix[3 + j] + r[i * 3 + 2] * matrix[6 + j];
    std::memcpy(matrix, product, sizeof product);
    return 0;
}

HostError M_TransformFloatPoints(const double* matrix, int32_t count, double* points) {
    if (!matrix || count < 0 || (count > 0 && !points)) return kErrParam;
    HostError result = 0;
    for (int32_t i = 0; i < count; ++i) {
        const double x = points[2 * i], y = points[2 * i + 1];
        const double w = matrix[6] * x + matrix[7] * y + matrix[8];
        if (w == 0) {
            result = kErrParam; // a point at infinity stays as it was
            continue;
        }
        points[2 * i] = (matrix[0] * x + matrix[1] * y + matrix[2]) / w;
        points[2 * i + 1] = (matrix[3] * x + matrix[4] * y + matrix[5]) / w;
    }
    return result;
}

} // extern "C"
