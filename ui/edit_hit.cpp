// Mouse-downs: what is under the mouse, and how the selection changes by
// modifier. The cursor event shows beforehand whether anything can be grabbed.
#include <cmath>
#include <optional>
#include <utility>

#include "shell/report.h"
#include "ui/editing.h"

namespace {

// A mesh point lies under the mouse when both window distances are below the tolerance.
struct MouseProbe {
    const EditContext& ctx;
    const MeshVertex* vertices;
    int32_t rows;
    int32_t columns;
    WindowPoint mouse;

    bool Under(int32_t row, int32_t column, int32_t k, double* distance = nullptr) const {
        if (PointsOutOfMesh(k, row, column, rows, columns)) {
            return false;
        }
        const WindowPoint w = MeshPointToWindow(ctx, vertices, row, column, columns, k);
        const double dh = std::fabs(w.h - mouse.h);
        const double dv = std::fabs(w.v - mouse.v);
        if (distance) {
            *distance = dh + dv;
        }
        return dh < HitTolerance && dv < HitTolerance;
    }
};

// Option on the active vertex: its first point under the mouse, in point order.
bool GrabActivePointAlone(EditState& s, const MouseProbe& probe) {
    for (int32_t k = PointVertex; k <= PointLeft; ++k) {
        if (probe.Under(s.activeRow, s.activeColumn, k)) {
            s.activePoint = k;
            return true;
        }
    }
    return false;
}

// Shift on a selected vertex: it leaves the selection, and its marks leave the screen.
void RemoveSelectedUnder(const MouseProbe& probe, EditState& s, MouseDownResult& result) {
    std::optional<std::pair<SelectedVertex, int32_t>> under;
    if (const HostError code = ForEachSelected([&](const SelectedVertex& item, int32_t index) {
            if (probe.Under(item.row, item.column, PointVertex)) under.emplace(item, index);
            return !under;
        })) {
        result.code = code;
        return;
    }
    if (!under) return;
    const auto& [item, index] = *under;
    if (const HostError code = LIST_Remove(index, s.selection, 0, 0); code != 0) {
        result.code = code;
        return;
    }
    if (item.marksShown) {
        DrawPointMarks(probe.ctx, item.row, item.column, 0);
    }
    result.hit = result.removed = true;
}

// No modifier: the nearest point of the active vertex; on a tie the higher point number.
bool GrabNearestActivePoint(EditState& s, const MouseProbe& probe) {
    bool hit = false;
    double best = 1e10;
    int32_t bestK = PointLeft;
    for (int32_t k = PointLeft; k >= PointVertex; --k) {
        double d = 0;
        if (probe.Under(s.activeRow, s.activeColumn, k, &d)) {
            hit = true;
            if (d < best) {
                best = d;
                bestK = k;
            }
        }
    }
    if (hit) {
        s.activePoint = bestK;
    }
    return hit;
}

// No modifier, away from the active vertex: the last selected vertex under
// the mouse in list order becomes the active one.
void ActivateSelectedUnder(const MouseProbe& probe, HostHandle mesh, MouseDownResult& result) {
    if (const HostError code = ForEachSelected([&](const SelectedVertex& item, int32_t) {
            if (probe.Under(item.row, item.column, PointVertex)) {
                SetActiveVertex(probe.ctx, PointVertex, item.row, item.column, probe.rows, probe.columns, mesh);
                result.hit = true;
            }
            return true;
        }))
        result.code = code;
}

// The gestures on the active vertex or the selection, by modifier word.
void TrackActiveVertex(const MouseProbe& probe, EditState& s, HostHandle mesh, MouseDownResult& result) {
    const uint32_t modifiers = probe.ctx.event->modifiers;
    if (modifiers == kModifiersOption) {
        result.hit = GrabActivePointAlone(s, probe);
    } else if (modifiers == kModifiersShift) {
        RemoveSelectedUnder(probe, s, result);
    } else if (GrabNearestActivePoint(s, probe)) {
        result.hit = true;
    } else {
        ActivateSelectedUnder(probe, mesh, result);
    }
}

// The first vertex under the mouse in row order is selected (added to the selection with Shift).
void SelectVertexUnder(const MouseProbe& probe, HostHandle mesh, bool extend, MouseDownResult& result) {
    for (int32_t r = 0; r < probe.rows; ++r) {
        for (int32_t c = 0; c < probe.columns; ++c) {
            if (probe.Under(r, c, PointVertex)) {
                result.code = SelectVertex(probe.ctx, PointVertex, r, c, probe.rows, probe.columns, mesh, extend);
                result.hit = true;
                return;
            }
        }
    }
}

} // namespace

