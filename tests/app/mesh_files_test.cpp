// `lattifold mesh convert`, `info` and `resample`, and damaged mesh and
// project files: refused with exit status 1 and one line naming the file,
// never changed, never followed by an output.
#include <malloc.h>

#include <bit>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "command.h"

namespace apptest {
namespace {

using Json = nlohmann::json;

// Floats that a careless text form would lose: -0, a denormal, the largest
// float, values with no short decimal.
Mesh AwkwardMesh() {
    // Nine vertices of ten floats each. Every awkward value gets its own vertex and its own slot,
    // so a loss in any one of them shows by itself. 16777216 is 2^24, where float spacing grows
    // from 1 to 2, and nextafter(1, 2) is 1 + 2^-23, which a text form with too few digits would
    // turn back into 1.
    Mesh m = IdentityMesh(2);
    m.bounds = {1, -2, 300, -32768};
    m.vertices[0][0] = -0.0f;
    m.vertices[1][1] = 1e-40f;
    m.vertices[2][2] = std::numeric_limits<float>::max();
    m.vertices[3][3] = 0.1f;
    m.vertices[4][4] = 1.0f / 3;
    m.vertices[5][5] = 16777216.0f;
    m.vertices[6][6] = std::nextafter(1.0f, 2.0f);
    m.vertices[7][7] = -std::numeric_limits<float>::min();
    return m;
}

// Binary goes to JSON in a first batch, then that JSON goes back to binary and to JSON again in a
// second. The two batches can't be merged, because the second reads the files the first one
// writes.
TEST(MeshFiles, ConvertRoundTripsBitForBit) {
    Scratch dir;
    Mesh marked = AwkwardMesh();
    marked.marker = 7; // not the effect's usual marker, carried all the same
    WriteBytes(dir / "a.lmesh", Stored(AwkwardMesh()));
    WriteBytes(dir / "b.lmesh", Stored(marked));
    for (const auto& o :
         dir.RunAll({{"mesh", "convert", "a.lmesh", "a.json"}, {"mesh", "convert", "b.lmesh", "b.json"}}))
        ASSERT_EQ(o.status, 0) << o.err;
    for (const auto& o : dir.RunAll({{"mesh", "convert", "a.json", "a2.lmesh"},
                                     {"mesh", "convert", "a.json", "a2.json"},
                                     {"mesh", "convert", "b.json", "b2.lmesh"},
                                     {"mesh", "convert", "b.json", "b2.json"}}))
        ASSERT_EQ(o.status, 0) << o.err;
    for (const std::string name : {"a", "b"}) {
        SCOPED_TRACE(name);
        // Comparing bytes, not floats, is what catches a lost sign of zero: -0.0f == 0.0f holds,
        // but their stored bytes differ.
        EXPECT_EQ(ReadBytes(dir / (name + "2.lmesh")), ReadBytes(dir / (name + ".lmesh")));
        EXPECT_EQ(ReadText(dir / (name + "2.json")), ReadText(dir / (name + ".json")));
    }
}

TEST(MeshFiles, JsonNumbersReadAsTheNearestFloat) {
    Scratch dir;
    // 1 + 2^-24 is halfway between two floats; the text just above it must
    // give the upper one, which going through double first would miss.
    const std::vector<std::pair<std::string, float>> numbers = {
        {"0.1", 0.1f},
        {"0.10000000149011612", 0.1f},
        {"1.0000000596046447753906251", std::nextafter(1.0f, 2.0f)},
        {"-0.0", -0.0f},
        {"2", 2.0f},
        {"1e-40", 1e-40f},
    };
    // One cell gives 2 x 2, so four vertices. This mesh doubles as the expected result: its points
    // are overwritten with the floats the text should give, while its handles keep their identity
    // values and are printed into the JSON.
    Mesh expected = IdentityMesh(1);
    std::string vertices;
    // Vertex i takes number i as x and number i + 2 as y, so four vertices use all six numbers.
    // Vertex 0 holds "0.1" and "-0.0"... as numbers 0 and 2 are paired, the halfway case lands in
    // its y; vertex 3 holds "-0.0" and "1e-40".
    for (size_t i = 0; i < 4; ++i) {
        const auto& v = expected.vertices[i];
        std::ostringstream text;
        // Nine significant digits are enough to bring any float back exactly. The default of six
        // would not be.
        text.precision(9);
        text << (i ? ", " : "") << "{\"point\": [" << numbers[i].first << ", " << numbers[i + 2].first << "], ";
        expected.vertices[i][0] = numbers[i].second;
        expected.vertices[i][1] = numbers[i + 2].second;
        const char* names[] = {"up", "right", "down", "left"};
        // Slots 0 and 1 of a vertex are its point, and the handles follow in pairs in the order of
        // `names`: up in 2 and 3, right in 4 and 5, down in 6 and 7, left in 8 and 9.
        for (int h = 0; h < 4; ++h)
            text << '"' << names[h] << "\": [" << v[2 + 2 * h] << ", " << v[3 + 2 * h] << "]" << (h < 3 ? ", " : "}");
        vertices += text.str();
    }
    // The JSON has no "bounds", and the conversion must succeed without them. Header contents
    // aren't compared below, just the file's size and the points.
    WriteText(dir / "m.json",
              R"({"format": "lattifold-mesh", "version": 1, "vertexRows": 2, "vertexColumns": 2, "vertices": [)" +
                  vertices + "]}");
    const Outcome o = dir.Run({"mesh", "convert", "m.json", "m.lmesh"});
    ASSERT_EQ(o.status, 0) << o.err;
    const auto bytes = ReadBytes(dir / "m.lmesh");
    const auto want = Stored(expected);
    // This has to stop the test on a mismatch: the comparisons below read at fixed offsets and
    // would run past the end of a shorter file.
    ASSERT_EQ(bytes.size(), want.size());
    for (size_t i = 0; i < 4; ++i)
        for (int k = 0; k < 2; ++k) {
            // A 20-byte header, then 40 bytes a vertex, with the point's two floats first. The y
            // of vertex 3 is at 20 + 3 * 40 + 4 = 144, inside the 180 bytes of the file.
            const size_t at = 20 + i * 40 + 4 * k;
            EXPECT_TRUE(std::equal(want.begin() + at, want.begin() + at + 4, bytes.begin() + at))
                << "vertex " << i << " coordinate " << k;
        }
}

// Each case pairs a damaged file with a fragment its error must contain. The file goes through
// `mesh convert` and, unless it is the NaN one, `mesh info`, and both must refuse it.
TEST(MeshFiles, DamagedFilesAreRefused) {
    Scratch dir;
    const auto good = Stored(IdentityMesh(1));
    // Builds a binary mesh that claims a given grid: the good header with its first two fields
    // replaced, then zeros up to `size`. The claimed grid needn't fit that size, which is the
    // point of the cases that use it.
    auto header = [&](uint32_t rows, uint32_t columns, size_t size) {
        std::vector<uint8_t> b(good.begin(), good.begin() + 20);
        for (int k = 0; k < 4; ++k) {
            // Both counts are big-endian, highest byte first: 65536 is written as 00 01 00 00.
            // 0xFFFFFFFF is -1 when read as a signed number, hence the "negative" case.
            b[k] = static_cast<uint8_t>(rows >> (24 - 8 * k));
            b[4 + k] = static_cast<uint8_t>(columns >> (24 - 8 * k));
        }
        b.resize(size, 0);
        return b;
    };
    std::vector<uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<uint8_t> nan = good;
    // Offset 20 is the first float after the header, the x of vertex 0's point. 7F C0 00 00 is a
    // quiet NaN in big-endian order.
    nan[20] = 0x7F, nan[21] = 0xC0, nan[22] = 0, nan[23] = 0;
    const std::string prefix = R"({"format": "lattifold-mesh", "version": 1, )";
    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string error;
    };
    auto text = [](const std::string& t) { return std::vector<uint8_t>(t.begin(), t.end()); };
    // A mesh file of rows x columns vertices, `vertices` inside its array.
    auto grid = [&](int rows, int columns, const std::string& vertices) {
        return text(prefix + R"("vertexRows": )" + std::to_string(rows) + R"(, "vertexColumns": )" +
                    std::to_string(columns) + R"(, "vertices": [)" + vertices + "]}");
    };
    // One vertex, every pair [0, 0] but its point and those given; `last` names its fifth.
    auto vertex = [](const std::string& point, const std::string& up = "[0, 0]", const std::string& last = "left") {
        return R"({"point": )" + point + R"(, "up": )" + up + R"(, "right": [0, 0], "down": [0, 0], ")" + last +
               R"(": [0, 0]})";
    };
    // The two large grids are chosen for how their products wrap. 65536 x 65536 is 2^32, which is
    // 0 in 32 bits; 0x40000000 squared is 2^60, and at 40 bytes a vertex that passes 2^64. A size
    // check on a wrapped product could accept either. In the JSON cases, 1e39 is a valid double
    // but lies above the largest float, about 3.4e38.
    const std::vector<Case> cases = {
        {"short.lmesh", std::vector<uint8_t>(good.begin(), good.begin() + 7), "shorter than the 20-byte header"},
        {"truncated.lmesh", std::vector<uint8_t>(good.begin(), good.end() - 1), "truncated"},
        {"negative.lmesh", header(0xFFFFFFFFu, 2, 180), "negative"},
        {"huge.lmesh", header(65536, 65536, 180), "too large"},
        {"overflow.lmesh", header(0x40000000u, 0x40000000u, 180), "too large"},
        {"trailing.lmesh", trailing, "after the last vertex"},
        {"nan.lmesh", nan, "NaN"}, // readable, but JSON cannot hold it
        {"garbage.json", text("{\"format\": "), "not valid JSON"},
        {"array.json", text("[1, 2]"), "not a mesh"},
        {"format.json", text(R"({"format": "png", "version": 1})"), "\"format\""},
        {"version.json", text(R"({"format": "lattifold-mesh", "version": 2})"), "\"version\""},
        {"rows.json", grid(-1, 2, ""), "\"vertexRows\""},
        {"count.json", grid(2, 2, ""), "needs 4"},
        {"range.json", grid(1, 1, vertex("[1e39, 0]")), "single-precision range"},
        {"pair.json", grid(1, 1, vertex("[0]")), "\"point\" is not a pair"},
        {"bounds.json",
         text(prefix + R"("vertexRows": 0, "vertexColumns": 0, "bounds": [0, 0, 40000, 0], "vertices": []})"),
         "\"bounds\""},
        {"object.json", grid(1, 2, vertex("[0, 0]") + ", [0]"), "vertex row 0, column 1 is not an object"},
        {"number.json", grid(1, 1, vertex("[0, 0]", "[0, null]")), "vertex row 0, column 0 \"up\" y is not a number"},
        // The vertices before the size, their "left" named "x".
        {"missing.json",
         text(prefix + R"("vertices": [)" + vertex("[0, 0]", "[0, 0]", "x") +
              R"(], "vertexRows": 1, "vertexColumns": 1})"),
         "vertex row 0, column 0: \"left\" is not a pair"},
    };
    std::vector<std::vector<std::string>> commands;
    for (const Case& c : cases) {
        WriteBytes(dir / c.name, c.bytes);
        const std::string other = c.name.ends_with(".json") ? "out.lmesh" : "out.json";
        commands.push_back({"mesh", "convert", c.name, other});
        // `mesh info` is left out for the NaN file because that file can be read, so it would not
        // be refused. Commands and cases therefore don't line up by index.
        if (c.name != "nan.lmesh") commands.push_back({"mesh", "info", c.name});
    }
    // Taken after the inputs are written and before any command runs, so an output left by a
    // refused command shows as a difference at the end.
    const auto before = dir.Files();
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < commands.size(); ++i) {
        const std::string& name = commands[i][2];
        // Both command forms carry the file name at index 2, and each command was built from a
        // case, so the search finds one. Case names must stay unique for it to find the right one.
        const Case& c = *std::find_if(cases.begin(), cases.end(), [&](const Case& k) { return k.name == name; });
        SCOPED_TRACE(commands[i][1] + " " + name);
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_TRUE(OneErrorLine(outcomes[i]));
        // rfind with position 0 can match just at the start, so this checks that the error line
        // begins with the program and file name.
        EXPECT_EQ(outcomes[i].err.rfind("lattifold: " + name + ": ", 0), 0u) << outcomes[i].err;
        EXPECT_NE(outcomes[i].err.find(c.error), std::string::npos) << outcomes[i].err;
        EXPECT_EQ(ReadBytes(dir / name), c.bytes);
    }
    EXPECT_EQ(dir.Files(), before);
}

