// Frame set-up: the output size and origin from the deformed mesh, the
// output limit, values no integer can hold, and the subdivision tolerance.
#include <cmath>
#include <limits>

#include "fake_host.h"

using namespace fakehost;

namespace {

// Sends layers and meshes through the frame set-up command and compares the output record with
// tables of expected numbers. UseLayer spreads a layer's size, margins and ratio over the host's
// input and layer image, UseMesh fills the mesh parameter, and Run then clears the output record
// and issues the command, so both must come before Run. One host serves every case of a test, so
// the table loops set layer and mesh anew each time. The tolerance test needs no host and calls
// its function on a bare input.
struct Layer {
    int32_t width, height;
    int32_t left = 0, top = 0, right = 0, bottom = 0; // margins of the layer image
    HostRatio scale{1, 1};
};

// Moves every point of the vertices in column c by dx (normalised).
void ShiftColumn(HostHandle mesh, int32_t c, float dx) {
    const DistortionMesh* m = MeshOf(mesh);
    for (int32_t r = 0; r < m->rows; ++r) {
        // Vertices lie row by row, so column c of row r is at r * columns + c. The handles move
        // along with the point, which keeps the shifted edge straight.
        MeshPoint* p = &Vertices(mesh)[r * m->columns + c].point;
        for (int k = 0; k < 5; ++k)
            p[k].x += dx;
    }
}

class FrameSetup : public EffectTest {
protected:
    void UseLayer(const Layer& layer) {
        host.input.layerWidth = layer.width;
        host.input.layerHeight = layer.height;
        host.input.scaleX = host.input.scaleY = layer.scale;
        host.input.sourceOriginX = layer.left;
        host.input.sourceOriginY = layer.top;
        // The product is taken in 64 bits so that a layer as wide as INT32_MAX survives it. A zero
        // denominator leaves the size unscaled, so the refusal is the effect's to make and not a
        // division by zero here.
        const auto scaled = [&](int32_t n) {
            return layer.scale.den ? int32_t(int64_t(n) * layer.scale.num / layer.scale.den) : n;
        };
        host.params[ParamLayer].u.layer = HostImage{0, nullptr, 0, scaled(layer.width) + layer.left + layer.right,
                                                    scaled(layer.height) + layer.top + layer.bottom};
    }
    void UseMesh(HostHandle mesh) {
        // The host's parameter owns the mesh: the one before is disposed of here and the last one
        // in TearDown, or the leak check would fail the test.
        if (host.mesh()) DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = mesh;
    }
    HostHandle Default() {
        HostHandle m = nullptr;
        EXPECT_EQ(NewDefaultMesh(&host.input, &host.output, &m), 0);
        return m;
    }
    // Runs FrameSetup on an output record the host prepared: origin (0, 0), size 7 x 9.
    HostError Run() {
        host.ClearOutput();
        // No case expects 7 x 9, so finding it afterwards proves that a refused set-up wrote no
        // size.
        host.output.width = 7;
        host.output.height = 9;
        return host.Call(CmdFrameSetup);
    }
};

} // namespace

TEST_F(FrameSetup, OutputSizeAndOrigin) {
    struct Case {
        const char* name;
        Layer layer;
        float pullLeft; // pixels the left column moves outwards
        int32_t width, height;
        int16_t originH, originV;
        float boundsRight; // the mesh's bounds afterwards
    };
    // The expected width is the whole part of the mesh's extent plus 2: pulled 10.5 pixels out,
    // 100 becomes 110.5 and gives 112. At half resolution the pull is 5.25 pixels, so 55.25 gives
    // 57 and the origin is 5. A width of 29998 reaches 30000, the largest size accepted here.
    const Case cases[] = {
        {"identity", {100, 80}, 0, 102, 82, 0, 0, 100},
        {"left column 10.5 pixels out", {100, 80}, 10.5f, 112, 82, 10, 0, 100},
        {"a hair short of 11 pixels out counts as 11", {100, 80}, 10.995f, 112, 82, 11, 0, 100},
        {"a tenth short of 11 pixels out does not", {100, 80}, 10.9f, 112, 82, 10, 0, 100},
        {"half resolution", {100, 80, 0, 0, 0, 0, {1, 2}}, 0, 52, 42, 0, 0, 50},
        {"half resolution, pulled", {100, 80, 0, 0, 0, 0, {1, 2}}, 10.5f, 57, 42, 5, 0, 50},
        {"box 29998 wide", {29998, 10}, 0, 30000, 12, 0, 0, 29998},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLayer(c.layer);
        UseMesh(Default());
        // Mesh points are fractions of the layer, so 10.5 pixels of 100 become a shift of -0.105.
        ShiftColumn(host.mesh(), 0, -c.pullLeft / float(c.layer.width));
        ASSERT_EQ(Run(), 0) << host.Message();
        EXPECT_EQ(host.output.width, c.width);
        EXPECT_EQ(host.output.height, c.height);
        EXPECT_EQ(host.output.originH, c.originH);
        EXPECT_EQ(host.output.originV, c.originV);
        EXPECT_EQ(host.output.flags, 0u);
        const MeshBounds& b = MeshOf(host.mesh())->bounds;
        // The bounds describe the layer's own rectangle: left stays at the margin even when the
        // column was pulled beyond it.
        EXPECT_EQ(b.left, c.layer.left);
        EXPECT_EQ(b.top, c.layer.top);
        EXPECT_EQ(b.right, c.boundsRight);
    }
}

