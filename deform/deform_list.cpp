#include "deform/deform_list.h"

#include <cstdint>
#include <memory>
#include <new>

#include "deform/shard.h"

namespace Deform {

namespace {

// Releases a table of count row arrays, any of which may be null.
void ReleaseRows(TDeform** table, int count) {
    if (!table) return;
    for (int i = 0; i < count; ++i)
        delete[] table[i];
    delete[] table;
}

// A count that cannot grow by one more row or column is treated like an
// allocation that cannot be satisfied.
void CheckGrowth(int16_t count) {
    if (count == INT16_MAX) throw std::bad_alloc();
}

// Assigns the strip that continues patch beyond its edge into place.
void AssignStrip(TDeform& place, const TDeform& patch, int axis, float distance) {
    const std::unique_ptr<TDeform> strip(patch.NewEdgeExtension(axis, distance));
    place = *strip;
}

} // namespace

TDeformList::TDeformList(short rowCount_, short columnCount_) : rowCount(0), columnCount(0), patches(nullptr) {
    // A negative count means an empty grid.
    const int16_t rowsWanted = rowCount_ > 0 ? rowCount_ : 0;
    const int16_t columnsWanted = columnCount_ > 0 ? columnCount_ : 0;
    TDeform** table = new TDeform*[rowsWanted]();
    try {
        for (int i = 0; i < rowsWanted; ++i)
            table[i] = new TDeform[columnsWanted];
    } catch (...) {
        ReleaseRows(table, rowsWanted);
        throw;
    }
    patches = table;
    rowCount = rowsWanted;
    columnCount = columnsWanted;
}

TDeformList::~TDeformList() {
    // Normally already disposed by the owner; this only catches a forgotten call.
    DisposePatches();
}

void TDeformList::SetPatch(const TDeform& patch, short row, short column) {
    if (patches && patches[row]) patches[row][column] = patch;
}

// The growing operations build the whole new grid beside the old one and
// swap it in only when every strip is in place, so an allocation failure
// leaves the grid exactly as it was.

void TDeformList::AddColumnLeft(float distance) { AddColumn(true, distance); }
void TDeformList::AddColumnRight(float distance) { AddColumn(false, distance); }
void TDeformList::AddRowTop(float distance) { AddRow(true, distance); }
void TDeformList::AddRowBottom(float distance) { AddRow(false, distance); }

// A strip column continues the first (left) or last (right) patch of every row.
void TDeformList::AddColumn(bool left, float distance) {
    if (!patches || rowCount < 1 || columnCount < 1) return;
    CheckGrowth(columnCount);
    const int width = columnCount + 1;
    const int shift = left ? 1 : 0;
    const int edge = left ? 0 : columnCount;
    TDeform** table = new TDeform*[rowCount]();
    try {
        for (int i = 0; i < rowCount; ++i) {
            const TDeform* old = patches[i];
            if (!old) continue;
            TDeform* row = table[i] = new TDeform[width];
            for (int j = 0; j < columnCount; ++j)
                row[j + shift] = old[j];
            AssignStrip(row[edge], row[left ? 1 : columnCount - 1], 0, left ? -distance : distance);
        }
    } catch (...) {
        ReleaseRows(table, rowCount);
        throw;
    }
    ReleaseRows(patches, rowCount);
    patches = table;
    columnCount += 1;
}

// A strip row continues the first (top) or last (bottom) row of patches.
void TDeformList::AddRow(bool top, float distance) {
    if (!patches || rowCount < 1 || columnCount < 1) return;
    CheckGrowth(rowCount);
    TDeform** table = new TDeform*[rowCount + 1]();
    TDeform* added = nullptr;
    try {
        if (const TDeform* neighbour = patches[top ? 0 : rowCount - 1]) {
            added = new TDeform[columnCount];
            for (int j = 0; j < columnCount; ++j)
                AssignStrip(added[j], neighbour[j], 1, top ? -distance : distance);
        }
    } catch (...) {
        delete[] added;
        delete[] table;
        throw;
    }
    const int shift = top ? 1 : 0;
    for (int i = 0; i < rowCount; ++i)
        table[i + shift] = patches[i];
    table[top ? 0 : rowCount] = added;
    delete[] patches;
    patches = table;
    rowCount += 1;
}

// Only a smaller left or top, or a larger right or bottom, replaces the one
// so far: a NaN never does, and of equal ones the first stays.
void FoldBounds(TRect& folded, const TRect& next) {
    if (next.left < folded.left) folded.left = next.left;
    if (next.right > folded.right) folded.right = next.right;
    if (next.top < folded.top) folded.top = next.top;
    if (next.bottom > folded.bottom) folded.bottom = next.bottom;
}

void TDeformList::GetGridBounds(TRect& bounds) const { GetGridBounds(bounds, nullptr, 0, 0, 0, 0); }

void TDeformList::GetGridBounds(TRect& bounds, const TRect* known, int firstRow, int firstColumn, int knownRows,
                                int knownColumns) const {
    TRect folded = EmptyBounds();
    for (int i = 0; patches && i < rowCount; ++i) {
        if (!patches[i]) continue;
        const int knownRow = i - firstRow;
        const bool rowKnown = known && knownRow >= 0 && knownRow < knownRows;
        for (int j = 0; j < columnCount; ++j) {
            if (rowKnown && j >= firstColumn && j < firstColumn + knownColumns) {
                if (j == firstColumn) FoldBounds(folded, known[knownRow]);
                continue;
            }
            FoldBounds(folded, TDeform(patches[i][j]).GetDeformedBounds());
        }
    }
    bounds = folded;
}

int32_t TDeformList::OutlineEdges(int row, int column) const {
    return (column == 0 ? kEdgeLeft : 0) | (column == columnCount - 1 ? kEdgeRight : 0) | (row == 0 ? kEdgeTop : 0) |
           (row == rowCount - 1 ? kEdgeBottom : 0);
}

void TDeformList::DisposePatches() {
    ReleaseRows(patches, rowCount);
    patches = nullptr;
    rowCount = 0;
    columnCount = 0;
}

} // namespace Deform
