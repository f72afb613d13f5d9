// Interpolation between two keyframed meshes: the grid it blends on, the
// blend itself, and failures of the host's parameter reads.
#include <cmath>

#include "mesh_fixture.h"

using namespace fakehost;
using namespace meshtest;

// Blends two keyframed meshes through the host's arbitrary-data command and checks the result
// float by float. The fixture fixes the time the host reports and gathers the meshes in `made`, so
// that TearDown can dispose them. A test picks the grid through host.rows and host.columns, or
// clears the effect reference to do without them. It then blends with Run and passes the result to
// ExpectBlend, with keyframes that already lie on the result's grid.
class Interpolation : public EffectTest {
protected:
    // The base SetUp comes first so that it cannot overwrite these values. The three numbers
    // differ, so a time, step or scale read from the wrong field shows up in the check on
    // readTimes.
    void SetUp() override {
        EffectTest::SetUp();
        host.input.currentTime = 2400;
        host.input.timeStep = 100;
        host.input.timeScale = 1200;
    }
    // The meshes go before the base teardown, because DisposeMesh still works with the host's
    // input and output.
    void TearDown() override {
        for (HostHandle m : made)
            DisposeMesh(&host.input, &host.output, m);
        EffectTest::TearDown();
    }
    // Hands the mesh to TearDown. Keep a handle once only and don't dispose it in the test, or it
    // is freed twice.
    HostHandle Keep(HostHandle mesh) {
        made.push_back(mesh);
        return mesh;
    }
    // A mesh of rows x columns vertices whose floats are `base` + their index / 8.
    HostHandle Numbered(int32_t rows, int32_t columns, float base) {
        return Keep(MakeMesh(host.input, host.output, rows, columns, [&](int32_t r, int32_t c) {
            MeshVertex v;
            float* f = &v.point.x;
            // Walks the vertex as ten floats in a row, starting at point.x. With 4 columns and
            // base 100, float 3 of vertex (1, 2) has index (4 + 2) * 10 + 3 = 63 and becomes
            // 107.875. Eighths of this size are exact in a float.
            for (int k = 0; k < 10; ++k)
                f[k] = base + float((r * columns + c) * 10 + k) / 8;
            return v;
        }));
    }
    HostHandle Run(HostHandle left, HostHandle right, double t) {
        HostHandle result = nullptr;
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        // After a failure the test goes on with whatever handle came back.
        EXPECT_EQ(Interpolate(host, left, right, t, &result), 0) << host.Message();
        return Keep(result);
    }
    HostHandle Resampled(HostHandle mesh, int32_t rows, int32_t columns) {
        HostHandle result = nullptr;
        EXPECT_EQ(ResampleMesh(&host.input, &host.output, rows, columns, mesh, &result), 0);
        return Keep(result);
    }
    // Every float of `mesh` is first × (1 − t) + second × t, rounded once.
    void ExpectBlend(HostHandle mesh, HostHandle first, HostHandle second, double t) {
        // `first` and `second` must both have the grid of `mesh`; only `first` is compared with it
        // here, and the loop indexes all three alike. A failing ASSERT leaves this helper but not
        // the test that called it.
        const DistortionMesh& m = *MeshOf(mesh);
        ASSERT_EQ(m.rows, MeshOf(first)->rows);
        ASSERT_EQ(m.columns, MeshOf(first)->columns);
        const float* a = &Vertices(first)->point.x;
        const float* b = &Vertices(second)->point.x;
        const float* r = &Vertices(mesh)->point.x;
        // The comparison is exact, so the blend must be worked out in double. For 0.125 and
        // 100.125 at t = 0.25 the sum is 0.09375 + 25.03125 = 25.125.
        for (int i = 0; i < m.rows * m.columns * 10; ++i)
            ASSERT_EQ(r[i], float(double(a[i]) * (1 - t) + double(b[i]) * t)) << "float " << i;
    }
    std::vector<HostHandle> made;
};

TEST_F(Interpolation, OnTheCurrentGridAtZeroHalfAndOne) {
    // The parameters count cells, one less than the vertices: 2 and 3 match the 3 x 4 keyframes.
    host.rows = 2;
    host.columns = 3;
    HostHandle left = Numbered(3, 4, 0);
    HostHandle right = Numbered(3, 4, 100);
    // Bounds on one side and a marker on the other, to show that the result inherits neither.
    MeshOf(left)->bounds = {1, 2, 3, 4};
    MeshOf(right)->marker = 5;
    for (const double t : {0.0, 1.0, 0.5, 0.25}) {
        SCOPED_TRACE(t);
        HostHandle mesh = Run(left, right, t);
        ExpectBlend(mesh, left, right, t);
        const DistortionMesh& m = *MeshOf(mesh);
        EXPECT_EQ(m.bounds.top | m.bounds.left | m.bounds.bottom | m.bounds.right, 0);
        EXPECT_EQ(m.marker, uint32_t{StoredMeshMarker});
    }
    // Stricter than ExpectBlend, whose == would let -0 pass for 0.
    EXPECT_TRUE(SameBits(Vertices(Run(left, right, 0))[7], Vertices(left)[7]));
    EXPECT_TRUE(SameBits(Vertices(Run(left, right, 1))[7], Vertices(right)[7]));

    // Rows, then Columns, read at the input's time; given back in reverse.
    ASSERT_GE(host.reads.size(), 2u);
    EXPECT_EQ(host.reads[0], ParamRows);
    EXPECT_EQ(host.reads[1], ParamColumns);
    EXPECT_EQ(host.releases[0], ParamColumns);
    EXPECT_EQ(host.releases[1], ParamRows);
    // Holds over all six runs: each parameter read is given back.
    EXPECT_EQ(host.releases.size(), host.reads.size());
    EXPECT_EQ(host.readTimes[0].time, 2400);
    EXPECT_EQ(host.readTimes[0].step, 100);
    EXPECT_EQ(host.readTimes[0].scale, 1200u);
}

