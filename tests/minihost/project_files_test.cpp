// Project files through our host: what a save writes reads back bit for bit,
// damaged files are refused with the file and the problem named and change
// nothing, and saves never leave a damaged or stray file.
#include <stdlib.h>

#include <bit>
#include <cfloat>
#include <cmath>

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

// Binary mode keeps the bytes as they are on disk, which the byte-for-byte comparisons below need.
// A file that cannot be opened reads as an empty string rather than as an error, so a missing file
// shows up as a failed comparison or a parse error in the caller.
std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces whatever the file held. The stream is closed when the function returns, so a load that
// follows sees all the bytes.
void WriteText(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

std::vector<fs::path> FolderContents(const fs::path& folder) {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename());
    // A directory iterator gives its entries in no particular order, so the names are sorted
    // before they are compared with a fixed list. Callers must write their expected lists in
    // sorted order too.
    std::sort(names.begin(), names.end());
    return names;
}

// A stored mesh's header with these counts, followed by `bytes` bytes in all.
std::string Base64Header(uint32_t rows, uint32_t columns, size_t bytes) {
    // The bytes after the two counts stay zero. `bytes` must be at least 8, since the loop below
    // writes indexes 0 to 7 without a check.
    std::vector<uint8_t> stored(bytes, 0);
    // Both counts are written high byte first: 0x7FFFFFFF becomes 7F FF FF FF, and 2 becomes 00 00
    // 00 02.
    for (int i = 0; i < 4; ++i) {
        stored[size_t(i)] = uint8_t(rows >> (24 - 8 * i));
        stored[size_t(4 + i)] = uint8_t(columns >> (24 - 8 * i));
    }
    return EncodeBase64(stored);
}

// A project saved before meshes were written as mesh JSON: every mesh is base64
// of the stored form. It holds what Populate sets.
const fs::path kVersion1 = fs::path(LATTIFOLD_SOURCE_DIR) / "tests/minihost/fixtures/version1.lattifold";

// The four bytes of a float as a stored mesh holds them, high byte first: 0.1f is 0x3DCCCCCD and
// gives 3D CC CC CD. Working on the bits keeps the sign of -0, which a comparison of values would
// miss.
std::vector<uint8_t> Bits(float value) {
    std::vector<uint8_t> b(4);
    const uint32_t u = std::bit_cast<uint32_t>(value);
    for (int i = 0; i < 4; ++i)
        b[size_t(i)] = uint8_t(u >> (24 - 8 * i));
    return b;
}

} // namespace

// Gives each test a folder of its own, so that a check of the folder's contents can list exactly
// the files the test made, and a stray temporary file stands out. Populate is the shared content
// of the tests that save; it also fills `unusual`, which must not be read before Populate has run.
class ProjectTest : public EffectTest {
protected:
    void SetUp() override {
        EffectTest::SetUp();
        std::string pattern = (fs::temp_directory_path() / "lattifold-project-XXXXXX").string();
        // mkdtemp writes the name it chose over the X characters of `pattern`, so `folder` may be
        // set only afterwards. If this fails, the assertion leaves SetUp with `folder` still empty
        // and the test body does not run.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        // With an error code, remove_all reports a failed clean-up there instead of throwing out
        // of TearDown, so the base class is still torn down.
        std::error_code ec;
        fs::remove_all(folder, ec);
        EffectTest::TearDown();
    }

