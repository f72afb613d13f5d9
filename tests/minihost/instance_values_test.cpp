// Parameter values of an effect instance through our host: declarations,
// mesh values kept as opaque handles, keyframes with held ends, the
// parameter-read services, and allocation failures in every step.
#include <stdlib.h>

#include <filesystem>
#include <functional>

#include "instance_fixture.h"
#include "minihost/project.h"
#include "module_fixture.h"

using namespace minihost;
using testmesh::Mesh;

namespace {

void PutBigEndian(std::vector<uint8_t>& bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        bytes[at + size_t(i)] = uint8_t(value >> (24 - 8 * i));
}

// The float at index i of the vertex block (ten floats a vertex).
size_t FloatAt(size_t i) { return 20 + 4 * i; }

} // namespace

using InstanceTest = EffectTest;

TEST_F(InstanceTest, ParamsSetupDeclaresTheSlidersAndTheDefaultMesh) {
    ASSERT_EQ(instance->paramCount(), 5);
    EXPECT_EQ(instance->outputParamCount(), 5);
    const struct {
        int32_t position, value, maximum;
    } sliders[] = {{ParamRows, 7, 31}, {ParamColumns, 7, 31}, {ParamQuality, 8, 10}};
    for (const auto& s : sliders) {
        EXPECT_EQ(instance->definition(s.position).kind, HostParamKindSlider);
        EXPECT_EQ(instance->SliderAt(s.position, 0), s.value);
        // Values are kept inside the declared range.
        instance->SetSlider(s.position, 1000);
        EXPECT_EQ(instance->SliderAt(s.position, 0), s.maximum);
        instance->SetSlider(s.position, -3);
        EXPECT_EQ(instance->SliderAt(s.position, 0), 1);
    }
    EXPECT_EQ(instance->definition(ParamMesh).kind, HostParamKindArbitrary);
    ASSERT_NE(instance->interfaceRecord(), nullptr);
    EXPECT_EQ(instance->interfaceRecord()->events, 5);
    // The fresh value is a copy of the declared default, 2 x 2 vertices.
    EXPECT_EQ(MeshBytes(0), effect->FlattenValue(instance->defaultMesh()));
    EXPECT_EQ(MeshBytes(0).size(), 180u);
    EXPECT_THROW(instance->SliderAt(ParamMesh, 0), std::out_of_range);
}

