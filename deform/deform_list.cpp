#include "deform/deform_list.h"

#include <cstdint>
#include <memory>
#include <new>

namespace Deform {

namespace {

// Releases a table of count row arrays, any of which may be null.
void ReleaseRows(TDeform** table, int count) {
    if (!table)
        return;
    for (int i = 0; i < count; ++i)
        delete[] table[i];
    delete[] table;
}

// A count that cannot grow by one more row or column is treated like an
// allocation that cannot be satisfied.
void CheckGrowth(int16_t count) {
    if (count == INT16_MAX)
        throw std::bad_alloc();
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
    if (patches && patches[row])
        patches[row][column] = patch;
}

// The growing operations build the whole new grid beside the old one and
// swap it in only when every strip is in place, so an allocation failure
// leaves the grid exactly as it was.

void TDeformList::AddColumnRight(float distance) {
    if (!patches || rowCount < 1 || columnCount < 1)
        return;
    CheckGrowth(columnCount);
    const int width = columnCount + 1;
    TDeform** table = new TDeform*[rowCount]();
    try {
        for (int i = 0; i < rowCount; ++i) {
            const TDeform* old = patches[i];
            if (!old)
                continue;
            TDeform* row = table[i] = new TDeform[width];
            for (int j = 0; j < columnCount; ++j)
                row[j] = old[j];
            AssignStrip(row[columnCount], row[columnCount - 1], 0, distance);
        }
    } catch (...) {
        ReleaseRows(table, rowCount);
        throw;
    }
    ReleaseRows(patches, rowCount);
    patches = table;
    columnCount += 1;
}

void TDeformList::AddColumnLeft(float distance) {
    if (!patches || rowCount < 1 || columnCount < 1)
        return;
    CheckGrowth(columnCount);
    const int width = columnCount + 1;
    TDeform** table = new TDeform*[rowCount]();
    try {
        for (int i = 0; i < rowCount; ++i) {
            const TDeform* old = patches[i];
            if (!old)
                continue;
            TDeform* row = table[i] = new TDeform[width];
            for (int j = 0; j < columnCount; ++j)
                row[j + 1] = old[j];
            AssignStrip(row[0], row[1], 0, -distance);
        }
    } catch (...) {
        ReleaseRows(table, rowCount);
        throw;
    }
    ReleaseRows(patches, rowCount);
    patches = table;
    columnCount += 1;
}

void TDeformList::AddRowTop(float distance) {
    if (!patches || rowCount < 1 || columnCount < 1)
        return;
    CheckGrowth(rowCount);
    TDeform** table = new TDeform*[rowCount + 1]();
    TDeform* added = nullptr;
    try {
        if (const TDeform* neighbour = patches[0]) {
            added = new TDeform[columnCount];
            for (int j = 0; j < columnCount; ++j)
                AssignStrip(added[j], neighbour[j], 1, -distance);
        }
    } catch (...) {
        delete[] added;
        delete[] table;
        throw;
    }
    table[0] = added;
    for (int i = 0; i < rowCount; ++i)
        table[i + 1] = patches[i];
    delete[] patches;
    patches = table;
    rowCount += 1;
}

void TDeformList::AddRowBottom(float distance) {
    if (!patches || rowCount < 1 || columnCount < 1)
        return;
    CheckGrowth(rowCount);
    TDeform** table = new TDeform*[rowCount + 1]();
    TDeform* added = nullptr;
    try {
        if (const TDeform* neighbour = patches[rowCount - 1]) {
            added = new TDeform[columnCount];
            for (int j = 0; j < columnCount; ++j)
                AssignStrip(added[j], neighbour[j], 1, distance);
        }
    } catch (...) {
        delete[] added;
        delete[] table;
        throw;
    }
    for (int i = 0; i < rowCount; ++i)
        table[i] = patches[i];
    table[rowCount] = added;
    delete[] patches;
    patches = table;
    rowCount += 1;
}

void TDeformList::GetGridBounds(TRect& bounds) const {
    float minX = 1.0111111e14f, minY = 1.0111111e14f;
    float maxX = -1.0111111e14f, maxY = -1.0111111e14f;
    for (int i = 0; patches && i < rowCount; ++i) {
        if (!patches[i])
            continue;
        for (int j = 0; j < columnCount; ++j) {
            const TDeform patch(patches[i][j]);
            bounds = patch.GetDeformedBounds();
            if (bounds.left < minX)
                minX = bounds.left;
            if (bounds.right > maxX)
                maxX = bounds.right;
            if (bounds.top < minY)
                minY = bounds.top;
            if (bounds.bottom > maxY)
                maxY = bounds.bottom;
        }
    }
    bounds = TRect(minX, minY, maxX, maxY);
}

void TDeformList::DisposePatches() {
    ReleaseRows(patches, rowCount);
    patches = nullptr;
    rowCount = 0;
    columnCount = 0;
}

} // namespace Deform