// JSON of many small values would take many times its size as a tree: mesh
// files and projects are read in at most 8 times their size and 16 MB (the
// text itself included), and a file that would need more is refused. Each
// hostile file here is 16 MB; a real mesh of 256 x 256 vertices reads as well.
TEST(MeshFiles, FlatHostileJsonIsReadWithinABoundOfItsSize) {
    Scratch dir;
    WriteImage(dir / "layer.png", 4, 4, 4, OIIO::TypeDesc::UINT8, Pattern);
    constexpr size_t kSize = size_t{16} << 20;
    // Repeats `item` between `head` and `tail` until one more would reach 16 MB, so the file ends
    // at most one item and a comma short of that. `item` must end in a comma, since the last
    // character is dropped to keep the JSON valid. With "0," that makes about eight million
    // values.
    const auto repeated = [&](const std::string& head, const std::string& item, const std::string& tail) {
        std::string t = head;
        while (t.size() + item.size() + tail.size() < kSize)
            t += item;
        t.pop_back(); // the last item's comma
        return t + tail;
    };
    const std::string mesh = R"({"format": "lattifold-mesh", "version": 1, "vertexRows": 1, "vertexColumns": 1, )";
    const std::string project =
        R"({"format": "lattifold-project", "version": 2, "layer": "layer.png", "frameRate": 24, )";
    const std::string many = "holds more values than a mesh or project of its size";
    struct Case {
        std::string name, content, cause; // cause "": accepted
    };
    // Values under the unknown key "junk" and in a project's keyframes are stopped by the general
    // limit on values. Too many entries in "vertices" are stopped by the largest grid's count
    // instead, with a message of its own.
    std::vector<Case> cases = {
        {"numbers.json", repeated(mesh + R"("junk": [)", "0,", "]}"), many},
        {"objects.json", repeated(mesh + R"("junk": [)", "{},", "]}"), many},
        {"flat.json", repeated(mesh + R"("vertices": [)", "0,", "]}"), "holds more than the largest grid's"},
        {"empty.json", repeated(mesh + R"("vertices": [)", "{},", "]}"), "holds more than the largest grid's"},
        {"objects.lattifold", repeated(project + R"("junk": [)", "{},", "]}"), many},
        {"keys.lattifold",
         repeated(project + R"("parameters": {"rows": {"keyframes": [)", R"({"time":0,"value":1},)", "]}}}"), many},
        {"legit.json", "", ""}, // written by mesh convert
    };
    // Written and let go: a child's peak counts its parent's memory at its start.
    for (Case& c : cases)
        if (!c.content.empty()) WriteText(dir / c.name, c.content), std::string().swap(c.content);
    // 256 x 256 vertices at 40 bytes make about 2.6 MB of binary. Its JSON form is the accepted
    // case, which shows that the limits leave room for a large real mesh.
    WriteBytes(dir / "big.lmesh", Stored(IdentityMesh(255)));

    // Mesh files read by `mesh info`, projects by a render of a 4 x 4 layer;
    // each against the same command on a small file.
    const auto command = [](const std::string& name) -> std::vector<std::string> {
        if (name.ends_with(".lattifold")) return {"render", "layer.png", "--project", name, "-o", "out.png"};
        return {"mesh", "info", name};
    };
    ASSERT_EQ(dir.Run({"mesh", "convert", "big.lmesh", "legit.json"}).status, 0);
    WriteBytes(dir / "small.lmesh", Stored(IdentityMesh(1)));
    ASSERT_EQ(dir.Run({"mesh", "convert", "small.lmesh", "small.json"}).status, 0);
    WriteText(dir / "small.lattifold", ProjectText("layer.png", 24, {{0, IdentityMesh(1)}}));
    // Gives freed heap memory back to the system. The 16 MB strings released above could otherwise
    // still count in the parent's size, and so in the peaks of the children measured next.
    malloc_trim(0);
    // What the same command needs for a tiny file. Subtracting it leaves the memory due to the
    // large file, without the program's own fixed cost.
    const long meshBaseline = PeakKilobytes(command("small.json"), dir.work());
    const long projectBaseline = PeakKilobytes(command("small.lattifold"), dir.work());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> args = command(c.name);
        const long baseline = c.name.ends_with(".lattifold") ? projectBaseline : meshBaseline;
        // Each command runs twice: here for its status and messages, and again below for its peak
        // memory.
        const Outcome o = dir.Run(args);
        const size_t size = fs::file_size(dir / c.name);
        const long used = PeakKilobytes(args, dir.work()) - baseline;
        std::printf("%s: %zu bytes, %ld KB more than a small file (%.2f times its size)\n", c.name.c_str(), size, used,
                    used * 1024.0 / double(size));
#if !defined(__SANITIZE_ADDRESS__)
        // The bound in kilobytes. For a file of 16 MB it comes to 8 * 16 + 16 = 144 MB, or 147456
        // KB. The accepted mesh is held to it as well.
        EXPECT_LT(used, long((8 * size + (16 << 20)) / 1024)); // the sanitizer's allocator takes more of its own
#endif
        if (c.cause.empty()) {
            EXPECT_EQ(o.status, 0) << o.err;
            continue;
        }
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(OneErrorLine(o));
        EXPECT_EQ(o.err.rfind("lattifold: " + c.name + ": ", 0), 0u) << o.err.substr(0, 300);
        EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err.substr(0, 300);
    }
}

