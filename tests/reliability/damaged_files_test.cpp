// Damaged files through the command: projects, meshes (JSON and stored) and
// images (PNG, TIFF, OpenEXR, JPEG), truncated, with bytes flipped, with
// absurd sizes in their headers and with another type behind the extension.
// Every command that reads one exits 1 with one "lattifold: " line naming the
// file (or 0 when the damage left a valid file, and then writes valid output),
// never dies of a signal, leaves the damaged file as it was and leaves no
// output or temporary file behind.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <map>

#include "app/command.h"
#include "fixture.h"
#include "minihost/project.h"
#include "watchdog.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The extension in the name decides which commands run on the file, and the bytes are kept to
// prove afterwards that no command changed it.
struct DamagedFile {
    std::string name; // the file's name in its folder: what the error must name
    std::string how;
    Bytes bytes;
};

// ---- damage -----------------------------------------------------------------

void Add(std::vector<DamagedFile>& out, const std::string& name, const std::string& how, Bytes bytes) {
    out.push_back({name, how, std::move(bytes)});
}

// Cut at lengths inside the header and through the body.
void Truncations(std::vector<DamagedFile>& out, const std::string& name, const Bytes& good) {
    // A file of 100 bytes is cut to 0, 1, 4, 8, 13, 20, 25, 33, 50, 64 and 99 bytes. For an empty
    // file the last length wraps to a huge number, which the size test below drops.
    std::vector<size_t> lengths = {0, 1, 4, 8, 13, 20, 33, 64, good.size() / 4, good.size() / 2, good.size() - 1};
    std::sort(lengths.begin(), lengths.end());
    // Only neighbours that are equal are removed, so this needs the sorted list; without it a
    // small file would give the same cut twice.
    lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
    // Lengths at or past the end are skipped, because they would add an undamaged file or read
    // beyond it.
    for (const size_t n : lengths)
        if (n < good.size())
            Add(out, name, "cut to " + std::to_string(n) + " bytes", Bytes(good.begin(), good.begin() + long(n)));
}

// One byte changed each time, more often in the header where readers decide.
void Flips(std::vector<DamagedFile>& out, const std::string& name, const Bytes& good, uint32_t seed, int count) {
    // The generator's sequence is fixed by the standard, so a seed damages the same bytes in every
    // run and a failing case can be repeated.
    std::mt19937 rng(seed);
    for (int i = 0; i < count; ++i) {
        // Even steps stay in the first 64 bytes and odd steps range over the whole file, so 14
        // flips give 7 of each.
        const size_t span = i % 2 ? good.size() : std::min<size_t>(good.size(), 64);
        const size_t at = rng() % span;
        // Every third step, from step 0 on, flips a single bit and the others invert the whole
        // byte. The mask is never 0, so each case really differs from the good file.
        const uint8_t mask = uint8_t(i % 3 ? 0xFF : 1u << (rng() % 8));
        Bytes b = good;
        b[at] ^= mask;
        Add(out, name, "byte " + std::to_string(at) + " ^ " + std::to_string(mask), std::move(b));
    }
}

