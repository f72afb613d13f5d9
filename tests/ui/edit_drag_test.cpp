// Drag steps: the first step, the selection moving with a vertex, the opposite
// handle turning on a layer that is not square, command, small steps, the
// do-not-draw flags, and the XOR drawing a step leaves behind.
#include <cmath>
#include <numbers>

#include "edit_fixture.h"

namespace uitest {
namespace {

constexpr uint32_t kShift = HostModifierShift;
constexpr uint32_t kCommand = HostModifierCommand;

class DragTest : public EditFixture {
protected:
    // Mouse-down on a target, then the first drag step at the same place.
    void Grab(const Target& t, uint32_t modifiers = 0) {
        ASSERT_TRUE(Down(t, modifiers).handled);
        ASSERT_TRUE(pointer_->dragging());
        const minihost::EventResult first = Drag(H(t), V(t), modifiers);
        ASSERT_EQ(first.error, 0);
        ASSERT_TRUE(first.changedParams.empty());
    }

    // A drag event of our own, for the fields the pointer does not set.
    EventRecord RawDrag(int16_t h, int16_t v, uint32_t inFlags) {
        EventRecord e = window_->NewEvent(EventDrag);
        e.mousePoint = {v, h};
        e.sendDrag = 1;
        e.inFlags = inFlags;
        return e;
    }

    // A handle's offset from its vertex in layer pixels.
    EditPoint Arm(int32_t row, int32_t column, int32_t k) {
        const MeshPoint& p = PointOf(Vertex(row, column), k);
        const MeshPoint& o = Vertex(row, column).point;
        return {(p.x - o.x) * double{kLayerWidth}, (p.y - o.y) * double{kLayerHeight}};
    }

