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
// Half of a step of half floats below 1.
constexpr float kHalf = 1.0f / 4096;

TEST(ImageFiles, FormatsDepthsAndConversions) {
    const std::vector<Case> cases = {
        // same format and depth out as in
        {"a.png", 4, TypeDesc::UINT8, Straight, false, {}, "a-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"b.png", 4, TypeDesc::UINT16, Straight, false, {}, "b-out.png", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"c.tif", 4, TypeDesc::UINT8, Straight, false, {}, "c-out.tif", TypeDesc::UINT8, 4, Same, 0},
        {"d.tif", 4, TypeDesc::UINT16, Straight, false, {}, "d-out.tif", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"e.dpx", 4, TypeDesc::UINT8, Straight, false, {}, "e-out.dpx", TypeDesc::UINT8, 4, Same, 0},
        {"f.dpx", 4, TypeDesc::UINT16, Straight, false, {}, "f-out.dpx", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        // half and float stay float inside: half comes back half, float TIFF exactly
        {"g.exr", 4, TypeDesc::HALF, Premultiplied, true, {}, "g-out.exr", TypeDesc::HALF, 4, Same, kHalf},
        {"h.exr", 4, TypeDesc::FLOAT, Premultiplied, true, {}, "h-out.exr", TypeDesc::FLOAT, 4, Same, 1e-6f},
        {"i.tif", 4, TypeDesc::FLOAT, Straight, false, {"--nearest"}, "i-out.tif", TypeDesc::FLOAT, 4, Same, 0},
        // no alpha: opaque; grey: one value in every colour channel
        {"j.jpg", 3, TypeDesc::UINT8, Straight, false, {}, "j-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"k.png", 1, TypeDesc::UINT8, Straight, false, {}, "k-out.png", TypeDesc::UINT8, 4, Same, 0},
        {"l.png", 3, TypeDesc::UINT16, Straight, false, {}, "l-out.tif", TypeDesc::UINT16, 4, Same, 1.01f * kU16},
        {"m.png", 4, TypeDesc::UINT8, Straight, false, {}, "m-out.jpg", TypeDesc::UINT8, 3, nullptr, 0},
        // premultiplied files are unpremultiplied on read, and written premultiplied
        {"n.exr",
         4,
         TypeDesc::FLOAT,
         Premultiplied,
         true,
         {},
         "n-out.png",
         TypeDesc::UINT16,
         4,
         Unpremultiplied,
         0.51f * k16 + kU16},
        {"o.tif",
         4,
         TypeDesc::UINT8,
         Premultiplied,
         true,
         {},
         "o-out.png",
         TypeDesc::UINT8,
         4,
         Unpremultiplied,
         2.0f * kU8},
        {"p.png", 4, TypeDesc::UINT8, Straight, false, {}, "p-out.exr", TypeDesc::FLOAT, 4, PremultipliedOut, k16},
        // --depth forces the working depth
        {"q.png",
         4,
         TypeDesc::UINT8,
         Straight,
         false,
         {"--depth", "16"},
         "q-out.png",
         TypeDesc::UINT16,
         4,
         Same,
         2.0f * kU16},
        {"r.png",
         4,
         TypeDesc::UINT16,
         Straight,
         false,
         {"--depth", "8"},
         "r-out.png",
         TypeDesc::UINT8,
         4,
         Same,
         0.51f * kU8},
        {"s.exr",
         4,
         TypeDesc::HALF,
         Premultiplied,
         true,
         {"--depth", "float"},
         "s-out.exr",
         TypeDesc::FLOAT,
         4,
         Same,
         1e-6f},
        {"t.png",
         4,
         TypeDesc::UINT16,
         Straight,
         false,
         {"--depth", "half"},
         "t-out.exr",
         TypeDesc::HALF,
         4,
         PremultipliedOut,
         kHalf},
        {"u.exr",
         4,
         TypeDesc::HALF,
         Premultiplied,
         true,
         {"--depth", "16"},
         "u-out.exr",
         TypeDesc::FLOAT,
         4,
         Same,
         1.01f * k16},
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
    auto noise = [](int x, int y, int c) {
        return static_cast<float>((x * 7919 + y * 104729 + c * 31) % 251) / 250.0f;
    };
    const std::vector<std::string> damaged = {"cut.tif", "cut.exr", "cut.dpx", "cut.png"};
    for (const auto& name : damaged) {
        WriteImage(dir / name, 200, 150, 4, TypeDesc::UINT8, noise);
        fs::resize_file(dir / name, fs::file_size(dir / name) * 2 / 3);
    }
    std::vector<std::vector<std::string>> commands = {{"render", "tiled.exr", "-o", "tiled-exr.exr", "--crop"},
                                                      {"render", "tiled.tif", "-o", "tiled-tif.tif", "--crop"}};
    for (const auto& name : damaged)
        commands.push_back({"render", name, "-o", name + ".png"});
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

// Straight colour 3.0 (premultiplied 1.5 at alpha 0.5) and -0.5 keep their
// values in float files; PNG clamps them and says so once.
TEST(ImageFiles, FloatValuesOutsideTheUnitRangeSurviveInFloatFilesAndClampOtherwise) {
    Scratch dir;
    WriteImage(dir / "hdr.exr", 2, 1, 4, TypeDesc::HALF,
               [](int x, int, int c) { return c == 3 ? 0.5f : (x == 0 ? 1.5f : -0.25f); });
    const auto outcomes = dir.RunAll({{"render", "hdr.exr", "-o", "out.png", "--crop"},
                                      {"render", "hdr.exr", "-o", "out.exr", "--crop"},
                                      {"render", "hdr.exr", "-o", "out.tif", "--crop"},
                                      {"render", "hdr.exr", "-o", "out.jpg", "--crop", "--depth", "8"}});
    for (const Outcome& o : outcomes)
        ASSERT_EQ(o.status, 0) << o.err;
    const std::string clamped =
        "lattifold: out.png: float values outside 0..1 clamped: the format holds no float pixels\n";
    EXPECT_EQ(outcomes[0].err, clamped);
    EXPECT_EQ(outcomes[1].err, "");
    // --depth 8 clamps on reading, and JPEG drops the alpha: each said.
    EXPECT_EQ(outcomes[3].err,
              "lattifold: hdr.exr: float values outside 0..1 clamped: --depth 8 holds no float values\n"
              "lattifold: out.jpg: transparency dropped: JPEG holds no alpha (transparent pixels are black)\n");
    const Pixels png = ReadImage(dir / "out.png");
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(png.at(0, 0, c), 1.0f);
        EXPECT_EQ(png.at(1, 0, c), 0.0f);
    }
    EXPECT_NEAR(png.at(0, 0, 3), 0.5f, kU16);
    const Pixels exr = ReadImage(dir / "out.exr"), tif = ReadImage(dir / "out.tif");
    EXPECT_EQ(exr.type, TypeDesc::HALF);
    EXPECT_EQ(tif.type, TypeDesc::FLOAT);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(exr.at(0, 0, c), 1.5f) << "premultiplied again";
        EXPECT_EQ(exr.at(1, 0, c), -0.25f);
        EXPECT_EQ(tif.at(0, 0, c), 3.0f) << "straight";
        EXPECT_EQ(tif.at(1, 0, c), -0.5f);
    }
    // Many frames of an animation: said once, naming the frame whose writer
    // came to it first (frames are written on several threads).
    WriteText(dir / "p.lattifold", ProjectText("hdr.exr", 4, {{0, IdentityMesh(1)}}));
    const Outcome animated =
        dir.Run({"animate", "hdr.exr", "-o", "f%04d.png", "--frames", "0-2", "--crop", "--project", "p.lattifold"});
    ASSERT_EQ(animated.status, 0) << animated.err;
    const auto notice = [](char frame) {
        return std::string("lattifold: f000") + frame +
               ".png: float values outside 0..1 clamped: the format holds no float pixels\n";
    };
    EXPECT_TRUE(animated.err == notice('0') || animated.err == notice('1') || animated.err == notice('2'))
        << animated.err;
}

// Writes a 256 x 256 file holding every 16-bit level once in each channel,
// in different orders (alpha opaque at the last pixel, the layer's corner):
// `bits` 16, or a DPX's 10.
void WriteEveryLevel(const fs::path& path, int channels, int bits) {
    OIIO::ImageSpec spec(256, 256, channels, TypeDesc::UINT16);
    if (channels == 4) spec.alpha_channel = 3;
    if (bits != 16) spec.attribute("oiio:BitsPerSample", bits);
    if (path.extension() != ".exr") spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<uint16_t> values(size_t(256) * 256 * channels);
    for (uint32_t i = 0; i < 65536; ++i)
        for (int c = 0; c < channels; ++c) {
            const uint32_t level = c == 0   ? i
                                   : c == 1 ? 65535 - i
                                   : c == 2 ? (i * 7919) % 65536
                                            : (65535 + (i + 1) * 40503) % 65536;
            values[i * channels + c] =
                static_cast<uint16_t>(bits == 16 ? level : (level >> (16 - bits)) * 65535 / ((1u << bits) - 1));
        }
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out && out->open(path.string(), spec)) << OIIO::geterror();
    ASSERT_TRUE(out->write_image(TypeDesc::UINT16, values.data())) << out->geterror();
    out->close();
}

std::vector<uint16_t> Levels(const fs::path& path, int* bits = nullptr) {
    auto in = OIIO::ImageInput::open(path.string());
    if (!in) return {};
    if (bits) *bits = in->spec().get_int_attribute("oiio:BitsPerSample", 0);
    std::vector<uint16_t> values(size_t(in->spec().image_pixels()) * in->spec().nchannels);
    in->read_image(0, 0, 0, in->spec().nchannels, TypeDesc::UINT16, values.data());
    return values;
}

// A 16-bit plate through a render that does not move it (best quality, the
// default) comes back with every level as it was, in each format with 16
// bits; a 10-bit DPX stays 10-bit. A warp of the plate lands within rounding
// of the float render of it.
TEST(ImageFiles, SixteenBitFilesKeepEveryLevel) {
    struct Case {
        std::string file;
        int channels, bits;
    };
    const std::vector<Case> cases = {{"all.png", 4, 16}, {"all.tif", 4, 16}, {"all.dpx", 4, 16}, {"ten.dpx", 3, 10}};
    Scratch dir;
    std::vector<std::vector<std::string>> commands;
    for (const Case& c : cases) {
        WriteEveryLevel(dir / c.file, c.channels, c.bits);
        commands.push_back({"render", c.file, "-o", "out-" + c.file, "--crop"});
    }
    Mesh squeeze = IdentityMesh(2);
    ShiftColumn(squeeze, 1, 0.137f);
    WriteBytes(dir / "squeeze.lmesh", Stored(squeeze));
    commands.push_back({"render", "all.png", "-o", "warp.png", "--mesh", "squeeze.lmesh"});
    commands.push_back({"render", "all.png", "-o", "warp.tif", "--mesh", "squeeze.lmesh", "--depth", "float"});
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < outcomes.size(); ++i)
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        int bits = 0;
        const std::vector<uint16_t> in = Levels(dir / c.file), out = Levels(dir / ("out-" + c.file), &bits);
        // The output may add opaque alpha to a file without it.
        ASSERT_EQ(out.size() % 65536, 0u);
        const size_t outChannels = out.size() / 65536;
        size_t changed = 0;
        for (size_t i = 0; i < in.size(); ++i)
            // Straight colour under alpha 0 is nothing to see, nor to keep.
            if (const bool hidden = c.channels == 4 && in[i / 4 * 4 + 3] == 0 && i % 4 != 3;
                !hidden && in[i] != out[i / c.channels * outChannels + i % c.channels] && ++changed < 4)
                ADD_FAILURE() << "pixel " << i / c.channels << " channel " << i % c.channels << ": " << in[i]
                              << " became " << out[i / c.channels * outChannels + i % c.channels];
        EXPECT_EQ(changed, 0u) << "of " << in.size() << " values";
        if (c.file.ends_with(".dpx")) {
            EXPECT_EQ(bits, c.bits);
        }
    }
    const Pixels warp = ReadImage(dir / "warp.png"), exact = ReadImage(dir / "warp.tif");
    EXPECT_EQ(warp.type, TypeDesc::UINT16);
    EXPECT_LE(Compare(warp, exact).maximum, 0.5f / 65535 + 1e-7f) << Compare(warp, exact);
}