// Each case is a valid project with one thing broken, rendered to an output of its own. The render
// must fail naming the project, leave its text as it was and write no image.
TEST(MeshFiles, DamagedProjectsAreRefusedAndLeftAlone) {
    Scratch dir;
    WriteImage(dir / "layer.png", 8, 6, 4, OIIO::TypeDesc::UINT8, Pattern);
    const std::string good = ProjectText("layer.png", 24, {{0, IdentityMesh(1)}});
    const std::string mesh = minihost::EncodeBase64(Stored(IdentityMesh(1)));
    // Replaces the first occurrence of `from` in the good project. The check reports a text that
    // is no longer there, for instance after a change to what ProjectText writes; replace would
    // then throw std::out_of_range.
    auto damaged = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const auto at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    // The last two cases fail at different depths. "!!!!" is outside the base64 alphabet, while 40
    // characters of the real text decode properly to 30 bytes: a whole 20-byte header, then a
    // quarter of the first vertex.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"truncated.lattifold", good.substr(0, good.size() / 2)},
        {"array.lattifold", "[]"},
        {"format.lattifold", damaged("lattifold-project", "lattifold-mesh")},
        {"rate.lattifold", damaged("\"frameRate\": 24", "\"frameRate\": -1")},
        {"rows.lattifold", damaged("\"rows\": {\"value\": 7}", "\"rows\": {\"value\": \"seven\"}")},
        {"base64.lattifold", damaged(mesh, "!!!!")},
        {"stored.lattifold", damaged(mesh, mesh.substr(0, 40))},
    };
    std::vector<std::vector<std::string>> commands;
    for (const auto& [name, content] : cases) {
        WriteText(dir / name, content);
        commands.push_back({"render", "layer.png", "-o", name + ".png", "--project", name});
    }
    const auto before = dir.Files();
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_TRUE(OneErrorLine(outcomes[i]));
        EXPECT_EQ(outcomes[i].err.rfind("lattifold: " + cases[i].first + ": ", 0), 0u) << outcomes[i].err;
        EXPECT_EQ(ReadText(dir / cases[i].first), cases[i].second);
    }
    EXPECT_EQ(dir.Files(), before);
    // The undamaged project renders.
    WriteText(dir / "good.lattifold", good);
    // Shows that the refusals came from the damage, not from the project text or the layer they
    // all share.
    EXPECT_EQ(dir.Run({"render", "layer.png", "-o", "good.png", "--project", "good.lattifold"}).status, 0);
}