// The module copies each name from its string table into the 32-byte name
// field: the bytes arrive as it carries them, in its language's code page
// (the Japanese mesh name takes 24 bytes there, 36 in UTF-8), and the host
// shows them as UTF-8.
TEST_F(InstanceTest, DeclaredNamesArriveWholeInEveryLanguage) {
    struct Case {
        minihost::Language language;
        const char* codePage;
        const char* names[4]; // Rows, Columns, Quality, the mesh: as shown
    };
    const Case cases[] = {
        {minihost::Language::English, "CP1252", {"Rows", "Columns", "Quality", "Distortion Mesh"}},
        {minihost::Language::German, "CP1252", {"Zeilen", "Spalten", "Qualität", "Verzerrungsgitter"}},
        {minihost::Language::French, "CP1252", {"Lignes", "Colonnes", "Qualité", "Maillage de distortion"}},
        {minihost::Language::Japanese, "CP932", {"行", "列", "画質", "ディストーションメッシュ"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(minihost::LanguageCode(c.language)));
        TearDown();
        session_ = std::make_unique<minihost::HostSession>(LATTIFOLD_MODULE_PATH, c.language);
        effect = minihost::Effect::Open(*session_);
        instance = std::make_unique<minihost::Instance>(effect);
        for (int32_t position = ParamRows; position <= ParamMesh; ++position) {
            const std::string shown = c.names[position - ParamRows];
            const HostParam& p = instance->definition(position);
            EXPECT_EQ(std::string(p.name, strnlen(p.name, sizeof p.name)), fixture::Utf8To(shown, c.codePage));
            EXPECT_EQ(instance->ShownName(position), shown);
        }
    }
}

// The host keeps the module's stored bytes exactly: bounds, marker, -0 and NaN
// payloads, whether constant or keyframed, and tells values apart only through
// the module's comparison.
TEST_F(InstanceTest, MeshValuesKeepEveryBitAndCompareThroughTheModule) {
    std::vector<uint8_t> stored = testmesh::Stored(testmesh::Bent());
    const uint8_t bounds[8] = {0xFF, 0xFD, 0x00, 0x07, 0x00, 0x78, 0x7F, 0xFF};
    std::copy(std::begin(bounds), std::end(bounds), stored.begin() + 8);
    PutBigEndian(stored, 16, 0x1234ABCD);         // a marker of another writer
    PutBigEndian(stored, FloatAt(3), 0x80000000); // -0
    const std::vector<uint8_t> plain = stored;
    PutBigEndian(stored, FloatAt(7), 0x7FC12345);  // quiet NaN with a payload
    PutBigEndian(stored, FloatAt(12), 0x7F812345); // signalling NaN

    EXPECT_TRUE(instance->SetMeshFromStored(stored));
    EXPECT_EQ(MeshBytes(0), stored);
    KeyMesh(2.0, testmesh::Identity(2, 2));
    EXPECT_TRUE(instance->SetMeshFromStored(stored, 3.0));
    EXPECT_EQ(MeshBytes(3.0), stored);
    EXPECT_EQ(MeshBytes(10.0), stored); // held after the last keyframe
    EXPECT_EQ(instance->Snapshot().meshKeys.at(1).second.Stored(), stored);

    // Equal to the module means no change: other bounds, marker and +0 for -0.
    // NaN is never equal, so a mesh holding one always counts as a change.
    instance->ClearMeshKeyframes();
    ASSERT_TRUE(instance->SetMeshFromStored(plain));
    std::vector<uint8_t> same = plain;
    std::fill(same.begin() + 8, same.begin() + 20, 0);
    PutBigEndian(same, FloatAt(3), 0);
    EXPECT_FALSE(instance->SetMeshFromStored(same));
    EXPECT_EQ(MeshBytes(0), plain);
    EXPECT_TRUE(instance->SetMeshFromStored(stored));
    EXPECT_TRUE(instance->SetMeshFromStored(stored));
}

TEST_F(InstanceTest, KeyframesInterpolateAndHoldTheirEnds) {
    instance->SetSliderKeyframe(ParamRows, 1.0, 2);
    instance->SetSliderKeyframe(ParamRows, 3.0, 6);
    const struct {
        double time;
        int32_t rows;
    } slider[] = {{-5, 2}, {1, 2}, {1.25, 3} /* 2.5 rounds away from zero */, {2, 4}, {3, 6}, {1e4, 6}};
    for (const auto& c : slider)
        EXPECT_EQ(instance->SliderAt(ParamRows, c.time), c.rows) << c.time;

    // Rows and Columns at 2 are the keyframes' own grid, so the blend is vertex for vertex.
    instance->SetSlider(ParamRows, 2);
    instance->SetSlider(ParamColumns, 2);
    Mesh left = testmesh::CurvedInterior(), right = testmesh::Identity(3, 3);
    testmesh::Translate(right, 0.3, -0.1);
    testmesh::MoveVertex(right, 2, 0, 0.05, 0.2);
    KeyMesh(1.0, left);
    KeyMesh(3.0, right);
    const struct {
        double time;
        Mesh expected;
    } mesh[] = {
        {-2, left}, {1, left},   {1.5, testmesh::Blend(left, right, 0.25)}, {2, testmesh::Blend(left, right, 0.5)},
        {3, right}, {99, right},
    };
    for (const auto& c : mesh)
        EXPECT_EQ(MeshBytes(c.time), testmesh::Stored(c.expected)) << c.time;
    EXPECT_EQ(instance->MeshKeyframeTimes(), (std::vector<double>{1.0, 3.0}));

    // Removing down to one keyframe leaves its value as the constant.
    instance->RemoveMeshKeyframe(1.0);
    instance->RemoveMeshKeyframe(3.0);
    EXPECT_FALSE(instance->meshAnimated());
    EXPECT_EQ(MeshBytes(-7), testmesh::Stored(right));
}

// A keyframe's easing shapes the fraction the host hands the module for the
// segment leaving it; the frame between is the module's blend, and render, at
// that shaped fraction. The next segment keeps its own easing.
TEST_F(InstanceTest, EasingShapesTheFractionTheModuleIsGiven) {
    const struct {
        Easing easing;
        const char* name;
        double quarter, half; // the shaped fraction at 1/4 and 1/2 of the segment
    } table[] = {
        {Easing::Linear, "linear", 0.25, 0.5},
        {Easing::EaseIn, "ease-in", 0.0625, 0.25},
        {Easing::EaseOut, "ease-out", 0.4375, 0.75},
        {Easing::EaseInOut, "ease-in-out", 0.15625, 0.5},
        {Easing::Hold, "hold", 0, 0},
    };
    instance->SetSlider(ParamRows, 2);
    instance->SetSlider(ParamColumns, 2);
    Mesh left = testmesh::CurvedInterior(), right = testmesh::Identity(3, 3);
    testmesh::Translate(right, 0.3, -0.1);
    KeyMesh(1.0, left);
    KeyMesh(3.0, right);
    KeyMesh(5.0, left);
    EXPECT_THROW(instance->SetMeshKeyframeEasing(2.0, Easing::Hold), std::invalid_argument);
    const Image layer = RandomLayer(48, 40, Depth::Bits8, false);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(EasingName(c.easing), c.name);
        EXPECT_EQ(EasingFromName(c.name), c.easing);
        EXPECT_EQ(EasedFraction(c.easing, 0.25), c.quarter);
        EXPECT_EQ(EasedFraction(c.easing, 0.5), c.half);
        EXPECT_EQ(EasedFraction(c.easing, 0), 0);
        if (c.easing != Easing::Hold) {
            EXPECT_EQ(EasedFraction(c.easing, 1), 1);
        }

        instance->SetMeshKeyframeEasing(1.0, c.easing);
        EXPECT_EQ(instance->MeshKeyframeEasing(1.0), c.easing);
        const Mesh quarter = c.easing == Easing::Hold ? left : testmesh::Blend(left, right, c.quarter);
        EXPECT_EQ(MeshBytes(1.5), testmesh::Stored(quarter));
        EXPECT_EQ(MeshBytes(2.0),
                  testmesh::Stored(c.easing == Easing::Hold ? left : testmesh::Blend(left, right, c.half)));
        EXPECT_EQ(MeshBytes(3.0), testmesh::Stored(right));
        EXPECT_EQ(MeshBytes(4.0), testmesh::Stored(testmesh::Blend(right, left, 0.5)));

        Instance still(effect);
        still.SetSlider(ParamRows, 2);
        still.SetSlider(ParamColumns, 2);
        ASSERT_TRUE(still.SetMeshFromStored(testmesh::Stored(quarter)));
        EXPECT_TRUE(
            pixeltest::SameImage(instance->Render(layer, AtTime(1.5)).image, still.Render(layer, AtTime(1.5)).image));
    }
    EXPECT_EQ(EasingFromName("bounce"), std::nullopt);

    // Snapshots carry the easing; a removed keyframe takes its easing along.
    instance->SetMeshKeyframeEasing(3.0, Easing::EaseOut);
    EXPECT_EQ(instance->Snapshot().meshEasing, (std::vector<Easing>{Easing::Hold, Easing::EaseOut, Easing::Linear}));
    instance->RemoveMeshKeyframe(3.0);
    KeyMesh(3.0, right);
    EXPECT_EQ(instance->MeshKeyframeEasing(3.0), Easing::Linear);
}