    // An instance with every kind of value: keyframed and constant sliders,
    // mesh keyframes on two grids, one with unusual bounds, marker and -0.
    void Populate(Instance& target) {
        // Rows is keyframed, columns constant, and quality has a single keyframe at 1/3, a time
        // with no finite decimal form. The damage cases rely on this split: they edit
        // `parameters.rows.keyframes` and `parameters.columns.value` by name.
        target.SetSliderKeyframe(ParamRows, 0, 3);
        target.SetSliderKeyframe(ParamRows, 2.5, 9);
        target.SetSlider(ParamColumns, 4);
        target.SetSliderKeyframe(ParamQuality, 1.0 / 3, 2);
        unusual = testmesh::Stored(testmesh::Bent());
        // The offsets follow the stored layout: two 4-byte counts, bounds from byte 8, the marker
        // ending at byte 19, then the vertex numbers from byte 20. Bytes 8 and 9 hold the top
        // bound, so it becomes 0x002A, or 42. Byte 28 is the high byte of the third number, and
        // 0x80 there sets the sign bit.
        unusual[9] = 0x2A;  // bounds top
        unusual[19] = 0x0E; // marker
        unusual[28] = 0x80; // a -0
        // This sets the mesh without a time; the two keyframes follow. Their grids differ, 4 by 5
        // vertices at time 0 and 2 by 2 at 1.5, so a file made from this instance has to keep a
        // grid for each keyframe.
        target.SetMeshFromStored(unusual);
        KeyMesh(0, testmesh::Identity(4, 5), target);
        target.SetMeshFromStored(unusual, 1.5);
    }

    fs::path folder;
    // The stored bytes last given to the mesh by Populate, kept so that tests can compare what
    // comes back at time 1.5.
    std::vector<uint8_t> unusual;
};

