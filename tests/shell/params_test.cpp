// Parameter set-up: the four declarations, the custom interface, and every
// way the host or the memory can refuse them.
#include <cstring>

#include "fake_host.h"

using namespace fakehost;

namespace {

// Runs parameter set-up against the recording host and checks what was declared, registered and
// counted, first when all goes well and then with one refusal at a time. Slider builds an expected
// definition from zeroed memory, and ExpectSameDefinition compares it byte for byte with the
// recorded one. The refusal tests that loop make a nested host for each pass, so that its records
// start empty, and lend it the global data of the fixture's host.
HostParam Slider(int32_t id, const char* name, int32_t flags, int32_t max, int32_t value) {
    HostParam p{};
    p.identifier = id;
    p.kind = HostParamKindSlider;
    p.paramFlags = flags;
    std::strcpy(p.name, name);
    p.u.slider.value = value;
    p.u.slider.validMin = p.u.slider.sliderMin = 1;
    p.u.slider.validMax = p.u.slider.sliderMax = max;
    p.u.slider.defaultValue = value;
    return p;
}

// Every byte of the definition, fields not set included, must be as declared.
void ExpectSameDefinition(const HostParam& actual, const HostParam& expected) {
    // Identifier and name are compared first only to give a readable failure; the byte comparison
    // covers them again.
    EXPECT_EQ(actual.identifier, expected.identifier);
    EXPECT_STREQ(actual.name, expected.name);
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof actual), 0) << "definition of " << expected.name;
}

} // namespace

using ParamsSetup = EffectTest;

TEST_F(ParamsSetup, FourDeclarationsAndTheCustomInterface) {
    // A value set-up would not produce, so the 5 below must have been written by it.
    host.output.paramCount = -1;
    ASSERT_EQ(host.Call(CmdParamsSetup), 0);
    // One more than the declarations, since the layer has a place among the parameters without
    // being declared.
    EXPECT_EQ(host.output.paramCount, 5);
    ASSERT_EQ(host.declared.size(), 4u);
    ExpectSameDefinition(host.declared[0], Slider(1, "Rows", 2, 31, 7));
    ExpectSameDefinition(host.declared[1], Slider(2, "Columns", 2, 31, 7));
    ExpectSameDefinition(host.declared[2], Slider(5, "Quality", 0, 10, 8));

    // A copy, because its handle is cleared below for the byte comparison; the recorded definition
    // keeps the handle, which the host's destructor disposes of.
    HostParam mesh = host.declared[3];
    const HostHandle standard = mesh.u.arb.defaultValue;
    ASSERT_NE(MeshOf(standard), nullptr);
    EXPECT_EQ(MeshOf(standard)->rows, 2);
    EXPECT_EQ(MeshOf(standard)->columns, 2);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(SameBits(Vertices(standard)[i], kDefaultMeshVertices[i])) << i;
    HostParam expected{};
    expected.identifier = 4;
    expected.kind = HostParamKindArbitrary;
    expected.uiFlags = 1;
    expected.uiWidth = 262;
    expected.uiHeight = 40;
    expected.paramFlags = 0x20;
    std::strcpy(expected.name, "Distortion Mesh");
    expected.u.arb.id = 1234;
    expected.u.arb.refcon = 3735928559u;
    mesh.u.arb.defaultValue = nullptr; // compared above
    ExpectSameDefinition(mesh, expected);

    ASSERT_EQ(host.registered.size(), 1u);
    const int32_t expectedRecord[11] = {0, 5, 0, 0, 0, 100, 100, 0, 0, 0, 0};
    static_assert(sizeof(HostCustomUIRecord) == sizeof expectedRecord);
    EXPECT_EQ(std::memcmp(&host.registered[0], expectedRecord, sizeof expectedRecord), 0);
}

TEST_F(ParamsSetup, ARefusedDeclarationEndsItAtOnce) {
    for (size_t refused = 0; refused < 4; ++refused) {
        SCOPED_TRACE(refused);
        FakeHost h;
        h.input.globalData = host.input.globalData;
        // Declarations before the refused one succeed: for refused = 2 the answers are 0, 0, -1700
        // and two definitions are recorded. At 3 the default mesh already exists when the refusal
        // comes, and the fixture's leak check requires it to be released.
        h.declareErrors.assign(refused + 1, 0);
        h.declareErrors[refused] = -1700;
        EXPECT_EQ(h.Call(CmdParamsSetup), -1700);
        EXPECT_EQ(h.declared.size(), refused);
        EXPECT_EQ(h.output.paramCount, 0);
        EXPECT_TRUE(h.registered.empty());
    }
}

TEST_F(ParamsSetup, NoMemoryForTheDefaultMesh) {
    int failures = 0;
    // Each pass makes a later allocation fail, until set-up succeeds because the fault was never
    // reached. The assertion on n at the end keeps the loop finite should set-up never succeed.
    for (uint32_t n = 1;; ++n) {
        SCOPED_TRACE(n);
        FakeHost h;
        h.input.globalData = host.input.globalData;
        HostError result;
        {
            // The fault is confined to the call, so the checks and the host's clean-up allocate
            // normally.
            halvorsk::AllocationFaultScope fault(halvorsk::AllocationFaultScope::Once, n);
            result = h.Call(CmdParamsSetup);
        }
        if (result == 0) break;
        ++failures;
        EXPECT_EQ(result, ErrOutOfMemory);
        EXPECT_EQ(h.output.flags, FlagShowMessage);
        EXPECT_EQ(h.Message(), "Allocation error");
        EXPECT_EQ(h.declared.size(), 3u) << "the mesh is not declared";
        EXPECT_EQ(h.output.paramCount, 0);
        ASSERT_LT(n, 10u);
    }
    EXPECT_EQ(failures, 2) << "the mesh record and its vertex block";
}

TEST_F(ParamsSetup, ARefusedInterfaceStillSetsTheCount) {
    host.registerError = -1701;
    EXPECT_EQ(host.Call(CmdParamsSetup), -1701);
    // Unlike a refused declaration, which leaves the count at 0, this refusal comes after all four
    // parameters were accepted.
    EXPECT_EQ(host.output.paramCount, 5);
    EXPECT_EQ(host.declared.size(), 4u);
}
