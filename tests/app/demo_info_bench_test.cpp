// The commands that need no input: `demo`, `info` in each language, and
// `bench`'s one JSON object.
#include <nlohmann/json.hpp>

#include "command.h"

namespace apptest {
namespace {

using Json = nlohmann::json;

// The two runs share one folder at the same time, so they must name different files. The first
// writes only demo.png, and the second supplies the unwarped source that demo.png is compared
// with, which relies on both runs starting from the same picture.
TEST(Demo, WritesAWarpedPictureWithNoInput) {
    Scratch dir;
    const auto outcomes = dir.RunAll({{"demo"}, {"demo", "-o", "warped.exr", "--source", "plain.png"}});
    ASSERT_EQ(outcomes[0].status, 0) << outcomes[0].err;
    ASSERT_EQ(outcomes[1].status, 0) << outcomes[1].err;
    EXPECT_EQ(outcomes[0].out.rfind("wrote demo.png", 0), 0u) << outcomes[0].out;
    // Files() returns sorted names, so this list must be in order too. It also shows that a run
    // without --source leaves no source picture behind.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"demo.png", "plain.png", "warped.exr"}));

    const Pixels demo = ReadImage(dir / "demo.png");
    const Pixels plain = ReadImage(dir / "plain.png");
    // A wrong size has to end the test here: the loops below read 1280 x 720 pixels through at(),
    // which checks no bounds.
    ASSERT_EQ(demo.width, 1280);
    ASSERT_EQ(demo.height, 720);
    EXPECT_EQ(demo.channels, 4);
    EXPECT_EQ(demo.type, OIIO::TypeDesc::UINT8);
    ASSERT_EQ(plain.width, 1280);
    // Clearly warped: much of the picture has moved.
    size_t moved = 0;
    // Counts pixels where a colour channel differs by more than 0.2, about 51 steps of 8 bits.
    // Alpha is left out.
    for (int y = 0; y < 720; ++y)
        for (int x = 0; x < 1280; ++x)
            for (int c = 0; c < 3; ++c)
                if (std::abs(demo.at(x, y, c) - plain.at(x, y, c)) > 0.2f) {
                    ++moved;
                    // Leaves only the channel loop, so a pixel counts once however many of its
                    // channels differ.
                    break;
                }
    // At least a fifth of the picture: more than 184320 of 921600 pixels.
    EXPECT_GT(moved, size_t{1280 * 720 / 5});
    EXPECT_EQ(ReadImage(dir / "warped.exr").width, 1280);
}

TEST(Info, RecordAndAboutTextInTheHostLanguage) {
    Scratch dir;
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
        // Texts that standard output must contain, in any order. The first also labels the case in
        // failure messages, so the list must not be empty.
        std::vector<std::string> shown;
    };
    // Environment() adds LANG=C only when a case sets no LANG itself, so the empty ones start from
    // English and the LANG=de_DE.UTF-8 case tests the variable without --lang. A text ending in a
    // newline also pins the end of its line.
    const std::vector<Case> cases = {
        {{"info"},
         {},
         {"category:     Distort", "entry point:  main", "Apply an n x m Coons warp", "  8  Rows: %1d  Columns: %1d",
          "  6  Geneva\n", "  4  Distortion Mesh\n", "  3  Quality: 1 to 10, default 8\n", "© 2026"}},
        {{"info", "--lang", "de"},
         {},
         {"category:     Verzerren", "Verzerrt ein Bild", "1031  German    Lattifold, Verzerren",
          " 10  Ungültiger Parameter", "  4  Verzerrungsgitter\n"}},
        {{"--lang", "de", "info"}, {}, {"category:     Verzerren"}},
        {{"info"}, {"LANG=de_DE.UTF-8"}, {"category:     Verzerren", "Verzerrt ein Bild"}},
        {{"info", "--lang", "fr"},
         {},
         {"category:     Déformation", "  3  Qualité: 1 to 10", "  4  Maillage de distortion\n"}},
        {{"info", "--lang", "ja"},
         {},
         {"category:     ディストーション", "Coonsワープ", "  6  Osaka\n", "  9  割り当てエラー",
          "  4  ディストーションメッシュ\n"}},
    };
    // Parallel lists: RunAll pairs them by index and returns outcomes in the same order, so
    // cases[i] belongs to outcomes[i].
    std::vector<std::vector<std::string>> commands, envs;
    for (const Case& c : cases) {
        commands.push_back(c.args);
        envs.push_back(c.env);
    }
    const auto outcomes = dir.RunAll(commands, envs);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(c.shown.front());
        ASSERT_EQ(o.status, 0) << o.err;
        for (const auto& text : c.shown)
            EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
    }
}