// Goes from instance to file to instance and back to file. The text is checked first, then the
// loaded values against those of the source instance, and last a second save against the first,
// which would show anything the load dropped or altered that the single checks do not look at.
TEST_F(ProjectTest, SaveThenLoadKeepsEveryValue) {
    Populate(*instance);
    const fs::path file = folder / "shot.lattifold";
    ProjectInfo info;
    // Nothing creates `plates/shot.png`: a save stores the path without needing the layer to
    // exist. The path is made relative to the project file here, and ResolvedLayer has to lead
    // back to the full path after the load.
    info.layer = RelativeLayerPath(folder / "plates" / "shot.png", file);
    info.frameRate = 29.97;
    info.best = true;
    info.softSelection = {true, 62.5};
    info.range = FrameRange{1001, 1240};
    instance->SetMeshKeyframeEasing(0, Easing::EaseInOut);
    instance->SetMeshKeyframeEasing(1.5, Easing::Smooth);
    EXPECT_EQ(info.layer, fs::path("plates/shot.png"));
    SaveProject(file, *instance, info);
    EXPECT_EQ(FolderContents(folder), std::vector<fs::path>{"shot.lattifold"}) << "a temporary file was left";
    const std::string text = ReadText(file);
    const json doc = json::parse(text);
    EXPECT_EQ(doc["layer"], "plates/shot.png");
    EXPECT_EQ(doc["version"], 2);
    ASSERT_EQ(doc["mesh"]["keyframes"].size(), 2u);
    // Meshes are readable mesh JSON in the file itself, bounds and marker too.
    const json& key = doc["mesh"]["keyframes"][1]["value"];
    // Keyframe 1 is the mesh at 1.5, made from `unusual`. Populate changed only the marker's last
    // byte, to 0x0E; the 0x0D before it comes from the mesh it started with.
    EXPECT_EQ(key["format"], "lattifold-mesh");
    EXPECT_EQ(key["vertexRows"], 2);
    EXPECT_EQ(key["bounds"], json::parse("[42, 0, 0, 0]"));
    EXPECT_EQ(key["marker"], 0x0D0E);
    EXPECT_EQ(doc["mesh"]["keyframes"][0]["easing"], "ease-in-out");
    EXPECT_EQ(doc["mesh"]["keyframes"][1]["easing"], "smooth");
    EXPECT_EQ(doc["range"], json::parse(R"({"first": 1001, "last": 1240})"));
    EXPECT_EQ(doc["softSelection"], json::parse(R"({"on": true, "radius": 62.5})"));

    // A second instance of the same effect starts without the saved values, so what it holds after
    // the load came from the file.
    Instance loaded(effect);
    const ProjectInfo back = LoadProject(file, loaded);
    EXPECT_EQ(back.layer, info.layer);
    // 29.97 has no exact binary form, so exact equality shows that the number's text in the file
    // was precise enough to give back the same double.
    EXPECT_EQ(back.frameRate, 29.97);
    EXPECT_TRUE(back.best);
    EXPECT_EQ(doc["best"], true);
    EXPECT_EQ(back.ResolvedLayer(file), folder / "plates" / "shot.png");
    // Time 0.7 lies between the rows keyframes at 0 and 2.5 and after the lone quality keyframe.
    // Columns has no keyframes, so for it both lists are empty and SliderAt is the check that
    // counts.
    for (const int32_t position : {ParamRows, ParamColumns, ParamQuality}) {
        EXPECT_EQ(loaded.SliderKeyframes(position), instance->SliderKeyframes(position)) << position;
        EXPECT_EQ(loaded.SliderAt(position, 0.7), instance->SliderAt(position, 0.7)) << position;
    }
    EXPECT_EQ(loaded.MeshKeyframeTimes(), (std::vector<double>{0, 1.5}));
    EXPECT_EQ(loaded.Snapshot().meshEasing, (std::vector<Easing>{Easing::EaseInOut, Easing::Smooth}));
    EXPECT_EQ(back.range, info.range);
    EXPECT_EQ(back.softSelection, info.softSelection);
    // Halfway between the keyframes at 0 and 1.5 the mesh depends on both of them and on the
    // easing, so the source instance supplies the expected bytes. The checks at 1.5 and 0 then
    // compare with the keyframes themselves.
    EXPECT_EQ(MeshBytes(0.75, loaded), MeshBytes(0.75));
    EXPECT_EQ(MeshBytes(1.5, loaded), unusual);
    EXPECT_EQ(MeshBytes(0, loaded), testmesh::Stored(testmesh::Identity(4, 5)));
    // Without its keyframes the mesh stays what it was at time 0. This changes `loaded`, so the
    // second save below needs an instance of its own.
    loaded.ClearMeshKeyframes();
    EXPECT_EQ(MeshBytes(0, loaded), testmesh::Stored(testmesh::Identity(4, 5)));

    // Saving what was loaded writes the same file.
    const fs::path again = folder / "again.lattifold";
    Instance reloaded(effect);
    LoadProject(file, reloaded);
    SaveProject(again, reloaded, back);
    // Compared as text, so the order of the keys, the spacing and the spelling of numbers have to
    // come out the same as well.
    EXPECT_EQ(ReadText(again), ReadText(file));

    // Linear keyframes and the soft selection's defaults write the file as
    // projects were written before either existed.
    reloaded.SetMeshKeyframeEasing(0, Easing::Linear);
    // Both keyframes must be made linear: one eased keyframe left over would still write an
    // "easing" entry and fail the search below.
    reloaded.SetMeshKeyframeEasing(1.5, Easing::Linear);
    ProjectInfo plain = back;
    plain.softSelection = {};
    plain.range.reset();
    SaveProject(again, reloaded, plain);
    const std::string text2 = ReadText(again);
    EXPECT_EQ(text2.find("easing"), std::string::npos);
    EXPECT_EQ(text2.find("softSelection"), std::string::npos);
    EXPECT_EQ(text2.find("range"), std::string::npos);
    // Two top-level entries are gone, `softSelection` and `range`. The easing sat inside the mesh
    // keyframes, so its absence does not change this count.
    EXPECT_EQ(json::parse(text2).size(), doc.size() - 2);
}

