// Image files in and out: each format and depth through an identity render
// (which copies the layer's pixels) and back, with the conversions between
// the files' conventions and the host's straight colour.
#include <functional>

#include "command.h"

namespace apptest {
namespace {

using OIIO::TypeDesc;

float Alpha(int x, int y) { return static_cast<float>(128 + (x * 7 + y * 13) % 128) / 255.0f; }
float Straight(int x, int y, int c) { return c < 3 ? Pattern(x, y, c) : Alpha(x, y); }
float Premultiplied(int x, int y, int c) { return c < 3 ? Pattern(x, y, c) * Alpha(x, y) : Alpha(x, y); }

// What the output should hold, from the input file's values.
using Expectation = std::function<float(const Pixels& in, int x, int y, int c)>;
float Same(const Pixels& in, int x, int y, int c) {
    if (in.channels == 1) return c < 3 ? in.at(x, y, 0) : 1.0f;
    return c < in.channels ? in.at(x, y, c) : 1.0f; // no alpha: opaque
}
float Unpremultiplied(const Pixels& in, int x, int y, int c) {
    const float a = in.at(x, y, 3);
    return c < 3 ? std::clamp(in.at(x, y, c) / a, 0.0f, 1.0f) : a;
}
float PremultipliedOut(const Pixels& in, int x, int y, int c) {
    return c < 3 ? in.at(x, y, c) * in.at(x, y, 3) : in.at(x, y, 3);
}

struct Case {
    std::string input;
    int channels;
    TypeDesc type;
    float (*file)(int, int, int); // the values the input file stores
    bool associated;              // the file says its colour is premultiplied
    std::vector<std::string> options;
    std::string output;
    TypeDesc outType;
    int outChannels;
    Expectation expect;
    float tolerance;
};

constexpr int kWidth = 9, kHeight = 7;
// One step of the host's 16-bit scale, and of the files' scales.
constexpr float k16 = 1.0f / 32768, kU16 = 1.0f / 65535, kU8 = 1.0f / 255;

TEST(ImageFiles, FormatsDepthsAndConversions) {
    const std::vector<Case> cases = {
        // same format and depth out as in
        {"a.png", 4, TypeDesc::UINT8, Straight, false, {}, "a-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"b.png", 4, TypeDesc::UINT16, Straight, false, {}, "b-out.png", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"c.tif", 4, TypeDesc::UINT8, Straight, false, {}, "c-out.tif", TypeDesc::UINT8, 4, Same, 0},
        {"d.tif", 4, TypeDesc::UINT16, Straight, false, {}, "d-out.tif", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"e.dpx", 4, TypeDesc::UINT8, Straight, false, {}, "e-out.dpx", TypeDesc::UINT8, 4, Same, 0},
        {"f.dpx", 4, TypeDesc::UINT16, Straight, false, {}, "f-out.dpx", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"g.exr", 4, TypeDesc::HALF, Premultiplied, true, {}, "g-out.exr", TypeDesc::FLOAT, 4, Same, 1.01f * k16},
        {"h.exr", 4, TypeDesc::FLOAT, Premultiplied, true, {}, "h-out.exr", TypeDesc::FLOAT, 4, Same, 1.01f * k16},
        // float becomes 16-bit inside: a float TIFF comes back at 16 bits
        {"i.tif", 4, TypeDesc::FLOAT, Straight, false, {}, "i-out.tif", TypeDesc::UINT16, 4, Same, 0.51f * k16 + kU16},
        // no alpha: opaque; grey: one value in every colour channel
        {"j.jpg", 3, TypeDesc::UINT8, Straight, false, {}, "j-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"k.png", 1, TypeDesc::UINT8, Straight, false, {}, "k-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"l.png", 3, TypeDesc::UINT16, Straight, false, {}, "l-out.tif", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"m.png", 4, TypeDesc::UINT8, Straight, false, {}, "m-out.jpg", TypeDesc::UINT8, 3, nullptr, 0},
        // premultiplied files are unpremultiplied on read, and written premultiplied
        {"n.exr", 4, TypeDesc::FLOAT, Premultiplied, true, {}, "n-out.png", TypeDesc::UINT16, 4, Unpremultiplied, 0.51f * k16 + kU16},
        {"o.tif", 4, TypeDesc::UINT8, Premultiplied, true, {}, "o-out.png", TypeDesc::UINT8, 4, Unpremultiplied, 2.0f * kU8},
        {"p.png", 4, TypeDesc::UINT8, Straight, false, {}, "p-out.exr", TypeDesc::FLOAT, 4, PremultipliedOut, k16},
        // --depth forces the working depth
        {"q.png", 4, TypeDesc::UINT8, Straight, false, {"--depth", "16"}, "q-out.png", TypeDesc::UINT16, 4, Same, 2.0f * kU16},
        {"r.png", 4, TypeDesc::UINT16, Straight, false, {"--depth", "8"}, "r-out.png", TypeDesc::UINT8, 4, Same, 0.51f * kU8},
    };
    Scratch dir;
    std::vector<std::vector<std::string>> commands;
    for (const Case& c : cases) {
        WriteImage(dir / c.input, kWidth, kHeight, c.channels, c.type, c.file, c.associated);
        std::vector<std::string> args = {"render", c.input, "-o", c.output, "--crop"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        commands.push_back(args);
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.input + " -> " + c.output);
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        const Pixels in = ReadImage(dir / c.input);
        const Pixels out = ReadImage(dir / c.output);
        ASSERT_EQ(out.width, kWidth);
        ASSERT_EQ(out.height, kHeight);
        EXPECT_EQ(out.channels, c.outChannels);
        EXPECT_EQ(out.type, c.outType) << out.type.c_str();
        if (!c.expect) continue; // lossy: shape and type only
        Difference worst;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int ch = 0; ch < out.channels; ++ch)
                    if (const float e = std::abs(out.at(x, y, ch) - c.expect(in, x, y, ch)); e > worst.maximum)
                        worst = {e, x, y, ch};
        EXPECT_LE(worst.maximum, c.tolerance) << worst;
    }
}

TEST(ImageFiles, TiledAndDamagedFiles) {
    Scratch dir;
    // Tiles that do not divide the picture.
    WriteImage(dir / "tiled.exr", 37, 29, 4, TypeDesc::HALF, Premultiplied, true, 16);
    WriteImage(dir / "tiled.tif", 37, 29, 4, TypeDesc::UINT8, Straight, false, 16);
    // Noise compresses badly, so that a cut loses pixel data and not just the end.
    auto noise = [](int x, int y, int c) { return static_cast<float>((x * 7919 + y * 104729 + c * 31) % 251) / 250.0f; };
    const std::vector<std::string> damaged = {"cut.tif", "cut.exr", "cut.dpx", "cut.png"};
    for (const auto& name : damaged) {
        WriteImage(dir / name, 200, 150, 4, TypeDesc::UINT8, noise);
        fs::resize_file(dir / name, fs::file_size(dir / name) * 2 / 3);
    }
    std::vector<std::vector<std::string>> commands = {{"render", "tiled.exr", "-o", "tiled-exr.exr", "--crop"},
                                                      {"render", "tiled.tif", "-o", "tiled-tif.tif", "--crop"}};
    for (const auto& name : damaged) commands.push_back({"render", name, "-o", name + ".png"});
    const auto before = dir.Files();
    const auto outcomes = dir.RunAll(commands);
    for (int i = 0; i < 2; ++i) {
        const std::string in = commands[i][1], out = commands[i][3];
        SCOPED_TRACE(in);
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        const Difference d = Compare(ReadImage(dir / in), ReadImage(dir / out));
        EXPECT_LE(d.maximum, 1.01f * k16) << d;
    }
    for (size_t i = 2; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i][1]);
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_TRUE(OneErrorLine(outcomes[i])); // the PNG library's own line is not passed on
        EXPECT_EQ(outcomes[i].err.rfind("lattifold: " + commands[i][1] + ": cannot read the pixels: ", 0), 0u)
            << outcomes[i].err;
    }
    std::vector<std::string> after = before;
    after.insert(after.end(), {"tiled-exr.exr", "tiled-tif.tif"});
    std::sort(after.begin(), after.end());
    EXPECT_EQ(dir.Files(), after);
}

TEST(ImageFiles, FloatValuesOutsideTheUnitRangeAreClamped) {
    Scratch dir;
    // Straight colour 3.0 (premultiplied 1.5 at alpha 0.5) and -0.5.
    WriteImage(dir / "hdr.exr", 2, 1, 4, TypeDesc::FLOAT,
               [](int x, int, int c) { return c == 3 ? 0.5f : (x == 0 ? 1.5f : -0.25f); });
    ASSERT_EQ(dir.Run({"render", "hdr.exr", "-o", "out.png", "--crop"}).status, 0);
    const Pixels out = ReadImage(dir / "out.png");
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(out.at(0, 0, c), 1.0f);
        EXPECT_EQ(out.at(1, 0, c), 0.0f);
    }
    EXPECT_NEAR(out.at(0, 0, 3), 0.5f, kU16);
}

} // namespace
} // namespace apptest
