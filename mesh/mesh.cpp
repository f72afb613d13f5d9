// The mesh record in host handles: the default and empty meshes, disposal and
// copies.
#include "mesh/mesh.h"

#include <bit>
#include <cstring>

#include "shell/report.h"

namespace {

// The default handles sit at 0.333333 and 0.666666, as stored projects have
// them, not at the nearest floats to 1/3 and 2/3.
const float kThird = std::bit_cast<float>(uint32_t{0x3EAAAA9F});
const float kTwoThirds = std::bit_cast<float>(uint32_t{0x3F2AAA9F});

const HostUtilityServices& Utils(const HostInput* input) { return *input->utils; }

} // namespace

// Row by row: top left, top right, bottom left, bottom right. A handle that would point out of the
// layer lies on its own vertex, and the others sit about a third along their edge, which keeps the
// edges straight.
const MeshVertex kDefaultMeshVertices[4] = {
    // point, handleUp, handleRight, handleDown, handleLeft
    {{0, 0}, {0, 0}, {kThird, 0}, {0, kThird}, {0, 0}},
    {{1, 0}, {1, 0}, {1, 0}, {1, kThird}, {kTwoThirds, 0}},
    {{0, 1}, {0, kTwoThirds}, {kThird, 1}, {0, 1}, {0, 1}},
    {{1, 1}, {1, kTwoThirds}, {1, 1}, {1, 1}, {kTwoThirds, 1}},
};

// Two vertices per side make one cell. EvaluateMeshPoint divides by rows - 1 and columns - 1,
// which this test keeps at 1 or more.
bool HasMeshSurface(const DistortionMesh& mesh) {
    return mesh.rows >= 2 && mesh.columns >= 2 && VerticesOf(&mesh) != nullptr;
}

// VerticesOf dereferences a handle to reach the block, so defaultBlock_ holds the table's address
// and its own address serves as the handle. The table is constant and the handle is not from the
// host: nothing may write through it or dispose of it. The given mesh is kept by pointer and must
// outlive this object.
MeshSurface::MeshSurface(const DistortionMesh& mesh)
    : defaultBlock_(const_cast<MeshVertex*>(kDefaultMeshVertices)), default_{2, 2, &defaultBlock_, mesh.bounds,
                                                                             StoredMeshMarker},
      mesh_(HasMeshSurface(mesh) ? &mesh : &default_) {}

// On success the caller owns the record, a valid mesh with no vertices. On failure the caller
// finds null in where.
HostError NewEmptyMesh(HostInput* input, HostOutput* output, HostHandle* where) {
    const auto& utils = Utils(input);
    *where = nullptr;
    HostHandle meshHandle = utils.NewHandle(sizeof(DistortionMesh));
    if (!meshHandle) {
        ReportError(input, output, StrAllocationError);
        return ErrOutOfMemory;
    }
    auto* mesh = static_cast<DistortionMesh*>(utils.LockHandle(meshHandle));
    *mesh = DistortionMesh{0, 0, nullptr, MeshBounds{0, 0, 0, 0}, StoredMeshMarker};
    utils.UnlockHandle(meshHandle);
    *where = meshHandle;
    return ErrNone;
}

HostError NewDefaultMesh(HostInput* input, HostOutput* output, HostHandle* where) {
    if (const HostError error = NewEmptyMesh(input, output, where)) return error;
    const auto& utils = Utils(input);
    // The record keeps its zero counts until the vertex block exists, so it does not claim
    // vertices it lacks. The bounds stay zero and are left for the caller to set.
    HostHandle vertexHandle = utils.NewHandle(sizeof kDefaultMeshVertices);
    if (!vertexHandle) {
        ReportError(input, output, StrAllocationError);
        // Nothing is handed out, so the record would be lost: free it here.
        utils.DisposeHandle(*where);
        *where = nullptr;
        return ErrOutOfMemory;
    }
    std::memcpy(utils.LockHandle(vertexHandle), kDefaultMeshVertices, sizeof kDefaultMeshVertices);
    utils.UnlockHandle(vertexHandle);
    auto* mesh = static_cast<DistortionMesh*>(utils.LockHandle(*where));
    mesh->rows = 2;
    mesh->columns = 2;
    mesh->vertices = vertexHandle;
    utils.UnlockHandle(*where);
    return ErrNone;
}

// The vertex block goes first, because its handle is read from the record. A null handle is
// accepted and does nothing. The caller's own copy of the handle is not cleared and must not be
// used afterwards.
HostError DisposeMesh(HostInput* input, HostOutput*, HostHandle meshHandle) {
    const DistortionMesh* mesh = MeshOf(meshHandle);
    if (!mesh) return ErrNone;
    if (mesh->vertices) Utils(input).DisposeHandle(mesh->vertices);
    Utils(input).DisposeHandle(meshHandle);
    return ErrNone;
}

// where is read as the source and then overwritten with the copy. The source block is not freed,
// and on failure where still holds the source. No error is reported here; CopyMesh does that.
HostError DuplicateHandle(HostInput* input, HostHandle* where) {
    const auto& utils = Utils(input);
    const uint32_t size = utils.GetHandleSize(*where);
    HostHandle copy = utils.NewHandle(size);
    if (!copy) return ErrOutOfMemory;
    void* block = utils.LockHandle(copy);
    // For an empty block the source pointer is not even read.
    if (size) std::memcpy(block, **where, size);
    utils.UnlockHandle(copy);
    *where = copy;
    return ErrNone;
}

// Copies into an existing record and does not create one. A null handle on either side counts as
// nothing to do, while a handle without a block is an error. Source and destination must be
// different records, since the destination's vertices are disposed of before the source's are
// read.
HostError CopyMesh(HostInput* input, HostOutput* output, HostHandle* source, HostHandle* destination) {
    if (!*source) return ErrNone;
    const DistortionMesh* from = MeshOf(*source);
    if (!from) {
        ReportError(input, output, StrAllocationError);
        return ErrCopyFailed;
    }
    if (!*destination) return ErrNone;
    DistortionMesh* to = MeshOf(*destination);
    if (!to) {
        ReportError(input, output, StrAllocationError);
        return ErrCopyFailed;
    }
    if (to->vertices) {
        Utils(input).DisposeHandle(to->vertices);
        // Cleared at once, so that an empty source or a failed copy does not leave a disposed
        // handle in the record.
        to->vertices = nullptr;
    }
    HostError result = ErrNone;
    to->rows = from->rows;
    to->columns = from->columns;
    if (from->vertices) {
        // A local copy of the handle, because DuplicateHandle overwrites the one it is given; the
        // source record must keep its own.
        HostHandle vertices = from->vertices;
        if (DuplicateHandle(input, &vertices) == ErrNone) {
            to->vertices = vertices;
        } else {
            // Counts without vertices would flatten to fewer bytes than their
            // stored size: leave a valid empty grid instead.
            to->rows = 0;
            to->columns = 0;
            ReportError(input, output, StrAllocationError);
            result = ErrCopyFailed;
        }
    }
    // Also done after a failed vertex copy, so the emptied record is still complete.
    to->bounds = from->bounds;
    to->marker = from->marker;
    return result;
}

// A null source succeeds and yields an empty mesh. If the copy fails, the new record is disposed
// of and where is null again, so the caller has nothing to free.
HostError DuplicateMesh(HostInput* input, HostOutput* output, HostHandle source, HostHandle* where) {
    HostError result = NewEmptyMesh(input, output, where);
    if (result == ErrNone) result = CopyMesh(input, output, &source, where);
    if (result != ErrNone && *where) {
        DisposeMesh(input, output, *where);
        *where = nullptr;
    }
    return result;
}
