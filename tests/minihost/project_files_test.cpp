// Project files through our host: what a save writes reads back bit for bit,
// damaged files are refused with the file and the problem named and change
// nothing, and saves never leave a damaged or stray file.
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>

#include "instance_fixture.h"
#include "minihost/project.h"

using namespace minihost;
using nlohmann::json;
using testmesh::Mesh;
namespace fs = std::filesystem;

namespace {

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<fs::path> FolderContents(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A stored mesh's header with these counts, followed by `bytes` bytes in all.
std::string Base64Header(uint32_t rows, uint32_t columns, size_t bytes) {
    std::vector<uint8_t> stored(bytes, 0);
    for (int i = 0; i < 4; ++i) {
        stored[size_t(i)] = uint8_t(rows >> (24 - 8 * i));
        stored[size_t(4 + i)] = uint8_t(columns >> (24 - 8 * i));
    }
    return EncodeBase64(stored);
}

} // namespace

class ProjectTest : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "lattifold-project-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(folder, ec);
        EffectTest::TearDown();
    }

    // An instance with every kind of value: keyframed and constant sliders,
    // mesh keyframes on two grids, one with unusual bounds, marker and -0.
    void Populate(Instance& target) {
        target.SetSliderKeyframe(kParamRows, 0, 3);
        target.SetSliderKeyframe(kParamRows, 2.5, 9);
        target.SetSlider(kParamColumns, 4);
        target.SetSliderKeyframe(kParamQuality, 1.0 / 3, 2);
        unusual = testmesh::Stored(testmesh::Bent());
        unusual[9] = 0x2A;  // bounds top
        unusual[19] = 0x0E; // marker
        unusual[28] = 0x80; // a -0
        target.SetMeshFromStored(unusual);
        KeyMesh(0, testmesh::Identity(4, 5), target);
        target.SetMeshFromStored(unusual, 1.5);
    }

    fs::path folder;
    std::vector<uint8_t> unusual;
};

TEST_F(ProjectTest, SaveThenLoadKeepsEveryValue) {
    Populate(*instance);
    const fs::path file = folder / "shot.lattifold";
    ProjectInfo info;
    info.layer = RelativeLayerPath(folder / "plates" / "shot.png", file);
    info.frameRate = 29.97;
    EXPECT_EQ(info.layer, fs::path("plates/shot.png"));
    SaveProject(file, *instance, info);
    EXPECT_EQ(FolderContents(folder), std::vector<fs::path>{"shot.lattifold"}) << "a temporary file was left";
    const json doc = json::parse(ReadText(file));
    EXPECT_EQ(doc["layer"], "plates/shot.png");
    EXPECT_EQ(doc["mesh"]["keyframes"].size(), 2u);

    Instance loaded(effect);
    const ProjectInfo back = LoadProject(file, loaded);
    EXPECT_EQ(back.layer, info.layer);
    EXPECT_EQ(back.frameRate, 29.97);
    EXPECT_EQ(back.ResolvedLayer(file), folder / "plates" / "shot.png");
    for (const int32_t position : {kParamRows, kParamColumns, kParamQuality}) {
        EXPECT_EQ(loaded.SliderKeyframes(position), instance->SliderKeyframes(position)) << position;
        EXPECT_EQ(loaded.SliderAt(position, 0.7), instance->SliderAt(position, 0.7)) << position;
    }
    EXPECT_EQ(loaded.MeshKeyframeTimes(), (std::vector<double>{0, 1.5}));
    EXPECT_EQ(MeshBytes(1.5, loaded), unusual);
    EXPECT_EQ(MeshBytes(0, loaded), testmesh::Stored(testmesh::Identity(4, 5)));
    loaded.ClearMeshKeyframes();
    EXPECT_EQ(MeshBytes(0, loaded), testmesh::Stored(testmesh::Identity(4, 5)));

    // Saving what was loaded writes the same file.
    const fs::path again = folder / "again.lattifold";
    Instance reloaded(effect);
    LoadProject(file, reloaded);
    SaveProject(again, reloaded, back);
    EXPECT_EQ(ReadText(again), ReadText(file));
}