// What the module sees through ReadParamAtTime: values at the time it asks, in
// its own time scale, and meshes it must give back with ReleaseParamRead.
TEST_F(InstanceTest, ParamReadsAnswerAtTheAskedTime) {
    const HostInterfaceServices* services = InterfaceServices();
    const HostEffectRef ref = instance->reference();
    instance->SetSliderKeyframe(ParamColumns, 0, 2);
    instance->SetSliderKeyframe(ParamColumns, 4, 10);
    instance->SetSlider(ParamRows, 1);
    KeyMesh(0, testmesh::Identity(2, 2));
    Mesh moved = testmesh::Identity(2, 2);
    testmesh::Translate(moved, 0.5, 0);
    KeyMesh(4, moved);
    const int64_t handles = halvorsk::LiveHandleCount();

    // 30 ticks of 1/10 s: 3 seconds.
    HostParam columns{};
    ASSERT_EQ(services->ReadParamAtTime(ref, ParamColumns, 30, 1, 10, &columns), 0);
    EXPECT_EQ(columns.u.slider.value, 8);
    EXPECT_EQ(services->ReleaseParamRead(ref, &columns), 0);

    HostParam mesh{};
    ASSERT_EQ(services->ReadParamAtTime(ref, ParamMesh, 2400, 24, 1200, &mesh), 0);
    ASSERT_NE(mesh.u.arb.value, nullptr);
    // Columns at 2 s is 6: the blend is evaluated on a 2 x 7-vertex grid.
    EXPECT_EQ(ReadStoredGrid(effect->FlattenValue(mesh.u.arb.value)).columns, 7);
    EXPECT_GT(halvorsk::LiveHandleCount(), handles);
    EXPECT_EQ(services->ReleaseParamRead(ref, &mesh), 0);
    EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "the read's mesh was not disposed";

    HostParam bad{};
    EXPECT_NE(services->ReadParamAtTime(ref, 5, 0, 1, 24, &bad), 0);
    EXPECT_NE(services->ReadParamAtTime(ref, ParamRows, 0, 1, 0, &bad), 0);
    EXPECT_NE(services->ReadParamAtTime(ref, ParamRows, 0, 1, 24, nullptr), 0);
    EXPECT_NE(services->ReleaseParamRead(ref, &bad), 0) << "a definition never read";

    // The parameter array of a command holds the values at its time.
    const Image layer(8, 8, Depth::Bits8);
    MeshValue held;
    const std::vector<HostParam> params = instance->Params(1.0, layer.view(), held);
    EXPECT_EQ(params[ParamColumns].u.slider.value, 4);
    EXPECT_EQ(params[ParamRows].u.slider.value, 1);
    EXPECT_EQ(params[ParamMesh].u.arb.value, held.get());
    EXPECT_EQ(params[ParamLayer].u.layer.width, 8);
}

