// Drag steps: the active point follows the mouse, the selection moves with a
// vertex, and the opposite handle turns with a dragged handle unless command
// is held. Every step writes the working mesh into the mesh parameter.
#include <cmath>
#include <numbers>

#include "shell/report.h"
#include "ui/editing.h"

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
constexpr double kMoveThreshold = 0.0001; // normalised; smaller steps report no change

bool IsHandle(int32_t k) { return k >= PointUp && k <= PointLeft; }

// What a step erases before it moves and draws again after: the edges and marks
// that move with the active point.
HostError DrawMovingParts(const EditContext& ctx, bool hide, bool withOpposite) {
    const EditState& s = TheEditState();
    HostError code = 0;
    if (s.activePoint == PointVertex) {
        code = DrawSelectionEdges(ctx);
        ShowSelectionMarks(ctx, hide);
    } else {
        code = DrawVertexEdges(ctx, s.activeRow, s.activeColumn);
        DrawPointMarks(ctx, s.activeRow, s.activeColumn, s.activePoint);
    }
    if (withOpposite && IsHandle(s.activePoint)) {
        DrawPointMarks(ctx, s.activeRow, s.activeColumn, OppositeHandle(s.activePoint));
    }
    return code;
}

// Turns the opposite handle about its vertex through the angle the dragged
// handle turned from `old`; its distance from the vertex in layer pixels stays.
void TurnOppositeHandle(MeshVertex& vertex, int32_t activePoint, const MeshPoint& old, const EditPoint& now,
                        double width, double height) {
    const float pivotX = vertex.point.x * static_cast<float>(width);
    const float pivotY = vertex.point.y * static_cast<float>(height);
    const double aOld = std::atan2(old.y * height - pivotY, old.x * width - pivotX);
    double aNew = std::atan2(now.y * height - pivotY, now.x * width - pivotX);
    if (aNew < 0) {
        aNew += 2 * std::numbers::pi;
    }
    const double angle = (aNew - aOld) * kDegreesPerRadian;
    double m[9];
    if (M_SetIdentityMatrix(m) != 0 || M_RotateMatrix(m, angle, pivotX, pivotY) != 0) {
        return;
    }
    MeshPoint& opposite = PointOf(vertex, OppositeHandle(activePoint));
    double q[2] = {opposite.x * width, opposite.y * height};
    M_TransformFloatPoints(m, 1, q);
    opposite.x = static_cast<float>(q[0] / width);
    opposite.y = static_cast<float>(q[1] / height);
}

} // namespace

HostError HandleDrag(const EditContext& ctx) {
    EventRecord& e = *ctx.event;
    DragResult step{0, false};
    {
        const PenFrame pen;
        e.sendDrag = 1;
        const EditPoint p = WindowToLayer(ctx, e.mousePoint.h, e.mousePoint.v);
        step = DragStep(ctx, p.x, p.y);
    }
    if (step.code == 0) {
        if (e.lastDrag) {
            e.sendDrag = 0;
            e.continuation[0] = e.continuation[1] = e.continuation[2] = e.continuation[3] = 0;
        }
        if (step.changed) {
            // The first word of the entry tells the host that the value changed.
            ctx.params[ParamMesh].identifier = 1;
            return 0;
        }
    }
    ctx.output->flags |= FlagForceRerender;
    return step.code;
}

DragResult DragStep(const EditContext& ctx, double x, double y) {
    EditState& s = TheEditState();
    if (!s.active) {
        return {0, false};
    }
    EventRecord& e = *ctx.event;
    const bool first = e.continuation[0] != 0;
    const bool turnsOpposite = (e.modifiers & kModifiersCommand) == 0;
    bool changed = false;
    HostError code = 0;
    if ((e.inFlags & kInFlagDoNotDraw) == 0) {
        code = DrawMovingParts(ctx, true, turnsOpposite);
    }
    if (s.workingMesh) {
        MeshVertex* const vertices = VerticesOf(MeshOf(s.workingMesh));
        if (vertices) {
            const double width = ctx.input->layerWidth;
            const double height = ctx.input->layerHeight;
            MeshVertex& vertex = vertices[s.activeRow * s.gridColumns + s.activeColumn];
            MeshPoint& active = PointOf(vertex, s.activePoint);
            const MeshPoint old = active;
            EditPoint d{0, 0};
            if (first) {
                // The point keeps the offset from the mouse that it had when the drag began.
                s.grabOffset = {x / width - old.x, y / height - old.y};
            } else {
                d = {x / width - old.x - s.grabOffset.x, y / height - old.y - s.grabOffset.y};
            }
            changed = std::fabs(d.x) > kMoveThreshold || std::fabs(d.y) > kMoveThreshold;
            if (s.activePoint == PointVertex) {
                OffsetSelection(ctx, vertices, d.x, d.y);
                s.activePosition = {vertex.point.x, vertex.point.y};
            } else {
                active.x = static_cast<float>(active.x + d.x);
                active.y = static_cast<float>(active.y + d.y);
                s.activePosition = {active.x, active.y};
                if (turnsOpposite && !first) {
                    TurnOppositeHandle(vertex, s.activePoint, old, s.activePosition, width, height);
                }
            }
        }
        code = CommitWorkingMesh(ctx);
    }
    if (code == 0 && e.inFlags == 0) {
        DrawMovingParts(ctx, false, turnsOpposite);
    }
    e.continuation[0] = 0;
    return {code, changed};
}

HostError OffsetSelection(const EditContext&, MeshVertex* vertices, double dx, double dy) {
    const int32_t columns = TheEditState().gridColumns;
    return ForEachSelected([&](const SelectedVertex& item, int32_t) {
        MeshVertex& v = vertices[item.row * columns + item.column];
        for (int32_t k = PointVertex; k <= PointLeft; ++k) {
            MeshPoint& p = PointOf(v, k);
            p.x = static_cast<float>(p.x + dx);
            p.y = static_cast<float>(p.y + dy);
        }
        return true;
    });
}
