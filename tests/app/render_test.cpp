// `lattifold render`: the report's figures, where the output sits relative
// to the layer (report, OpenEXR data window, --crop), the options that change
// the picture, and effect errors in the host language.
#include <poll.h>

#include <array>
#include <cmath>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "command.h"

namespace apptest {
namespace {

using Json = nlohmann::json;

// A 40 x 30 layer and meshes that push it out on one side.
class Render : public ::testing::Test {
protected:
    void SetUp() override {
        WriteImage(dir / "layer.png", 40, 30, 4, OIIO::TypeDesc::UINT8, Pattern);
        Mesh left = IdentityMesh(1);
        ShiftColumn(left, 0, -0.25f); // the left edge 10 pixels out
        WriteBytes(dir / "left.lmesh", Stored(left));
        WriteBytes(dir / "grid.lmesh", Stored(IdentityMesh(3)));
        WriteText(dir / "q8.lattifold", ProjectText("layer.png", 24, {{0, IdentityMesh(1)}}));
        Mesh far = IdentityMesh(1);
        ShiftColumn(far, 0, -2000.0f); // 80000 pixels: more than the host allows
        WriteBytes(dir / "far.lmesh", Stored(far));
    }
    Json Report(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"render", "layer.png", "-o", "out.png", "--report", "r.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome o = dir.Run(args);
        EXPECT_EQ(o.status, 0) << o.err;
        return Json::parse(ReadText(dir / "r.json"));
    }
    Scratch dir;
};

TEST_F(Render, ReportFigures) {
    struct Case {
        std::vector<std::string> args;
        int width, height, offsetX, offsetY;
        double tolerance;
        int patches;
    };
    // The identity mesh grows the output by 2 pixels right and down; small
    // layers take the tolerance 3 - Quality x 0.275, and new work Quality 10.
    const std::vector<Case> cases = {
        {{}, 42, 32, 0, 0, 0.25, 1},
        {{"--quality", "8"}, 42, 32, 0, 0, 0.8, 1},
        {{"--quality", "1"}, 42, 32, 0, 0, 2.725, 1},
        {{"--project", "q8.lattifold"}, 42, 32, 0, 0, 0.8, 1}, // the project's stored 8
        {{"--project", "q8.lattifold", "--quality", "9"}, 42, 32, 0, 0, 0.525, 1},
        {{"--crop"}, 40, 30, 0, 0, 0.25, 1},
        {{"--mesh", "left.lmesh"}, 52, 32, -10, 0, 0.25, 1},
        {{"--mesh", "left.lmesh", "--crop"}, 40, 30, 0, 0, 0.25, 1},
        {{"--mesh", "grid.lmesh"}, 42, 32, 0, 0, 0.25, 9},
        {{"--resolution", "half"}, 22, 17, 0, 0, 0.25, 1},
        {{"--resolution", "quarter", "--crop"}, 10, 7, 0, 0, 0.25, 1},
    };
    std::vector<std::vector<std::string>> commands;
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::string n = std::to_string(i);
        std::vector<std::string> args = {"render",           "layer.png", "-o",
                                         "out" + n + ".png", "--report",  "r" + n + ".json"};
        args.insert(args.end(), cases[i].args.begin(), cases[i].args.end());
        commands.push_back(args);
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        std::string line;
        for (const auto& a : c.args)
            line += " " + a;
        SCOPED_TRACE("render" + line);
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        const Json r = Json::parse(ReadText(dir / ("r" + std::to_string(i) + ".json")));
        EXPECT_EQ(r["width"], c.width);
        EXPECT_EQ(r["height"], c.height);
        EXPECT_EQ(r["offsetX"], c.offsetX);
        EXPECT_EQ(r["offsetY"], c.offsetY);
        EXPECT_EQ(r["tolerance"].get<float>(), static_cast<float>(c.tolerance));
        EXPECT_EQ(r["patches"], c.patches);
        EXPECT_GT(r["shards"].get<int>(), 0);
        EXPECT_GE(r["milliseconds"].get<double>(), 0.0);
        const Pixels out = ReadImage(dir / ("out" + std::to_string(i) + ".png"));
        EXPECT_EQ(out.width, c.width);
        EXPECT_EQ(out.height, c.height);
    }
}

TEST_F(Render, ShardCountDoesNotDependOnThreads) {
    const int one = Report({"--mesh", "grid.lmesh", "--threads", "1"})["shards"];
    const int three = Report({"--mesh", "grid.lmesh", "--threads", "3"})["shards"];
    const int every = Report({"--mesh", "grid.lmesh"})["shards"];
    EXPECT_GE(one, 9 * 2); // at least two triangles a patch
    EXPECT_EQ(three, one);
    EXPECT_EQ(every, one);
}

TEST_F(Render, ExrDataWindowAndCropPlaceTheOutput) {
    ASSERT_EQ(dir.Run({"render", "layer.png", "-o", "grown.exr", "--mesh", "left.lmesh"}).status, 0);
    ASSERT_EQ(dir.Run({"render", "layer.png", "-o", "crop.exr", "--mesh", "left.lmesh", "--crop"}).status, 0);
    const Pixels grown = ReadImage(dir / "grown.exr");
    const Pixels crop = ReadImage(dir / "crop.exr");
    EXPECT_EQ(grown.x, -10);
    EXPECT_EQ(grown.y, 0);
    EXPECT_EQ(grown.width, 52);
    EXPECT_EQ(grown.fullWidth, 40); // the display window is the layer
    EXPECT_EQ(grown.fullHeight, 30);
    EXPECT_EQ(crop.x, 0);
    EXPECT_EQ(crop.y, 0);
    ASSERT_EQ(crop.width, 40);
    ASSERT_EQ(crop.height, 30);
    // The crop is the layer's rectangle of the grown output.
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 4; ++c)
                ASSERT_EQ(crop.at(x, y, c), grown.at(x + 10, y, c)) << x << ", " << y;
}