TEST(MeshFiles, InfoPrintsGridAndBounds) {
    Scratch dir;
    Mesh m = IdentityMesh(2);
    // Four different values in the order top, left, bottom, right, so that two swapped fields
    // would show in the printed line.
    m.bounds = {1, -2, 300, 400};
    WriteBytes(dir / "m.lmesh", Stored(m));
    const Outcome o = dir.Run({"mesh", "info", "m.lmesh"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("3 x 3 vertices (2 x 2 cells)"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("top 1, left -2, bottom 300, right 400"), std::string::npos) << o.out;
}

TEST(MeshFiles, ResampleToAnotherGrid) {
    Scratch dir;
    WriteBytes(dir / "three.lmesh", Stored(IdentityMesh(3)));
    // --rows and --columns count cells, and the file counts vertices, one more each way: 2 x 4
    // cells become 3 x 5 vertices.
    const Outcome o = dir.Run({"mesh", "resample", "three.lmesh", "-o", "two.json", "--rows", "2", "--columns", "4"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Json mesh = Json::parse(ReadText(dir / "two.json"));
    ASSERT_EQ(mesh["vertexRows"], 3);
    ASSERT_EQ(mesh["vertexColumns"], 5);
    // The identity stays the identity on the new grid.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 5; ++c) {
            // Vertices are stored row by row, and points are fractions of the layer. Row 1, column
            // 2 is entry 1 * 5 + 2 = 7, at (0.5, 0.5).
            const Json& point = mesh["vertices"][r * 5 + c]["point"];
            EXPECT_NEAR(point[0].get<double>(), c / 4.0, 1e-6) << r << ", " << c;
            EXPECT_NEAR(point[1].get<double>(), r / 2.0, 1e-6) << r << ", " << c;
        }
    // To the same grid: a copy.
    ASSERT_EQ(dir.Run({"mesh", "resample", "three.lmesh", "-o", "same.lmesh", "--rows", "3", "--columns", "3"}).status,
              0);
    // The source already has 3 x 3 cells. Unlike the new grid above, which is compared with a
    // tolerance, this one must match byte for byte.
    EXPECT_EQ(ReadBytes(dir / "same.lmesh"), ReadBytes(dir / "three.lmesh"));
}

// A stored mesh of many vertices is far denser than the patches a render makes
// of it: one that would take more than 8 times its file and 16 MB is refused
// by name with the bound, before it is drawn; resampling it still works.
TEST(MeshFiles, ALargeStoredMeshIsRefusedForRenderingWithinItsBound) {
    Scratch dir;
    WriteImage(dir / "layer.png", 64, 48, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteBytes(dir / "large.lmesh", Stored(IdentityMesh(99))); // 100 x 100 vertices, 400 KB
    const std::vector<std::string> render = {"render", "layer.png", "-o", "out.png", "--mesh", "large.lmesh"};
    const Outcome o = dir.Run(render);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(OneErrorLine(o));
    // The size estimate after "about" is left open, so the test pins the wording and the grid but
    // not the figure.
    EXPECT_EQ(o.err.rfind("lattifold: large.lmesh: a mesh of 100 x 100 vertices takes about ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("more than 8 times its file and 16 MB"), std::string::npos) << o.err;
    // This has to come before the render of the resampled mesh, which writes the same out.png.
    EXPECT_FALSE(fs::exists(dir / "out.png"));
    const Outcome resampled =
        dir.Run({"mesh", "resample", "large.lmesh", "-o", "small.lmesh", "--rows", "7", "--columns", "7"});
    EXPECT_EQ(resampled.status, 0) << resampled.err;
    const Outcome rendered = dir.Run({"render", "layer.png", "-o", "out.png", "--mesh", "small.lmesh"});
    EXPECT_EQ(rendered.status, 0) << rendered.err;

    // A project is held to the bound for each mesh it holds, a keyframe's too.
    WriteText(dir / "large.lattifold", ProjectText("layer.png", 24, {{0, IdentityMesh(2)}, {1, IdentityMesh(99)}}));
    const Outcome project = dir.Run({"render", "layer.png", "-o", "p.png", "--project", "large.lattifold"});
    EXPECT_EQ(project.status, 1);
    EXPECT_EQ(project.err.rfind("lattifold: large.lattifold: a mesh of 100 x 100 vertices takes about ", 0), 0u)
        << project.err;
    EXPECT_FALSE(fs::exists(dir / "p.png"));
    // The same project renders once --mesh and --replace-keyframes put the small mesh in place of
    // its keyframes. It reuses p.png, so the check that the refused render left none must stay
    // ahead of it.
    const Outcome replaced = dir.Run({"render", "layer.png", "-o", "p.png", "--project", "large.lattifold", "--mesh",
                                      "small.lmesh", "--replace-keyframes"});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
}

} // namespace
} // namespace apptest