TEST_F(ProjectTest, DamagedProjectsAreRefusedAndChangeNothing) {
    Populate(*instance);
    const fs::path good = folder / "good.lattifold";
    SaveProject(good, *instance, {"shot.png", 24});
    const std::string text = ReadText(good);
    const json valid = json::parse(text);

    const auto edit = [&](std::function<void(json&)> change) {
        json doc = valid;
        change(doc);
        return doc.dump(1);
    };
    const auto flipped = [&](size_t at) {
        std::string damaged = text;
        damaged[at] = char(damaged[at] ^ 0xFF);
        return damaged;
    };
    const std::string firstMesh = valid["mesh"]["keyframes"][0]["value"];
    const size_t meshAt = text.find(firstMesh);
    ASSERT_NE(meshAt, std::string::npos);
    const auto replaced = [&](size_t at, char c) {
        std::string damaged = text;
        damaged[at] = c;
        return damaged;
    };

    struct Case {
        const char* name;
        std::string bytes;
        const char* problem; // a part of the message
    };
    const Case cases[] = {
        {"empty file", "", "JSON"},
        {"truncated to half", text.substr(0, text.size() / 2), "JSON"},
        {"last brace cut", text.substr(0, text.rfind('}')), "JSON"},
        {"first byte flipped", flipped(0), "JSON"},
        {"byte in the base64 flipped", flipped(meshAt + 3), "JSON"}, // no longer UTF-8
        {"character outside the base64 alphabet", replaced(meshAt + 3, '!'), "base64"},
        {"rows count changed in the base64", replaced(meshAt + 1, 'B'), "mesh.keyframes[0].value"},
        {"not an object", "[1, 2, 3]", "not a project"},
        {"another format", edit([](json& d) { d["format"] = "lattifold-mesh"; }), "format"},
        {"newer version", edit([](json& d) { d["version"] = 2; }), "version"},
        {"version as text", edit([](json& d) { d["version"] = "1"; }), "version"},
        {"frame rate as text", edit([](json& d) { d["frameRate"] = "24"; }), "frameRate"},
        {"frame rate zero", edit([](json& d) { d["frameRate"] = 0; }), "frameRate"},
        {"frame rate absurd", edit([](json& d) { d["frameRate"] = 1e300; }), "frameRate"},
        {"layer a number", edit([](json& d) { d["layer"] = 3; }), "layer"},
        {"layer empty", edit([](json& d) { d["layer"] = ""; }), "layer"},
        {"layer with a NUL", edit([](json& d) { d["layer"] = std::string("a.png\0/etc", 10); }), "layer"},
        {"parameters a list", edit([](json& d) { d["parameters"] = json::array(); }), "parameters"},
        {"slider value as text", edit([](json& d) { d["parameters"]["columns"]["value"] = "4"; }), "parameters.columns"},
        {"slider value fractional", edit([](json& d) { d["parameters"]["columns"]["value"] = 4.5; }), "integer"},
        {"slider value absurd", edit([](json& d) { d["parameters"]["columns"]["value"] = 1e6; }), "parameters.columns"},
        {"slider value beyond 64 bits",
         edit([](json& d) { d["parameters"]["columns"]["value"] = 18446744073709551615u; }), "out of range"},
        {"slider value beyond its range", edit([](json& d) { d["parameters"]["columns"]["value"] = 32; }), "outside 1 to 31"},
        {"slider with value and keyframes",
         edit([](json& d) { d["parameters"]["rows"]["value"] = 3; }), "either"},
        {"slider keyframe time as text",
         edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = "2.5"; }), "time"},
        {"slider keyframe time absurd",
         edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = 1e12; }), "out of range"},
        {"slider keyframes empty", edit([](json& d) { d["parameters"]["rows"]["keyframes"] = json::array(); }), "keyframes"},
        {"slider keyframes at one time",
         edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = 0; }), "two keyframes"},
        {"mesh a list", edit([](json& d) { d["mesh"] = json::array(); }), "mesh"},
        {"mesh value a number", edit([](json& d) { d["mesh"]["value"] = 180; }), "base64"},
        {"mesh value outside the alphabet", edit([](json& d) { d["mesh"]["value"] = "@@@@"; }), "base64"},
        {"mesh value of a bad length", edit([](json& d) { d["mesh"]["value"] = "AAA"; }), "base64"},
        {"mesh value padded inside", edit([](json& d) { d["mesh"]["value"] = "AA=A"; }), "base64"},
        {"mesh shorter than its header", edit([](json& d) { d["mesh"]["value"] = "AAAA"; }), "header"},
        {"mesh counts overflowing", edit([](json& d) { d["mesh"]["value"] = Base64Header(0x7FFFFFFF, 0x7FFFFFFF, 20); }),
         "mesh.value"},
        {"mesh counts negative", edit([](json& d) { d["mesh"]["value"] = Base64Header(0xFFFFFFFE, 2, 20); }), "negative"},
        {"mesh counts absurd", edit([](json& d) { d["mesh"]["value"] = Base64Header(65536, 65536, 20); }), "mesh.value"},
        {"mesh cut by one byte", edit([](json& d) { d["mesh"]["value"] = Base64Header(2, 2, 179); }), "mesh.value"},
        {"mesh keyframes an object", edit([](json& d) { d["mesh"]["keyframes"] = json::object(); }), "mesh.keyframes"},
        {"mesh keyframes at one time", edit([](json& d) { d["mesh"]["keyframes"][1]["time"] = 0; }), "two keyframes"},
        {"last mesh keyframe damaged",
         edit([](json& d) { d["mesh"]["keyframes"][1]["value"] = Base64Header(3, 3, 20); }), "mesh.keyframes[1]"},
    };
    const char* required[][2] = {{"", "format"},     {"", "version"},       {"", "layer"},  {"", "frameRate"},
                                 {"", "parameters"}, {"parameters", "quality"}, {"", "mesh"}, {"mesh", "value"}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    for (const auto& [parent, key] : required)
        all.push_back({key, edit([&](json& d) { (*parent ? d[parent] : d).erase(key); }), key});
    all.push_back({"mesh keyframe without time", edit([](json& d) { d["mesh"]["keyframes"][0].erase("time"); }),
                   "\"time\" is missing"});
    all.push_back({"slider keyframe without value",
                   edit([](json& d) { d["parameters"]["rows"]["keyframes"][0].erase("value"); }), "\"value\" is missing"});

    // What the instance holds before every load; a failed load keeps it.
    Instance target(effect);
    target.SetSlider(kParamRows, 13);
    UseMesh(testmesh::CurvedInterior(), target);
    const std::vector<uint8_t> mesh = MeshBytes(0, target);
    const int64_t handles = halvorsk::LiveHandleCount();
    const fs::path file = folder / "damaged.lattifold";
    for (const Case& c : all) {
        SCOPED_TRACE(c.name);
        WriteText(file, c.bytes);
        try {
            LoadProject(file, target);
            ADD_FAILURE() << "loaded";
        } catch (const ProjectError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind(file.string() + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
            EXPECT_EQ(e.file(), file);
        }
        EXPECT_EQ(ReadText(file), c.bytes) << "the file changed";
        EXPECT_EQ(target.SliderAt(kParamRows, 0), 13);
        EXPECT_TRUE(target.SliderKeyframes(kParamRows).empty());
        EXPECT_FALSE(target.meshAnimated());
        EXPECT_EQ(MeshBytes(0, target), mesh);
        EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "handles leaked";
    }
    EXPECT_EQ(FolderContents(folder), (std::vector<fs::path>{"damaged.lattifold", "good.lattifold"}));

    // Files that are not projects at all.
    const struct {
        fs::path file;
        const char* problem;
    } others[] = {{folder / "missing.lattifold", "cannot be read"}, {folder, "cannot be"}, {folder / "huge", "too large"}};
    WriteText(folder / "huge", "");
    fs::resize_file(folder / "huge", 300u << 20); // sparse: costs no disk
    for (const auto& o : others) {
        SCOPED_TRACE(o.file.string());
        try {
            LoadProject(o.file, target);
            ADD_FAILURE() << "loaded";
        } catch (const ProjectError& e) {
            EXPECT_NE(std::string(e.what()).find(o.problem), std::string::npos) << e.what();
        }
    }
    EXPECT_EQ(target.SliderAt(kParamRows, 0), 13);
}

// A save that fails leaves the existing project as it was, and no temporary file.
TEST_F(ProjectTest, FailedSavesKeepTheExistingFile) {
    Populate(*instance);
    const fs::path file = folder / "keep.lattifold";
    SaveProject(file, *instance, {"shot.png", 24});
    const std::string before = ReadText(file);
    instance->SetSlider(kParamColumns, 9);
    {
        // The meshes cannot be copied for the save.
        const halvorsk::AllocationFaultScope fault(halvorsk::AllocationFaultScope::Always, 0);
        EXPECT_THROW(SaveProject(file, *instance, {"shot.png", 24}), ProjectError);
    }
    for (const double rate : {0.0, -24.0, 1e9, std::nan("")})
        EXPECT_THROW(SaveProject(file, *instance, {"shot.png", rate}), ProjectError) << rate;
    EXPECT_THROW(SaveProject(file, *instance, {"", 24}), ProjectError);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(FolderContents(folder), std::vector<fs::path>{"keep.lattifold"});
    try {
        SaveProject(folder / "no-such-folder" / "p.lattifold", *instance, {"shot.png", 24});
        ADD_FAILURE() << "saved";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << e.what();
    }
}
