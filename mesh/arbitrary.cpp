// The arbitrary-data callbacks of the mesh parameter and the mesh's stored
// form: a big-endian 20-byte header, then ten big-endian floats per vertex.
#include <cstring>

#include "mesh/mesh.h"
#include "shell/report.h"
#include "shell/host/corelib.h"

namespace {

// Stored-form offsets.
constexpr uint32_t kRowsOffset = 0;
constexpr uint32_t kColumnsOffset = 4;
// Four 16-bit edges in bytes 8 to 15: top, left, bottom, right.
constexpr uint32_t kBoundsOffset = 8;
// The last four bytes, 16 to 19, which end the 20-byte header.
constexpr uint32_t kMarkerOffset = 16;

// The bytes are copied with memcpy, here and in the helpers below, because the buffer is a plain
// byte pointer with no promised alignment for wider types.
void PutLong(unsigned char* at, uint32_t value) {
    const uint32_t swapped = U_LongSwap(value);
    std::memcpy(at, &swapped, 4);
}
void PutShort(unsigned char* at, int16_t value) {
    // The cast to unsigned keeps the bit pattern, so a negative edge survives the round trip: -5
    // is stored as FF FB and GetShort casts it back.
    const uint16_t swapped = U_ShortSwap(static_cast<uint16_t>(value));
    std::memcpy(at, &swapped, 2);
}
void PutFloat(unsigned char* at, float value) {
    // The swap works in place, on the by-value parameter, so the caller's float keeps its value.
    U_FpShortSwap(&value);
    std::memcpy(at, &value, 4);
}
uint32_t GetLong(const unsigned char* at) {
    uint32_t value;
    std::memcpy(&value, at, 4);
    return U_LongSwap(value);
}
int16_t GetShort(const unsigned char* at) {
    uint16_t value;
    std::memcpy(&value, at, 2);
    return static_cast<int16_t>(U_ShortSwap(value));
}
float GetFloat(const unsigned char* at) {
    float value;
    std::memcpy(&value, at, 4);
    U_FpShortSwap(&value);
    return value;
}

// Callers index the result from 0 to 4, so a MeshVertex must begin with five consecutive
// MeshPoints, with `point` the first. Reordering its members would change the stored form and the
// comparison.
MeshPoint* PointsOf(MeshVertex& v) { return &v.point; }
const MeshPoint* PointsOf(const MeshVertex& v) { return &v.point; }
constexpr int kPointsPerVertex = 5;

// A record without a vertex block stores no counts that would promise vertices.
bool StoresCounts(const DistortionMesh& mesh) { return mesh.vertices && mesh.rows >= 0 && mesh.columns >= 0; }

// The stored size of a mesh, as ArbFlatSize reports it and FlattenMesh writes it.
uint32_t StoredSize(const DistortionMesh& mesh) {
    // Must use the same test as FlattenMesh, which gets no buffer size and relies on the host
    // having allocated this many bytes. A 3 by 4 mesh takes 20 + 12 * 40 = 500 bytes.
    if (!StoresCounts(mesh)) return StoredMeshHeaderBytes;
    return static_cast<uint32_t>(mesh.rows) * StoredMeshVertexBytes * static_cast<uint32_t>(mesh.columns) +
           StoredMeshHeaderBytes;
}

// Hands a new mesh to the host only when it was completely built.
HostError KeepOnlyIfBuilt(HostInput* input, HostOutput* output, HostError result, HostHandle* place) {
    // On failure the half-built mesh is disposed and the place cleared, so the host is not left
    // with a dangling handle. The first error is the one returned; the result of the disposal is
    // not looked at.
    if (result != ErrNone && *place) {
        DisposeMesh(input, output, *place);
        *place = nullptr;
    }
    return result;
}

} // namespace