// A premultiplied OpenEXR glow (colour 2 under alpha 0, as fire and flares
// are) beside a half-covered patch and an opaque one, moved 4 pixels right:
// every value lands 4 pixels on, as it was, at best quality and nearest; to a
// straight format the colour is divided out. Straight files are untouched
// (the golden frames and the conversions above hold them).
TEST(ImageFiles, PremultipliedExrKeepsColourUnderZeroAlpha) {
    Scratch dir;
    const auto plate = [](int x, int y, int c) {
        if (y < 2 || y >= 10) return 0.0f;
        if (x >= 2 && x < 6) return c == 3 ? 0.0f : 2.0f;                  // the glow
        if (x >= 6 && x < 10) return c == 3 ? 0.5f : 0.25f * float(c + 1); // half covered
        if (x >= 10 && x < 14) return c == 3 ? 1.0f : 0.1f * float(c + 1); // opaque
        return 0.0f;
    };
    constexpr int kW = 24, kH = 12;
    WriteImage(dir / "glow.exr", kW, kH, 4, TypeDesc::FLOAT, plate);
    Mesh moved = IdentityMesh(1);
    for (int column = 0; column < 2; ++column)
        ShiftColumn(moved, column, 4.0f / kW);
    WriteBytes(dir / "moved.lmesh", Stored(moved));
    const auto outcomes =
        dir.RunAll({{"render", "glow.exr", "-o", "best.exr", "--mesh", "moved.lmesh", "--crop"},
                    {"render", "glow.exr", "-o", "nearest.exr", "--mesh", "moved.lmesh", "--crop", "--nearest"},
                    {"render", "glow.exr", "-o", "straight.tif", "--mesh", "moved.lmesh", "--crop"}});
    for (const Outcome& o : outcomes)
        ASSERT_EQ(o.status, 0) << o.err;
    for (const char* name : {"best.exr", "nearest.exr"}) {
        SCOPED_TRACE(name);
        const Pixels out = ReadImage(dir / name);
        ASSERT_EQ(out.width, kW);
        Difference worst;
        for (int y = 0; y < kH; ++y)
            for (int x = 4; x < kW; ++x)
                for (int c = 0; c < 4; ++c)
                    if (const float e = std::abs(out.at(x, y, c) - plate(x - 4, y, c)); e > worst.maximum)
                        worst = {e, x, y, c};
        EXPECT_LE(worst.maximum, 1e-5f) << worst;
    }
    const Pixels straight = ReadImage(dir / "straight.tif");
    EXPECT_NEAR(straight.at(12, 5, 0), 0.5f, 1e-5f) << "0.25 under alpha 0.5";
    EXPECT_NEAR(straight.at(15, 5, 2), 0.3f, 1e-5f);
}

