// The host's copy of the effect's selection. The effect keeps its selection to
// itself; the page needs it for the numeric fields, for resetting the selected
// vertices and for box selection. The copy follows the rules the effect keeps
// for a mouse-down and for a draw, step by step, from what the host sees: the
// mesh, the window mapping and the modifiers. The effect's state is the one
// that counts; box selection changes it only through the effect's own events.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "../mesh_file.h"

namespace lattifold::editor {

struct GridVertex {
    int32_t row = 0;
    int32_t column = 0;
    friend bool operator==(const GridVertex&, const GridVertex&) = default;
};

enum class PressKind { Plain, Shift, Option };

class SelectionMirror {
public:
    // Window position of layer point (x, y).
    using ToWindow = std::function<void(double& x, double& y)>;

    // A mouse-down at window (h, v) on `mesh` (on the present grid), with the
    // layer's size and the window mapping, as the effect handles it.
    void MouseDown(const MeshFileData& mesh, int32_t layerWidth, int32_t layerHeight, const ToWindow& toWindow,
                   double h, double v, PressKind kind);
    // The selected vertex with the point (its own or a handle's) nearest to
    // window (h, v) within the effect's reach, if any.
    std::optional<GridVertex> NearestSelected(const MeshFileData& mesh, int32_t layerWidth, int32_t layerHeight,
                                              const ToWindow& toWindow, double h, double v) const;
    // After a drag step: where the active point now is (normalised).
    void Dragged(const MeshFileData& mesh);
    // A draw of `mesh` (on the present grid): the effect drops its state when
    // the grid changed or the active point is no longer where it left it.
    void Validate(const MeshFileData& mesh);
    void Clear();

    bool active() const { return active_; }
    GridVertex activeVertex() const { return activeVertex_; }
    int32_t activePoint() const { return activePoint_; }
    const std::vector<GridVertex>& selection() const { return selection_; }
    bool Selected(GridVertex v) const;

private:
    bool active_ = false;
    GridVertex activeVertex_;
    int32_t activePoint_ = 0;
    int32_t gridRows_ = 0, gridColumns_ = 0;
    double activeX_ = 0, activeY_ = 0;
    std::vector<GridVertex> selection_;
};

// Soft selection: while the selection is dragged by a vertex, each unselected
// vertex within `radius` layer pixels of the nearest selected one (where the
// drag began) moves too, by the drag's offset times a raised-cosine falloff,
// (1 + cos(pi d / radius)) / 2: 1 at the selection, 0 at the radius, smooth
// at both ends. Its handles move with it.
struct SoftWeight {
    size_t vertex = 0; // index into the mesh's vertices
    double weight = 0;
};
double SoftFalloff(double distance, double radius);
std::vector<SoftWeight> SoftWeights(const MeshFileData& mesh, const std::vector<GridVertex>& selected,
                                    int32_t layerWidth, int32_t layerHeight, double radius);
// `mesh` with each weighted vertex at its place in `start` moved by weight x
// (dx, dy) (normalised); the other vertices as they are in `mesh`.
void ApplySoftWeights(MeshFileData& mesh, const MeshFileData& start, const std::vector<SoftWeight>& weights, double dx,
                      double dy);

} // namespace lattifold::editor
