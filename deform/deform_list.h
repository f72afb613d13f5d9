// The patches of one rendering: a grid of TDeform values, row by row, which
// can grow by a row or column of straight edge strips on each side.
#pragma once

#include <cstdint>

#include "deform/deform.h"

namespace Deform {

// The bounds of no patch (inverted), and the bounds of those folded so far
// widened by the next's, as GetGridBounds takes them.
constexpr TRect EmptyBounds() { return {1.0111111e14f, 1.0111111e14f, -1.0111111e14f, -1.0111111e14f}; }
void FoldBounds(TRect& folded, const TRect& next);

// patches is a table of rowCount row arrays of columnCount TDeform values.
// Construction and growth either complete or leave the grid as it was (and
// release what they allocated) before the allocation failure propagates, so
// a grid is always disposable. The table may be null (no rows), and a null
// row is skipped by every operation.
class TDeformList {
public:
    TDeformList(short rowCount, short columnCount);
    // The owner calls DisposePatches first; whatever a forgotten call left
    // is disposed of here.
    virtual ~TDeformList();

    TDeformList(const TDeformList&) = delete;
    TDeformList& operator=(const TDeformList&) = delete;

    // patches[row][column] := patch (its TDeform part); no range check.
    void SetPatch(const TDeform& patch, short row, short column);
    // Strips of width distance; a grid with no patch to extend is unchanged.
    void AddColumnLeft(float distance);
    void AddColumnRight(float distance);
    void AddRowTop(float distance);
    void AddRowBottom(float distance);
    // The rectangle enclosing every deformed patch; inverted (far corners
    // swapped) when there is none.
    void GetGridBounds(TRect& bounds) const;
    // The same, with the patches in rows firstRow .. firstRow + knownRows - 1
    // and columns firstColumn .. firstColumn + knownColumns - 1 measured
    // already: known[r] is what FoldBounds made of row firstRow + r's, left
    // to right from EmptyBounds(), so the result is the very one.
    void GetGridBounds(TRect& bounds, const TRect* known, int firstRow, int firstColumn, int knownRows,
                       int knownColumns) const;
    void DisposePatches();
    // The edges (kEdgeLeft...) of patch (row, column) that lie on the grid's outline.
    int32_t OutlineEdges(int row, int column) const;

    int16_t rowCount;
    int16_t columnCount;
    TDeform** patches;

private:
    void AddColumn(bool left, float distance);
    void AddRow(bool top, float distance);
};

} // namespace Deform
