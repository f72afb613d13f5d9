// Single-precision plane geometry of the deformation engine: points,
// rectangles, the binomial table, the Bernstein basis and curve splitting.
// y grows downwards everywhere.
#pragma once

#include <cmath>
#include <cstdint>

namespace Deform {

// Serves as both position and vector, which is why differences and scaled values are points too.
struct TPoint {
    float x;
    float y;

    TPoint() = default; // leaves the coordinates unset
    constexpr TPoint(float x_, float y_) : x(x_), y(y_) {}

    friend TPoint operator+(const TPoint& a, const TPoint& b) { return {a.x + b.x, a.y + b.y}; }
    friend TPoint operator-(const TPoint& a, const TPoint& b) { return {a.x - b.x, a.y - b.y}; }
    friend TPoint operator*(const TPoint& a, float s) { return {a.x * s, a.y * s}; }
    TPoint& operator+=(const TPoint& d) {
        x += d.x;
        y += d.y;
        return *this;
    }
    TPoint& operator-=(const TPoint& d) {
        x -= d.x;
        y -= d.y;
        return *this;
    }

    float Distance(const TPoint& q) const;
    float ProjectParameter(const TPoint& a, const TPoint& b) const;
    void ProjectOnto(const TPoint& a, const TPoint& b);
    float DistanceToLine(const TPoint& a, const TPoint& b) const;
    float Normalize();
};

// With y growing downwards, top is the smaller y of an ordinary rectangle. Nothing here enforces
// that order, so Width and Height can be negative.
struct TRect {
    float left;
    float top;
    float right;
    float bottom;

    TRect() = default; // leaves the fields unset
    constexpr TRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}

    static TRect FromPoints(const TPoint& a, const TPoint& b);

    // Only ever grows the rectangle, so it must start from set fields, for instance from
    // FromPoints.
    void Include(const TPoint& p);
    void Offset(const TPoint& d) {
        left += d.x;
        right += d.x;
        top += d.y;
        bottom += d.y;
    }
    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
    TPoint Size() const { return {Width(), Height()}; }
    TPoint TopLeft() const { return {left, top}; }
    TPoint TopRight() const { return {right, top}; }
    TPoint BottomLeft() const { return {left, bottom}; }
    TPoint BottomRight() const { return {right, bottom}; }
    // Maps (0, 0) to the top left and (1, 1) to the bottom right; values beyond that range land
    // outside. With left 10 and right 30, a u of 0.25 gives x = 15.
    TPoint PointAt(float u, float v) const;
    // The right and bottom edges are excluded, so of two rectangles that meet at x = 10 only the
    // right-hand one holds a point there. A NaN coordinate is never inside.
    bool Contains(const TPoint& p) const { return left <= p.x && p.x < right && top <= p.y && p.y < bottom; }
    // Unlike Contains, all four edges may coincide, so a rectangle contains itself.
    bool ContainsRect(const TRect& r) const {
        return left <= r.left && r.right <= right && top <= r.top && r.bottom <= bottom;
    }
    // Compares the float differences exactly, so rounding after an Offset can make equal sizes
    // differ.
    bool SameSize(const TRect& r) const { return Width() == r.Width() && Height() == r.Height(); }
};

extern const TPoint kZeroPoint;
extern const TPoint kFarPoint; // far outside any image: 1.0111111e14 in both fields

// Indexed as value[n][k] for n up to 31; entries with k above n stay 0. The flag lets later
// InitBinomials calls return at once.
struct TBinomialTable {
    int32_t value[32][32];
    bool filled;
};
extern const TBinomialTable& kBinomial; // read-only: InitBinomials fills it

void InitBinomials();
float Bernstein(float t, int i, int n);
void SplitCurve(float t, int count, const TPoint* in, TPoint* left, TPoint* right);
void ElevateQuadratic(TPoint* p);

} // namespace Deform