HostError FlattenMesh(HostInput*, HostOutput*, HostHandle* meshPlace, void* buffer) {
    const DistortionMesh* mesh = MeshOf(*meshPlace);
    if (!mesh || !buffer) return ErrBadParameter;
    auto* out = static_cast<unsigned char*>(buffer);
    // Without a vertex block the counts are written as 0, but the bounds and the marker are still
    // stored, and the form ends after the header.
    const bool hasVertices = StoresCounts(*mesh);
    PutLong(out + kRowsOffset, static_cast<uint32_t>(hasVertices ? mesh->rows : 0));
    PutLong(out + kColumnsOffset, static_cast<uint32_t>(hasVertices ? mesh->columns : 0));
    PutShort(out + kBoundsOffset, mesh->bounds.top);
    PutShort(out + kBoundsOffset + 2, mesh->bounds.left);
    PutShort(out + kBoundsOffset + 4, mesh->bounds.bottom);
    PutShort(out + kBoundsOffset + 6, mesh->bounds.right);
    PutLong(out + kMarkerOffset, mesh->marker);
    if (!hasVertices) return ErrNone;
    const MeshVertex* vertices = VerticesOf(mesh);
    const int32_t count = mesh->rows * mesh->columns;
    unsigned char* at = out + StoredMeshHeaderBytes;
    for (int32_t i = 0; i < count; ++i) {
        const MeshPoint* points = PointsOf(vertices[i]);
        // `at` runs on through the whole block: 8 bytes a point, x before y, so 40 bytes a vertex.
        // UnflattenMesh walks the same way, and the two loops must stay in step.
        for (int p = 0; p < kPointsPerVertex; ++p, at += 8) {
            PutFloat(at, points[p].x);
            PutFloat(at + 4, points[p].y);
        }
    }
    return ErrNone;
}

// The place must already hold an empty mesh, as ArbUnflatten arranges: the vertex handle is
// overwritten here without releasing an earlier one.
HostError UnflattenMesh(HostInput* input, HostOutput* output, const void* buffer, uint32_t size, HostHandle* place) {
    DistortionMesh* mesh = MeshOf(*place);
    if (!mesh) return ErrBadParameter;
    const auto* in = static_cast<const unsigned char*>(buffer);
    // A damaged or foreign stored form is refused before anything is changed,
    // so the mesh stays the valid empty one.
    const auto refuse = [&] {
        ReportError(input, output, StrBadParameter);
        return ErrBadParameter;
    };
    if (!in || size < StoredMeshHeaderBytes) return refuse();
    // A stored count of 0x80000000 or more turns negative in the cast and is refused by the range
    // test below.
    const auto rows = static_cast<int32_t>(GetLong(in + kRowsOffset));
    const auto columns = static_cast<int32_t>(GetLong(in + kColumnsOffset));
    if (rows < 0 || columns < 0 || rows > kMaxMeshSide || columns > kMaxMeshSide) return refuse();
    // Counted in 64 bits, so that neither the product nor the byte size wraps before it is
    // compared with the size. Bytes beyond the needed ones are accepted and ignored.
    const uint64_t count = static_cast<uint64_t>(rows) * static_cast<uint64_t>(columns);
    if (StoredMeshHeaderBytes + StoredMeshVertexBytes * count > size) return refuse();

    const auto& utils = *input->utils;
    utils.LockHandle(*place);
    HostHandle vertexHandle = utils.NewHandle(static_cast<uint32_t>(StoredMeshVertexBytes * count));
    if (!vertexHandle) {
        // The mesh fields are still untouched here, so only the lock has to be undone before
        // returning.
        ReportError(input, output, StrAllocationError);
        utils.UnlockHandle(*place);
        return ErrOutOfMemory;
    }
    auto* vertices = static_cast<MeshVertex*>(utils.LockHandle(vertexHandle));
    const unsigned char* at = in + StoredMeshHeaderBytes;
    for (uint64_t i = 0; i < count; ++i) {
        MeshPoint* points = PointsOf(vertices[i]);
        for (int p = 0; p < kPointsPerVertex; ++p, at += 8)
            points[p] = {GetFloat(at), GetFloat(at + 4)};
    }
    utils.UnlockHandle(vertexHandle);
    // The fields are set only once all the vertices are read, so the counts and the handle they
    // describe change together.
    mesh->rows = rows;
    mesh->columns = columns;
    // The braces fill the fields in declaration order, which has to match the top, left, bottom,
    // right order that FlattenMesh writes.
    mesh->bounds = {GetShort(in + kBoundsOffset), GetShort(in + kBoundsOffset + 2), GetShort(in + kBoundsOffset + 4),
                    GetShort(in + kBoundsOffset + 6)};
    mesh->marker = GetLong(in + kMarkerOffset);
    mesh->vertices = vertexHandle;
    utils.UnlockHandle(*place);
    return ErrNone;
}