TEST_F(FrameSetup, WithoutAMeshTheOutputIsOnePixel) {
    UseLayer({100, 80});
    ASSERT_EQ(Run(), 0);
    EXPECT_EQ(host.output.width, 1);
    EXPECT_EQ(host.output.height, 1);
    EXPECT_EQ(host.output.originH, 0);
}

TEST_F(FrameSetup, RefusedAsBadParameter) {
    constexpr float kInf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        Layer layer;
        float vertexX; // put on the point of vertex (1, 1); 1 keeps the mesh
    };
    // One pixel more than the widest accepted box makes 30001 and is refused. Vertex positions are
    // multiplied by the layer's size, so 1e9 on a 100-pixel layer means 1e11 pixels, more than a
    // 32-bit integer holds.
    const Case cases[] = {
        {"box 29999 wide", {29999, 10}, 1},
        {"layer wider than the bounds hold", {40000, 10}, 1},
        {"layer as wide as the integers", {INT32_MAX, 10}, 1},
        {"NaN vertex", {100, 80}, std::nanf("")},
        {"infinite vertex", {100, 80}, kInf},
        {"negative infinite vertex", {100, 80}, -kInf},
        {"vertex at 1e30", {100, 80}, 1e30f},
        {"vertex at -1e30", {100, 80}, -1e30f},
        {"vertex at 1e9", {100, 80}, 1e9f},
        {"no resolution ratio", {100, 80, 0, 0, 0, 0, {1, 0}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UseLayer(c.layer);
        UseMesh(Default());
        // The default mesh is 2 x 2, so index 3 is its last vertex, whose x is 1 already; writing
        // 1 changes nothing.
        Vertices(host.mesh())[3].point.x = c.vertexX;
        EXPECT_EQ(Run(), ErrBadParameter);
        EXPECT_EQ(host.output.flags, FlagShowMessage);
        EXPECT_EQ(host.Message(), "Bad parameter");
        EXPECT_EQ(host.output.width, 7) << "the size is untouched";
        EXPECT_EQ(host.output.height, 9);
    }
}

TEST(SubdivisionTolerance, FromLayerSizeAndQuality) {
    struct Case {
        int32_t width, height, quality;
        float tolerance;
    };
    // The longer side counts, whichever it is. At quality 8, sides from 180 up expect 0.2 times
    // one more than the whole 120s in the side: 1920 holds 16, so 17 * 0.2 = 3.4. Shorter sides
    // expect 0.8, which makes the step down at 180 intended. Results stay within 0.25 and 4.
    const Case cases[] = {
        {100, 50, 8, 0.8f},
        {179, 10, 8, 0.8f},
        {180, 100, 8, 0.4f},
        {240, 1, 8, 0.6f},
        {720, 486, 8, 1.4f},
        {1920, 1080, 8, 3.4f},
        {1920, 1080, 1, 4.0f},
        {100, 50, 10, 0.25f},
        {1920, 1080, 10, 0.25f},
        {30000, 30000, 10, 0.25f},
        {100, 1920, 8, 3.4f},
        // Beyond the declared range the value is held to it: no tolerance of 0 or below.
        {100, 50, 11, 0.25f},
        {1920, 1080, 0, 4.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height) + " q" + std::to_string(c.quality));
        HostInput input{};
        input.layerWidth = c.width;
        input.layerHeight = c.height;
        HostParam params[ParamCount]{};
        params[ParamQuality].u.slider.value = c.quality;
        EXPECT_NEAR(SubdivisionTolerance(&input, params), c.tolerance, 1e-6f);
    }
}
