#include "selection.h"

#include <algorithm>
#include <cmath>

namespace lattifold::editor {
namespace {

constexpr double kTolerance = 5; // window pixels, strictly less in each axis
constexpr double kMoved = 0.0001; // normalised

const float* PointOf(const MeshFileData& mesh, GridVertex v, int32_t k) {
    return mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)].data() + 2 * k;
}

} // namespace

bool SelectionMirror::Selected(GridVertex v) const {
    return std::find(selection_.begin(), selection_.end(), v) != selection_.end();
}

void SelectionMirror::Clear() {
    active_ = false;
    activePoint_ = 0;
    selection_.clear();
}

void SelectionMirror::MouseDown(const MeshFileData& mesh, int32_t layerWidth, int32_t layerHeight,
                                const ToWindow& toWindow, double h, double v, PressKind kind) {
    if (mesh.rows != gridRows_ || mesh.columns != gridColumns_) Clear();
    gridRows_ = mesh.rows;
    gridColumns_ = mesh.columns;
    const auto under = [&](GridVertex vertex, int32_t k, double* distance = nullptr) {
        const float* p = PointOf(mesh, vertex, k);
        double x = static_cast<float>(p[0] * static_cast<float>(layerWidth));
        double y = static_cast<float>(p[1] * static_cast<float>(layerHeight));
        toWindow(x, y);
        if (distance) *distance = std::abs(x - h) + std::abs(y - v);
        return std::abs(x - h) < kTolerance && std::abs(y - v) < kTolerance;
    };
    bool hit = false;
    if (active_) {
        if (kind == PressKind::Option) {
            for (int32_t k = 0; k <= 4 && !hit; ++k) {
                if (under(activeVertex_, k)) activePoint_ = k, hit = true;
            }
        } else if (kind == PressKind::Shift) {
            for (auto it = selection_.begin(); it != selection_.end(); ++it) {
                if (under(*it, 0)) {
                    selection_.erase(it);
                    return; // removed: no drag follows
                }
            }
        } else {
            double best = 1e10;
            int32_t bestK = 4;
            for (int32_t k = 4; k >= 0; --k) {
                double d = 0;
                if (under(activeVertex_, k, &d)) {
                    hit = true;
                    if (d < best) best = d, bestK = k;
                }
            }
            if (hit) {
                activePoint_ = bestK;
            } else {
                for (const GridVertex& s : selection_) {
                    if (under(s, 0)) activeVertex_ = s, activePoint_ = 0, hit = true;
                }
            }
        }
    }
    for (int32_t r = 0; r < mesh.rows && !hit; ++r) {
        for (int32_t c = 0; c < mesh.columns && !hit; ++c) {
            if (!under({r, c}, 0)) continue;
            hit = true;
            active_ = true;
            activeVertex_ = {r, c};
            activePoint_ = 0;
            if (kind != PressKind::Shift) selection_.clear();
            selection_.push_back({r, c});
        }
    }
    if (!hit && kind != PressKind::Shift) Clear();
    if (active_) Dragged(mesh);
}

void SelectionMirror::Dragged(const MeshFileData& mesh) {
    if (!active_ || mesh.rows != gridRows_ || mesh.columns != gridColumns_) return;
    const float* p = PointOf(mesh, activeVertex_, activePoint_);
    activeX_ = p[0];
    activeY_ = p[1];
}

void SelectionMirror::Validate(const MeshFileData& mesh) {
    if (!active_) return;
    if (mesh.rows != gridRows_ || mesh.columns != gridColumns_) {
        Clear();
        return;
    }
    const float* p = PointOf(mesh, activeVertex_, activePoint_);
    // A NaN difference does not clear, as in the effect.
    if (std::abs(activeX_ - p[0]) > kMoved || std::abs(activeY_ - p[1]) > kMoved) Clear();
}

} // namespace lattifold::editor
