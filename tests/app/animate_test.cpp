// `lattifold animate`: frame ranges and names, keyframed meshes read at each
// frame's time, and motion blur.
#include <nlohmann/json.hpp>

#include "command.h"

namespace apptest {
namespace {

// Two mesh keyframes a second apart at 4 frames a second: the left edge moves
// 10 pixels out of a 40 x 30 layer, so the output grows from 42 to 52 wide.
class Animate : public ::testing::Test {
protected:
    void SetUp() override {
        WriteImage(dir / "layer.png", 40, 30, 4, OIIO::TypeDesc::UINT8, Pattern);
        Mesh moved = IdentityMesh(1);
        ShiftColumn(moved, 0, -0.25f);
        WriteText(dir / "p.lattifold", ProjectText("layer.png", 4, {{0, IdentityMesh(1)}, {1, moved}}));
        WriteText(dir / "still.lattifold", ProjectText("layer.png", 4, {{0, moved}}));
    }
    Outcome RunAnimate(std::vector<std::string> extra) {
        std::vector<std::string> args = {"animate", "layer.png", "--project", "p.lattifold"};
        args.insert(args.end(), extra.begin(), extra.end());
        return dir.Run(args);
    }
    std::vector<std::string> Frames(const std::string& prefix) const {
        std::vector<std::string> names;
        for (const auto& n : dir.Files())
            if (n.rfind(prefix, 0) == 0) names.push_back(n);
        return names;
    }
    Scratch dir;
};

TEST_F(Animate, RangesAndNames) {
    // Without --frames: from 0 to the last keyframe.
    const Outcome all = RunAnimate({"-o", "f%04d.png"});
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(Frames("f"), (std::vector<std::string>{"f0000.png", "f0001.png", "f0002.png", "f0003.png", "f0004.png"}));
    EXPECT_EQ(all.out, "f0000.png\nf0001.png\nf0002.png\nf0003.png\nf0004.png\n");

    // A render farm's slice, and an unpadded pattern in a folder.
    fs::create_directory(dir / "shots");
    ASSERT_EQ(RunAnimate({"-o", "g%d.png", "--frames", "2-3"}).status, 0);
    ASSERT_EQ(RunAnimate({"-o", "shots/h.%03d.exr", "--frames", "7"}).status, 0);
    EXPECT_EQ(Frames("g"), (std::vector<std::string>{"g2.png", "g3.png"}));
    EXPECT_TRUE(fs::exists(dir / "shots" / "h.007.exr"));
}

// --mesh would drop the project's mesh keyframes: refused, naming both,
// unless --replace-keyframes asks for it. A project without keyframes takes it.
TEST_F(Animate, MeshOverKeyframesNeedsReplaceKeyframes) {
    Mesh moved = IdentityMesh(1);
    ShiftColumn(moved, 0, -0.25f);
    WriteBytes(dir / "moved.lmesh", Stored(moved));
    const auto outcomes = dir.RunAll({
        {"animate", "layer.png", "--project", "p.lattifold", "--mesh", "moved.lmesh", "-o", "refused%d.png"},
        {"animate", "layer.png", "--project", "p.lattifold", "--mesh", "moved.lmesh", "--replace-keyframes", "-o",
         "r%d.png", "--frames", "0-1"},
        {"animate", "layer.png", "--project", "still.lattifold", "--mesh", "moved.lmesh", "-o", "s%d.png", "--frames",
         "0"},
        {"render", "layer.png", "--replace-keyframes", "-o", "alone.png"},
    });
    EXPECT_EQ(outcomes[0].status, 2);
    EXPECT_TRUE(OneErrorLine(outcomes[0]));
    EXPECT_EQ(outcomes[0].err.rfind(
                  "lattifold: p.lattifold: has 2 mesh keyframes, which --mesh moved.lmesh would replace", 0),
              0u)
        << outcomes[0].err;
    EXPECT_NE(outcomes[0].err.find("--replace-keyframes"), std::string::npos);
    EXPECT_TRUE(Frames("refused").empty());
    ASSERT_EQ(outcomes[1].status, 0) << outcomes[1].err;
    EXPECT_EQ(ReadImage(dir / "r0.png").width, 52); // the file's mesh, not the first keyframe
    EXPECT_EQ(ReadBytes(dir / "r0.png"), ReadBytes(dir / "r1.png"));
    EXPECT_EQ(outcomes[2].status, 0) << outcomes[2].err;
    EXPECT_EQ(outcomes[3].status, 2) << "--replace-keyframes without --mesh";
}

// Frames written on writer threads while the next render are the bytes one
// thread writes (OpenEXR and TIFF: but for the time stamp), named in order.
TEST_F(Animate, FramesWrittenAlongsideRenderingAreTheBytesOfOneThread) {
    for (const std::string ext : {"png", "exr", "tif", "jpg"}) {
        SCOPED_TRACE(ext);
        const Outcome one = RunAnimate({"-o", "one%d." + ext, "--frames", "0-6", "--threads", "1"});
        const Outcome many = RunAnimate({"-o", "many%d." + ext, "--frames", "0-6", "--threads", "4"});
        ASSERT_EQ(one.status, 0) << one.err;
        ASSERT_EQ(many.status, 0) << many.err;
        for (int f = 0; f <= 6; ++f) {
            const fs::path a = dir / ("many" + std::to_string(f) + "." + ext),
                           b = dir / ("one" + std::to_string(f) + "." + ext);
            if (ext == "png" || ext == "jpg") {
                EXPECT_EQ(ReadBytes(a), ReadBytes(b)) << "frame " << f;
                continue;
            }
            // OpenEXR and TIFF files carry the time they were written: their pixels and windows.
            const Pixels pa = ReadImage(a), pb = ReadImage(b);
            EXPECT_EQ(pa.values, pb.values) << "frame " << f;
            EXPECT_EQ(std::vector<int>({pa.x, pa.y, pa.width, pa.height, pa.fullWidth}),
                      std::vector<int>({pb.x, pb.y, pb.width, pb.height, pb.fullWidth}));
        }
        std::string names;
        for (int f = 0; f <= 6; ++f)
            names += "many" + std::to_string(f) + "." + ext + "\n";
        EXPECT_EQ(many.out, names);
    }
}

// A frame that cannot render ends the run with its error; the frames before
// it, some still being written when it failed, are all there.
TEST_F(Animate, FramesBeforeOneThatFailsAreWritten) {
    Mesh far = IdentityMesh(1);
    ShiftColumn(far, 0, -2000.0f); // 80000 pixels out: past the largest output
    WriteText(dir / "far.lattifold",
              ProjectText("layer.png", 24, {{0, IdentityMesh(1)}, {0.5, IdentityMesh(1)}, {0.55, far}}));
    std::string names;
    for (int f = 0; f <= 12; ++f)
        names += "out" + std::to_string(f) + ".png\n";
    for (const std::string threads : {"1", "4", "15"}) {
        SCOPED_TRACE(threads + " threads");
        for (const auto& n : Frames("out"))
            fs::remove(dir / n);
        const Outcome o = dir.Run({"animate", "layer.png", "--project", "far.lattifold", "-o", "out%d.png", "--frames",
                                   "0-23", "--threads", threads});
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(OneErrorLine(o)) << o.err;
        EXPECT_EQ(o.out, names) << o.err;
        EXPECT_EQ(Frames("out").size(), 13u);
    }
}

TEST_F(Animate, EachFrameReadsTheMeshAtItsTime) {
    ASSERT_EQ(RunAnimate({"-o", "f%d.png", "--frames", "0-6", "--report", "r.json"}).status, 0);
    const auto renders =
        dir.RunAll({{"render", "layer.png", "-o", "t0.5.png", "--project", "p.lattifold", "--time", "0.5"},
                    {"render", "layer.png", "-o", "n4.png", "--project", "p.lattifold", "--frame", "4"}});
    for (const auto& o : renders)
        ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadImage(dir / "f0.png").width, 42);
    EXPECT_EQ(ReadImage(dir / "f2.png").width, 47); // halfway
    EXPECT_EQ(ReadImage(dir / "f4.png").width, 52);
    EXPECT_EQ(ReadBytes(dir / "f2.png"), ReadBytes(dir / "t0.5.png"));
    EXPECT_EQ(ReadBytes(dir / "f4.png"), ReadBytes(dir / "n4.png"));
    // After the last keyframe the mesh holds.
    EXPECT_EQ(ReadBytes(dir / "f6.png"), ReadBytes(dir / "f4.png"));
    // The report has one entry a frame.
    const auto report = nlohmann::json::parse(ReadText(dir / "r.json"));
    ASSERT_EQ(report.size(), 7u);
    EXPECT_EQ(report[2]["frame"], 2);
    EXPECT_EQ(report[2]["file"], "f2.png");
    EXPECT_EQ(report[2]["width"], 47);
    EXPECT_EQ(report[4]["offsetX"], -10);
    EXPECT_GT(report[4]["shards"].get<int>(), 0);
}

// A keyframe's easing reaches animate and render alike: ease-in at half the
// time is the linear blend at a quarter (frame 1 of the linear project), hold
// keeps the first mesh until the next keyframe.
TEST_F(Animate, EasedKeyframesShapeEveryFrame) {
    auto doc = nlohmann::json::parse(ReadText(dir / "p.lattifold"));
    doc["mesh"]["keyframes"][0]["easing"] = "ease-in";
    WriteText(dir / "in.lattifold", doc.dump());
    doc["mesh"]["keyframes"][0]["easing"] = "hold";
    WriteText(dir / "hold.lattifold", doc.dump());
    const auto runs = dir.RunAll({
        {"animate", "layer.png", "--project", "p.lattifold", "-o", "f%d.png", "--frames", "0-4"},
        {"animate", "layer.png", "--project", "in.lattifold", "-o", "e%d.png", "--frames", "0-4"},
        {"render", "layer.png", "--project", "in.lattifold", "-o", "r2.png", "--frame", "2"},
        {"animate", "layer.png", "--project", "hold.lattifold", "-o", "h%d.png", "--frames", "0-4"},
    });
    for (const auto& o : runs)
        ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(ReadBytes(dir / "e2.png"), ReadBytes(dir / "f1.png"));
    EXPECT_EQ(ReadBytes(dir / "r2.png"), ReadBytes(dir / "f1.png"));
    EXPECT_NE(ReadBytes(dir / "e2.png"), ReadBytes(dir / "f2.png"));
    EXPECT_EQ(ReadBytes(dir / "h3.png"), ReadBytes(dir / "f0.png"));
    EXPECT_EQ(ReadBytes(dir / "h4.png"), ReadBytes(dir / "f4.png"));
    EXPECT_EQ(ReadBytes(dir / "e4.png"), ReadBytes(dir / "f4.png"));
}

// Smooth keys at uneven times (0, 1 and 1.5 s at 4 frames a second): each
// frame between them is the render of the mesh the formula gives, a cubic
// Hermite per float with Catmull-Rom tangents (one-sided at the ends).
TEST_F(Animate, SmoothKeyframesFollowTheFormula) {
    const std::vector<double> times{0, 1, 1.5};
    std::vector<Mesh> keys(3, IdentityMesh(1));
    ShiftColumn(keys[1], 0, -0.25f);
    ShiftColumn(keys[2], 0, -0.1f);
    ShiftColumn(keys[2], 1, 0.15f);
    const std::string cells = R"({"rows": {"value": 1}, "columns": {"value": 1}, "quality": {"value": 8}})";
    auto doc = nlohmann::json::parse(ProjectText("layer.png", 4, {{0, keys[0]}, {1, keys[1]}, {1.5, keys[2]}}, cells));
    for (auto& key : doc["mesh"]["keyframes"])
        key["easing"] = "smooth";
    WriteText(dir / "smooth.lattifold", doc.dump());
    const auto at = [&](double t) {
        const size_t k = t < times[1] ? 0 : 1;
        const double h = times[k + 1] - times[k], s = (t - times[k]) / h;
        Mesh m = keys[0];
        for (size_t v = 0; v < m.vertices.size(); ++v)
            for (size_t i = 0; i < 10; ++i) {
                const auto p = [&](size_t key) { return double(keys[key].vertices[v][i]); };
                const double m1 = k == 0 ? (p(1) - p(0)) / h : (p(2) - p(0)) / (times[2] - times[0]);
                const double m2 = k == 0 ? (p(2) - p(0)) / (times[2] - times[0]) : (p(2) - p(1)) / h;
                m.vertices[v][i] = float((2 * s * s * s - 3 * s * s + 1) * p(k) + (s * s * s - 2 * s * s + s) * h * m1 +
                                         (3 * s * s - 2 * s * s * s) * p(k + 1) + (s * s * s - s * s) * h * m2);
            }
        return m;
    };
    std::vector<std::vector<std::string>> runs{
        {"animate", "layer.png", "--project", "smooth.lattifold", "-o", "s%d.png", "--frames", "0-6", "--best"}};
    for (int frame : {1, 2, 3, 5}) {
        const std::string name = "at" + std::to_string(frame);
        WriteText(dir / (name + ".lattifold"), ProjectText("layer.png", 4, {{0, at(frame / 4.0)}}, cells));
        runs.push_back({"render", "layer.png", "--project", name + ".lattifold", "-o", name + ".png", "--best"});
    }
    for (const auto& o : dir.RunAll(runs))
        ASSERT_EQ(o.status, 0) << o.err;
    for (int frame : {1, 2, 3, 5}) {
        SCOPED_TRACE(frame);
        // The host rounds the same sum once to float; a last-bit difference
        // moves a bilinear sample by far less than a level.
        const Difference d = Compare(ReadImage(dir / ("s" + std::to_string(frame) + ".png")),
                                     ReadImage(dir / ("at" + std::to_string(frame) + ".png")));
        EXPECT_LE(d.maximum, 1.0f / 255) << d;
    }
}

// The recovery of a farm's failed task: only frames not completed by an
// earlier --skip-existing run are rendered again.
TEST_F(Animate, SkipExistingRendersOnlyWhatIsNotDone) {
    const std::vector<std::string> args = {"-o", "f%d.png", "--frames", "0-4", "--skip-existing"};
    ASSERT_EQ(RunAnimate(args).status, 0);
    EXPECT_TRUE(fs::exists(dir / ".f0.png.done"));
    const auto original = ReadBytes(dir / "f3.png");
    fs::remove(dir / "f1.png");            // a cancelled task never wrote it
    WriteBytes(dir / "f3.png", {1, 2, 3}); // replaced since by something else
    fs::remove(dir / ".f4.png.done");      // stopped between the rename and the marker
    const auto keptBefore = fs::last_write_time(dir / "f2.png");
    const Outcome again = RunAnimate(args);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "f1.png\nf3.png\nf4.png\n");
    EXPECT_EQ(fs::last_write_time(dir / "f2.png"), keptBefore);
    EXPECT_EQ(ReadBytes(dir / "f3.png"), original);
    // Every frame done now; without the flag everything is written again.
    EXPECT_EQ(RunAnimate(args).out, "");
    EXPECT_EQ(RunAnimate({"-o", "f%d.png", "--frames", "0-4"}).out, "f0.png\nf1.png\nf2.png\nf3.png\nf4.png\n");
    EXPECT_EQ(RunAnimate(args).out, "f0.png\nf1.png\nf2.png\nf3.png\nf4.png\n"); // their markers are stale
}

TEST_F(Animate, MotionBlur) {
    // A still mesh blurs to the plain render.
    const auto still =
        dir.RunAll({{"animate", "layer.png", "--project", "still.lattifold", "-o", "plain%d.png", "--frames", "1"},
                    {"animate", "layer.png", "--project", "still.lattifold", "-o", "blur%d.png", "--frames", "1",
                     "--motion-blur", "5"},
                    {"animate", "layer.png", "--project", "p.lattifold", "-o", "moving%d.png", "--frames", "2",
                     "--motion-blur", "5", "--shutter", "360", "--shutter-phase", "-180"}});
    for (const auto& o : still)
        ASSERT_EQ(o.status, 0) << o.err;
    const Difference d = Compare(ReadImage(dir / "plain1.png"), ReadImage(dir / "blur1.png"));
    EXPECT_LE(d.maximum, 1.0f / 255) << d;
    // A moving one covers every sample: frames 1.5 to 2.5 reach further out than frame 2 alone.
    EXPECT_GT(ReadImage(dir / "moving2.png").width, 47);
}

} // namespace
} // namespace apptest
