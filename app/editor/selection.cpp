/*
 * Hit-tests presses against mesh points in window pixels, keeps the resulting selection, and works
 * out how a soft drag moves the vertices around it. A press stores the grid size and, through
 * Dragged, the active point's position; Validate compares a later mesh with that record and clears
 * on a difference. Dragged therefore has to follow each move of the active point before the next
 * Validate, or the selection is lost. Soft weights are computed once from a starting mesh and then
 * applied to that same start at each step.
 */
#include "selection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace lattifold::editor {
namespace {

constexpr double kTolerance = 5;  // window pixels, strictly less in each axis
// On a layer 2000 pixels wide this is 0.2 pixel.
constexpr double kMoved = 0.0001; // normalised

// Vertices are stored row by row, each as five x, y pairs: k = 0 is the vertex, 1 to 4 its handles
// up, right, down and left. With 8 columns, row 2, column 3 is vertex 19, and its k = 2 starts at
// float 4.
const float* PointOf(const MeshFileData& mesh, GridVertex v, int32_t k) {
    return mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)].data() + 2 * k;
}

// A handle pointing out of the mesh (up on the top row, ...) shapes nothing:
// the effect neither draws nor grabs it.
bool OutOfMesh(const MeshFileData& mesh, GridVertex v, int32_t k) {
    return (k == 1 && v.row == 0) || (k == 2 && v.column == mesh.columns - 1) || (k == 3 && v.row == mesh.rows - 1) ||
           (k == 4 && v.column == 0);
}

// Whether point k of `vertex` lies within reach of window point (h, v), as
// the effect measures it; `distance` gets the distance across plus down.
bool Under(const MeshFileData& mesh, int32_t layerWidth, int32_t layerHeight, const SelectionMirror::ToWindow& toWindow,
           double h, double v, GridVertex vertex, int32_t k, double* distance = nullptr) {
    // Here the distance is left unwritten, so callers may use it only after a hit.
    if (OutOfMesh(mesh, vertex, k)) return false;
    const float* p = PointOf(mesh, vertex, k);
    // The product is rounded to float before mapping; keeping it in double could flip a hit at the
    // very edge of the reach.
    double x = static_cast<float>(p[0] * static_cast<float>(layerWidth));
    double y = static_cast<float>(p[1] * static_cast<float>(layerHeight));
    toWindow(x, y);
    if (distance) *distance = std::abs(x - h) + std::abs(y - v);
    return std::abs(x - h) < kTolerance && std::abs(y - v) < kTolerance;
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
        return Under(mesh, layerWidth, layerHeight, toWindow, h, v, vertex, k, distance);
    };
    bool hit = false;
    if (active_) {
        if (kind == PressKind::Option) {
            // The vertex is tried first, so it wins over a handle lying on it, and the selection
            // itself stays unchanged.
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
            // Counting down with a strict comparison gives ties to the higher k: a handle lying
            // exactly on its vertex is grabbed before the vertex, the reverse of an Option press.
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
                // The selection is kept whole, so a press on one of its vertices can drag the
                // group. There is no early exit: with several in reach, the last one selected
                // becomes active.
                for (const GridVertex& s : selection_) {
                    if (under(s, 0)) activeVertex_ = s, activePoint_ = 0, hit = true;
                }
            }
        }
    }
    // Takes the first vertex in reach in row order, not the nearest. A Shift press adds without
    // creating duplicates, since a selected vertex in reach was already removed above and an
    // inactive state has an empty selection.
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
    // Records the active point's position, which the next Validate compares against.
    if (active_) Dragged(mesh);
}

std::optional<GridVertex> SelectionMirror::NearestSelected(const MeshFileData& mesh, int32_t layerWidth,
                                                           int32_t layerHeight, const ToWindow& toWindow, double h,
                                                           double v) const {
    if (mesh.rows != gridRows_ || mesh.columns != gridColumns_) return std::nullopt;
    std::optional<GridVertex> nearest;
    double best = 0;
    for (const GridVertex& s : selection_) {
        if (s.row >= mesh.rows || s.column >= mesh.columns) continue;
        for (int32_t k = 0; k <= 4; ++k) {
            double d = 0;
            // The first hit is accepted whatever its distance, so the initial 0 in best is never
            // compared; on a tie the earlier vertex stays.
            if (Under(mesh, layerWidth, layerHeight, toWindow, h, v, s, k, &d) && (!nearest || d < best)) {
                nearest = s;
                best = d;
            }
        }
    }
    return nearest;
}

void SelectionMirror::Dragged(const MeshFileData& mesh) {
    // On another grid the active vertex's index could lie past the end of the vertices.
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
    // The grid check above keeps this index in range.
    const float* p = PointOf(mesh, activeVertex_, activePoint_);
    // A NaN difference does not clear, as in the effect.
    if (std::abs(activeX_ - p[0]) > kMoved || std::abs(activeY_ - p[1]) > kMoved) Clear();
}

double SoftFalloff(double distance, double radius) {
    // The negated comparisons also turn a NaN into 0, and a zero radius never reaches the
    // division. With radius 100, distance 50 gives 0.5 and distance 25 about 0.85.
    if (!(radius > 0) || !(distance < radius)) return 0;
    return 0.5 * (1 + std::cos(std::numbers::pi * distance / radius));
}

std::vector<SoftWeight> SoftWeights(const MeshFileData& mesh, const std::vector<GridVertex>& selected,
                                    int32_t layerWidth, int32_t layerHeight, double radius) {
    std::vector<SoftWeight> weights;
    if (selected.empty()) return weights;
    // Distances are taken in layer pixels, because normalised units would stretch the reach on a
    // layer that is not square.
    const auto at = [&](size_t i) {
        return std::array<double, 2>{double(mesh.vertices[i][0]) * layerWidth,
                                     double(mesh.vertices[i][1]) * layerHeight};
    };
    std::vector<size_t> chosen;
    for (const GridVertex& v : selected) {
        if (v.row < mesh.rows && v.column < mesh.columns) chosen.push_back(size_t(v.row * mesh.columns + v.column));
    }
    for (size_t i = 0; i < mesh.vertices.size(); ++i) {
        if (std::find(chosen.begin(), chosen.end(), i) != chosen.end()) continue;
        const auto p = at(i);
        // Starting at the radius means a vertex with nothing chosen nearer gets falloff 0 and is
        // left out below.
        double nearest = radius;
        for (size_t c : chosen) {
            const auto q = at(c);
            nearest = std::min(nearest, std::hypot(p[0] - q[0], p[1] - q[1]));
        }
        const double w = SoftFalloff(nearest, radius);
        if (w > 0) weights.push_back({i, w});
    }
    return weights;
}

void ApplySoftWeights(MeshFileData& mesh, const MeshFileData& start, const std::vector<SoftWeight>& weights, double dx,
                      double dy) {
    for (const SoftWeight& w : weights) {
        if (w.vertex >= mesh.vertices.size() || w.vertex >= start.vertices.size()) continue;
        // The vertex and its four handles shift by the same offset, which keeps the tangents'
        // shape. Since the offset is added to the start, steps do not accumulate: at weight 0.5,
        // dx of 0.1 and then 0.2 leaves the vertex 0.1 from its start, not 0.15.
        for (size_t k = 0; k < 10; k += 2) {
            mesh.vertices[w.vertex][k] = static_cast<float>(start.vertices[w.vertex][k] + w.weight * dx);
            mesh.vertices[w.vertex][k + 1] = static_cast<float>(start.vertices[w.vertex][k + 1] + w.weight * dy);
        }
    }
}

} // namespace lattifold::editor
