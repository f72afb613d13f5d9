// One mesh cell as a bicubic Bezier patch: a 4 x 4 TDeform whose net comes
// from the cell's four corner vertices and their tangent handles.
#pragma once

#include "deform/deform.h"
#include "mesh/mesh.h"

namespace Deform {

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
    // scaling the normalised vertex positions by the mesh's bounds size.
    void SetFromMeshCell(const DistortionMesh& mesh, int row, int column);
    // Mirrors the deformation about its diagonal.
    void Transpose();

    bool transposed;        // handle operations act on the mirrored surface
    TPoint handleParameter; // (u, v) of the handle
};

} // namespace Deform
