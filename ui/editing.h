// The editing interface inside the module: the module-wide editing state, the
// coordinate mappings and the drawing, hit-testing and dragging operations
// behind HandleEvent. Tests reach these directly; the rest of the module only
// needs ui/edit.h.
#pragma once

#include <cstdint>

#include "mesh/mesh.h"
#include "shell/host/corelib.h"
#include "shell/host/host.h"
#include "ui/edit.h"

// The five points of a vertex.
enum PointKind : int32_t {
    PointVertex = 0, // `point`
    PointUp = 1,
    PointRight = 2,
    PointDown = 3,
    PointLeft = 4
};

constexpr int32_t OppositeHandle(int32_t k) {
    return k == PointUp ? PointDown : k == PointDown ? PointUp : k == PointRight ? PointLeft : PointRight;
}

struct EditPoint {
    double x;
    double y;
};

// Shared by every instance and window; the host delivers one event at a time.
struct EditState {
    bool active;
    int32_t activeColumn;
    int32_t activeRow;
    int32_t activePoint;
    int32_t gridRows;         // vertex rows of the grid the state belongs to
    int32_t gridColumns;      // vertex columns
    EditPoint activePosition; // normalised, after the last drag step
    EditPoint grabOffset;     // normalised mouse offset from the active point at the first step
    HostHandle workingMesh;
    LIST_Handle selection; // SelectedVertex items in the order they were added
};

struct SelectedVertex {
    int32_t row;
    int32_t column;
    bool marksShown; // the vertex's marks are on the screen
};
static_assert(sizeof(SelectedVertex) == 12);

EditState& TheEditState();

// Walks the selection in the order it was made: visit(item, index) sees a
// copy of each selected vertex and returns whether to go on. The result is
// the list's error, if reading an item failed, else 0.
template <class Visit> HostError ForEachSelected(Visit&& visit) {
    const EditState& s = TheEditState();
    for (int32_t i = 0; s.selection && i < (*s.selection)->count; ++i) {
        SelectedVertex item{};
        if (const HostError code = LIST_GetItem(s.selection, i, &item); code != 0) return code;
        if (!visit(static_cast<const SelectedVertex&>(item), i)) return 0;
    }
    return 0;
}

// The same with each item in place, for visits that change it (the list's
// storage is held while visit(item) runs).
template <class Visit> HostError ForEachSelectedInPlace(Visit&& visit) {
    const EditState& s = TheEditState();
    for (int32_t i = 0; s.selection && i < (*s.selection)->count; ++i) {
        void* address = nullptr;
        if (const HostError code = LIST_GetAddress(s.selection, i, 1, &address); code != 0) return code;
        visit(*static_cast<SelectedVertex*>(address));
        if (const HostError code = LIST_Unlock(s.selection); code != 0) return code;
    }
    return 0;
}

// The records one event hands the editing code.
struct EditContext {
    HostInput* input;
    HostOutput* output;
    HostParam* params;
    EventRecord* event;
};

// Modifier words as the mouse-down and cursor tests compare them: the whole word.
constexpr uint32_t kModifiersShift = HostModifierShift;
constexpr uint32_t kModifiersOption = HostModifierOption;
constexpr uint32_t kModifiersCommand = HostModifierCommand;

constexpr int32_t kCursorDefault = CursorDefault;
constexpr int32_t kCursorGrab = CursorGrab;
constexpr int32_t kCursorHandleAlone = CursorHandleAlone;

constexpr double HitTolerance = 5; // pixels, strictly less in both axes
constexpr uint32_t kInFlagDoNotDraw = 1;

struct WindowPoint {
    double h;
    double v;
};

struct MouseDownResult {
    HostError code;
    bool hit;
    bool removed;
};

struct DragResult {
    HostError code;
    bool changed;
};

// Point k of a vertex.
MeshPoint& PointOf(MeshVertex& vertex, int32_t k);
const MeshPoint& PointOf(const MeshVertex& vertex, int32_t k);

// A handle pointing out of the mesh (up on the top row, right on the right
// column, down on the bottom row, left on the left column) shapes nothing; a
// resampled mesh parks it at (0, 0). It is neither drawn nor grabbed.
constexpr bool PointsOutOfMesh(int32_t k, int32_t row, int32_t column, int32_t rows, int32_t columns) {
    return (k == PointUp && row == 0) || (k == PointRight && column == columns - 1) ||
           (k == PointDown && row == rows - 1) || (k == PointLeft && column == 0);
}

// ---- state ----
HostError SetActiveVertex(const EditContext& ctx, int32_t point, int32_t row, int32_t column, int32_t gridRows,
                          int32_t gridColumns, HostHandle mesh);
HostError SelectVertex(const EditContext& ctx, int32_t point, int32_t row, int32_t column, int32_t gridRows,
                       int32_t gridColumns, HostHandle mesh, bool extend);
void ValidateEditState(const EditContext& ctx, const DistortionMesh& mesh, const MeshVertex* vertices);
HostError CommitWorkingMesh(const EditContext& ctx);

// ---- coordinates ----
EditPoint WindowToLayer(const EditContext& ctx, int16_t h, int16_t v);
WindowPoint LayerToWindow(const EditContext& ctx, double x, double y);
WindowPoint MeshPointToWindow(const EditContext& ctx, const MeshVertex* vertices, int32_t row, int32_t column,
                              int32_t columns, int32_t k);
// A window position as a drawing coordinate: truncated toward zero, held to 16 bits.
int16_t ToDrawCoordinate(double value);

// ---- drawing ----
HostError HandleDraw(const EditContext& ctx);
HostError DrawMesh(const EditContext& ctx);
HostError DrawCurve(const BEZ_Curve& curve);
HostError DrawVertexEdges(const EditContext& ctx, int32_t row, int32_t column);
HostError DrawSelectionEdges(const EditContext& ctx);
void DrawPointMarks(const EditContext& ctx, int32_t row, int32_t column, int32_t which);
void ShowSelectionMarks(const EditContext& ctx, bool hide);
void DrawAllSelectionMarks(const EditContext& ctx);
void DrawInfoText(const EditContext& ctx, const HostRect16& frameRect);

// ---- hit testing ----
HostError HandleMouseDown(const EditContext& ctx);
MouseDownResult TrackMouseDown(const EditContext& ctx, double x, double y);
HostError HandleCursor(const EditContext& ctx);

// ---- dragging ----
HostError HandleDrag(const EditContext& ctx);
DragResult DragStep(const EditContext& ctx, double x, double y);
HostError OffsetSelection(const EditContext& ctx, MeshVertex* vertices, double dx, double dy);

// Saves the pen, sets the XOR pen of one pixel, and restores the pen when it goes.
class PenFrame {
public:
    PenFrame() {
        GetPenState(&saved_);
        PenMode(PenModeXor);
        PenSize(1, 1);
    }
    ~PenFrame() { SetPenState(&saved_); }
    PenFrame(const PenFrame&) = delete;
    PenFrame& operator=(const PenFrame&) = delete;

private:
    PenState saved_{};
};
