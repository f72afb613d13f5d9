// Cuts one patch into shards: pieces are split in half until their control
// net is straight and evenly spaced within the tolerance, so that the affine
// mapping over each triangle stands in for the curved patch.
#pragma once

#include "deform/deform.h"
#include "deform/shard.h"

namespace Deform {

// Deeper than any render of a frame up to 30000 pixels a side at tolerance
// 0.25 goes; a piece this deep is emitted as it is, so coordinates that float
// rounding keeps from ever testing flat still end.
constexpr int kMaxSubdivisionDepth = 48;

class TSubdivDeform : public TDeform {
public:
    explicit TSubdivDeform(const TDeform& d);
    TSubdivDeform(const TSubdivDeform& other);
    ~TSubdivDeform() override;

    // The piece containing p, by bisection of the control bounds.
    bool FindParameters(const TPoint& p, float& u, float& v) const override;

    // ---- added virtual operations, in slot order ----
    // Two new heap pieces, the parts [0, t] and [t, 1] along direction
    // (0: across the rows, giving left and right; 1: upper and lower).
    virtual void Split(int direction, TSubdivDeform*& first, TSubdivDeform*& second, float t) const;
    virtual void UpdateFlatness(int direction);
    // The source position mapping to p (distance 0), or, outside the piece,
    // that of the nearest point of its boundary curves and its distance.
    virtual TPoint FindSourcePoint(const TPoint& p, float& distance) const;

    // Appends this piece's shards, depth first; the top-level call is (list, 0, 0).
    void BuildShards(TShardList& list, int direction, int depth);
    // The two shards of a flat piece: A then B.
    void EmitShards(TShardList& list) const;

    // points[line][index] for direction 0, points[index][line] for direction 1.
    TPoint& PointRef(int direction, int line, int index);
    const TPoint& PointRef(int direction, int line, int index) const;
    bool IsLineStraight(int direction, int line) const;
    bool IsUneven(int direction) const;
    // c's source position at t between corners a and b; with snap, its
    // position also moves onto the straight line through them.
    void InterpolateCorner(float t, bool snap, TShardVertex& c, int a, int b) const;

    bool firstRowStraight;
    bool firstColumnStraight;
    bool lastRowStraight;
    bool lastColumnStraight;
    bool columnsFlat;        // no further split needed in direction 1
    bool rowsFlat;           // no further split needed in direction 0
    TShardVertex corners[4]; // top-left, bottom-left, top-right, bottom-right

private:
    bool FindParametersAt(const TPoint& p, float& u, float& v, int direction, int depth) const;
    bool HasAbsurdPoint() const;
    bool IsBelowResolution() const;
};

} // namespace Deform
