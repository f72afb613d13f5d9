// Plates: every output frame of a sequence, of raw frames on a pipe, is the
// render of its own plate frame, byte for byte; missing and odd plate frames
// fail naming the file, or are held. Movies and pipes through the real ffmpeg
// are in tests/programs/plate_test.sh.
#include <cstring>

#include "command.h"

namespace apptest {
namespace {

constexpr int kWidth = 24, kHeight = 16;

// PREFIX n SUFFIX (built up: GCC 12 warns wrongly of "t" + std::to_string(n)).
std::string Numbered(const char* prefix, long long n, const char* suffix) {
    std::string name = prefix;
    name += std::to_string(n);
    return name += suffix;
}

// Plate frame n of a test sequence: the pattern moved by n, so every frame differs.
float PlatePixel(int n, int x, int y, int c) { return Pattern(x + 3 * n, y + n, c); }

// Frames 1001 to 1003 of s.%04d.png, and a project at 4 frames a second
// whose mesh moves from frame 1000 to frame 1004, so every frame's time shows.
class Plates : public ::testing::Test {
protected:
    void SetUp() override {
        for (int n = 1001; n <= 1003; ++n)
            WritePlate(dir / Numbered("s.", n, ".png"), n);
        Mesh moved = IdentityMesh(1);
        ShiftColumn(moved, 1, 0.2f);
        WriteText(dir / "p.lattifold", ProjectText("s.%04d.png", 4, {{250, IdentityMesh(1)}, {251, moved}}));
    }
    static void WritePlate(const fs::path& path, int n, int width = kWidth) {
        WriteImage(path, width, kHeight, 4, OIIO::TypeDesc::UINT8,
                   [n](int x, int y, int c) { return PlatePixel(n, x, y, c); });
    }
    // `render PLATE --frame N`, the bytes each frame must have.
    std::vector<uint8_t> RenderOf(const std::string& plate, long long frame, const std::string& output) {
        const Outcome o =
            dir.Run({"render", plate, "--frame", std::to_string(frame), "--project", "p.lattifold", "-o", output});
        EXPECT_EQ(o.status, 0) << plate << ": " << o.err;
        if (output == "-") return std::vector<uint8_t>(o.out.begin(), o.out.end());
        return ReadBytes(dir / output);
    }
    Scratch dir;
};

TEST_F(Plates, EveryFrameIsTheRenderOfItsPlateFile) {
    for (int n = 9; n <= 11; ++n) // unpadded numbers that grow a digit
        WritePlate(dir / Numbered("t", n, ".png"), n);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<long long, std::string>> frames; // output frame, its plate file
    };
    const std::vector<Case> cases = {
        {"%04d, the plate's frames by default",
         {"s.%04d.png"},
         {{1001, "s.1001.png"}, {1002, "s.1002.png"}, {1003, "s.1003.png"}}},
        {"a run of #", {"s.####.png", "--frames", "1002-1003"}, {{1002, "s.1002.png"}, {1003, "s.1003.png"}}},
        {"--plate-offset",
         {"s.%04d.png", "--plate-offset", "1000"},
         {{1, "s.1001.png"}, {2, "s.1002.png"}, {3, "s.1003.png"}}},
        {"%d", {"t%d.png"}, {{9, "t9.png"}, {10, "t10.png"}, {11, "t11.png"}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::string out = Numbered("out", static_cast<long long>(i), ".%d.png");
        std::vector<std::string> args = {"animate", "--project", "p.lattifold", "-o", out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome o = dir.Run(args);
        ASSERT_EQ(o.status, 0) << c.what << ": " << o.err;
        std::string listed;
        for (const auto& [frame, plate] : c.frames) {
            const std::string name = Numbered(Numbered("out", static_cast<long long>(i), ".").c_str(), frame, ".png");
            listed += name + "\n";
            EXPECT_EQ(ReadBytes(dir / name), RenderOf(plate, frame, "ref.png")) << c.what << ": frame " << frame;
        }
        EXPECT_EQ(o.out, listed) << c.what;
    }
    // The frames differ from each other: each took its own plate frame.
    EXPECT_NE(ReadBytes(dir / "out0.1001.png"), ReadBytes(dir / "out0.1002.png"));
    EXPECT_NE(ReadBytes(dir / "out0.1002.png"), RenderOf("s.1001.png", 1002, "ref.png"));
}

// Float raw frames in and out (16 and 8 bits go through the real ffmpeg in
// tests/programs/plate_test.sh): the bytes of `render PLATE -o -` frame by
// frame, HDR values kept.
TEST_F(Plates, RawFramesInAndOut) {
    std::vector<uint8_t> raw;
    for (int n = 0; n < 2; ++n) {
        const auto value = [n](int x, int y, int c) { return PlatePixel(n, x, y, c) * (c == 3 ? 1.0f : 1.5f); };
        WriteImage(dir / Numbered("f", n, ".tif"), kWidth, kHeight, 4, OIIO::TypeDesc::FLOAT, value);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 4; ++c) {
                    const float v = value(x, y, c);
                    const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
                    raw.insert(raw.end(), bytes, bytes + 4);
                }
    }
    WriteBytes(dir / "in.raw", raw);
    const std::vector<std::string> pipe = {"animate", "-",         "--size",      "24x16", "--pixel",
                                           "rgbaf32", "--project", "p.lattifold", "-o",    "-"};
    // Until the input ends, from frame 0; and frames 1001-1002 from plate frames 0-1.
    const Outcome open = dir.RunWithInput(pipe, dir / "in.raw");
    ASSERT_EQ(open.status, 0) << open.err;
    std::vector<uint8_t> expected = RenderOf("f0.tif", 0, "-");
    const std::vector<uint8_t> second = RenderOf("f1.tif", 1, "-");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(expected.size(), raw.size()) << "the layer's own rectangle, as raw frames";
    EXPECT_TRUE(std::vector<uint8_t>(open.out.begin(), open.out.end()) == expected);

    std::vector<std::string> offset = pipe;
    offset.insert(offset.end(), {"--frames", "1001-1002", "--plate-offset", "-1001"});
    const Outcome late = dir.RunWithInput(offset, dir / "in.raw");
    ASSERT_EQ(late.status, 0) << late.err;
    expected = RenderOf("f0.tif", 1001, "-");
    const std::vector<uint8_t> later = RenderOf("f1.tif", 1002, "-");
    expected.insert(expected.end(), later.begin(), later.end());
    EXPECT_TRUE(std::vector<uint8_t>(late.out.begin(), late.out.end()) == expected);
}

// A missing frame fails naming its file and keeps the frames before it;
// --skip-existing then renders only the rest; --missing hold draws the frame
// before and says so.
TEST_F(Plates, MissingFrames) {
    fs::rename(dir / "s.1002.png", dir / "kept.png");
    const std::vector<std::string> run = {"animate", "s.%04d.png", "--project",      "p.lattifold",
                                          "-o",      "m%d.png",    "--skip-existing"};
    const Outcome failed = dir.Run(run);
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(OneErrorLine(failed));
    EXPECT_EQ(failed.err.rfind("lattifold: s.1002.png: missing", 0), 0u) << failed.err;
    EXPECT_EQ(failed.out, "m1001.png\n");
    EXPECT_FALSE(fs::exists(dir / "m1002.png"));
    EXPECT_FALSE(fs::exists(dir / "m1003.png"));

    const Outcome held =
        dir.Run({"animate", "s.%04d.png", "--project", "p.lattifold", "-o", "h%d.png", "--missing", "hold"});
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_EQ(held.err, "lattifold: s.1002.png: missing; frame 1002 holds plate frame 1001 (s.1001.png)\n");
    EXPECT_EQ(ReadBytes(dir / "h1002.png"), RenderOf("s.1001.png", 1002, "ref.png"));
    EXPECT_EQ(ReadBytes(dir / "h1003.png"), RenderOf("s.1003.png", 1003, "ref.png"));

    fs::rename(dir / "kept.png", dir / "s.1002.png");
    const auto before = fs::last_write_time(dir / "m1001.png");
    const Outcome resumed = dir.Run(run);
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_EQ(resumed.out, "m1002.png\nm1003.png\n");
    EXPECT_EQ(fs::last_write_time(dir / "m1001.png"), before);
    EXPECT_EQ(ReadBytes(dir / "m1002.png"), RenderOf("s.1002.png", 1002, "ref.png"));
}

TEST_F(Plates, RefusedPlatesDamageNothing) {
    fs::create_directory(dir / "odd");
    WritePlate(dir / "odd" / "s.1001.png", 1001);
    WritePlate(dir / "odd" / "s.1002.png", 1002, 20);
    // Two and a half rgba8 frames.
    std::vector<uint8_t> cut(size_t(kWidth) * kHeight * 4 * 5 / 2, 200);
    WriteBytes(dir / "cut.raw", cut);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
        std::vector<std::string> written; // the frames that must be there afterwards
    };
    const std::vector<Case> cases = {
        {"a frame of another size",
         {"animate", "odd/s.%04d.png", "-o", "z%d.png"},
         1,
         "odd/s.1002.png: the plate frame is 20 x 16, the first (odd/s.1001.png) 24 x 16",
         {"z1001.png"}},
        {"two frame numbers", {"animate", "s.%04d.####.png", "-o", "y%d.png"}, 2, "holds two frame numbers", {}},
        {"no file of the sequence", {"render", "none.%04d.png", "-o", "x.png"}, 1, "none.%04d.png", {}},
        {"a frame before the plate's first",
         {"render", "s.%04d.png", "-o", "x.png"},
         1,
         "s.0000.png: missing: plate frame 0 of s.%04d.png (its files run from 1001 to 1003)",
         {}},
        {"raw frames without their size", {"animate", "-", "--pixel", "rgba8", "-o", "w%d.png"}, 2, "--size", {}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--project", "p.lattifold"});
        const Outcome o = dir.Run(args);
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        EXPECT_TRUE(OneErrorLine(o)) << c.what;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        for (const std::string& name : c.written)
            EXPECT_TRUE(fs::exists(dir / name)) << c.what << ": " << name;
    }
    const Outcome truncated =
        dir.RunWithInput({"animate", "-", "--size", "24x16", "--pixel", "rgba8", "--project", "p.lattifold", "-o", "-"},
                         dir / "cut.raw");
    EXPECT_EQ(truncated.status, 1);
    EXPECT_TRUE(OneErrorLine(truncated));
    EXPECT_NE(truncated.err.find("standard input: plate frame 2 is cut short: 768 of its 1536 bytes came"),
              std::string::npos)
        << truncated.err;
    EXPECT_EQ(truncated.out.size(), size_t(kWidth) * kHeight * 4 * 2) << "the two whole frames, nothing padded";
    // Nothing but the frames before the odd one was written.
    std::vector<std::string> made;
    for (const std::string& name : dir.Files())
        if (name.find(".png") != std::string::npos && name.rfind("s.", 0) != 0) made.push_back(name);
    EXPECT_EQ(made, (std::vector<std::string>{"z1001.png"}));
}

} // namespace
} // namespace apptest