// Builds a list of damaged files from one good save and one version 1 project, then loads each
// into the same instance. After every load it checks the message, the file, the instance's values
// and the number of live handles, so a case that changed something fails under its own name.
TEST_F(ProjectTest, DamagedProjectsAreRefusedAndChangeNothing) {
    Populate(*instance);
    const fs::path good = folder / "good.lattifold";
    // Saved without a range and with the default soft selection, so the cases about those two add
    // the entry instead of altering one.
    SaveProject(good, *instance, {"shot.png", 24});
    const std::string text = ReadText(good);
    const json valid = json::parse(text);

    // Each change is made to a fresh copy of the valid document, so cases do not add up. The
    // result is still well-formed JSON, which means its refusal has to come from the checks on the
    // contents and not from the parser.
    const auto edit = [&](std::function<void(json&)> change) {
        json doc = valid;
        change(doc);
        return doc.dump(1);
    };
    // Inverting a byte of ASCII text gives one that cannot stand there: the opening brace 0x7B
    // becomes 0x84, which is not the start of any UTF-8 character.
    const auto flipped = [&](size_t at) {
        std::string damaged = text;
        damaged[at] = char(damaged[at] ^ 0xFF);
        return damaged;
    };
    const std::string old = ReadText(kVersion1);
    const std::string firstMesh = json::parse(old)["mesh"]["keyframes"][0]["value"];
    // The base64 cases damage the version 1 text at an offset from here, inside the string's
    // quotes. If the mesh were not found, those offsets would mean nothing, hence the assertion
    // that follows.
    const size_t meshAt = old.find(firstMesh);
    ASSERT_NE(meshAt, std::string::npos);
    // Changes one character of the version 1 text. A 'B' in place of the 'A' at the second base64
    // character sets bit 20 of the row count, so 4 rows become 1048580: still good base64, but far
    // more vertices than the string holds.
    const auto replaced = [&](size_t at, char c) {
        std::string damaged = old;
        damaged[at] = c;
        return damaged;
    };
    // Index 6 is row 1, column 1 counted from zero, because the first keyframe has 5 columns: 1 *
    // 5 + 1. The return type must be a reference, or the cases would edit a copy and save an
    // undamaged mesh.
    const auto vertex = [](json& d) -> json& { return d["mesh"]["keyframes"][0]["value"]["vertices"][6]; };

    struct Case {
        const char* name;
        std::string bytes;
        const char* problem; // a part of the message
    };
    // Some sizes are chosen to tempt a careless check. 65536 * 65536 is 2^32, which wraps to 0
    // vertices in 32 bits, and 20 bytes would then be just the right length. A 2 by 2 mesh takes
    // 20 + 4 * 40 = 180 bytes, so 179 is one short. "AAAA" decodes to 3 bytes, less than a header.
    // The layer with a NUL gives its length, 10, since a plain literal would end at the NUL.
    const Case cases[] = {
        {"empty file", "", "JSON"},
        {"truncated to half", text.substr(0, text.size() / 2), "JSON"},
        {"last brace cut", text.substr(0, text.rfind('}')), "JSON"},
        {"first byte flipped", flipped(0), "JSON"},
        {"truncated in a mesh", text.substr(0, text.find("\"right\"", text.size() / 2) + 9), "ends early, at line "},
        {"a stray character", text.substr(0, text.find("\"version\"")) + "#" + text.substr(text.find("\"version\"")),
         "at line 3, column 3: syntax error"},
        {"byte in the base64 flipped", old.substr(0, meshAt + 3) + "\xFF" + old.substr(meshAt + 4), "JSON"},
        {"character outside the base64 alphabet", replaced(meshAt + 3, '!'), "base64"},
        {"rows count changed in the base64", replaced(meshAt + 1, 'B'), "mesh.keyframes[0].value"},
        {"not an object", "[1, 2, 3]", "not a project"},
        {"another format", edit([](json& d) { d["format"] = "lattifold-mesh"; }), "format"},
        {"newer version", edit([](json& d) { d["version"] = 3; }), "version"},
        {"version zero", edit([](json& d) { d["version"] = 0; }), "version"},
        {"version as text", edit([](json& d) { d["version"] = "1"; }), "version"},
        {"frame rate as text", edit([](json& d) { d["frameRate"] = "24"; }), "frameRate"},
        {"best as a number", edit([](json& d) { d["best"] = 1; }), "\"best\" is not true or false"},
        {"frame rate zero", edit([](json& d) { d["frameRate"] = 0; }), "frameRate"},
        {"frame rate absurd", edit([](json& d) { d["frameRate"] = 1e300; }), "frameRate"},
        {"layer a number", edit([](json& d) { d["layer"] = 3; }), "layer"},
        {"layer empty", edit([](json& d) { d["layer"] = ""; }), "layer"},
        {"layer with a NUL", edit([](json& d) { d["layer"] = std::string("a.png\0/etc", 10); }), "layer"},
        {"parameters a list", edit([](json& d) { d["parameters"] = json::array(); }), "parameters"},
        {"slider value as text", edit([](json& d) { d["parameters"]["columns"]["value"] = "4"; }),
         "parameters.columns"},
        {"slider value fractional", edit([](json& d) { d["parameters"]["columns"]["value"] = 4.5; }), "integer"},
        {"slider value absurd", edit([](json& d) { d["parameters"]["columns"]["value"] = 1e6; }), "parameters.columns"},
        {"slider value beyond 64 bits",
         edit([](json& d) { d["parameters"]["columns"]["value"] = 18446744073709551615u; }), "out of range"},
        {"slider value beyond its range", edit([](json& d) { d["parameters"]["columns"]["value"] = 32; }),
         "outside 1 to 31"},
        {"slider with value and keyframes", edit([](json& d) { d["parameters"]["rows"]["value"] = 3; }), "either"},
        {"slider keyframe time as text", edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = "2.5"; }),
         "time"},
        {"slider keyframe time absurd", edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = 1e12; }),
         "out of range"},
        {"slider keyframes empty", edit([](json& d) { d["parameters"]["rows"]["keyframes"] = json::array(); }),
         "keyframes"},
        {"slider keyframes at one time", edit([](json& d) { d["parameters"]["rows"]["keyframes"][1]["time"] = 0; }),
         "two keyframes"},
        {"mesh a list", edit([](json& d) { d["mesh"] = json::array(); }), "mesh"},
        {"mesh value a number", edit([](json& d) { d["mesh"]["value"] = 180; }), "neither mesh JSON nor"},
        {"mesh JSON of another format", edit([](json& d) { d["mesh"]["value"]["format"] = "png"; }),
         "mesh.value: not a mesh"},
        {"mesh JSON coordinate as text", edit([&](json& d) { vertex(d)["down"][1] = "0.5"; }),
         "mesh.keyframes[0].value: vertex row 1, column 1 \"down\" y is not a number"},
        {"mesh JSON coordinate too large", edit([&](json& d) { vertex(d)["up"][0] = 1e39; }), "single-precision"},
        {"mesh JSON vertex missing", edit([&](json& d) { d["mesh"]["keyframes"][0]["value"]["vertices"].erase(8); }),
         "needs 20"},
        {"mesh JSON grid impossible", edit([&](json& d) { d["mesh"]["keyframes"][0]["value"]["vertexRows"] = 0; }),
         "mesh.keyframes[0].value"},
        {"mesh value outside the alphabet", edit([](json& d) { d["mesh"]["value"] = "@@@@"; }), "base64"},
        {"mesh value of a bad length", edit([](json& d) { d["mesh"]["value"] = "AAA"; }), "base64"},
        {"mesh value padded inside", edit([](json& d) { d["mesh"]["value"] = "AA=A"; }), "base64"},
        {"mesh shorter than its header", edit([](json& d) { d["mesh"]["value"] = "AAAA"; }), "header"},
        {"mesh counts overflowing",
         edit([](json& d) { d["mesh"]["value"] = Base64Header(0x7FFFFFFF, 0x7FFFFFFF, 20); }), "mesh.value"},
        {"mesh counts negative", edit([](json& d) { d["mesh"]["value"] = Base64Header(0xFFFFFFFE, 2, 20); }),
         "negative"},
        {"mesh counts absurd", edit([](json& d) { d["mesh"]["value"] = Base64Header(65536, 65536, 20); }),
         "mesh.value"},
        {"mesh cut by one byte", edit([](json& d) { d["mesh"]["value"] = Base64Header(2, 2, 179); }), "mesh.value"},
        {"mesh keyframes an object", edit([](json& d) { d["mesh"]["keyframes"] = json::object(); }), "mesh.keyframes"},
        {"mesh keyframes at one time", edit([](json& d) { d["mesh"]["keyframes"][1]["time"] = 0; }), "two keyframes"},
        {"easing unknown", edit([](json& d) { d["mesh"]["keyframes"][1]["easing"] = "bounce"; }),
         "mesh.keyframes[1].easing is not linear"},
        {"easing a number", edit([](json& d) { d["mesh"]["keyframes"][0]["easing"] = 2; }), "mesh.keyframes[0].easing"},
        {"soft selection a number", edit([](json& d) { d["softSelection"] = 50; }),
         "\"softSelection\" is not an object"},
        {"soft selection radius zero",
         edit([](json& d) { d["softSelection"] = json::parse(R"({"on": true, "radius": 0})"); }),
         "softSelection.radius"},
        {"soft selection without on", edit([](json& d) { d["softSelection"] = json::parse(R"({"radius": 9})"); }),
         "softSelection: \"on\" is missing"},
        {"range a list", edit([](json& d) { d["range"] = json::array(); }), "\"range\" is not an object"},
        {"range backwards", edit([](json& d) { d["range"] = json::parse(R"({"first": 10, "last": 9})"); }),
         "\"range\" must run"},
        {"range negative", edit([](json& d) { d["range"] = json::parse(R"({"first": -1, "last": 9})"); }),
         "\"range\" must run"},
        {"range past host time", edit([](json& d) { d["range"] = json::parse(R"({"first": 0, "last": 2000000000})"); }),
         "within host time"},
        {"range without last", edit([](json& d) { d["range"] = json::parse(R"({"first": 0})"); }),
         "range: \"last\" is missing"},
        {"last mesh keyframe damaged",
         edit([](json& d) { d["mesh"]["keyframes"][1]["value"] = Base64Header(3, 3, 20); }), "mesh.keyframes[1]"},
    };
    // Pairs of a parent object and a key that must be present. The loop below erases one key at a
    // time, from the parent if one is named and otherwise from the document itself.
    const char* required[][2] = {{"", "format"},     {"", "version"},           {"", "layer"}, {"", "frameRate"},
                                 {"", "parameters"}, {"parameters", "quality"}, {"", "mesh"},  {"mesh", "value"}};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // The key serves as the case's name and as the text its message must contain. `edit` runs the
    // lambda at once, so capturing the loop's bindings by reference is fine; the stored pointers
    // are to string literals, which outlive the loop.
    for (const auto& [parent, key] : required)
        all.push_back({key, edit([&](json& d) { (*parent ? d[parent] : d).erase(key); }), key});
    all.push_back({"mesh keyframe without time", edit([](json& d) { d["mesh"]["keyframes"][0].erase("time"); }),
                   "\"time\" is missing"});
    all.push_back({"slider keyframe without value",
                   edit([](json& d) { d["parameters"]["rows"]["keyframes"][0].erase("value"); }),
                   "\"value\" is missing"});

    // What the instance holds before every load; a failed load keeps it.
    Instance target(effect);
    // These values differ from those in the files: rows is a constant 13 where the files have
    // keyframes, and the mesh is another one without keyframes. A load that applied some values
    // before failing would therefore be seen.
    target.SetSlider(ParamRows, 13);
    UseMesh(testmesh::CurvedInterior(), target);
    const std::vector<uint8_t> mesh = MeshBytes(0, target);
    // Taken once the instance holds its own mesh, so any difference in the loop comes from a load.
    // The case with a damaged last mesh keyframe matters here, as the keyframe before it is good.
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
            // Searching backwards from position 0 can match only at the start, so this asks
            // whether the message begins with the file's path.
            EXPECT_EQ(message.rfind(file.string() + ": ", 0), 0u) << message;
            EXPECT_NE(message.find(c.problem), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << "one line: " << message;
            // Says what is wrong in its own words, quoting nothing of the file.
            EXPECT_EQ(message.find("json.exception"), std::string::npos) << message;
            EXPECT_EQ(message.find(firstMesh.substr(0, 12)), std::string::npos) << message;
            EXPECT_LT(message.size(), file.string().size() + 160) << message;
            EXPECT_EQ(e.file(), file);
        }
        EXPECT_EQ(ReadText(file), c.bytes) << "the file changed";
        EXPECT_EQ(target.SliderAt(ParamRows, 0), 13);
        EXPECT_TRUE(target.SliderKeyframes(ParamRows).empty());
        EXPECT_FALSE(target.meshAnimated());
        EXPECT_EQ(MeshBytes(0, target), mesh);
        EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "handles leaked";
    }
    // Refused loads leave nothing beside the two files the test wrote.
    EXPECT_EQ(FolderContents(folder), (std::vector<fs::path>{"damaged.lattifold", "good.lattifold"}));

    // Files that are not projects at all.
    const struct {
        fs::path file;
        const char* problem;
    } others[] = {
        {folder / "missing.lattifold", "cannot be read"}, {folder, "cannot be"}, {folder / "huge", "too large"}};
    // The file has to exist before it can be resized. 300u << 20 is 314572800 bytes, a size
    // LoadProject must refuse as too large.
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
    // The three loads above must have left the instance alone too.
    EXPECT_EQ(target.SliderAt(ParamRows, 0), 13);
}

