// Output files appear whole or not at all: a failed run and a run stopped
// with Ctrl-C (SIGINT) leave an existing output untouched and no temporary
// file behind, and a stopped run exits with 130.
#include <functional>

#include "command.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;

class AtomicOutput : public ::testing::Test {
protected:
    void SetUp() override {
        // Work that takes seconds, so that a stop lands in the middle of it:
        // many motion-blur samples of a wavy mesh on one thread.
        WriteImage(dir / "layer.png", 600, 400, 4, OIIO::TypeDesc::UINT8, Pattern);
        Mesh wave = IdentityMesh(3);
        ShiftColumn(wave, 1, 0.05f);
        ShiftColumn(wave, 2, -0.05f);
        WriteBytes(dir / "wave.lmesh", Stored(wave));
        Mesh far = IdentityMesh(1);
        ShiftColumn(far, 0, -2000.0f);
        WriteBytes(dir / "far.lmesh", Stored(far));
        WriteText(dir / "out.png", "the previous output\n");
    }
    const std::vector<std::string> slow = {"--mesh", "wave.lmesh", "--best", "--motion-blur", "256", "--threads", "1"};

    // Starts a command, waits until it handles SIGINT (and `ready` holds),
    // then sends one SIGINT.
    Outcome Interrupt(
        std::vector<std::string> args, const std::function<bool()>& ready = [] { return true; }) {
        auto p = dir.Start(args);
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!(p->CatchesInterrupt() && ready()) && p->Running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        p->Signal(SIGINT);
        return p->Wait();
    }
    Scratch dir;
};

TEST_F(AtomicOutput, FailedRenderKeepsTheExistingOutput) {
    const auto before = dir.Files();
    for (const std::string output : {"out.png", "out.exr"}) {
        const Outcome o = dir.Run({"render", "layer.png", "-o", output, "--mesh", "far.lmesh", "--report", "r.json"});
        EXPECT_EQ(o.status, 1);
        EXPECT_TRUE(OneErrorLine(o));
    }
    EXPECT_EQ(ReadText(dir / "out.png"), "the previous output\n");
    EXPECT_EQ(dir.Files(), before);
}

TEST_F(AtomicOutput, InterruptedRenderExits130AndWritesNothing) {
    const auto before = dir.Files();
    std::vector<std::string> args = {"render", "layer.png", "-o", "out.png", "--report", "r.json"};
    args.insert(args.end(), slow.begin(), slow.end());
    // Most likely inside the render by then; a stop while reading ends the same way.
    const auto start = std::chrono::steady_clock::now();
    const Outcome o = Interrupt(args, [&] { return std::chrono::steady_clock::now() - start > 300ms; });
    EXPECT_EQ(o.status, 130);
    EXPECT_FALSE(o.signalled); // stopped through the effect, not killed
    EXPECT_EQ(o.err, "lattifold: stopped\n");
    EXPECT_EQ(ReadText(dir / "out.png"), "the previous output\n");
    EXPECT_EQ(dir.Files(), before);
}

TEST_F(AtomicOutput, InterruptedAnimationKeepsOnlyFinishedFrames) {
    WriteText(dir / "p.lattifold", ProjectText("layer.png", 24, {{0, IdentityMesh(1)}}));
    std::vector<std::string> args = {"animate",   "layer.png",   "-o",       "f%04d.png",
                                     "--project", "p.lattifold", "--frames", "0-9"};
    // Frames a tenth as long: the stop comes once the first one is written.
    args.insert(args.end(), {"--mesh", "wave.lmesh", "--best", "--motion-blur", "24", "--threads", "1"});
    const Outcome o = Interrupt(args, [&] { return fs::exists(dir / "f0000.png"); });
    EXPECT_EQ(o.status, 130);
    EXPECT_EQ(o.err, "lattifold: stopped\n");
    const auto files = dir.Files();
    std::vector<std::string> frames;
    for (const auto& name : files) {
        EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
        if (name.rfind("f0", 0) == 0) frames.push_back(name);
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_LT(frames.size(), 10u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], "f000" + std::to_string(i) + ".png");
        const Pixels frame = ReadImage(dir / frames[i]); // whole files only
        EXPECT_EQ(frame.width, 602);
        EXPECT_EQ(frame.height, 402);
    }
}

} // namespace
} // namespace apptest