TEST(Bench, PrintsOneJsonObject) {
    Scratch dir;
    WriteImage(dir / "layer.png", 30, 20, 4, OIIO::TypeDesc::UINT8, Pattern);
    WriteBytes(dir / "fine.lmesh", Stored(IdentityMesh(15)));
    const auto outcomes = dir.RunAll({{"bench", "--size", "64x48", "--frames", "3", "--threads", "2"},
                                      {"bench", "layer.png", "--frames", "2", "--crop", "--report", "r.json"},
                                      {"bench", "--size", "64x48", "--frames", "1", "--mesh", "fine.lmesh"}});
    // Expected sizes in command order. The layer's 30 x 20 differs from the --size runs, so it can
    // only come from the file.
    const int sizes[3][2] = {{64, 48}, {30, 20}, {64, 48}};
    for (size_t i = 0; i < outcomes.size(); ++i) {
        const Outcome& o = outcomes[i];
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.out.find('\n'), o.out.size() - 1) << "one line: " << o.out;
        const Json r = Json::parse(o.out);
        for (const char* key : {"median_ms", "min_ms", "max_ms", "threads", "width", "height", "shards"})
            EXPECT_TRUE(r.contains(key)) << key;
        // Not strictly less: the run with a single frame has one time for all three.
        EXPECT_LE(r["min_ms"].get<double>(), r["median_ms"].get<double>());
        EXPECT_LE(r["median_ms"].get<double>(), r["max_ms"].get<double>());
        EXPECT_EQ(r["width"], sizes[i][0]);
        EXPECT_EQ(r["height"], sizes[i][1]);
        EXPECT_GT(r["shards"].get<int>(), 0);
    }
    EXPECT_EQ(Json::parse(outcomes[0].out)["threads"], 2);
    // The grid the frame was drawn on: the mesh's own, not the sliders'.
    EXPECT_EQ(Json::parse(outcomes[0].out)["rows"], 7);
    // IdentityMesh(15) stores 16 x 16 vertices, while the output counts the cells between them.
    EXPECT_EQ(Json::parse(outcomes[2].out)["rows"], 15);
    EXPECT_EQ(Json::parse(outcomes[2].out)["columns"], 15);
    // No image is written; a report describes the frame a render would write.
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"fine.lmesh", "layer.png", "r.json"}));
    const Json report = Json::parse(ReadText(dir / "r.json"));
    EXPECT_EQ(report["width"], 30);
    EXPECT_EQ(report["shards"], Json::parse(outcomes[1].out)["shards"]);
}

// A size at which the built-in mesh reaches past the largest output is
// refused before its test image is made (that took 3.5 GB and a minute).
TEST(Bench, ASizeTheMeshCannotReachIsRefusedFirst) {
    Scratch dir;
    const std::vector<std::string> args = {"bench", "--size", "29998x29998", "--frames", "1"};
    const Outcome o = dir.Run(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(OneErrorLine(o));
    EXPECT_EQ(o.err.rfind("lattifold: the built-in mesh at --size 29998x29998: vertex row ", 0), 0u) << o.err;
    // A second run, because PeakKilobytes drops the command's output and Run's outcome is needed
    // for the message.
    const long peak = PeakKilobytes(args, dir.work());
    // PeakKilobytes returns -1 when the fork or wait fails, which the upper limit alone would
    // accept.
    EXPECT_GT(peak, 0);
    // The limit is 1 GiB. The size asked for has about 900 million pixels, so an image of even two
    // bytes a pixel, once filled, would exceed it.
    EXPECT_LT(peak, 1024 * 1024) << "kilobytes";
}

} // namespace
} // namespace apptest
