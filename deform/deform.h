// The generic free-form deformation: a tensor-product Bezier surface of
// degree at most 3 in u and v over a source rectangle.
//
//   S(u, v) = sum_j sum_i points[j][i] * B(u; i, columns - 1) * B(v; j, rows - 1)
//
// u runs across the columns (x of the source), v across the rows (y); both are
// 0 at the source's left/top edge and 1 at its right/bottom edge. A freshly
// built net is a uniform grid over the source, i.e. the identity mapping.
#pragma once

#include <cstdint>

#include "deform/geometry.h"

namespace Deform {

// Receiver of the curves traced by TraceRowCurve and TraceColumnCurve.
class TPath {
public:
    virtual ~TPath() = default;
    virtual void Clear() = 0;
    virtual void MoveTo(const TPoint& p) = 0;
    virtual void LineTo(const TPoint& p) = 0;
    virtual void CurveTo(const TPoint& control1, const TPoint& control2, const TPoint& end) = 0;
};

// A derivative coefficient whose magnitude is not larger than this counts as 0.
constexpr double kExtremumEpsilon = 0.001;

// Exact extents of Bezier curves of degree 1, 2 and 3.
TRect LineBounds(const TPoint& p0, const TPoint& p1);
TRect QuadraticBounds(const TPoint& p0, const TPoint& p1, const TPoint& p2);
TRect CubicBounds(const TPoint& p0, const TPoint& p1, const TPoint& p2, const TPoint& p3);

class TDeform;

// The area a patch covers, counted again wherever it folds over itself: the
// quads of a probe x probe grid of its points, each by its own size whichever
// way it faces, leaving out quads with a point beyond kMaxCoordinate.
double FoldedArea(const TDeform& patch, int probe);
// At least FoldedArea(patch, probe), from the control net alone and about
// as cheap as one of its points: infinite for a net with a point beyond
// kMaxCoordinate, the exact area for an affine patch (with a margin for the
// rounding of the probe's points).
double FoldedAreaBound(const TDeform& patch, int probe);

// Callers keep 2 <= columns, rows <= 4 and indices in range; nothing checks them.
class TDeform {
public:
    // 4 x 4 over the empty source (which the degenerate-source rule mirrors
    // to (0.125, 0.125, -0.125, -0.125)); meant for arrays that are then
    // assigned. Does not fill the binomial table.
    TDeform();
    // Storage beyond rows x columns is zero.
    TDeform(const TRect& source, int columns, int rows);
    // Copies the used control points only; the rest of the storage is zeroed.
    TDeform(const TDeform& other);
    // Copies every field, all sixteen storage points included.
    TDeform& operator=(const TDeform& other);

    // ---- virtual operations, in slot order ----
    // The order is part of the class's binary form: a derived class or a
    // caller compiled against it reaches each operation by its position in
    // the virtual table, and the derived classes append their own operations
    // after these. So none is moved or removed, and a new one goes last;
    // EmptyHook does nothing but keep its slot, and with it the positions of
    // the operations after it.
    virtual ~TDeform();
    virtual TPoint GetPoint(int column, int row) const;
    virtual void SetPoint(int column, int row, const TPoint& p);
    virtual int GetColumns() const;
    virtual int GetRows() const;
    virtual TRect GetSourceRect() const;
    // Continues the surface as the same polynomial to parameter t on one axis
    // (0: u, 1: v); t within [0, 1] changes nothing.
    virtual void Extend(int axis, float t);
    // A straight strip continuing one edge outwards by |distance|: axis 0 is
    // the right edge (distance >= 0) or the left edge, any other axis the
    // bottom or the top edge. The caller owns the result.
    virtual TDeform* NewEdgeExtension(int axis, float distance) const;
    virtual void ResetPoints();
    virtual void TraceRowCurve(TPath& path, float v) const;
    virtual void TraceColumnCurve(TPath& path, float u) const;
    virtual TPoint MapPoint(const TPoint& p) const;
    // Control points move by (-dx, -dy); the source moves by sourceOffset.
    virtual void Translate(float dx, float dy, TPoint sourceOffset);
    virtual void SetTolerance(float value);
    virtual float GetTolerance() const;
    virtual TRect GetDomainRect() const;
    virtual TRect GetControlBounds() const;
    virtual TRect GetDeformedBounds() const;
    // Inverse mapping by a two-level grid search; false when p is outside the
    // surface (u and v are then unspecified).
    virtual bool FindParameters(const TPoint& p, float& u, float& v) const;
    virtual void MovePointByCurves(const float& u, const float& v, const TPoint& target);
    virtual void MovePoint(const float& u, const float& v, const TPoint& target);
    virtual TPoint Evaluate(float u, float v) const;
    virtual void EmptyHook(intptr_t, intptr_t, intptr_t);
    virtual void TaperRows(double amount);
    virtual void TaperColumns(double amount);
    virtual void Scale(const TPoint& factors);
    virtual int GetHandleCount() const;
    virtual int FindNearestHandle(const TPoint& p) const;
    virtual TPoint GetHandle(int index) const;
    virtual void SetHandle(const TPoint& p, int index);

    // ---- helpers ----
    // out[0 .. columns - 1]: the control points of the iso-curve of constant v.
    void EvaluateColumns(float v, TPoint* out) const;
    // (u, v) of a point of the source rectangle.
    TPoint ToParameters(const TPoint& p) const;
    // Clears the path and feeds it one segment of count (2 to 4) control
    // points; a quadratic is elevated in place, so pts must hold 4 points.
    static void EmitCurve(TPath& path, TPoint* pts, int count);

    int32_t columns; // control points per row (u direction), 2 to 4
    int32_t rows;    // control points per column (v direction), 2 to 4
    float tolerance; // flatness limit of subdivision
    TRect source;
    TPoint points[4][4]; // [row][column]; only rows x columns are meaningful

private:
    void ApplyDegenerateSourceRule();
};

} // namespace Deform