// PNG keeps the position in oFFs, TIFF in XPOSITION and YPOSITION when
// neither is negative (the tags cannot be); the report always has it.
TEST_F(Render, PngAndTiffCarryThePositionWhereTheyCan) {
    Mesh moved = IdentityMesh(1);
    ShiftColumn(moved, 0, 0.25f);
    ShiftColumn(moved, 1, 0.25f); // the whole layer 10 pixels to the right
    WriteBytes(dir / "moved.lmesh", Stored(moved));
    const struct {
        const char* output;
        const char* mesh;
        int x; // as the file records it
    } cases[] = {{"grown.png", "left.lmesh", -10},
                 {"grown.tif", "left.lmesh", 0},
                 {"moved.png", "moved.lmesh", 10},
                 {"moved.tif", "moved.lmesh", 10}};
    std::vector<std::vector<std::string>> commands;
    for (const auto& c : cases)
        commands.push_back({"render", "layer.png", "-o", c.output, "--mesh", c.mesh});
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].output);
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        const Pixels p = ReadImage(dir / cases[i].output);
        EXPECT_EQ(p.x, cases[i].x);
        EXPECT_EQ(p.y, 0);
    }
}

// The layer stretched 10 pixels to the left. --nearest copies a layer pixel
// to every output pixel and leaves the outline hard; best quality (the
// default) interpolates between layer pixels and fades the outline into
// transparency. A project's saved switch is the default, the flags override it.
TEST_F(Render, BestQualityFiltersAndAntiAliases) {
    const std::string mesh =
        ProjectText("layer.png", 24, {{0, IdentityMesh(1)}},
                    R"({"rows": {"value": 1}, "columns": {"value": 1}, "quality": {"value": 10}})");
    for (const bool best : {false, true}) {
        std::string text = mesh;
        text.insert(text.find("\"frameRate\""), std::string("\"best\": ") + (best ? "true" : "false") + ", ");
        WriteText(dir / (best ? "best.lattifold" : "nearest.lattifold"), text);
    }
    const std::vector<std::string> render = {"render", "layer.png", "--mesh", "left.lmesh", "--replace-keyframes"};
    // Each output and the file it must equal.
    const std::vector<std::pair<std::vector<std::string>, std::string>> choices = {
        {{"-o", "plain.png", "--nearest"}, "plain.png"},
        {{"-o", "best.png", "--best"}, "best.png"},
        {{"-o", "default.png"}, "best.png"},
        {{"-o", "saved-nearest.png", "--project", "nearest.lattifold"}, "plain.png"},
        {{"-o", "saved-best.png", "--project", "best.lattifold"}, "best.png"},
        {{"-o", "over-nearest.png", "--project", "nearest.lattifold", "--best"}, "best.png"},
        {{"-o", "over-best.png", "--project", "best.lattifold", "--nearest"}, "plain.png"},
    };
    std::vector<std::vector<std::string>> commands;
    for (const auto& [args, same] : choices) {
        commands.push_back(render);
        commands.back().insert(commands.back().end(), args.begin(), args.end());
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < choices.size(); ++i) {
        ASSERT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        EXPECT_EQ(ReadBytes(dir / choices[i].first[1]), ReadBytes(dir / choices[i].second)) << choices[i].first[1];
    }
    EXPECT_EQ(dir.Run({"render", "layer.png", "-o", "x.png", "--best", "--nearest"}).status, 2);
    const Pixels plain = ReadImage(dir / "plain.png"), best = ReadImage(dir / "best.png");
    EXPECT_GT(Compare(plain, best).maximum, 0.1f);
    ASSERT_EQ(plain.channels, 4);
    ASSERT_EQ(best.channels, 4);
    // Colours as 8-bit triples.
    const auto colour = [](const Pixels& p, int x, int y) {
        return std::array<long, 3>{std::lround(p.at(x, y, 0) * 255), std::lround(p.at(x, y, 1) * 255),
                                   std::lround(p.at(x, y, 2) * 255)};
    };
    std::set<std::array<long, 3>> layerColours;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            layerColours.insert({std::lround(Pattern(x, y, 0) * 255), std::lround(Pattern(x, y, 1) * 255),
                                 std::lround(Pattern(x, y, 2) * 255)});
    for (int y = 0; y < plain.height; ++y)
        for (int x = 0; x < plain.width; ++x) {
            const float alpha = plain.at(x, y, 3);
            ASSERT_TRUE(alpha == 0.0f || alpha == 1.0f) << "partly covered at " << x << ", " << y;
            if (alpha == 1.0f) {
                ASSERT_TRUE(layerColours.count(colour(plain, x, y)))
                    << "a colour of no layer pixel at " << x << ", " << y;
            }
        }
    int partlyCovered = 0, newColours = 0;
    for (int y = 0; y < best.height; ++y)
        for (int x = 0; x < best.width; ++x) {
            const float alpha = best.at(x, y, 3);
            partlyCovered += alpha > 0.0f && alpha < 1.0f;
            newColours += alpha == 1.0f && !layerColours.count(colour(best, x, y));
        }
    // Fading pixels along the outline of the 50 x 30 box (90 of them as
    // rendered now); most opaque pixels lie between layer pixels.
    EXPECT_GT(partlyCovered, 50);
    EXPECT_GT(newColours, 500);
}