// A save that fails leaves the existing project as it was, and no temporary file.
TEST_F(ProjectTest, FailedSavesKeepTheExistingFile) {
    Populate(*instance);
    const fs::path file = folder / "keep.lattifold";
    SaveProject(file, *instance, {"shot.png", 24});
    const std::string before = ReadText(file);
    // Changes columns from 4 to 9, so a save that wrongly went through would write different text
    // and the comparison with `before` would catch it.
    instance->SetSlider(ParamColumns, 9);
    {
        // The meshes cannot be copied for the save.
        const halvorsk::AllocationFaultScope fault(halvorsk::AllocationFaultScope::Always, 0);
        // The fault lasts until the closing brace, so the refusals after it are due to the frame
        // rate or the layer and not to failed allocations.
        EXPECT_THROW(SaveProject(file, *instance, {"shot.png", 24}), ProjectError);
    }
    for (const double rate : {0.0, -24.0, 1e9, std::nan("")})
        EXPECT_THROW(SaveProject(file, *instance, {"shot.png", rate}), ProjectError) << rate;
    EXPECT_THROW(SaveProject(file, *instance, {"", 24}), ProjectError);
    EXPECT_EQ(ReadText(file), before);
    EXPECT_EQ(FolderContents(folder), std::vector<fs::path>{"keep.lattifold"});
    // Written out instead of using EXPECT_THROW because the message is checked too: it must name
    // the folder that does not exist.
    try {
        SaveProject(folder / "no-such-folder" / "p.lattifold", *instance, {"shot.png", 24});
        ADD_FAILURE() << "saved";
    } catch (const ProjectError& e) {
        EXPECT_NE(std::string(e.what()).find("no-such-folder"), std::string::npos) << e.what();
    }
}