// A half OpenEXR layer whose data window lies inside a larger display window:
// the output is half, its data window where the output lies in that picture,
// and its values the layer's own.
TEST(ImageFiles, HalfExrKeepsItsDataWindowAndHighlights) {
    Scratch dir;
    {
        OIIO::ImageSpec spec(40, 30, 4, TypeDesc::HALF);
        spec.alpha_channel = 3;
        spec.x = 7;
        spec.y = 5;
        spec.full_width = 64;
        spec.full_height = 48;
        std::vector<float> values(40 * 30 * 4);
        for (size_t i = 0; i < values.size(); ++i)
            values[i] = i % 4 == 3 ? 1.0f : static_cast<float>(i % 13) - 2.5f;
        auto out = OIIO::ImageOutput::create((dir / "plate.exr").string());
        ASSERT_TRUE(out->open((dir / "plate.exr").string(), spec));
        ASSERT_TRUE(out->write_image(TypeDesc::FLOAT, values.data()));
        out->close();
    }
    const auto outcomes = dir.RunAll({{"render", "plate.exr", "-o", "same.exr", "--crop"},
                                      {"render", "plate.exr", "-o", "grown.exr", "--report", "grown.json"}});
    for (const Outcome& o : outcomes)
        ASSERT_EQ(o.status, 0) << o.err;
    const Pixels in = ReadImage(dir / "plate.exr"), same = ReadImage(dir / "same.exr");
    EXPECT_EQ(same.type, TypeDesc::HALF);
    EXPECT_EQ(same.x, 7);
    EXPECT_EQ(same.y, 5);
    EXPECT_EQ(same.fullWidth, 64);
    EXPECT_EQ(same.fullHeight, 48);
    EXPECT_EQ(Compare(in, same).maximum, 0.0f) << Compare(in, same);
    const Pixels grown = ReadImage(dir / "grown.exr");
    const std::string report = ReadText(dir / "grown.json");
    const auto number = [&](const std::string& key) {
        return std::stoi(report.substr(report.find("\"" + key + "\": ") + key.size() + 4));
    };
    EXPECT_EQ(grown.x, 7 + number("offsetX"));
    EXPECT_EQ(grown.y, 5 + number("offsetY"));
    EXPECT_EQ(grown.width, number("width"));
}

