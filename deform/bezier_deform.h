// One mesh cell as a bicubic Bezier patch: a 4 x 4 TDeform whose net comes
// from the cell's four corner vertices and their tangent handles.
#pragma once

#include "deform/deform.h"

// The mesh record of the module (mesh/mesh.h), in host handles. The engine
// takes only plain values; SetFromMeshCell, which reads the record, is
// defined beside it in mesh/mesh_cell.cpp.
struct DistortionMesh;

namespace Deform {

// A mesh vertex's five points in layer pixels.
struct TCellVertex {
    TPoint point, up, right, down, left;
};

// The four corner vertices of one mesh cell.
struct TCellCorners {
    TCellVertex topLeft, topRight, bottomLeft, bottomRight;
};

class TBezierDeform : public TDeform {
public:
    explicit TBezierDeform(const TRect& source);
    ~TBezierDeform() override;

    // One handle, at handleParameter on the surface.
    int GetHandleCount() const override;
    int FindNearestHandle(const TPoint& p) const override;
    TPoint GetHandle(int index) const override;
    void SetHandle(const TPoint& p, int index) override;
    virtual void ApplyHandle(const TPoint& target);

    // Fills the net from the cell whose top-left vertex is (row, column),
    // scaling the normalised vertex positions by the mesh's bounds size; a
    // cell the vertex block does not hold leaves the identity net.
    void SetFromMeshCell(const DistortionMesh& mesh, int row, int column);
    // Fills the whole net from a cell's corners: each corner and its two
    // inner handles, the inner points completing the parallelograms.
    void SetFromCorners(const TCellCorners& cell);
    // Mirrors the deformation about its diagonal.
    void Transpose();

    bool transposed;        // handle operations act on the mirrored surface
    TPoint handleParameter; // (u, v) of the handle
};

} // namespace Deform