// Writes the most significant byte first: 0x01020304 becomes 01 02 03 04. The four bytes from `at`
// must already exist, since the helpers here overwrite and never grow the file.
void PutBE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
// The same value with the least significant byte first: 0x01020304 becomes 04 03 02 01.
void PutLE32(Bytes& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = uint8_t(v >> (8 * i));
}
void PutLE16(Bytes& b, size_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
uint16_t GetLE16(const Bytes& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetLE32(const Bytes& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Gives the offset of the first match, or npos when there is none. The view carries its own
// length, so zero bytes inside the pattern are compared like the others.
size_t Find(const Bytes& b, std::string_view what) {
    const auto it = std::search(b.begin(), b.end(), what.begin(), what.end());
    return it == b.end() ? std::string::npos : size_t(it - b.begin());
}

// The checksum PNG chunks use, worked out bit by bit without a table: it starts from all ones,
// takes each byte lowest bit first and inverts the result. The nine characters 123456789 give
// 0xCBF43926.
uint32_t Crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        // The lowest bit chooses whether the polynomial is mixed in: 0 - 1 wraps to a mask of all
        // ones, and 0 - 0 is a mask of zeros.
        for (int k = 0; k < 8; ++k)
            c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// A PNG whose header claims w x h, its checksum made right so that only the size is wrong.
Bytes PngClaiming(Bytes png, uint32_t w, uint32_t h) {
    // The 8 bytes of signature, the chunk's 4-byte length and its 4-byte type come first, so the
    // width is at 16 and the height at 20.
    PutBE32(png, 16, w);
    PutBE32(png, 20, h);
    // The checksum covers the chunk's type and its 13 data bytes, 12 to 28, and is stored right
    // after them at 29. It has to be computed after both sizes are in place, or a reader would
    // refuse the checksum and never look at the size.
    PutBE32(png, 29, Crc32(png.data() + 12, 17));
    return png;
}

// A little-endian TIFF whose first directory's tag says `value` (as a LONG).
Bytes TiffTag(Bytes tiff, uint16_t tag, uint32_t value) {
    // Bytes 4 to 7 of the file hold the offset of the first directory, which starts with a 2-byte
    // count of its entries.
    const size_t ifd = GetLE32(tiff, 4);
    const uint16_t entries = GetLE16(tiff, ifd);
    for (size_t e = 0; e < entries; ++e) {
        // Entries are 12 bytes each after the count: with the directory at 8, entry 1 starts at 8
        // + 2 + 12 = 22.
        const size_t at = ifd + 2 + 12 * e;
        if (GetLE16(tiff, at) != tag) continue;
        // An entry is a tag, a type, a count and a value. Type and count are rewritten too,
        // because one LONG fits in the value field itself; a SHORT would be read at half width,
        // and a longer list would make the field an offset.
        PutLE16(tiff, at + 2, 4);
        PutLE32(tiff, at + 4, 1);
        PutLE32(tiff, at + 8, value);
        return tiff;
    }
    // A missing tag fails the test but gives the file back as it was, so the other cases still
    // run.
    ADD_FAILURE() << "no TIFF tag " << tag;
    return tiff;
}

// An OpenEXR whose data window is (x0, y0) - (x1, y1).
Bytes ExrWindow(Bytes exr, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // The length is given because the text has zero bytes inside: 10 letters and a zero, then 5
    // characters and a zero, make 17. Without it the view would end after dataWindow.
    const size_t at = Find(exr, std::string_view("dataWindow\0box2i\0", 17));
    if (at == std::string::npos) {
        ADD_FAILURE() << "no data window";
        return exr;
    }
    // Past the name and the type comes the 4-byte size of the attribute, then the four corners in
    // the order x0, y0, x1, y1. A negative corner keeps its two's complement bits, so -5 is stored
    // as 0xFFFFFFFB.
    const size_t v = at + 17 + 4;
    PutLE32(exr, v, uint32_t(x0));
    PutLE32(exr, v + 4, uint32_t(y0));
    PutLE32(exr, v + 8, uint32_t(x1));
    PutLE32(exr, v + 12, uint32_t(y1));
    return exr;
}

// A PNG whose chunk after the header is text claiming `size` bytes (libpng
// makes a text chunk whole before reading it).
Bytes PngTextClaiming(Bytes png, uint32_t size) {
    // This is offset 33, where the second chunk's length stands, with its type 4 bytes later.
    // Whatever chunk was there is relabelled in place, and its data and checksum stay as they
    // were.
    const size_t at = 8 + 25; // after the signature and the 25 bytes of IHDR
    PutBE32(png, at, size);
    std::copy_n("tEXt", 4, png.begin() + long(at + 4));
    return png;
}

// A DPX whose header gives `size` bytes of user data.
Bytes DpxUserDataClaiming(Bytes dpx, uint32_t size) {
    // The first letter tells the byte order: a big-endian DPX starts with SDPX and a little-endian
    // one with the same letters reversed. The size field is at 32 in both and must be written in
    // the file's own order.
    if (dpx[0] == 'S')
        PutBE32(dpx, 32, size);
    else
        PutLE32(dpx, 32, size);
    return dpx;
}

// An OpenEXR whose first header attribute claims `size` bytes.
Bytes ExrFirstAttributeClaiming(Bytes exr, uint32_t size) {
    // After the magic number and the version: the name, the type's name, the size.
    const auto end = [&](size_t from) {
        // Gives the offset of the next zero byte from `from` on, or the file's size when there is
        // none.
        return size_t(std::find(exr.begin() + long(from), exr.end(), 0) - exr.begin());
    };
    // The inner call finds the end of the attribute's name, which starts at 8, and the outer one
    // the end of its type. A name of channels with type chlist has its zeros at 16 and 23, so the
    // size is at 24.
    const size_t at = end(end(8) + 1) + 1;
    if (at + 4 > exr.size()) {
        ADD_FAILURE() << "no attribute";
        return exr;
    }
    PutLE32(exr, at, size);
    return exr;
}

// A JPEG whose frame header says w x h.
Bytes JpegClaiming(Bytes jpeg, uint16_t w, uint16_t h) {
    // Starts after the 2-byte start marker and takes the first baseline (C0) or progressive (C2)
    // frame header. The bound keeps all the bytes written below inside the file.
    for (size_t i = 2; i + 9 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            // The marker is followed by a 2-byte length and a precision byte, so the height is at
            // 5 and the width after it at 7, both with the high byte first.
            jpeg[i + 5] = uint8_t(h >> 8), jpeg[i + 6] = uint8_t(h);
            jpeg[i + 7] = uint8_t(w >> 8), jpeg[i + 8] = uint8_t(w);
            return jpeg;
        }
    ADD_FAILURE() << "no JPEG frame header";
    return jpeg;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Arrays nested deeper than any reader should recurse.
std::string Nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// ---- the commands -------------------------------------------------------------

enum class Reader { Image, Mesh, Project };

// Goes by the extension alone and never opens the file, so a stored mesh under the name in.png is
// run as an image. Any extension not named here counts as an image.
Reader ReaderOf(const std::string& name) {
    const std::string ext = fs::path(name).extension().string();
    if (ext == ".json" || ext == ".lmesh") return Reader::Mesh;
    if (ext == ".lattifold") return Reader::Project;
    return Reader::Image;
}

// The outputs are named relative to the folder the command runs in. They stay empty for a command
// that only prints.
struct Command {
    std::vector<std::string> args;
    std::vector<std::string> outputs; // what a successful run writes
};

// Every command that takes a file of this kind, so that one damaged file is tried along each path
// that reads it. Meshes and projects are rendered over the good layer.png, which leaves the
// damaged file as the only cause of an error.
std::vector<Command> CommandsFor(const std::string& name) {
    switch (ReaderOf(name)) {
    case Reader::Image: return {{{"render", name, "-o", "out.png"}, {"out.png"}}};
    case Reader::Mesh: {
        // Converting goes to the other mesh format, so the file has to be fully read and written
        // anew.
        const std::string other = fs::path(name).extension() == ".json" ? "out.lmesh" : "out.json";
        return {{{"mesh", "info", name}, {}},
                {{"mesh", "convert", name, other}, {other}},
                {{"render", "layer.png", "--mesh", name, "-o", "out.png"}, {"out.png"}}};
    }
    case Reader::Project:
        return {{{"render", "layer.png", "--project", name, "-o", "out.png"}, {"out.png"}},
                {{"animate", "layer.png", "--project", name, "-o", "f%04d.png", "--frames", "0-1"},
                 {"f0000.png", "f0001.png"}}};
    }
    return {};
}

// SetUp makes one good file of each type, stored in `good` under its extension, and Damaged
// derives the broken ones from those bytes. The kit has a folder of its own, so nothing in it
// shows up when a case's folder is listed.
class DamagedFiles : public reliability::ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        const fs::path kit = dir / "kit";
        fs::create_directories(kit);
        apptest::WriteImage(kit / "layer.png", 32, 24, 4, OIIO::TypeDesc::UINT8, apptest::Pattern);
        apptest::WriteImage(kit / "tiff.tif", 32, 24, 3, OIIO::TypeDesc::UINT16, apptest::Pattern);
        apptest::WriteImage(kit / "exr.exr", 32, 24, 4, OIIO::TypeDesc::HALF, apptest::Pattern);
        apptest::WriteImage(kit / "jpeg.jpg", 32, 24, 3, OIIO::TypeDesc::UINT8, apptest::Pattern);
        good["png"] = apptest::ReadBytes(kit / "layer.png");
        good["tif"] = apptest::ReadBytes(kit / "tiff.tif");
        good["exr"] = apptest::ReadBytes(kit / "exr.exr");
        good["jpg"] = apptest::ReadBytes(kit / "jpeg.jpg");
        // These two stay out of `good`, because Damaged cuts and flips every entry of that map.
        apptest::WriteImage(kit / "deep.png", 32, 24, 4, OIIO::TypeDesc::UINT16, apptest::Pattern);
        apptest::WriteImage(kit / "dpx.dpx", 320, 240, 3, OIIO::TypeDesc::UINT16, apptest::Pattern);
        png16 = apptest::ReadBytes(kit / "deep.png");
        dpx = apptest::ReadBytes(kit / "dpx.dpx");

        apptest::Mesh moved = apptest::IdentityMesh(1);
        apptest::ShiftColumn(moved, 1, 0.1f);
        good["lmesh"] = apptest::Stored(moved);
        apptest::WriteBytes(kit / "mesh.lmesh", good["lmesh"]);
        // The command itself writes the JSON from the stored mesh, so both files hold the same
        // mesh and the text has the exact spelling that the edits in Damaged search for.
        const apptest::Outcome converted =
            apptest::Process({"mesh", "convert", "mesh.lmesh", "mesh.json"}, kit, dir.work()).Wait();
        // A fatal failure here ends SetUp, and the test body is then not run on an incomplete kit.
        ASSERT_EQ(converted.status, 0) << converted.err;
        good["json"] = apptest::ReadBytes(kit / "mesh.json");

        minihost::Instance instance(effect);
        instance.SetSlider(ParamRows, 2);
        instance.SetSlider(ParamColumns, 2);
        // Both the quality and the mesh get two keyframes, since the project edits in Damaged
        // address keyframes 0 and 1 by index.
        instance.SetSliderKeyframe(ParamQuality, 0, 4);
        instance.SetSliderKeyframe(ParamQuality, 1, 9);
        for (const auto& [time, seed] : {std::pair{0.0, 3u}, std::pair{1.0, 4u}}) {
            minihost::MeshValue value(
                effect, effect->UnflattenValue(reliability::Stored(reliability::Jittered(3, 3, 0.05f, seed))));
            instance.SetMeshKeyframe(time, value.get());
        }
        minihost::SaveProject(kit / "p.lattifold", instance, {"layer.png", 24});
        good["lattifold"] = apptest::ReadBytes(kit / "p.lattifold");
    }

    // Builds the whole list in memory and runs nothing. Each case starts from a fresh copy of a
    // good file, so damage never adds up from one case to the next.
    std::vector<DamagedFile> Damaged() {
        std::vector<DamagedFile> out;
        uint32_t seed = 1;
        // The map is ordered by extension, from exr to tif, so the seven types get the seeds 1 to
        // 7 in every run. A new type would shift the seeds of those after it and so change their
        // flips.
        for (const auto& [ext, bytes] : good) {
            const std::string name = "in." + ext;
            Truncations(out, name, bytes);
            Flips(out, name, bytes, seed++, 14);
        }
        // Absurd sizes.
        const Bytes& png = good["png"];
        // 0x7FFFFFFF is the largest side PNG allows, while 0 and 0xFFFFFFFF are outside its range.
        // 8000 x 6000 is an ordinary size, wrong only because the data is for 32 x 24.
        for (const auto& [w, h] : {std::pair{1000000u, 1000000u}, std::pair{0x7FFFFFFFu, 1u}, std::pair{0u, 0u},
                                   std::pair{0xFFFFFFFFu, 0xFFFFFFFFu}, std::pair{8000u, 6000u}})
            Add(out, "in.png", "header claims " + std::to_string(w) + " x " + std::to_string(h),
                PngClaiming(png, w, h));
        for (const auto& [tag, value] :
             {std::pair{uint16_t(256), 1000000u}, std::pair{uint16_t(257), 1000000u}, std::pair{uint16_t(256), 0u},
              std::pair{uint16_t(277), 60000u}, std::pair{uint16_t(279), 0xFFFFFFF0u},
              std::pair{uint16_t(273), 0xFFFFFF00u}, std::pair{uint16_t(258), 0xFFFFu}})
            Add(out, "in.tif", "tag " + std::to_string(tag) + " := " + std::to_string(value),
                TiffTag(good["tif"], tag, value));
        // Both corners belong to the window, so 0 to 999999 is a million pixels. INT32_MIN to
        // INT32_MAX is 2^32 wide, which overflows 32 bits; a far corner of -5 lies before the near
        // one; and the last window keeps the true width of 32 but claims 30000 rows.
        for (const auto& w :
             {std::array<int32_t, 4>{0, 0, 999999, 999999}, std::array<int32_t, 4>{INT32_MIN, 0, INT32_MAX, 23},
              std::array<int32_t, 4>{0, 0, -5, -5}, std::array<int32_t, 4>{0, 0, 31, 29999}})
            Add(out, "in.exr",
                "data window " + std::to_string(w[0]) + " " + std::to_string(w[1]) + " " + std::to_string(w[2]) + " " +
                    std::to_string(w[3]),
                ExrWindow(good["exr"], w[0], w[1], w[2], w[3]));
        // The fields have 16 bits, so 65535 is the most they can claim. The two cases with a
        // single 0 keep the other side right, so each side is tested for zero on its own.
        for (const auto& [w, h] : {std::pair{uint16_t(65535), uint16_t(65535)}, std::pair{uint16_t(32), uint16_t(0)},
                                   std::pair{uint16_t(0), uint16_t(24)}, std::pair{uint16_t(20000), uint16_t(20000)}})
            Add(out, "in.jpg", "frame claims " + std::to_string(w) + " x " + std::to_string(h),
                JpegClaiming(good["jpg"], w, h));

        // 65536 x 65536 is 2^32, which wraps to 0 in 32 bits, and 0x80000000 is negative when read
        // as signed. 1024 x 1025 is 1049600, just above 2^20, and 3 x 3 is a believable size but
        // more than the 2 x 2 vertices that follow.
        for (const auto& [rows, columns] :
             {std::pair{0x7FFFFFFFu, 0x7FFFFFFFu}, std::pair{0x80000000u, 2u}, std::pair{1u << 20, 1u},
              std::pair{1024u, 1025u}, std::pair{65536u, 65536u}, std::pair{3u, 3u}, std::pair{0u, 2u}}) {
            Bytes b = good["lmesh"];
            PutBE32(b, 0, rows);
            PutBE32(b, 4, columns);
            Add(out, "in.lmesh", "header claims " + std::to_string(rows) + " x " + std::to_string(columns), b);
        }
        const std::string json(good["json"].begin(), good["json"].end());
        // 18446744073709551617 is 2^64 + 1 and would wrap to 1 in 64 bits; 1e400 is too large for
        // a double; 1e39 fits a double but not a float. The bounds edit puts its number in front
        // of the old ones, so that array also becomes one longer.
        for (const auto& [key, value] : {std::pair{"\"vertexRows\": 2", "\"vertexRows\": 1000000000"},
                                         std::pair{"\"vertexRows\": 2", "\"vertexRows\": 18446744073709551617"},
                                         std::pair{"\"vertexColumns\": 2", "\"vertexColumns\": -1"},
                                         std::pair{"\"vertexColumns\": 2", "\"vertexColumns\": 1e400"},
                                         std::pair{"\"vertexColumns\": 2", "\"vertexColumns\": 2.5"},
                                         std::pair{"\"version\": 1", "\"version\": 99999999999999999999"},
                                         std::pair{"\"bounds\": [", "\"bounds\": [1e39, "}}) {
            std::string text = json;
            const size_t at = text.find(key);
            // If the writer's spelling changes, the case fails here and is skipped. Replacing at
            // npos would throw and end the whole test.
            EXPECT_NE(at, std::string::npos) << key;
            if (at == std::string::npos) continue;
            text.replace(at, std::strlen(key), value);
            Add(out, "in.json", std::string("with ") + value, Text(text));
        }
        Add(out, "in.json", "nested 100000 deep", Text(Nested(100000)));

        const nlohmann::json project = nlohmann::json::parse(good["lattifold"].begin(), good["lattifold"].end());
        // A small valid mesh whose header is then overwritten, so the claim is far beyond the
        // bytes that follow it.
        Bytes hugeMesh = reliability::Stored(reliability::Identity(2, 2));
        PutBE32(hugeMesh, 0, 0x7FFFFFFF);
        PutBE32(hugeMesh, 4, 0x7FFFFFFF);
        const std::vector<std::pair<std::string, std::function<void(nlohmann::json&)>>> edits = {
            {"frame rate 0", [](nlohmann::json& p) { p["frameRate"] = 0; }},
            {"frame rate -24", [](nlohmann::json& p) { p["frameRate"] = -24; }},
            {"frame rate 1e308", [](nlohmann::json& p) { p["frameRate"] = 1e308; }},
            {"frame rate 1e-308", [](nlohmann::json& p) { p["frameRate"] = 1e-308; }},
            {"mesh claiming 2^31 x 2^31",
             [&](nlohmann::json& p) { p["mesh"]["keyframes"][0]["value"] = minihost::EncodeBase64(hugeMesh); }},
            {"mesh cut short",
             [&](nlohmann::json& p) {
                 // The cut mesh keeps the overwritten header, so it claims the huge size as well
                 // as ending early.
                 p["mesh"]["keyframes"][1]["value"] =
                     minihost::EncodeBase64(Bytes(hugeMesh.begin(), hugeMesh.begin() + 30));
             }},
            {"mesh not base64", [](nlohmann::json& p) { p["mesh"]["keyframes"][0]["value"] = "@@@@"; }},
            {"keyframe at 1e300 s", [](nlohmann::json& p) { p["mesh"]["keyframes"][1]["time"] = 1e300; }},
            {"two keyframes at one time", [](nlohmann::json& p) { p["mesh"]["keyframes"][1]["time"] = 0; }},
            {"quality keyframe 1e12",
             [](nlohmann::json& p) { p["parameters"]["quality"]["keyframes"][0]["value"] = 1e12; }},
            {"rows as text", [](nlohmann::json& p) { p["parameters"]["rows"] = "seven"; }},
            {"no mesh", [](nlohmann::json& p) { p.erase("mesh"); }},
            {"version 3", [](nlohmann::json& p) { p["version"] = 3; }},
            {"nested parameters", [](nlohmann::json& p) { p["parameters"] = nlohmann::json::parse(Nested(500)); }},
        };
        // Each edit gets its own copy of the parsed project, so a file carries one fault only. The
        // edits that use the mesh hold it by reference and therefore have to run inside this
        // function.
        for (const auto& [how, edit] : edits) {
            nlohmann::json p = project;
            edit(p);
            Add(out, "in.lattifold", how, Text(p.dump(1)));
        }
        Add(out, "in.lattifold", "nested 100000 deep", Text(Nested(100000)));

        // Another type behind the extension.
        const std::vector<std::pair<std::string, std::string>> swaps = {
            {"png", "jpg"},       {"png", "tif"},    {"png", "json"},       {"tif", "png"},
            {"exr", "png"},       {"jpg", "png"},    {"jpg", "exr"},        {"lmesh", "png"},
            {"json", "lmesh"},    {"lmesh", "json"}, {"lattifold", "json"}, {"json", "lattifold"},
            {"png", "lattifold"}, {"png", "lmesh"},  {"lattifold", "png"}};
        // The pair png, jpg puts the PNG bytes into in.jpg. A reader that goes by content may
        // accept such a file, which the test allows as long as the output is valid.
        for (const auto& [inside, ext] : swaps)
            Add(out, "in." + ext, "a ." + inside + " file", good[inside]);
        return out;
    }

    apptest::Scratch dir;
    std::map<std::string, Bytes> good;
    Bytes png16, dpx; // for the cases below only
};

// One started command with all that is needed to judge it later. The file pointer refers into the
// list of damaged files, which must neither move nor change while runs are pending.
struct CaseRun {
    const DamagedFile* file;
    Command command;
    fs::path folder;
    std::unique_ptr<apptest::Process> process;
};

TEST_F(DamagedFiles, RefusedWithOneErrorAndLeftAsTheyWere) {
    // Reading files runs no threads of ours, and the image library's own pool,
    // not instrumented, makes every command report races that are not there.
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    const std::vector<DamagedFile> damaged = Damaged();
    const Bytes layer = good["png"];
    reliability::Watchdog watchdog(std::chrono::seconds(300));
    reliability::Watchdog::Scope guard(watchdog, "the damaged-file runs");

    size_t tried = 0, runs = 0, refused = 0;
    std::vector<CaseRun> pending;
    // Waits for one run, judges it and deletes its folder. The expected folder contents are built
    // up along the way: the two inputs, plus the outputs that this exit status permits.
    const auto check = [&](CaseRun& r) {
        // Everything below looks at files, so the process must have ended first.
        const apptest::Outcome o = r.process->Wait();
        ++runs;
        const std::string what = r.file->name + " (" + r.file->how + ") through `lattifold";
        std::string line = what;
        for (const auto& a : r.command.args)
            line += " " + a;
        SCOPED_TRACE(line + "`");
        EXPECT_FALSE(o.signalled) << o.err;
        // Some damage, such as a flipped bit in pixel data, can leave a file that still reads, so
        // both codes pass here and the branches below hold each to its own rules.
        EXPECT_TRUE(o.status == 0 || o.status == 1) << "status " << o.status << ": " << o.err;
        EXPECT_EQ(apptest::ReadBytes(r.folder / r.file->name), r.file->bytes) << "the damaged file was changed";
        EXPECT_EQ(apptest::ReadBytes(r.folder / "layer.png"), layer);
        std::vector<std::string> expected = {"layer.png", r.file->name};
        if (o.status == 0) {
            expected.insert(expected.end(), r.command.outputs.begin(), r.command.outputs.end());
            for (const std::string& output : r.command.outputs) {
                // Exit 0 is not taken at its word: a picture is read back, and a mesh goes through
                // the command's own `mesh info`.
                if (fs::path(output).extension() == ".png") {
                    const apptest::Pixels p = apptest::ReadImage(r.folder / output);
                    EXPECT_GT(p.width, 0) << output << " is no image";
                } else {
                    const apptest::Outcome info =
                        apptest::Process({"mesh", "info", output}, r.folder, dir.work()).Wait();
                    EXPECT_EQ(info.status, 0) << output << " is no mesh: " << info.err;
                }
            }
        } else {
            ++refused;
            EXPECT_TRUE(apptest::OneErrorLine(o));
            // A file that still reads may carry a mesh the effect refuses (its code
            // ends the line, naming the frame's image); frames done before it stay.
            const bool effectRefused = o.err.find("(code ") != std::string::npos;
            EXPECT_TRUE(effectRefused || o.err.find(r.file->name) != std::string::npos)
                << "the error does not name the file: " << o.err;
            // Only a command with several outputs may leave some of them. If animate is refused at
            // frame 1, f0000.png may stay but has to be a whole picture; a single render must
            // leave nothing.
            for (const std::string& output : r.command.outputs)
                if (effectRefused && r.command.outputs.size() > 1 && fs::exists(r.folder / output)) {
                    expected.push_back(output);
                    EXPECT_GT(apptest::ReadImage(r.folder / output).width, 0) << output << " is no image";
                }
        }
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(r.folder))
            names.push_back(e.path().filename().string());
        // A directory is listed in no fixed order, so both lists are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        // Equality works both ways: an extra name is a leftover, and a missing one is an input
        // that was deleted or an output that was never written.
        EXPECT_EQ(names, expected) << "files left: " << o.err;
        fs::remove_all(r.folder);
    };

    // The number of commands that may run at once.
    constexpr size_t kParallel = 8;
    for (size_t i = 0; i < damaged.size(); ++i) {
        const DamagedFile& file = damaged[i];
        ++tried;
        const std::vector<Command> commands = CommandsFor(file.name);
        for (size_t c = 0; c < commands.size(); ++c) {
            // The two numbers are the file's place in the list and the command's: case-12-1 is the
            // second command on the thirteenth file. Every run has its own folder, so runs side by
            // side cannot see each other's files.
            const fs::path folder = dir.work() / ("case-" + std::to_string(i) + "-" + std::to_string(c));
            fs::create_directories(folder);
            apptest::WriteBytes(folder / "layer.png", layer);
            apptest::WriteBytes(folder / file.name, file.bytes);
            CaseRun r{&file, commands[c], folder, nullptr};
            // Comes after both inputs are written, because the command may read them as soon as it
            // starts.
            r.process = std::make_unique<apptest::Process>(r.command.args, folder, dir.work());
            pending.push_back(std::move(r));
            // With eight in flight the oldest is waited for and removed before another starts,
            // while the other seven go on running.
            if (pending.size() >= kParallel) {
                check(pending.front());
                pending.erase(pending.begin());
            }
        }
    }
    // At most seven runs are left when the loop ends, and without this they would never be judged.
    for (CaseRun& r : pending)
        check(r);
    // A run counts as refused on any status but 0, so the difference is the number of runs that
    // exited 0.
    std::printf("damaged files tried: %zu (%zu runs, %zu refused, %zu gave valid output)\n", tried, runs, refused,
                runs - refused);
}

// Damage that reads without a complaint of the image library, and headers
// claiming sizes their file cannot hold: each is refused with one line naming
// the file and the cause, before the picture is allocated (so the command's
// memory stays small), and leaves nothing behind.
TEST_F(DamagedFiles, RefusedBeforeTheirPixelsAreMadeUp) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    const std::string json(good["json"].begin(), good["json"].end());
    const auto coordinate = [&](const std::string& value) {
        std::string text = json;
        // Ten is the length of the searched text, so this is the first number after the bracket.
        // Only the characters up to the next comma are replaced, which leaves the rest of the
        // array as it was.
        const size_t at = text.find("\"right\": [") + 10;
        text.replace(at, text.find(',', at) - at, value);
        return Text(text);
    };
    struct Case {
        std::string name, how;
        Bytes bytes;
        std::string cause; // in the message
    };
    // Each case pairs one damage with a piece of the message that shows it was refused for that
    // reason. For the half-float window the piece is only the file's name, so no particular cause
    // is asked for there.
    const std::vector<Case> cases = {
        {"in.dpx", "10 % of a 16-bit DPX", Bytes(dpx.begin(), dpx.begin() + long(dpx.size() / 10)), "cut short"},
        {"in.tif", "compression 99", TiffTag(good["tif"], 259, 99), "compression 99"},
        {"in.dpx", "user data claiming 1 GB", DpxUserDataClaiming(dpx, 1u << 30), "more than the file holds"},
        {"in.png", "a text chunk claiming 1.5 GB", PngTextClaiming(good["png"], 0x60000000),
         "more than the file holds"},
        {"in.json", "coordinate 2^64 - 1", coordinate("18446744073709551615"), "out of range"},
        {"in.json", "coordinate 2^63", coordinate("9223372036854775808"), "out of range"},
        {"in.png", "16-bit header claiming 20000 x 20000", PngClaiming(png16, 20000, 20000), "more than its"},
        {"in.exr", "half data window 30000 x 30000", ExrWindow(good["exr"], 0, 0, 29999, 29999), "in.exr"},
        {"in.exr", "an attribute claiming 2 GB", ExrFirstAttributeClaiming(good["exr"], 0x7fffffff),
         "more than the file holds"},
        {"in.jpg", "frame claiming 20000 x 20000", JpegClaiming(good["jpg"], 20000, 20000), "more than its"},
        {"in.json", "20 MB of [", Text(std::string(20 << 20, '[')), "nested deeper"},
        {"in.lattifold", "10 MB of {\"a\":", Text([] {
             std::string t;
             // 2 << 20 is 2097152 rounds of 5 characters, 10485760 bytes, and each round opens one
             // more level.
             for (int i = 0; i < (2 << 20); ++i)
                 t += "{\"a\":";
             return t;
         }()),
         "nested deeper"},
    };
    // What the command takes to render the good layer, with 100 MB to spare;
    // the claims above would take gigabytes. (A child's peak counts its
    // parent's memory at the start, so it is measured the same way.)
    const fs::path kit = dir.work() / "baseline";
    fs::create_directories(kit);
    apptest::WriteBytes(kit / "layer.png", good["png"]);
    const apptest::Outcome baseline =
        apptest::Process({"render", "layer.png", "-o", "out.png"}, kit, dir.work()).Wait();
    ASSERT_EQ(baseline.status, 0) << baseline.err;
    // 100 * 1024 KB is the 100 MB to spare. The 16-bit PNG claiming 20000 x 20000 would need 20000
    // * 20000 * 4 * 2 bytes, about 3.2 GB, so a picture allocated before the refusal goes far over
    // the limit.
    const long kPeakKilobytes = baseline.peakKilobytes + 100 * 1024;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.how);
        // Every case uses this same folder, one after the other, so it must be removed at the end
        // of each round or its files would be listed as leftovers of the next.
        const fs::path folder = dir.work() / "case";
        fs::create_directories(folder);
        apptest::WriteBytes(folder / "layer.png", good["png"]);
        apptest::WriteBytes(folder / c.name, c.bytes);
        const Reader reader = ReaderOf(c.name);
        // One render per file is enough here: an image is the layer itself, while a mesh or
        // project is laid over the good one.
        const std::vector<std::string> args =
            reader == Reader::Mesh ? std::vector<std::string>{"render", "layer.png", "--mesh", c.name, "-o", "out.png"}
            : reader == Reader::Project
                ? std::vector<std::string>{"render", "layer.png", "--project", c.name, "-o", "out.png"}
                : std::vector<std::string>{"render", c.name, "-o", "out.png"};
        const apptest::Outcome o = apptest::Process(args, folder, dir.work()).Wait();
        // Unlike the test above, 0 is not accepted: all these files have to be refused.
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(apptest::OneErrorLine(o));
        EXPECT_NE(o.err.find(c.name), std::string::npos) << o.err;
        EXPECT_NE(o.err.find(c.cause), std::string::npos) << o.err;
        EXPECT_LT(o.peakKilobytes, kPeakKilobytes);
        std::printf("%s (%s): %ld KB at most: %s", c.name.c_str(), c.how.c_str(), o.peakKilobytes, o.err.c_str());
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        // Only the two inputs may be there; an out.png, even a partial one, would fail the
        // comparison.
        std::vector<std::string> expected = {c.name, "layer.png"};
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(names, expected);
        fs::remove_all(folder);
    }
}

} // namespace