// Files are decoded and compressed on every thread: the pixels never depend
// on the thread count or on a lossless compression, and PNG's bytes are the
// same on any thread count. The layer is taller than a few PNG bands, TIFF
// strips and OpenEXR blocks, so that threads share them out.
TEST(ImageFiles, ThreadsAndLosslessCompressionsKeepThePixels) {
    Scratch dir;
    auto grain = [](int x, int y, int c) {
        return c == 3 ? 1.0f : static_cast<float>((x * 7919 + y * 104729 + c * 31) % 251) / 250.0f;
    };
    WriteImage(dir / "layer.png", 97, 150, 4, TypeDesc::UINT8, grain);
    WriteImage(dir / "deep.png", 97, 150, 4, TypeDesc::UINT16, grain);
    struct Output {
        std::string input, name, compression;
    };
    const std::vector<Output> outputs = {
        {"layer.png", "png", ""},          {"layer.png", "png", "none"}, {"layer.png", "png", "deflate:1"},
        {"layer.png", "png", "deflate:9"}, {"deep.png", "png", ""},      {"layer.png", "tif", ""},
        {"layer.png", "tif", "none"},      {"layer.png", "tif", "lzw"},  {"layer.png", "tif", "deflate:1"},
        {"layer.png", "exr", ""},          {"layer.png", "exr", "none"}, {"layer.png", "exr", "piz"},
        {"layer.png", "exr", "zips:2"},    {"layer.png", "exr", "rle"},  {"deep.png", "tif", ""},
        {"deep.png", "tif", "packbits"}};
    const auto file = [](const Output& o, const std::string& threads) {
        std::string compression = o.compression;
        std::replace(compression.begin(), compression.end(), ':', '_');
        return o.input.substr(0, o.input.find('.')) + "-" + compression + "-" + threads + "." + o.name;
    };
    std::vector<std::vector<std::string>> commands;
    for (const Output& o : outputs)
        for (const std::string threads : {"1", "5"}) {
            commands.push_back({"render", o.input, "-o", file(o, threads), "--threads", threads});
            if (!o.compression.empty()) commands.back().insert(commands.back().end(), {"--compression", o.compression});
        }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < commands.size(); ++i)
        ASSERT_EQ(outcomes[i].status, 0) << commands[i][3] << ": " << outcomes[i].err;
    for (const Output& o : outputs) {
        SCOPED_TRACE(file(o, "5"));
        const Output plain{o.input, o.name, ""};
        const Pixels reference = ReadImage(dir / file(plain, "1"));
        for (const std::string threads : {"1", "5"}) {
            const Difference d = Compare(ReadImage(dir / file(o, threads)), reference);
            EXPECT_EQ(d.maximum, 0.0f) << threads << " threads: " << d;
        }
        if (o.name == "png") {
            EXPECT_EQ(ReadBytes(dir / file(o, "1")), ReadBytes(dir / file(o, "5")));
        }
    }
    // Stored, the file is the picture and little else; deflated it is much smaller.
    EXPECT_GT(fs::file_size(dir / "layer-none-5.png"), 99u * 152 * 4);
    EXPECT_LT(fs::file_size(dir / "layer--5.png"), fs::file_size(dir / "layer-none-5.png") * 9 / 10);
}