// Equality covers the row and column counts and the five points of each vertex; meshes that differ
// only in bounds or marker compare equal.
HostError CompareMesh(HostInput* input, HostOutput* output, HostHandle* first, HostHandle* second, int32_t* result) {
    *result = CompareEqual;
    const DistortionMesh* a = MeshOf(*first);
    const DistortionMesh* b = MeshOf(*second);
    if (!a || !b) {
        ReportError(input, output, StrBadParameter);
        *result = CompareNotEqual;
        return ErrBadParameter;
    }
    if (a->rows != b->rows || a->columns != b->columns) {
        *result = CompareNotEqual;
        return ErrNone;
    }
    const MeshVertex* va = VerticesOf(a);
    const MeshVertex* vb = VerticesOf(b);
    if (!va || !vb) {
        ReportError(input, output, StrBadParameter);
        *result = CompareNotEqual;
        return ErrBadParameter;
    }
    const int64_t count = static_cast<int64_t>(a->rows) * a->columns;
    for (int64_t i = 0; i < count; ++i) {
        const MeshPoint* pa = PointsOf(va[i]);
        const MeshPoint* pb = PointsOf(vb[i]);
        for (int p = 0; p < kPointsPerVertex; ++p) {
            // As numbers: NaN is unequal to everything, -0 equals 0.
            if (!(pa[p].x == pb[p].x) || !(pa[p].y == pb[p].y)) {
                *result = CompareNotEqual;
                // Leaves only this vertex's points. The outer loop goes on, but nothing sets the
                // result back to equal.
                break;
            }
        }
    }
    return ErrNone;
}

// Copy, unflatten and interpolate share one pattern: make an empty mesh in the host's place, fill
// it, and keep it only if filling succeeded. If the empty mesh cannot be made, its error is
// returned at once.
HostError HandleArbitraryData(HostInput* input, HostOutput* output, HostParam*, HostImage*, ArbitraryRecord* extra) {
    if (!extra) return ErrBadParameter;
    auto& u = extra->u;
    switch (extra->selector) {
    case ArbNew: return NewEmptyMesh(input, output, u.newData.place);
    case ArbDispose: return DisposeMesh(input, output, u.dispose.value);
    case ArbCopy: {
        HostError result = NewEmptyMesh(input, output, u.copy.place);
        if (result != ErrNone) return result;
        // The helpers take the address of a handle, so they get a local copy and the host's record
        // keeps its own; the other cases below do the same.
        HostHandle source = u.copy.source;
        result = CopyMesh(input, output, &source, u.copy.place);
        return KeepOnlyIfBuilt(input, output, result, u.copy.place);
    }
    case ArbFlatSize: {
        const DistortionMesh* mesh = MeshOf(u.flatSize.value);
        if (!mesh) return ErrBadParameter;
        *u.flatSize.size = StoredSize(*mesh);
        return ErrNone;
    }
    case ArbFlatten: {
        HostHandle mesh = u.flatten.value;
        return FlattenMesh(input, output, &mesh, u.flatten.buffer);
    }
    case ArbUnflatten: {
        HostError result = NewEmptyMesh(input, output, u.unflatten.place);
        if (result != ErrNone) return result;
        result = UnflattenMesh(input, output, u.unflatten.buffer, u.unflatten.size, u.unflatten.place);
        return KeepOnlyIfBuilt(input, output, result, u.unflatten.place);
    }
    case ArbInterpolate: {
        HostError result = NewEmptyMesh(input, output, u.interpolate.place);
        if (result != ErrNone) return result;
        HostHandle left = u.interpolate.left;
        HostHandle right = u.interpolate.right;
        result = InterpolateMesh(input, output, u.interpolate.t, &left, &right, u.interpolate.place);
        return KeepOnlyIfBuilt(input, output, result, u.interpolate.place);
    }
    case ArbCompare: {
        HostHandle first = u.compare.first;
        HostHandle second = u.compare.second;
        return CompareMesh(input, output, &first, &second, u.compare.result);
    }
    // A selector not handled here is ignored and reported as success.
    default: return ErrNone;
    }
}