HostError HandleMouseDown(const EditContext& ctx) {
    MouseDownResult result{};
    {
        const PenFrame pen;
        const EditPoint p = WindowToLayer(ctx, ctx.event->mousePoint.h, ctx.event->mousePoint.v);
        result = TrackMouseDown(ctx, p.x, p.y);
    }
    if (result.code != 0) {
        return result.code;
    }
    EventRecord& e = *ctx.event;
    if (result.hit && !result.removed) {
        e.outFlags = EventHandled;
        e.sendDrag = 1;
        e.continuation[0] = 1;
        e.continuation[1] = e.continuation[2] = e.continuation[3] = 0;
    } else if (result.hit) {
        e.outFlags = EventHandled;
    } else {
        e.outFlags = 0;
        e.sendDrag = 0;
        e.continuation[0] = e.continuation[1] = e.continuation[2] = e.continuation[3] = 0;
    }
    return 0;
}

MouseDownResult TrackMouseDown(const EditContext& ctx, double x, double y) {
    MouseDownResult result{0, false, false};
    EditState& s = TheEditState();
    const int32_t R = ctx.params[ParamRows].u.slider.value + 1;
    const int32_t C = ctx.params[ParamColumns].u.slider.value + 1;
    if (R != s.gridRows || C != s.gridColumns) {
        ClearEditState(ctx.input, ctx.output);
    }
    HostHandle tmp = nullptr;
    if (const HostError code = ResampleMesh(ctx.input, ctx.output, R, C, ctx.params[ParamMesh].u.arb.value, &tmp);
        code != 0) {
        result.code = code;
        return result;
    }
    const MeshVertex* const vertices = VerticesOf(MeshOf(tmp));
    const bool shift = ctx.event->modifiers == kModifiersShift;
    const MouseProbe probe{ctx, vertices, R, C, LayerToWindow(ctx, x, y)};

    if (s.active && vertices) {
        TrackActiveVertex(probe, s, tmp, result);
    }
    if (!result.hit && vertices) {
        SelectVertexUnder(probe, tmp, shift, result);
    }
    if (!result.hit && !shift) {
        if (s.active) {
            ShowSelectionMarks(ctx, true);
        }
        ClearEditState(ctx.input, ctx.output);
    }
    // A draw may come before the first drag step and checks the active point
    // against the parameter: it starts where the grabbed point is, not where
    // the last gesture left another one.
    if (result.hit && s.active && s.workingMesh) {
        if (const MeshVertex* const working = VerticesOf(MeshOf(s.workingMesh))) {
            const MeshPoint& p = PointOf(working[s.activeRow * s.gridColumns + s.activeColumn], s.activePoint);
            s.activePosition = {p.x, p.y};
        }
    }
    if (s.workingMesh != tmp) {
        DisposeMesh(ctx.input, ctx.output, tmp);
    }
    return result;
}

HostError HandleCursor(const EditContext& ctx) {
    const EditState& s = TheEditState();
    const int32_t R = ctx.params[ParamRows].u.slider.value + 1;
    const int32_t C = ctx.params[ParamColumns].u.slider.value + 1;
    const bool same = R == s.gridRows && C == s.gridColumns;
    const EditPoint mouse = WindowToLayer(ctx, ctx.event->mousePoint.h, ctx.event->mousePoint.v);
    HostHandle tmp = nullptr;
    if (const HostError code = ResampleMesh(ctx.input, ctx.output, R, C, ctx.params[ParamMesh].u.arb.value, &tmp);
        code != 0) {
        return code;
    }
    const MeshVertex* const vertices = VerticesOf(MeshOf(tmp));
    const double width = ctx.input->layerWidth;
    const double height = ctx.input->layerHeight;
    // Measured in layer pixels, unlike the mouse-down.
    const auto near = [&](const MeshPoint& p) {
        return std::fabs(p.x * width - mouse.x) < HitTolerance && std::fabs(p.y * height - mouse.y) < HitTolerance;
    };
    int32_t cursor = kCursorDefault;
    bool found = false;
    if (vertices && same && s.active) {
        const MeshVertex& active = vertices[s.activeRow * C + s.activeColumn];
        for (int32_t k = PointVertex; k <= PointLeft && !found; ++k) {
            if (!PointsOutOfMesh(k, s.activeRow, s.activeColumn, R, C) && near(PointOf(active, k))) {
                found = true;
                cursor =
                    (k != PointVertex && ctx.event->modifiers == kModifiersCommand) ? kCursorHandleAlone : kCursorGrab;
            }
        }
    }
    for (int32_t i = 0; vertices && !found && i < R * C; ++i) {
        if (near(vertices[i].point)) {
            found = true;
            cursor = kCursorGrab;
        }
    }
    ctx.event->cursor = cursor;
    DisposeMesh(ctx.input, ctx.output, tmp);
    return 0;
}