// A project of version 1 loads exactly what it stored, and saved again as mesh
// JSON it loads the same meshes and renders the same pixels.
TEST_F(ProjectTest, Version1ProjectsLoadAndRenderAsBefore) {
    // Supplies the expected keyframes and fills `unusual`; the project itself is loaded into
    // another instance.
    Populate(*instance);
    Instance old(effect);
    EXPECT_TRUE(LoadProject(kVersion1, old).best) << "older projects have no Best switch: the default, on";
    const json doc = json::parse(ReadText(kVersion1));
    ASSERT_EQ(doc["version"], 1);
    // The expected bytes are decoded straight from the file's own string, so the check does not
    // depend on a save made by the present code.
    EXPECT_EQ(MeshBytes(0, old), DecodeBase64(doc["mesh"]["keyframes"][0]["value"]));
    EXPECT_EQ(MeshBytes(1.5, old), unusual);
    EXPECT_EQ(old.MeshKeyframeTimes(), instance->MeshKeyframeTimes());
    for (const int32_t position : {ParamRows, ParamColumns, ParamQuality})
        EXPECT_EQ(old.SliderKeyframes(position), instance->SliderKeyframes(position)) << position;

    const fs::path file = folder / "new.lattifold";
    SaveProject(file, old, {"layer.png", 24});
    // The first 12 base64 characters stand for 9 bytes of the stored mesh, enough to show whether
    // the old string was carried over into the new file.
    EXPECT_EQ(ReadText(file).find(std::string(doc["mesh"]["value"]).substr(0, 12)), std::string::npos)
        << "still base64";
    Instance again(effect);
    LoadProject(file, again);
    const Image layer = RandomLayer(60, 40, Depth::Bits16, false);
    // The times fall on the first keyframe, between the two, on the second and past the last.
    for (const double t : {0.0, 0.4, 1.5, 3.0}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(MeshBytes(t, again), MeshBytes(t, old));
        EXPECT_TRUE(pixeltest::SameImage(again.Render(layer, AtTime(t)).image, old.Render(layer, AtTime(t)).image));
    }
}