// A zone plate squeezed to a sixth of its width: the default render (best
// quality) lands close to the exact area average of each 6 x 1 block, as an
// area resize does; nearest aliases the rings into other rings.
TEST_F(Render, TheDefaultRenderOfASqueezeIsAreaFiltered) {
    constexpr int kW = 720, kH = 24;
    const auto zone = [](int x, int y, int c) {
        const double dx = x + 0.5, dy = y + 0.5 - kH / 2.0;
        return c == 3 ? 1.0f : static_cast<float>(0.5 + 0.5 * std::cos(M_PI * (dx * dx + dy * dy) / (2.0 * kW)));
    };
    WriteImage(dir / "zone.tif", kW, kH, 4, OIIO::TypeDesc::FLOAT, zone);
    Mesh squeeze = IdentityMesh(1);
    for (auto& v : squeeze.vertices)
        for (int k = 0; k < 10; k += 2)
            v[k] /= 6;
    WriteBytes(dir / "squeeze.lmesh", Stored(squeeze));
    const auto outcomes =
        dir.RunAll({{"render", "zone.tif", "-o", "best.tif", "--mesh", "squeeze.lmesh", "--crop"},
                    {"render", "zone.tif", "-o", "nearest.tif", "--mesh", "squeeze.lmesh", "--crop", "--nearest"}});
    // PSNR of the squeezed picture's interior (a column from its outline) against the block means.
    const auto psnr = [&](const Pixels& p) {
        double sum = 0;
        int n = 0;
        for (int y = 1; y < kH - 1; ++y)
            for (int x = 1; x < kW / 6 - 1; ++x) {
                double mean = 0;
                for (int k = 0; k < 6; ++k)
                    mean += zone(6 * x + k, y, 0) / 6.0;
                sum += (p.at(x, y, 0) - mean) * (p.at(x, y, 0) - mean);
                ++n;
            }
        return 10 * std::log10(n / sum);
    };
    for (const Outcome& o : outcomes)
        ASSERT_EQ(o.status, 0) << o.err;
    const double best = psnr(ReadImage(dir / "best.tif")), nearest = psnr(ReadImage(dir / "nearest.tif"));
    std::printf("squeeze of a zone plate to 1/6 against the area average: default %.1f dB, nearest %.1f dB\n", best,
                nearest);
    EXPECT_GT(best, 40.0);
    EXPECT_LT(nearest, 25.0);
}