// A plate is decoded, and its values converted, on every thread; what it
// holds never depends on that: an 8-bit associated TIFF, a 16-bit PNG and a
// tiled half OpenEXR, each converted to float on the way in. (The values
// themselves are pinned by the tests above.)
TEST(ImageFiles, PlatesReadOnEveryThreadAsOnOne) {
    Scratch dir;
    WriteImage(dir / "assoc.tif", 61, 333, 4, TypeDesc::UINT8, Premultiplied, true);
    WriteImage(dir / "deep.png", 61, 333, 4, TypeDesc::UINT16, Straight);
    WriteImage(dir / "half.exr", 61, 333, 4, TypeDesc::HALF, Premultiplied, true, 16);
    std::vector<std::vector<std::string>> commands;
    for (const std::string input : {"assoc.tif", "deep.png", "half.exr"})
        for (const std::string threads : {"1", "6"})
            commands.push_back({"render", input, "-o", input + "-" + threads + ".exr", "--crop", "--threads", threads});
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < commands.size(); i += 2) {
        SCOPED_TRACE(commands[i][1]);
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        ASSERT_EQ(outcomes[i + 1].status, 0) << outcomes[i + 1].err;
        const Difference d = Compare(ReadImage(dir / commands[i][3]), ReadImage(dir / commands[i + 1][3]));
        EXPECT_EQ(d.maximum, 0.0f) << d;
    }
}