TEST_F(Interpolation, ADefaultKeyframeIsResampledToTheRowsAndColumns) {
    HostHandle standard = nullptr;
    ASSERT_EQ(NewDefaultMesh(&host.input, &host.output, &standard), 0);
    Keep(standard);
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    Keep(empty);
    HostHandle eight = Numbered(8, 8, 0.5f);
    // Rows and Columns at 7: the default mesh (and an empty one read as it) is
    // evaluated on 8 x 8 first, so the blend starts from the undistorted layer.
    const HostHandle identity = Resampled(standard, 8, 8);
    for (const HostHandle keyframe : {standard, empty}) {
        ExpectBlend(Run(keyframe, eight, 0), identity, eight, 0);
        ExpectBlend(Run(keyframe, eight, 0.5), identity, eight, 0.5);
        // The keyframe now stands on the right, so both sides are seen to be resampled; at 0.75
        // swapped weights would show.
        ExpectBlend(Run(eight, keyframe, 0.75), eight, identity, 0.75);
    }
}

TEST_F(Interpolation, WithoutAnEffectTheLargerGrid) {
    host.input.effectReference = nullptr;
    // Rows and columns are maximised separately: max(3, 5) = 5 and max(3, 2) = 3, a grid that
    // neither keyframe has.
    HostHandle a = Numbered(3, 3, 0), b = Numbered(5, 2, 1);
    HostHandle mesh = Run(a, b, 0.5);
    EXPECT_EQ(MeshOf(mesh)->rows, 5);
    EXPECT_EQ(MeshOf(mesh)->columns, 3);
    ExpectBlend(mesh, Resampled(a, 5, 3), Resampled(b, 5, 3), 0.5);
    EXPECT_TRUE(host.reads.empty());

    // An empty keyframe counts as the default 2 x 2 grid.
    HostHandle empty = nullptr;
    ASSERT_EQ(ArbNewMesh(host, &empty), 0);
    Keep(empty);
    HostHandle small = Numbered(2, 3, 0);
    HostHandle fromEmpty = Run(empty, small, 0.5);
    EXPECT_EQ(MeshOf(fromEmpty)->rows, 2);
    EXPECT_EQ(MeshOf(fromEmpty)->columns, 3);
}

TEST_F(Interpolation, FailedParameterReads) {
    constexpr HostError kRows = -1701, kColumns = -1702, kReleaseColumns = -1703, kReleaseRows = -1704;
    struct Case {
        const char* name;
        HostError readRows, readColumns, releaseColumns, releaseRows;
        HostError result;
        std::vector<int32_t> releases;
    };
    // The first error wins, and a failing release of Columns doesn't keep Rows from being
    // released. A parameter whose read failed is not released.
    const Case cases[] = {
        {"reading Rows", kRows, 0, 0, 0, kRows, {}},
        {"reading Columns", 0, kColumns, 0, 0, kColumns, {ParamRows}},
        {"releasing Columns", 0, 0, kReleaseColumns, 0, kReleaseColumns, {ParamColumns, ParamRows}},
        {"releasing Rows", 0, 0, 0, kReleaseRows, kReleaseRows, {ParamColumns, ParamRows}},
        {"both releases", 0, 0, kReleaseColumns, kReleaseRows, kReleaseColumns, {ParamColumns, ParamRows}},
        {"Columns and releasing Rows", 0, kColumns, 0, kReleaseRows, kColumns, {ParamRows}},
    };
    host.rows = 3;
    host.columns = 4; // told apart on release
    HostHandle left = Numbered(4, 5, 0), right = Numbered(4, 5, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HandleLeakCheck leaks;
        host.readRowsError = c.readRows;
        host.readColumnsError = c.readColumns;
        host.releaseColumnsError = c.releaseColumns;
        host.releaseRowsError = c.releaseRows;
        // The list grows from case to case unless it is cleared.
        host.releases.clear();
        host.ClearOutput();
        // Starts as a pointer that is no handle, so the null check proves that the failing call
        // wrote to it.
        HostHandle result = reinterpret_cast<HostHandle>(&host);
        EXPECT_EQ(Interpolate(host, left, right, 0.5, &result), c.result);
        EXPECT_EQ(result, nullptr) << "nothing handed out";
        EXPECT_EQ(host.releases, c.releases);
    }
}