TEST_F(Render, EffectErrorsInTheHostLanguage) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> env;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, {}, "Bad parameter"},
        {{"--lang", "de"}, {}, "Ungültiger Parameter"},
        {{"--lang", "fr"}, {}, "Paramètre incorrect"},
        {{}, {"LANG=de_DE.UTF-8"}, "Ungültiger Parameter"},
        {{"--lang", "en"}, {"LANG=de_DE.UTF-8"}, "Bad parameter"},
        {{"--lang", "ja"}, {}, "不良なパラメータ"}, // written by the effect in code page 932
    };
    std::vector<std::vector<std::string>> commands, envs;
    for (const Case& c : cases) {
        std::vector<std::string> args = {"render", "layer.png", "-o", "out.png", "--mesh", "far.lmesh"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        commands.push_back(args);
        envs.push_back(c.env);
    }
    const auto outcomes = dir.RunAll(commands, envs);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.message);
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(OneErrorLine(o));
        EXPECT_EQ(o.err.rfind("lattifold: far.lmesh: vertex row 0, column 0 ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("(" + c.message + ")"), std::string::npos) << o.err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// A mesh the effect cannot place is named, with the point, its value and the
// limit, not the image.
TEST_F(Render, MeshesBeyondReachNameThePoint) {
    Mesh huge = IdentityMesh(1);
    huge.vertices[1][0] = 1e9f; // vertex row 0, column 1, "point" x
    Mesh nan = IdentityMesh(1);
    nan.vertices[2][5] = std::nanf(""); // vertex row 1, column 0, "right" y
    Mesh wide = IdentityMesh(1);
    ShiftColumn(wide, 0, -380.0f); // 15200 pixels out on each side: each point within reach, not both
    ShiftColumn(wide, 1, 380.0f);
    WriteBytes(dir / "huge.lmesh", Stored(huge));
    WriteBytes(dir / "nan.lmesh", Stored(nan));
    WriteBytes(dir / "wide.lmesh", Stored(wide));
    Mesh far = IdentityMesh(1);
    ShiftColumn(far, 0, -2000.0f);
    WriteText(dir / "p.lattifold", ProjectText("layer.png", 24, {{0, IdentityMesh(1)}, {1, far}}));
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--mesh", "far.lmesh"},
         "far.lmesh: vertex row 0, column 0 \"point\" x -2000 is -80000 pixels from the layer's left edge; the output "
         "reaches 30000 pixels at most, x within ±750 (Bad parameter)"},
        {{"--mesh", "huge.lmesh"}, "huge.lmesh: vertex row 0, column 1 \"point\" x 1e+09 is 4e+10 pixels"},
        {{"--mesh", "nan.lmesh"},
         "nan.lmesh: vertex row 1, column 0: \"right\" y is NaN; every coordinate must be a number"},
        {{"--mesh", "wide.lmesh"},
         "wide.lmesh: the mesh spans 30440 pixels across, from vertex row 0, column 0 \"point\" x -380 "
         "to vertex row 0, column 1 \"point\" x 381; the output may be 30000 pixels wide at most"},
        {{"--project", "p.lattifold", "--time", "1"},
         "p.lattifold: the mesh at 1 s: vertex row 0, column 0 \"point\" x -2000"},
    };
    std::vector<std::vector<std::string>> commands;
    for (const auto& c : cases) {
        std::vector<std::string> args = {"render", "layer.png", "-o", "out.png"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        commands.push_back(args);
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].message);
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_TRUE(OneErrorLine(outcomes[i]));
        EXPECT_EQ(outcomes[i].err.rfind("lattifold: " + cases[i].message, 0), 0u) << outcomes[i].err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

// A mesh laid out by a smooth map of the layer: each vertex and its handles
// where the map sends them.
template <typename F> Mesh MappedMesh(int cells, F map) {
    Mesh m = IdentityMesh(cells);
    for (auto& v : m.vertices)
        for (int k = 0; k < 10; k += 2) {
            const auto [x, y] = map(v[k], v[k + 1]);
            v[k] = x;
            v[k + 1] = y;
        }
    return m;
}

// A frame's work is bounded: meshes thrown many layer widths out, whose
// patches sweep the output over and over, are refused at once, naming the
// mesh; heavy real warps at Quality 10 and best quality on a 4K layer stay
// well inside, and so do accordions of many pleats squeezed into a quarter
// of the layer and a jumble of handles thrown a cell or two from their
// points, however small the output they fold over.
TEST_F(Render, FramesBeyondTheWorkBoundAreRefusedNamingTheMesh) {
    const Mesh thrown = ThrownMesh(10);
    Mesh pulled = IdentityMesh(31); // every right handle 30 layer widths out
    for (auto& v : pulled.vertices)
        v[4] += 30;
    WriteImage(dir / "wide.png", 320, 180, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteBytes(dir / "thrown.lmesh", Stored(thrown));
    WriteBytes(dir / "pulled.lmesh", Stored(pulled));
    WriteText(dir / "thrown.lattifold", ProjectText("wide.png", 24, {{0, IdentityMesh(31)}, {1, thrown}}));
    const std::string cause = "the mesh's patches sweep more than a frame may draw";

    const auto swirl = [](float x, float y) {
        const float cx = x - 0.5f, cy = y - 0.5f, a = 6 * std::pow(std::max(0.0f, 1 - std::hypot(cx, cy) / 0.7f), 2);
        return std::pair{0.5f + cx * std::cos(a) - cy * std::sin(a), 0.5f + cx * std::sin(a) + cy * std::cos(a)};
    };
    const auto crumple = [](float x, float y) {
        const float k = 2 * float(M_PI);
        return std::pair{x + 0.25f * std::sin(k * 3 * y) * std::sin(k * 2 * x),
                         y + 0.25f * std::sin(k * 3 * x) * std::cos(k * 2 * y)};
    };
    const auto fan = [](float x, float y) { // the layer folded eight times over itself
        const float t = x * 8, f = t - std::floor(t);
        return std::pair{0.33f + 0.33f * (int(std::floor(t)) % 2 ? 1 - f : f) + 0.02f * y, y};
    };
    WriteBytes(dir / "swirl.lmesh", Stored(MappedMesh(31, swirl)));
    WriteBytes(dir / "crumple.lmesh", Stored(MappedMesh(31, crumple)));
    WriteBytes(dir / "fan.lmesh", Stored(MappedMesh(31, fan)));
    for (const int pleats : {20, 30}) // zigzag across a quarter of the layer's width
        WriteBytes(dir / ("accordion" + std::to_string(pleats) + ".lmesh"),
                   Stored(MappedMesh(31, [pleats](float x, float y) {
                       const float t = x * static_cast<float>(pleats), f = t - std::floor(t);
                       return std::pair{0.375f + 0.25f * (int(std::floor(t)) % 2 ? 1 - f : f), y};
                   })));
    WriteBytes(dir / "jumble.lmesh", Stored(ThrownMesh(0.05f)));

    const std::vector<std::string> best = {"--best", "--quality", "10"};
    const struct {
        std::vector<std::string> args;
        std::string refusal; // "": renders
    } cases[] = {
        {{"render", "wide.png", "-o", "out.png", "--mesh", "thrown.lmesh"}, "thrown.lmesh: " + cause},
        {{"render", "wide.png", "-o", "out.png", "--mesh", "thrown.lmesh", "--resolution", "half"},
         "thrown.lmesh: " + cause},
        // Handles 30 widths out in one direction only: a long, thin output
        // the patches cross once each, drawn in a fraction of a second.
        {{"render", "wide.png", "-o", "pulled.png", "--mesh", "pulled.lmesh"}, ""},
        {{"render", "wide.png", "-o", "out.png", "--project", "thrown.lattifold", "--time", "1"},
         "thrown.lattifold: the mesh at 1 s: " + cause},
        {{"bench", "--size", "3840x2160", "--frames", "1", "--mesh", "swirl.lmesh"}, ""},
        {{"bench", "--size", "3840x2160", "--frames", "1", "--mesh", "crumple.lmesh"}, ""},
        {{"bench", "--size", "3840x2160", "--frames", "1", "--mesh", "fan.lmesh"}, ""},
        {{"bench", "--size", "3840x2160", "--frames", "1", "--mesh", "accordion20.lmesh"}, ""},
        {{"bench", "--size", "3840x2160", "--frames", "1", "--mesh", "accordion30.lmesh"}, ""},
        {{"bench", "--size", "1920x1080", "--frames", "1", "--mesh", "jumble.lmesh"}, ""},
    };
    std::vector<std::vector<std::string>> commands;
    for (const auto& c : cases) {
        commands.push_back(c.args);
        commands.back().insert(commands.back().end(), best.begin(), best.end());
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].args[4] + " " + cases[i].args.back());
        if (cases[i].refusal.empty()) {
            EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
            continue;
        }
        EXPECT_EQ(outcomes[i].status, 1);
        EXPECT_TRUE(OneErrorLine(outcomes[i]));
        EXPECT_EQ(outcomes[i].err.rfind("lattifold: " + cases[i].refusal, 0), 0u) << outcomes[i].err;
    }
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST_F(Render, ProgressBarOnlyOnATerminal) {
    const Outcome quiet = dir.Run({"render", "layer.png", "-o", "out.png", "--mesh", "grid.lmesh"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out, "");

    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    // Our own hold on the terminal's other side keeps it open from before the
    // command starts until after it ends.
    const int side = open(ptsname(terminal), O_RDWR | O_NOCTTY);
    ASSERT_GE(side, 0);
    // One thread: its share is every shard, so even this small render reports.
    auto p = dir.Start({"render", "layer.png", "-o", "out.png", "--mesh", "grid.lmesh", "--threads", "1"}, {},
                       ptsname(terminal));
    std::string shown;
    char buffer[4096];
    // Read while it runs, so that the terminal never fills up.
    for (bool running = true; running;) {
        running = p->Running();
        pollfd ready{terminal, POLLIN, 0};
        while (poll(&ready, 1, running ? 20 : 0) > 0) {
            const ssize_t n = read(terminal, buffer, sizeof buffer);
            if (n <= 0) break;
            shown.append(buffer, static_cast<size_t>(n));
        }
    }
    close(side);
    close(terminal);
    EXPECT_EQ(p->Wait().status, 0);
    EXPECT_NE(shown.find("render ["), std::string::npos) << shown;
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("lattifold: "), std::string::npos) << shown;
}

} // namespace
} // namespace apptest
