// The editing state, event dispatch, the coordinate mappings and the write-back
// of the working mesh into the mesh parameter.
#include <cmath>

#include "shell/report.h"
#include "ui/editing.h"

namespace {

EditState gEditState{};

constexpr double kFixedOne = 65536.0;

// Rounded half away from zero; held to 32 bits so that a point far outside the
// layer maps to the window's far edge instead of an undefined conversion.
int32_t ToFixed(double value) {
    const double scaled = value * kFixedOne;
    // NaN fails both range tests below and would reach the cast, where the conversion is
    // undefined, so it is caught first.
    if (std::isnan(scaled)) {
        return 0;
    }
    // Adding half with the sign of the value and then truncating gives the rounding: 2.5 becomes 3
    // and -2.5 becomes -3.
    const double rounded = std::trunc(scaled + (scaled < 0 ? -0.5 : 0.5));
    if (rounded >= 2147483647.0) {
        return INT32_MAX;
    }
    if (rounded <= -2147483648.0) {
        return INT32_MIN;
    }
    return static_cast<int32_t>(rounded);
}

} // namespace

EditState& TheEditState() { return gEditState; }

// Returns a reference into the vertex, so writing through it edits the mesh itself. PointVertex
// and any unknown k fall to the default and give the vertex's own point.
MeshPoint& PointOf(MeshVertex& vertex, int32_t k) {
    switch (k) {
    case PointUp: return vertex.handleUp;
    case PointRight: return vertex.handleRight;
    case PointDown: return vertex.handleDown;
    case PointLeft: return vertex.handleLeft;
    default: return vertex.point;
    }
}

// The cast is harmless because the other overload only picks a member and writes nothing, and the
// result is const again.
const MeshPoint& PointOf(const MeshVertex& vertex, int32_t k) { return PointOf(const_cast<MeshVertex&>(vertex), k); }

// Forgets the handles without disposing them; ClearEditState is the one that releases the mesh and
// the list.
void ResetEditState() { gEditState = EditState{}; }

// Leaves the state inactive with both handles null, so a second call finds nothing to release.
void ClearEditState(HostInput* input, HostOutput* output) {
    if (gEditState.workingMesh) {
        DisposeMesh(input, output, gEditState.workingMesh);
    }
    if (gEditState.selection) {
        LIST_Dispose(gEditState.selection, 0);
    }
    gEditState = EditState{};
}

HostError SetActiveVertex(const EditContext& ctx, int32_t point, int32_t row, int32_t column, int32_t gridRows,
                          int32_t gridColumns, HostHandle mesh) {
    EditState& s = gEditState;
    s.active = true;
    s.activePoint = point;
    s.activeRow = row;
    s.activeColumn = column;
    s.gridRows = gridRows;
    s.gridColumns = gridColumns;
    // The state takes ownership of the mesh passed in. Passing the handle it already holds must
    // not dispose it, hence the comparison.
    if (s.workingMesh && s.workingMesh != mesh) {
        DisposeMesh(ctx.input, ctx.output, s.workingMesh);
    }
    s.workingMesh = mesh;
    return 0;
}

HostError SelectVertex(const EditContext& ctx, int32_t point, int32_t row, int32_t column, int32_t gridRows,
                       int32_t gridColumns, HostHandle mesh, bool extend) {
    SetActiveVertex(ctx, point, row, column, gridRows, gridColumns, mesh);
    EditState& s = gEditState;
    // A plain selection replaces the old one. The marks are hidden while the list still exists,
    // since its items record which vertices have marks on the screen.
    if (!extend && s.selection) {
        ShowSelectionMarks(ctx, true);
        if (const HostError code = LIST_Dispose(s.selection, 0); code != 0) {
            return code;
        }
        s.selection = nullptr;
    }
    // Reached with no list on a first selection or after the disposal above. The state receives
    // the list only once creation has succeeded.
    if (!s.selection) {
        LIST_Handle list = nullptr;
        if (const HostError code = LIST_New(0, sizeof(SelectedVertex), 10, 1, &list); code != 0) {
            return code;
        }
        s.selection = list;
    }
    const SelectedVertex item{row, column, false};
    return LIST_Insert(&item, -1, s.selection);
}

