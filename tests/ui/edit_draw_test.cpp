// Mesh drawing: everything drawn twice leaves the window as it was, which marks
// a vertex shows, and golden images of a drawn mesh at two zoom levels.
//
// The goldens are tests/ui/golden/*.pbm; LATTIFOLD_UPDATE_GOLDEN=1 rewrites them
// from the present drawing (see tests/ui/golden/README.md).
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include "edit_fixture.h"

namespace uitest {
namespace {

class DrawTest : public EditFixture {
protected:
    // A bent mesh: the centre moved, one of its handles lying on it, one pulled out.
    void Bend() {
        MeshVertex& c = Vertex(1, 1);
        c.point.x += 0.04f;
        c.point.y -= 0.05f;
        c.handleDown = c.point;
        c.handleRight = {c.point.x + 0.12f, c.point.y + 0.15f};
        Vertex(0, 1).handleDown.x -= 0.1f;
    }

    // Runs `draw` with this window as the port and the handlers' pen.
    void InWindow(const std::function<void(const EditContext&)>& draw) {
        const EditContext ctx = Context();
        window_->MakeCurrent();
        {
            const PenFrame pen;
            draw(ctx);
        }
        minihost::SetCurrentPort(nullptr);
    }
};

struct TwiceCase {
    const char* name;
    std::function<void(const EditContext&)> draw;
};

const TwiceCase kTwiceCases[] = {
    {"whole mesh", [](const EditContext& ctx) { EXPECT_EQ(DrawMesh(ctx), 0); }},
    {"inner vertex marks", [](const EditContext& ctx) { DrawPointMarks(ctx, 1, 1, 0); }},
    {"corner vertex marks", [](const EditContext& ctx) { DrawPointMarks(ctx, 2, 2, 0); }},
    {"border vertex marks", [](const EditContext& ctx) { DrawPointMarks(ctx, 0, 1, 0); }},
    {"handle lying on its vertex", [](const EditContext& ctx) { DrawPointMarks(ctx, 1, 1, PointDown); }},
    {"pulled handle", [](const EditContext& ctx) { DrawPointMarks(ctx, 1, 1, PointRight); }},
    {"edges of a vertex", [](const EditContext& ctx) { EXPECT_EQ(DrawVertexEdges(ctx, 1, 1), 0); }},
    {"edges of the selection", [](const EditContext& ctx) { EXPECT_EQ(DrawSelectionEdges(ctx), 0); }},
    {"curve off the window's edge",
     [](const EditContext&) {
         double p[4][2] = {{-40, 10}, {100, -300}, {200, 400}, {300, 60}};
         const BEZ_Curve curve{2, {p[0], p[1], p[2], p[3]}};
         EXPECT_EQ(DrawCurve(curve), 0);
     }},
};

class DrawTwiceTable : public DrawTest, public ::testing::WithParamInterface<TwiceCase> {};

TEST_P(DrawTwiceTable, LeavesTheWindowAsItWas) {
    Bend();
    ASSERT_TRUE(Down({1, 1}).handled);
    ASSERT_TRUE(Down({0, 1}, HostModifierShift).handled);
    Pattern();
    const std::vector<uint8_t> before = Pixels();
    InWindow(GetParam().draw);
    EXPECT_FALSE(Pixels() == before) << "drew nothing";
    InWindow(GetParam().draw);
    EXPECT_TRUE(Shows(before));
}

INSTANTIATE_TEST_SUITE_P(Parts, DrawTwiceTable, ::testing::ValuesIn(kTwiceCases), CaseName<TwiceCase>);

TEST_F(DrawTest, DrawEventTwiceWithTheSelectionLeavesTheWindowAsItWas) {
    Bend();
    ASSERT_TRUE(Down({1, 1}).handled);
    ASSERT_TRUE(Down({2, 2}, HostModifierShift).handled);
    Pattern();
    const std::vector<uint8_t> before = Pixels();
    ASSERT_TRUE(Draw().handled);
    ASSERT_TRUE(TheEditState().active);
    ASSERT_TRUE(Draw().handled);
    EXPECT_TRUE(Shows(before));
}

TEST_F(DrawTest, WithoutAMeshValueNothingIsDrawnButTheEventIsHandled) {
    DisposeMesh(&input_, &output_, mesh());
    mesh() = nullptr;
    const std::vector<uint8_t> before = Pixels();
    const minihost::EventResult r = Draw();
    EXPECT_EQ(r.error, 0);
    EXPECT_TRUE(r.handled);
    EXPECT_TRUE(Shows(before));
}

// Which handle marks a vertex shows: none for handles pointing out of the
// mesh, which a resampled mesh parks on the layer's top-left corner.
TEST_F(DrawTest, MarksShowOnlyTheHandlesInsideTheMesh) {
    struct Case {
        int32_t row, column;
        std::vector<int32_t> shown;
    };
    for (const Case& c : {Case{2, 2, {PointUp, PointLeft}}, Case{0, 1, {PointRight, PointDown, PointLeft}},
                          Case{1, 1, {PointUp, PointRight, PointDown, PointLeft}}}) {
        SCOPED_TRACE(testing::Message() << c.row << ", " << c.column);
        ASSERT_TRUE(Down({c.row, c.column}).handled);
        window_->Clear();
        InWindow([&](const EditContext& ctx) { DrawPointMarks(ctx, c.row, c.column, 0); });
        const DistortionMesh* working = MeshOf(TheEditState().workingMesh);
        for (int32_t k = PointUp; k <= PointLeft; ++k) {
            const MeshPoint& p = PointOf(VerticesOf(working)[c.row * 3 + c.column], k);
            const auto h = static_cast<int32_t>(WindowH(p)), v = static_cast<int32_t>(WindowV(p));
            // Inside the diamond and off the line from the vertex.
            const bool inverted = window_->Pixel(h - 1, v - 1) == 0xFF000000u;
            const bool expected = std::find(c.shown.begin(), c.shown.end(), k) != c.shown.end();
            EXPECT_EQ(inverted, expected) << "handle " << k;
        }
        // The layer's top-left corner, where the parked handles are, stays white
        // (for the corner and border vertices, which are not on it).
        EXPECT_EQ(window_->Pixel(static_cast<int32_t>(kPan) + 1, static_cast<int32_t>(kPan) + 1), 0xFFFFFFFFu);
        ClearEditState(&input_, &output_);
    }
}

// ---- golden images ----------------------------------------------------------

std::string GoldenPath(const std::string& name) {
    return std::string(LATTIFOLD_SOURCE_DIR) + "/tests/ui/golden/" + name + ".pbm";
}

// The window as a bitmap (P4): every pixel must be white or black.
std::string Bitmap(const minihost::Window& w) {
    std::ostringstream out;
    out << "P4\n" << w.width() << ' ' << w.height() << '\n';
    for (int32_t v = 0; v < w.height(); ++v) {
        for (int32_t h = 0; h < w.width(); h += 8) {
            uint8_t bits = 0;
            for (int32_t i = 0; i < 8 && h + i < w.width(); ++i) {
                const uint32_t p = w.Pixel(h + i, v);
                EXPECT_TRUE(p == 0xFFFFFFFFu || p == 0xFF000000u) << h + i << ", " << v;
                if (p == 0xFF000000u) {
                    bits = static_cast<uint8_t>(bits | (0x80 >> i));
                }
            }
            out.put(static_cast<char>(bits));
        }
    }
    return out.str();
}

TEST_F(DrawTest, GoldenMeshAtTwoZoomLevels) {
    Bend();
    struct Golden {
        const char* name;
        minihost::View view;
    };
    for (const Golden& g : {Golden{"mesh_zoom1", {1, 10, 10}}, Golden{"mesh_zoom2", {2, -110, -40}}}) {
        SCOPED_TRACE(g.name);
        Resize(220, 120, g.view);
        ASSERT_TRUE(Down({1, 1}).handled);
        ASSERT_TRUE(Down({0, 2}, HostModifierShift).handled);
        window_->Clear();
        ASSERT_TRUE(Draw().handled);
        const std::string drawn = Bitmap(*window_);
        const std::string path = GoldenPath(g.name);
        if (const char* update = std::getenv("LATTIFOLD_UPDATE_GOLDEN"); update && std::string(update) == "1") {
            std::ofstream(path, std::ios::binary) << drawn;
        }
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path << " is missing; LATTIFOLD_UPDATE_GOLDEN=1 writes it";
        const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (golden != drawn) {
            const std::string actual = ::testing::TempDir() + g.name + ".actual.pbm";
            std::ofstream(actual, std::ios::binary) << drawn;
            ADD_FAILURE() << "differs from " << path << "; the drawing is in " << actual;
        }
        ClearEditState(&input_, &output_);
    }
}

} // namespace
} // namespace uitest