// --compression takes the output format's own names and nothing else, for
// render, animate and the farm's tasks alike; a refusal is a usage error
// before anything is read or written.
TEST(ImageFiles, CompressionNamesTheFormatDoesNotTakeAreRefused) {
    Scratch dir;
    WriteImage(dir / "layer.png", 16, 12, 4, TypeDesc::UINT8, Pattern);
    const fs::path project = dir / "shot.lattifold";
    WriteText(project, ProjectText("layer.png", 24, {{0.0, IdentityMesh(7)}}));
    struct Refused {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Refused> refused = {
        {{"render", "layer.png", "-o", "out.png", "--compression", "piz"}, "out.png: not a compression of PNG files"},
        {{"render", "layer.png", "-o", "out.png", "--compression", "deflate:10"}, "of PNG files (none, deflate"},
        {{"render", "layer.png", "-o", "out.tif", "--compression", "deflate:0"}, "not a compression of TIFF files"},
        {{"render", "layer.png", "-o", "out.exr", "--compression", "zip:x"}, "not a compression of OpenEXR files"},
        {{"render", "layer.png", "-o", "out.exr", "--compression", "dwaa:"}, "not a compression of OpenEXR files"},
        {{"render", "layer.png", "-o", "out.exr", "--compression", "ZIP"}, "not a compression of OpenEXR files"},
        {{"render", "layer.png", "-o", "out.jpg", "--compression", "zip"}, "JPEG files take no compression choice"},
        {{"render", "layer.png", "-o", "-", "--compression", "zip"}, "raw frames on standard output"},
        {{"animate", "layer.png", "--project", "shot.lattifold", "-o", "f.%04d.tif", "--compression", "piz"},
         "f.0000.tif: not a compression of TIFF files"},
        {{"farm", "slurm", "--project", "shot.lattifold", "--frames", "0-1", "-o", "f.%04d.exr", "--compression",
          "deflate"},
         "f.0000.exr: not a compression of OpenEXR files"},
    };
    std::vector<std::vector<std::string>> commands;
    for (const Refused& r : refused)
        commands.push_back(r.args);
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < refused.size(); ++i) {
        const Refused& r = refused[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(r.args[3] + " --compression " + r.args.back());
        EXPECT_EQ(o.status, 2) << o.err;
        EXPECT_TRUE(OneErrorLine(o));
        EXPECT_NE(o.err.find(r.says), std::string::npos) << o.err;
    }
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"layer.png", "shot.lattifold"}));
    // The names the refusals list are taken, dwaa with its level.
    const Outcome dwaa = dir.Run({"render", "layer.png", "-o", "out.exr", "--compression", "dwaa:90"});
    EXPECT_EQ(dwaa.status, 0) << dwaa.err;
}

} // namespace
} // namespace apptest