// The state is shared by all instances, so before use it is matched against the mesh at hand by
// grid size and by the active point's position. A mismatch drops everything, including the
// selection and working mesh.
void ValidateEditState(const EditContext& ctx, const DistortionMesh& mesh, const MeshVertex* vertices) {
    EditState& s = gEditState;
    if (!s.active) {
        return;
    }
    // Must come before the lookup below, which indexes the vertices with the state's own grid
    // width.
    if (mesh.rows != s.gridRows || mesh.columns != s.gridColumns || !vertices) {
        ClearEditState(ctx.input, ctx.output);
        return;
    }
    // Vertices are stored row by row: row 2, column 1 in a grid of 4 columns is index 9.
    const MeshPoint& p = PointOf(vertices[s.activeRow * s.gridColumns + s.activeColumn], s.activePoint);
    // Written so that a NaN difference keeps the state.
    if (std::fabs(s.activePosition.x - p.x) > 0.0001 || std::fabs(s.activePosition.y - p.y) > 0.0001) {
        ClearEditState(ctx.input, ctx.output);
    }
}

HostError CommitWorkingMesh(const EditContext& ctx) {
    HostHandle& value = ctx.params[ParamMesh].u.arb.value;
    if (value) {
        DisposeMesh(ctx.input, ctx.output, value);
    }
    // The slot never holds the disposed handle, even when the copy fails.
    value = nullptr;
    // The parameter gets its own copy, so the edit state keeps its working mesh and each can be
    // disposed separately.
    return DuplicateMesh(ctx.input, ctx.output, gEditState.workingMesh, &value);
}

EditPoint WindowToLayer(const EditContext& ctx, int16_t h, int16_t v) {
    const EventRecord& e = *ctx.event;
    // The full 16-bit range fits: -32768 * 65536 is exactly the lowest int32_t.
    HostFixedPoint p{static_cast<int32_t>(h) * 65536, static_cast<int32_t>(v) * 65536};
    e.WindowToComposition(e.callbackData, e.context, &p);
    e.CompositionToLayer(e.callbackData, e.context, ctx.input->currentTime, ctx.input->timeScale, &p);
    return {p.h / kFixedOne, p.v / kFixedOne};
}

// Runs the mappings of WindowToLayer in reverse order, each host call rewriting p in place.
WindowPoint LayerToWindow(const EditContext& ctx, double x, double y) {
    const EventRecord& e = *ctx.event;
    HostFixedPoint p{ToFixed(x), ToFixed(y)};
    e.LayerToComposition(e.callbackData, e.context, ctx.input->currentTime, ctx.input->timeScale, &p);
    e.CompositionToWindow(e.callbackData, e.context, &p);
    return {p.h / kFixedOne, p.v / kFixedOne};
}

WindowPoint MeshPointToWindow(const EditContext& ctx, const MeshVertex* vertices, int32_t row, int32_t column,
                              int32_t columns, int32_t k) {
    const MeshPoint& p = PointOf(vertices[row * columns + column], k);
    // Mesh points are fractions of the layer size: x = 0.25 on a layer 1920 wide is 480.
    const float x = p.x * static_cast<float>(ctx.input->layerWidth);
    const float y = p.y * static_cast<float>(ctx.input->layerHeight);
    return LayerToWindow(ctx, x, y);
}

int16_t ToDrawCoordinate(double value) {
    // As in ToFixed, NaN would pass both limits below and reach the cast.
    if (std::isnan(value)) {
        return 0;
    }
    const double t = std::trunc(value);
    // The limits are applied before the cast because converting an out-of-range double is
    // undefined: 40000.0 gives 32767, and -3.7 gives -3.
    return static_cast<int16_t>(t > 32767.0 ? 32767.0 : t < -32768.0 ? -32768.0 : t);
}

// Routes by event kind and then by window kind; combinations not handled here return 0 and change
// nothing.
HostError HandleEvent(HostInput* input, HostOutput* output, HostParam* params, HostImage*, EventRecord* event) {
    const EditContext ctx{input, output, params, event};
    HostContextRecord& context = **event->context;
    const int32_t window = context.windowKind;
    switch (event->kind) {
    case EventNewContext: context.contextState = 0; return 0;
    case EventMouseDown: return window == HostWindowComposition ? HandleMouseDown(ctx) : 0;
    case EventDrag: return window == HostWindowComposition ? HandleDrag(ctx) : 0;
    case EventDraw:
        if (window == HostWindowComposition) {
            return HandleDraw(ctx);
        }
        if (window == HostWindowEffectControls && event->paramIndex == ParamMesh && event->area == AreaMeshInfo) {
            DrawInfoText(ctx, event->frameRect);
        }
        return 0;
    // Unlike clicks and drags, cursor events are also passed on from the layer window.
    case EventCursor: return window == HostWindowComposition || window == HostWindowLayer ? HandleCursor(ctx) : 0;
    default: return 0;
    }
}