// Each allocation of an operation fails in turn: the module's code comes back,
// nothing leaks, and the instance keeps its values.
TEST_F(InstanceTest, AllocationFailuresInTurnLeakNothingAndChangeNothing) {
    KeyMesh(0, testmesh::Bent());
    KeyMesh(1, testmesh::Identity(5, 4));
    instance->SetSlider(ParamRows, 3);
    const Image layer = RandomLayer(40, 30, Depth::Bits8, false);
    const std::vector<uint8_t> incoming = testmesh::Stored(testmesh::CurvedInterior());
    // A project of the very values held, so a load that succeeds changes nothing either.
    std::string folder = (std::filesystem::temp_directory_path() / "lattifold-faults-XXXXXX").string();
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    const std::filesystem::path project = std::filesystem::path(folder) / "same.lattifold";
    SaveProject(project, *instance, {"layer.png", 24});
    const struct {
        const char* name;
        std::function<void()> run;
    } operations[] = {
        {"in-between mesh", [&] { (void)instance->MeshAt(0.5); }},
        {"mesh from its stored form", [&] { instance->SetMeshFromStored(incoming, 0.25); }},
        {"keyframe from a handle",
         [&] {
             const MeshValue value(effect, effect->UnflattenValue(incoming));
             instance->SetMeshKeyframe(0.75, value.get());
         }},
        {"snapshot", [&] { (void)instance->Snapshot(); }},
        {"render", [&] { (void)instance->Render(layer, AtTime(0.5)); }},
        {"motion-blurred render", [&] { (void)instance->Render(layer, AtTime(0.5, 3)); }},
        {"project load", [&] { LoadProject(project, *instance); }},
        {"new instance", [&] { const Instance another(effect); }},
    };
    const auto state = [&] {
        std::vector<std::vector<uint8_t>> values;
        for (const double t : instance->MeshKeyframeTimes())
            values.push_back(MeshBytes(t));
        values.push_back({uint8_t(instance->SliderAt(ParamRows, 0))});
        return values;
    };
    const auto before = state();
    const int64_t handles = halvorsk::LiveHandleCount();
    for (const auto& op : operations) {
        SCOPED_TRACE(op.name);
        int failures = 0;
        bool done = false;
        for (uint32_t n = 1; n < 400 && !done; ++n) {
            try {
                const halvorsk::AllocationFaultScope fault(halvorsk::AllocationFaultScope::Once, n);
                op.run();
                done = true;
            } catch (const std::runtime_error& e) {
                ++failures;
                const auto* effectError = dynamic_cast<const EffectError*>(&e);
                const auto* projectError = dynamic_cast<const ProjectError*>(&e);
                const HostError code = effectError ? effectError->code() : projectError ? projectError->code() : 0;
                EXPECT_TRUE(code == 4 || code == 3) << "allocation " << n << ": " << e.what();
                EXPECT_EQ(state(), before) << "allocation " << n;
                EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "allocation " << n;
            }
        }
        EXPECT_TRUE(done);
        EXPECT_GT(failures, 0);
        // The operation's own change, if it made one, is undone for the next.
        instance->RemoveMeshKeyframe(0.25);
        instance->RemoveMeshKeyframe(0.75);
        ASSERT_EQ(state(), before);
        ASSERT_EQ(halvorsk::LiveHandleCount(), handles);
    }
    std::filesystem::remove_all(folder);
}
