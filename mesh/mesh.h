// The distortion mesh: its record in host handles and the operations that
// create, copy, free, resample and blend it.
#pragma once

#include "shell/host/host.h"
#include "shell/host/protocol.h"

struct MeshPoint {
    float x;
    float y;
};

// The five points of a vertex, normalised to the layer; handles are absolute.
struct MeshVertex {
    MeshPoint point;
    MeshPoint handleUp;
    MeshPoint handleRight;
    MeshPoint handleDown;
    MeshPoint handleLeft;
};
static_assert(sizeof(MeshVertex) == 40);

struct MeshBounds {
    int16_t top;
    int16_t left;
    int16_t bottom;
    int16_t right;
};

// Largest vertex count per side that a mesh may have: keeps every vertex block
// within the host's 32-bit handle sizes and the patch grid within 16-bit counts.
constexpr int32_t kMaxMeshSide = 4096;

struct DistortionMesh {
    int32_t rows;        // vertex rows
    int32_t columns;     // vertex columns
    HostHandle vertices; // rows x columns MeshVertex, row by row; none when empty
    MeshBounds bounds;   // layer rectangle in output pixels
    uint32_t marker;
};

// The four vertices of the default mesh (2 x 2 vertices spanning the layer).
extern const MeshVertex kDefaultMeshVertices[4];

inline DistortionMesh* MeshOf(HostHandle h) { return h ? static_cast<DistortionMesh*>(*h) : nullptr; }
inline MeshVertex* VerticesOf(const DistortionMesh* m) {
    return (m && m->vertices) ? static_cast<MeshVertex*>(*m->vertices) : nullptr;
}

HostError NewDefaultMesh(HostInput* input, HostOutput* output, HostHandle* where);
HostError NewEmptyMesh(HostInput* input, HostOutput* output, HostHandle* where);
HostError DisposeMesh(HostInput* input, HostOutput* output, HostHandle mesh);
HostError DuplicateHandle(HostInput* input, HostHandle* where);
HostError CopyMesh(HostInput* input, HostOutput* output, HostHandle* source, HostHandle* destination);
HostError DuplicateMesh(HostInput* input, HostOutput* output, HostHandle source, HostHandle* where);

HostError ResampleMesh(HostInput* input, HostOutput* output, int32_t rows, int32_t columns, HostHandle oldMesh,
                       HostHandle* result);
HostError ResampleVertices(const DistortionMesh& oldMesh, DistortionMesh& newMesh);
HostError EvaluateMeshPoint(const DistortionMesh& mesh, double u, double v, MeshPoint& point);

// A grid with fewer than 2 vertex rows or columns, or without vertices, has no
// surface; resampling, interpolation and the patch grid read it as the default mesh.
bool HasMeshSurface(const DistortionMesh& mesh);

// The mesh to read in place of `mesh`: itself when it has a surface, else the
// default mesh (with `mesh`'s bounds). Refers to itself, so it stays put.
class MeshSurface {
public:
    explicit MeshSurface(const DistortionMesh& mesh);
    MeshSurface(const MeshSurface&) = delete;
    MeshSurface& operator=(const MeshSurface&) = delete;
    const DistortionMesh& get() const { return *mesh_; }

private:
    void* defaultBlock_;
    DistortionMesh default_;
    const DistortionMesh* mesh_;
};

// One cell's boundary curves, in the orientation they are evaluated in:
// top and bottom at s (left to right), left and right at t (top to bottom).
struct CoonsPoint {
    double x;
    double y;
};
struct CoonsBoundary {
    CoonsPoint top[4];
    CoonsPoint right[4];
    CoonsPoint bottom[4];
    CoonsPoint left[4];
};
HostError EvaluateCoonsPatch(const CoonsBoundary& boundary, double s, double t, CoonsPoint& point);

HostError InterpolateMesh(HostInput* input, HostOutput* output, double t, HostHandle* left, HostHandle* right,
                          HostHandle* result);
HostError BlendMeshes(HostInput* input, HostOutput* output, const DistortionMesh& first, const DistortionMesh& second,
                      double t, DistortionMesh& result);

HostError FlattenMesh(HostInput* input, HostOutput* output, HostHandle* mesh, void* buffer);
HostError UnflattenMesh(HostInput* input, HostOutput* output, const void* buffer, uint32_t size, HostHandle* place);
HostError CompareMesh(HostInput* input, HostOutput* output, HostHandle* first, HostHandle* second, int32_t* result);

HostError HandleArbitraryData(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                              ArbitraryRecord* extra);