// Every float reads back to its bits from the shortest decimal that does so;
// NaN and infinity, which JSON has no numbers for, keep theirs in base64.
TEST_F(ProjectTest, MeshNumbersKeepTheirBits) {
    const struct {
        float value;
        const char* text; // as the file spells it, when fixed
    } floats[] = {{0.1f, "0.1"},
                  {0.333333f, "0.333333"},
                  {-0.0f, "-0.0"},
                  {FLT_TRUE_MIN, "1e-45"},
                  {FLT_MAX, "3.4028235e+38"},
                  {1.0f + FLT_EPSILON, "1.0000001"},
                  {16777216.0f, "16777216"},
                  {-2.5e-38f, "-2.5e-38"},
                  {0.6666666f, nullptr},
                  {7.038531e-26f, nullptr}};
    // A vertex has ten numbers of 4 bytes, so the ten floats fill the first vertex, bytes 20 to
    // 59, and the other three vertices keep their values.
    std::vector<uint8_t> mesh = testmesh::Stored(testmesh::Identity(2, 2));
    size_t at = 20;
    for (const auto& f : floats) {
        const std::vector<uint8_t> b = Bits(f.value);
        std::copy(b.begin(), b.end(), mesh.begin() + long(at));
        at += 4;
    }
    instance->SetMeshFromStored(mesh);
    const fs::path file = folder / "exact.lattifold";
    SaveProject(file, *instance, {"shot.png", 24});
    const std::string text = ReadText(file);
    // The numbers are written in pairs, x then y, so an even index follows an opening bracket and
    // an odd one precedes the closing bracket: "[0.1, " and ", 0.333333]". With the brackets in
    // the search, a longer number that merely contains the digits does not match.
    for (size_t i = 0; i < std::size(floats); ++i)
        if (floats[i].text) {
            const std::string spelt =
                i % 2 ? std::string(", ") + floats[i].text + "]" : std::string("[") + floats[i].text + ", ";
            EXPECT_NE(text.find(spelt), std::string::npos) << spelt << "\n" << text;
        }
    Instance loaded(effect);
    LoadProject(file, loaded);
    // Compared as bytes, since as floats -0 and 0 would be equal.
    EXPECT_EQ(MeshBytes(0, loaded), mesh);

    // A NaN with a payload and an infinity: the mesh is kept as a string.
    for (const auto& [offset, bits] : {std::pair{24, 0x7FC01234u}, {60, 0xFF800000u}})
        for (int i = 0; i < 4; ++i)
            mesh[size_t(offset + i)] = uint8_t(bits >> (24 - 8 * i));
    // Byte 24 is the second number of the first vertex and byte 60 the first number of the second.
    // 0x7FC01234 is a NaN with 0x1234 in its low bits, and 0xFF800000 is minus infinity.
    instance->SetMeshFromStored(mesh);
    SaveProject(file, *instance, {"shot.png", 24});
    // One number that JSON cannot hold turns the whole mesh into a string, not just that number.
    EXPECT_TRUE(json::parse(ReadText(file))["mesh"]["value"].is_string());
    LoadProject(file, loaded);
    // `loaded` still held the earlier mesh, so equality also shows that the load replaced it. Only
    // a comparison of bytes can pass here, because a NaN is not equal to itself.
    EXPECT_EQ(MeshBytes(0, loaded), mesh);
}