    std::vector<MeshVertex> Vertices() {
        const DistortionMesh* m = MeshOf(mesh());
        return {VerticesOf(m), VerticesOf(m) + m->rows * m->columns};
    }
};

void ExpectMovedBy(const MeshVertex& before, const MeshVertex& after, double dx, double dy) {
    for (int32_t k = PointVertex; k <= PointLeft; ++k) {
        EXPECT_NEAR(PointOf(after, k).x - PointOf(before, k).x, dx, 1e-5) << "point " << k;
        EXPECT_NEAR(PointOf(after, k).y - PointOf(before, k).y, dy, 1e-5) << "point " << k;
    }
}

TEST_F(DragTest, FirstStepMovesNothingThenThePointKeepsItsOffset) {
    ASSERT_TRUE(Down({1, 1, PointVertex, 3, -2}).handled);
    const std::vector<MeshVertex> before = Vertices();
    // However far the first step is from the point, nothing moves.
    const minihost::EventResult first = Drag(200, 10);
    EXPECT_EQ(first.error, 0);
    EXPECT_TRUE(first.changedParams.empty());
    EXPECT_TRUE(first.redraw); // 0x20000 instead of the change flag
    ExpectMovedBy(before[4], Vertices()[4], 0, 0);

    const minihost::EventResult next = Drag(210, 16);
    EXPECT_EQ(next.changedParams, std::vector<int32_t>{ParamMesh});
    ExpectMovedBy(before[4], Vertices()[4], 10.0 / kLayerWidth, 6.0 / kLayerHeight);
}

TEST_F(DragTest, VertexDragMovesTheWholeSelectionWithItsHandles) {
    ASSERT_TRUE(Down({1, 1}).handled);
    ASSERT_TRUE(Down({0, 2}, kShift).handled);
    ASSERT_TRUE(Down({2, 0}, kShift).handled);
    Grab({1, 1}); // a selected vertex becomes the active one
    const std::vector<MeshVertex> before = Vertices();
    ASSERT_EQ(Drag(static_cast<int16_t>(H({1, 1}) + 10), static_cast<int16_t>(V({1, 1}) - 5)).error, 0);
    const std::vector<MeshVertex> after = Vertices();
    for (int32_t i = 0; i < 9; ++i) {
        const bool selected = i == 4 || i == 2 || i == 6;
        SCOPED_TRACE(i);
        ExpectMovedBy(before[i], after[i], selected ? 10.0 / kLayerWidth : 0, selected ? -5.0 / kLayerHeight : 0);
    }
    EXPECT_EQ(TheEditState().activePosition.x, after[4].point.x);
}

struct HandleCase {
    const char* name;
    int32_t handle;
    int16_t dh, dv; // window pixels
};

// Layer 200 x 100 at zoom 1: a rotation done in normalised coordinates would
// change the opposite handle's length in pixels.
const HandleCase kHandleCases[] = {
    {"right handle down", PointRight, 0, 20},
    {"right handle up and out", PointRight, 12, -25},
    {"up handle right", PointUp, 18, 4},
    {"left handle through the vertex's column", PointLeft, 40, 9},
};

class HandleDragTable : public DragTest, public ::testing::WithParamInterface<HandleCase> {};

TEST_P(HandleDragTable, OppositeHandleTurnsAndKeepsItsLengthInPixels) {
    const HandleCase& c = GetParam();
    const int32_t opposite = OppositeHandle(c.handle);
    ASSERT_TRUE(Down({1, 1}).handled);
    const Target grip{1, 1, c.handle};
    Grab(grip);
    ASSERT_EQ(TheEditState().activePoint, c.handle);
    const EditPoint armBefore = Arm(1, 1, opposite);
    const MeshPoint vertexBefore = Vertex(1, 1).point;
    const int16_t h0 = H(grip), v0 = V(grip);
    // Two steps: the turn adds up over steps.
    Drag(static_cast<int16_t>(h0 + c.dh / 2), static_cast<int16_t>(v0 + c.dv / 2));
    const minihost::EventResult r = Drag(static_cast<int16_t>(h0 + c.dh), static_cast<int16_t>(v0 + c.dv));
    EXPECT_EQ(r.changedParams, std::vector<int32_t>{ParamMesh});

    const EditPoint dragged = Arm(1, 1, c.handle);
    const EditPoint armAfter = Arm(1, 1, opposite);
    EXPECT_EQ(Vertex(1, 1).point.x, vertexBefore.x);
    EXPECT_NEAR(std::hypot(armAfter.x, armAfter.y), std::hypot(armBefore.x, armBefore.y), 1e-3);
    // Still pointing straight away from the dragged handle.
    const double turn =
        std::remainder(std::atan2(armAfter.y, armAfter.x) - std::atan2(dragged.y, dragged.x), 2 * std::numbers::pi);
    EXPECT_NEAR(std::fabs(turn), std::numbers::pi, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Handles, HandleDragTable, ::testing::ValuesIn(kHandleCases), CaseName<HandleCase>);

TEST_F(DragTest, WithCommandTheHandleMovesAlone) {
    ASSERT_TRUE(Down({1, 1}).handled);
    const Target grip{1, 1, PointDown};
    Grab(grip, kCommand);
    const std::vector<MeshVertex> before = Vertices();
    Drag(static_cast<int16_t>(H(grip) + 15), static_cast<int16_t>(V(grip) + 5), kCommand);
    const std::vector<MeshVertex> after = Vertices();
    EXPECT_NEAR(after[4].handleDown.x - before[4].handleDown.x, 15.0 / kLayerWidth, 1e-6);
    EXPECT_NEAR(after[4].handleDown.y - before[4].handleDown.y, 5.0 / kLayerHeight, 1e-6);
    for (const int32_t k : {PointVertex, PointUp, PointRight, PointLeft}) {
        EXPECT_EQ(PointOf(after[4], k).x, PointOf(before[4], k).x) << k;
        EXPECT_EQ(PointOf(after[4], k).y, PointOf(before[4], k).y) << k;
    }
}

TEST_F(DragTest, ATinyStepRewritesTheParameterButReportsNoChange) {
    Grab({1, 1});
    // A change made elsewhere to another vertex; the step writes the working mesh over it.
    const float corner = Vertex(2, 2).point.x;
    Vertex(2, 2).point.x -= 0.05f;
    // The mouse on the grabbed point: a step of nothing, far below 0.0001.
    EventRecord e = RawDrag(H({1, 1}), V({1, 1}), 0);
    ASSERT_EQ(Send(e), 0);
    EXPECT_NE(output_.flags & FlagForceRerender, 0u);
    EXPECT_EQ(params_[ParamMesh].identifier, 4); // not flagged as changed
    ASSERT_NE(mesh(), nullptr);
    EXPECT_EQ(Vertex(2, 2).point.x, corner);
}

TEST_F(DragTest, DragWhileNothingIsActiveLeavesTheGestureAlone) {
    EventRecord e = RawDrag(120, 70, 0);
    e.continuation[0] = 7;
    const HostHandle before = mesh();
    ASSERT_EQ(Send(e), 0);
    EXPECT_EQ(e.continuation[0], 7);
    EXPECT_EQ(e.sendDrag, 1);
    EXPECT_NE(output_.flags & FlagForceRerender, 0u);
    EXPECT_EQ(mesh(), before);
}

TEST_F(DragTest, LastDragEndsTheGesture) {
    Grab({1, 1});
    const minihost::EventResult r = Drag(static_cast<int16_t>(H({1, 1}) + 8), V({1, 1}), 0, true);
    EXPECT_EQ(r.changedParams, std::vector<int32_t>{ParamMesh});
    EXPECT_FALSE(pointer_->dragging());
    // A new gesture starts with a first step again.
    Grab({1, 1});
    const MeshPoint at = Vertex(1, 1).point;
    Drag(static_cast<int16_t>(H({1, 1}) + 4), V({1, 1}));
    EXPECT_NEAR(Vertex(1, 1).point.x - at.x, 4.0 / kLayerWidth, 1e-6);
}

// After steps that erase and redraw only what moves, the window shows what a
// full draw of the edited mesh shows.
TEST_F(DragTest, StepsLeaveTheWindowAsAFullDrawWould) {
    struct Gesture {
        const char* name;
        Target grip;
        uint32_t modifiers;
    };
    for (const Gesture& g : {Gesture{"vertex", {1, 1}, 0}, Gesture{"handle", {1, 1, PointRight}, 0},
                             Gesture{"handle alone", {1, 1, PointUp}, kCommand}}) {
        SCOPED_TRACE(g.name);
        Pattern();
        ASSERT_TRUE(Down({1, 1}).handled);
        ASSERT_TRUE(Draw().handled);
        Grab(g.grip, g.modifiers);
        const int16_t h = H(g.grip), v = V(g.grip);
        Drag(static_cast<int16_t>(h + 9), static_cast<int16_t>(v - 7), g.modifiers);
        Drag(static_cast<int16_t>(h + 17), static_cast<int16_t>(v + 3), g.modifiers);
        const std::vector<uint8_t> stepped = Pixels();
        Pattern();
        ASSERT_TRUE(Draw().handled);
        EXPECT_TRUE(Shows(stepped));
        ClearEditState(&input_, &output_);
    }
}

TEST_F(DragTest, DoNotDrawFlags) {
    Pattern();
    ASSERT_TRUE(Down({1, 1}).handled);
    ASSERT_TRUE(Draw().handled);
    Grab({1, 1});
    const std::vector<uint8_t> drawn = Pixels();
    const MeshPoint at = Vertex(1, 1).point;

    // Bit 0: the mesh moves, nothing is erased or drawn.
    EventRecord quiet = RawDrag(static_cast<int16_t>(H({1, 1}) + 10), V({1, 1}), 1);
    ASSERT_EQ(Send(quiet), 0);
    EXPECT_NEAR(Vertex(1, 1).point.x - at.x, 10.0 / kLayerWidth, 1e-6);
    EXPECT_TRUE(Shows(drawn));

    // Another bit: what moves is erased and not drawn again. From a window
    // drawn at the present position, the vertex's square goes and no new one comes.
    Pattern();
    const std::vector<uint8_t> plain = Pixels();
    ASSERT_TRUE(Draw().handled);
    const int16_t h = static_cast<int16_t>(std::lround(WindowH(Vertex(1, 1).point)));
    const int16_t v = static_cast<int16_t>(std::lround(WindowV(Vertex(1, 1).point)));
    const auto pixelOf = [&](const std::vector<uint8_t>& bytes, int32_t ph, int32_t pv) {
        return std::vector<uint8_t>(bytes.begin() + pv * window_->rowBytes() + ph * 4,
                                    bytes.begin() + pv * window_->rowBytes() + ph * 4 + 4);
    };
    ASSERT_NE(pixelOf(Pixels(), h - 3, v - 3), pixelOf(plain, h - 3, v - 3));
    EventRecord erase = RawDrag(static_cast<int16_t>(h + 10), v, 2);
    ASSERT_EQ(Send(erase), 0);
    EXPECT_NEAR(WindowH(Vertex(1, 1).point) - h, 10, 0.5);
    for (const int32_t corner : {h - 3, h + 10 - 3}) {
        EXPECT_EQ(pixelOf(Pixels(), corner, v - 3), pixelOf(plain, corner, v - 3)) << corner;
    }
}

} // namespace
} // namespace uitest
