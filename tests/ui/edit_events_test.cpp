// Event dispatch, the mouse-down by modifier, the cursor codes and when the
// editing state is dropped.
#include "edit_fixture.h"

namespace uitest {
namespace {

using Selection = std::vector<std::pair<int32_t, int32_t>>;

constexpr uint32_t kShift = HostModifierShift;
constexpr uint32_t kOption = HostModifierOption;
constexpr uint32_t kCommand = HostModifierCommand;

class EventsTest : public EditFixture {};

// The click on (1, 1) comes first so that there is a selection, an active vertex and a picture to
// compare; with no state, a handler that cleared it by mistake would go unnoticed.
TEST_F(EventsTest, KindsWithoutAHandlerChangeNothing) {
    ASSERT_TRUE(Down({1, 1}).handled);
    const std::vector<uint8_t> before = Pixels();
    const Selection selection = SelectedVertices();
    for (const int32_t kind : {1, 5, 6, 7, 8, 10, 11, 15}) {
        EventRecord e = window_->NewEvent(kind);
        // A mouse point holds the vertical coordinate first, then the horizontal. The events are
        // aimed at vertex (0, 0), where a mouse-down would change the selection.
        e.mousePoint = {static_cast<int16_t>(V({0, 0})), static_cast<int16_t>(H({0, 0}))};
        EXPECT_EQ(Send(e), 0) << "kind " << kind;
        EXPECT_EQ(e.outFlags, 0u) << "kind " << kind;
    }
    // Mouse-down, drag and draw in the layer window are not handled either.
    minihost::Window layerWindow(minihost::WindowKind::Layer, 240, 140);
    for (const int32_t kind : {2, 3, 4}) {
        EventRecord e = layerWindow.NewEvent(kind);
        e.mousePoint = {static_cast<int16_t>(V({0, 0})), static_cast<int16_t>(H({0, 0}))};
        EXPECT_EQ(minihost::DeliverEvent(EventTargetOf(), layerWindow, e), 0);
        EXPECT_EQ(e.outFlags, 0u) << "kind " << kind;
    }
    // The pixels are those of the composition window, compared with the copy taken after the click
    // on (1, 1).
    EXPECT_EQ(Pixels(), before);
    EXPECT_EQ(SelectedVertices(), selection);
    EXPECT_EQ(TheEditState().activeRow, 1);
}

TEST_F(EventsTest, NewContextClearsTheContextWord) {
    // The word is set to 77 before sending, so the 0 read back must have been written during the
    // event.
    EventRecord e = window_->NewEvent(EventNewContext);
    (*e.context)->contextState = 77;
    EXPECT_EQ(Send(e), 0);
    EXPECT_EQ((*e.context)->contextState, 0);
}

// The default of no modifiers lets a table row write a plain click as the target alone.
struct Click {
    Target target;
    uint32_t modifiers = 0;
};

// What a mouse-down does: whether it is handled, whether a drag follows, and
// whether a vertex is active afterwards.
struct Effect {
    // The order here is the order of the constants below: kNoDrag, for instance, is handled, asks
    // for no drag and still leaves a vertex active.
    bool handled, sendDrag, active;
};
constexpr Effect kGrab{true, true, true};
constexpr Effect kNoDrag{true, false, true};
constexpr Effect kKeep{false, false, true}; // unhandled, the active vertex kept
constexpr Effect kDrop{false, false, false};

struct MouseDownCase {
    const char* name;
    std::vector<Click> setup;
    Click click;
    Effect effect;
    // Read when the effect leaves a vertex active, so rows ending in kDrop can leave it empty. Its
    // point may differ from the clicked one: with handles lying on (1, 1), a plain click aimed at
    // the vertex expects PointLeft.
    Target expectActive; // row, column and point when active
    // Compared in list order, so {{1, 1}, {0, 0}} also states that (1, 1) was selected first.
    Selection selection;
    bool handlesOnVertex = false; // handleDown and handleLeft of (1, 1) lie on its point
};

// Vertex (1, 1) sits at window (120, 70), its handles a third of a cell away;
// (1, 1) moved 25 pixels down is near no point.
const Target kNothing{1, 1, PointVertex, 0, 25};

// The two rows on distance fix the hit range as less than 5 pixels on each axis, not along a
// straight line: an offset of (4, -4) is about 5.7 pixels long and hits, while (5, 0) misses.
// Setup clicks run in order and build the selection that the tested click meets.
const MouseDownCase kMouseDownCases[] = {
    {"plain on a vertex selects it alone", {}, {{1, 1}}, kGrab, {1, 1}, {{1, 1}}},
    {"plain 4 pixels off still hits", {}, {{1, 1, 0, 4, -4}}, kGrab, {1, 1}, {{1, 1}}},
    {"plain exactly 5 pixels off misses", {}, {{1, 1, 0, 5, 0}}, kDrop, {}, {}},
    {"plain on another vertex replaces the selection", {{{1, 1}}}, {{2, 2}}, kGrab, {2, 2}, {{2, 2}}},
    {"plain on a handle of the active vertex grabs it",
     {{{1, 1}}},
     {{1, 1, PointRight}},
     kGrab,
     {1, 1, PointRight},
     {{1, 1}}},
    {"plain on a selected vertex makes it the active one",
     {{{1, 1}}, {{0, 0}, kShift}},
     {{1, 1}},
     kGrab,
     {1, 1},
     {{1, 1}, {0, 0}}},
    // A resampled mesh parks the handles pointing out of it at (0, 0): they are not grabbed.
    {"plain on the active corner vertex grabs the vertex", {{{0, 0}}}, {{0, 0}}, kGrab, {0, 0}, {{0, 0}}},
    {"plain on the top-left vertex with another corner active selects it",
     {{{2, 2}}},
     {{0, 0}},
     kGrab,
     {0, 0},
     {{0, 0}}},
    {"plain on nothing drops the selection", {{{1, 1}}}, {kNothing}, kDrop, {}, {}},
    {"plain on handles lying on the vertex grabs handleLeft",
     {{{1, 1}}},
     {{1, 1}},
     kGrab,
     {1, 1, PointLeft},
     {{1, 1}},
     true},
    {"shift adds a vertex and makes it active", {{{1, 1}}}, {{0, 0}, kShift}, kGrab, {0, 0}, {{1, 1}, {0, 0}}},
    {"shift on the active vertex removes it, no drag",
     {{{0, 0}}, {{1, 1}, kShift}},
     {{1, 1}, kShift},
     kNoDrag,
     {1, 1},
     {{0, 0}}},
    {"handles of an active vertex shift took out of the selection can still be grabbed",
     {{{0, 0}}, {{1, 1}, kShift}, {{1, 1}, kShift}},
     {{1, 1, PointRight}},
     kGrab,
     {1, 1, PointRight},
     {{0, 0}}},
    {"shift on nothing changes nothing", {{{1, 1}}}, {kNothing, kShift}, kKeep, {1, 1}, {{1, 1}}},
    {"shift with command counts as no modifier", {{{1, 1}}}, {{2, 2}, kShift | kCommand}, kGrab, {2, 2}, {{2, 2}}},
    {"option on a vertex selects it alone", {{{1, 1}}, {{0, 0}, kShift}}, {{2, 2}, kOption}, kGrab, {2, 2}, {{2, 2}}},
    {"option on handles lying on the vertex grabs the vertex",
     {{{1, 1}}},
     {{1, 1}, kOption},
     kGrab,
     {1, 1, PointVertex},
     {{1, 1}},
     true},
    {"option on a handle of the active vertex grabs it",
     {{{1, 1}}},
     {{1, 1, PointDown}, kOption},
     kGrab,
     {1, 1, PointDown},
     {{1, 1}}},
    {"option on nothing drops the selection", {{{1, 1}}}, {kNothing, kOption}, kDrop, {}, {}},
};

class MouseDownTable : public EditFixture, public ::testing::WithParamInterface<MouseDownCase> {};

// The handles are put on the vertex before any click, so setup and tested click meet the same
// mesh. The tested click is then checked through its result, the pointer and the shared editing
// state.
TEST_P(MouseDownTable, SelectsAndGrabs) {
    const MouseDownCase& c = GetParam();
    if (c.handlesOnVertex) {
        Vertex(1, 1).handleLeft = Vertex(1, 1).point;
        Vertex(1, 1).handleDown = Vertex(1, 1).point;
    }
    // A setup click that misses ends the test here, since the tested click would then start from a
    // different selection.
    for (const Click& s : c.setup) {
        ASSERT_TRUE(Down(s.target, s.modifiers).handled);
    }
    const minihost::EventResult r = Down(c.click.target, c.click.modifiers);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.handled, c.effect.handled);
    // The pointer, not the event result, tells whether a drag follows; that is how kNoDrag is told
    // from kGrab.
    EXPECT_EQ(pointer_->dragging(), c.effect.sendDrag);
    const EditState& s = TheEditState();
    // A wrong active flag stops the test, because the flag decides which of the two sets of fields
    // below has meaning.
    ASSERT_EQ(s.active, c.effect.active);
    if (c.effect.active) {
        EXPECT_EQ(s.activeRow, c.expectActive.row);
        EXPECT_EQ(s.activeColumn, c.expectActive.column);
        EXPECT_EQ(s.activePoint, c.expectActive.k);
        // The grid is counted in vertices: the fixture's 2 cells each way give 3 rows and 3
        // columns.
        EXPECT_EQ(s.gridRows, 3);
        EXPECT_EQ(s.gridColumns, 3);
        EXPECT_NE(s.workingMesh, nullptr);
    } else {
        // Dropping the state must give up both the mesh copy and the list, not just reset the
        // active flag.
        EXPECT_EQ(s.workingMesh, nullptr);
        EXPECT_EQ(s.selection, nullptr);
    }
    // SelectedVertices gives an empty vector for a null list, so rows that drop the selection pass
    // through the same comparison.
    EXPECT_EQ(SelectedVertices(), c.selection);
}

INSTANTIATE_TEST_SUITE_P(ByModifier, MouseDownTable, ::testing::ValuesIn(kMouseDownCases), CaseName<MouseDownCase>);

// Raw records are sent instead of pointer clicks, so that the fields written into the record
// itself can be read afterwards.
TEST_F(EventsTest, MouseDownSetsTheGestureFields) {
    EventRecord e = window_->NewEvent(EventMouseDown);
    e.mousePoint = {V({1, 1}), H({1, 1})};
    ASSERT_EQ(Send(e), 0);
    EXPECT_EQ(e.outFlags, 1u);
    EXPECT_EQ(e.sendDrag, 1);
    EXPECT_EQ(e.continuation[0], 1);

    EventRecord miss = window_->NewEvent(EventMouseDown);
    miss.mousePoint = {V(kNothing), H(kNothing)};
    // Stale values go in on purpose: a miss has to write 0 to both fields, not merely leave them
    // alone, or an earlier gesture's values would survive.
    miss.sendDrag = 1;
    miss.continuation[0] = 5;
    ASSERT_EQ(Send(miss), 0);
    EXPECT_EQ(miss.outFlags, 0u);
    EXPECT_EQ(miss.sendDrag, 0);
    EXPECT_EQ(miss.continuation[0], 0);
}

TEST_F(EventsTest, LaterSelectedVertexUnderTheMouseBecomesActive) {
    // Vertex (0, 1) two pixels right of (0, 0): a click at 1 pixel right of
    // (0, 0) is on both; 4 pixels left of (0, 0) or right of (0, 1) on one.
    Vertex(0, 1).point = {Vertex(0, 0).point.x + 2.0f / kLayerWidth, Vertex(0, 0).point.y};
    // With (0, 0) at 20 and (0, 1) at 22 across the window, this click falls at 16: 4 pixels from
    // the first, a hit, and 6 from the second, a miss. The next target, at 26, is the mirror case,
    // and the one at 21 is 1 pixel from both.
    const Target left{0, 0, PointVertex, -4, 0};
    const Target right{0, 1, PointVertex, 4, 0};
    const Target between{0, 0, PointVertex, 1, 0};
    struct Order {
        Target first, second;
        Selection selection;
        int32_t activeColumn;
    };
    // Both orders are run so that the result must follow the order of selection: in each, the
    // second vertex clicked wins, column 1 and then column 0. A rule based on grid position would
    // fail one of them.
    for (const Order& o :
         {Order{left, right, {{0, 0}, {0, 1}, {2, 2}}, 1}, Order{right, left, {{0, 1}, {0, 0}, {2, 2}}, 0}}) {
        ASSERT_TRUE(Down(o.first).handled);
        ASSERT_TRUE(Down(o.second, kShift).handled);
        // Makes (2, 2) the active vertex, so neither of the overlapping vertices has an advantage
        // from being active.
        ASSERT_TRUE(Down({2, 2}, kShift).handled);
        ASSERT_EQ(SelectedVertices(), o.selection);
        // The active (2, 2) is far away: the selected vertices are looked at in list order.
        ASSERT_TRUE(Down(between).handled);
        EXPECT_EQ(TheEditState().activeRow, 0);
        EXPECT_EQ(TheEditState().activeColumn, o.activeColumn);
        // A plain click on a vertex that is already selected changes the active one and keeps the
        // rest of the list.
        EXPECT_EQ(SelectedVertices(), o.selection);
        // Without this the second order would start with all three vertices selected, and its
        // plain first click would keep them instead of starting a new list.
        ClearEditState(&input_, &output_);
    }
}

struct CursorCase {
    const char* name;
    bool selectCentre; // (1, 1) selected and active first
    Target at;
    uint32_t modifiers;
    // The expected code: 0 for the default, 19 where a point can be grabbed, and 20 for command
    // without shift over a handle of the active vertex.
    int32_t cursor;
};

const CursorCase kCursorCases[] = {
    {"default away from the mesh", false, kNothing, 0, 0},
    {"grab over a vertex", false, {0, 2}, 0, 19},
    {"grab over a vertex with command", false, {2, 0}, kCommand, 19},
    {"default over a handle of an inactive vertex", false, {1, 1, PointRight}, 0, 0},
    {"grab over a handle of the active vertex", true, {1, 1, PointRight}, 0, 19},
    {"alone over a handle of the active vertex with command", true, {1, 1, PointUp}, kCommand, 20},
    {"grab over the handle with command and shift", true, {1, 1, PointUp}, kCommand | kShift, 19},
    {"grab over the active vertex with command", true, {1, 1}, kCommand, 19},
    {"4 layer pixels off still grabs", false, {1, 1, 0, 4, 0}, 0, 19},
    {"5 layer pixels off is default", false, {1, 1, 0, 0, 5}, 0, 0},
};

class CursorTable : public EditFixture, public ::testing::WithParamInterface<CursorCase> {};

// Handles count when their vertex is active, so the centre is clicked first in the rows that need
// it; the others run with no editing state.
TEST_P(CursorTable, ShowsWhatCanBeGrabbed) {
    const CursorCase& c = GetParam();
    if (c.selectCentre) {
        ASSERT_TRUE(Down({1, 1}).handled);
    }
    const minihost::EventResult r = Cursor(H(c.at), V(c.at), c.modifiers);
    EXPECT_EQ(r.error, 0);
    EXPECT_EQ(r.cursor, c.cursor);
}

INSTANTIATE_TEST_SUITE_P(Codes, CursorTable, ::testing::ValuesIn(kCursorCases), CaseName<CursorCase>);

// The cursor answers in a layer window, unlike mouse-down, drag and draw, and it measures its
// range in layer pixels where the mouse-down uses window pixels.
TEST_F(EventsTest, CursorInTheLayerWindowAndAtHighZoom) {
    minihost::Window layerWindow(minihost::WindowKind::Layer, 240, 140);
    // H and V compute positions from the view of window_, so the layer window needs the same view
    // for the point to fall on vertex (0, 1).
    layerWindow.SetView(window_->view());
    EventRecord e = layerWindow.NewEvent(EventCursor);
    e.mousePoint = {V({0, 1}), H({0, 1})};
    ASSERT_EQ(minihost::DeliverEvent(EventTargetOf(), layerWindow, e), 0);
    EXPECT_EQ(e.cursor, 19);

    // At zoom 4 the cursor's 5 layer pixels are 20 window pixels; a mouse-down
    // 10 window pixels away finds nothing.
    window_->SetView({4, 0, 0});
    // Taken after the zoom is set. Ten window pixels at zoom 4 are 2.5 layer pixels, inside the
    // cursor's range of 5, but beyond the mouse-down's 5 window pixels.
    const int16_t h = static_cast<int16_t>(H({0, 0}) + 10);
    const int16_t v = static_cast<int16_t>(V({0, 0}));
    EXPECT_EQ(Cursor(h, v).cursor, 19);
    EXPECT_FALSE(DownAt(h, v).handled);
}

TEST_F(EventsTest, GridChangeClearsTheStateAtTheNextDraw) {
    ASSERT_TRUE(Down({1, 1}).handled);
    // A draw with the grid unchanged must keep the state, which shows that the later loss comes
    // from the new grid and not from drawing.
    ASSERT_TRUE(Draw().handled);
    EXPECT_TRUE(TheEditState().active);
    // This sets the sliders alone; the mesh value still has 3 x 3 vertices when the next draw
    // arrives.
    SetGrid(3, 2);
    EXPECT_TRUE(Draw().handled);
    EXPECT_FALSE(TheEditState().active);
    EXPECT_EQ(TheEditState().workingMesh, nullptr);
    EXPECT_EQ(TheEditState().selection, nullptr);
}

TEST_F(EventsTest, GridChangeClearsTheStateAtTheNextMouseDown) {
    ASSERT_TRUE(Down({1, 1}).handled);
    ASSERT_TRUE(Down({0, 0}, kShift).handled);
    SetGrid(2, 3); // vertex columns at 0, 66.7, 133.3 and 200 layer pixels
    // Vertex (0, 0) lies in the same place in both grids, so the click hits either way. It was
    // also the active vertex: had the old state survived, shift would have taken it out and left
    // (1, 1) selected.
    ASSERT_TRUE(Down({0, 0}, kShift).handled);
    EXPECT_EQ(SelectedVertices(), (Selection{{0, 0}}));
    EXPECT_EQ(TheEditState().gridColumns, 4);
    // The working copy must have the new grid too, 3 cells giving 4 vertex columns, to match the
    // state's own count.
    EXPECT_EQ(MeshOf(TheEditState().workingMesh)->columns, 4);
}

TEST_F(EventsTest, MeshChangedElsewhereKeepsTheStateWhileTheActivePointStays) {
    ASSERT_TRUE(Down({1, 1}).handled);
    // The first drag stays at the click position; the second goes 10 pixels right, which at zoom 1
    // is 10 / 200 = 0.05 of the layer width.
    Drag(H({1, 1}), V({1, 1}));
    Drag(static_cast<int16_t>(H({1, 1}) + 10), V({1, 1}));
    ASSERT_TRUE(TheEditState().active);
    // An undo elsewhere moves another vertex: the state stays.
    Vertex(2, 2).point.x -= 0.05f;
    // The test writes to the mesh value directly, so the state is not compared with it until an
    // event such as this draw arrives.
    Draw();
    EXPECT_TRUE(TheEditState().active);
    // One that moves the active point drops it.
    Vertex(1, 1).point.x -= 0.05f;
    Draw();
    EXPECT_FALSE(TheEditState().active);
}

} // namespace
} // namespace uitest
