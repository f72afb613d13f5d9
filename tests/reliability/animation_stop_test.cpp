// `lattifold animate` stopped with Ctrl-C at every frame: the command exits
// 130 with one line, every frame it wrote is whole and the same as in an
// unstopped run, it listed exactly those, and no temporary file is left.
#include <thread>

#include "app/command.h"
#include "fixture.h"
#include "minihost/project.h"
#include "watchdog.h"

namespace {

namespace fs = std::filesystem;
using apptest::Outcome;
using apptest::Scratch;

class AnimationStop : public reliability::ModuleTest {
protected:
    // Frames 0 to kLast; under ThreadSanitizer the command itself runs slowly, so fewer.
    static constexpr int kLast = reliability::kThreadSanitizer ? 2 : 5;

    void SetUp() override {
        ModuleTest::SetUp();
        // Large enough that a frame takes a while on one thread, so the stop
        // lands in the frame after the one just seen.
        apptest::WriteImage(dir / "layer.png", 480, 360, 4, OIIO::TypeDesc::UINT8, apptest::Pattern);
        minihost::Instance instance(effect);
        instance.SetSlider(ParamRows, 6);
        instance.SetSlider(ParamColumns, 6);
        for (const auto& [time, mesh] : {std::pair{0.0, reliability::Jittered(7, 7, 0.02f, 1)},
                                         std::pair{kLast / 24.0, reliability::Jittered(7, 7, 0.08f, 2)}}) {
            minihost::MeshValue value(effect, effect->UnflattenValue(reliability::Stored(mesh)));
            instance.SetMeshKeyframe(time, value.get());
        }
        minihost::SaveProject(dir / "p.lattifold", instance, {"layer.png", 24});
    }

    std::vector<std::string> Args() const {
        return {"animate",
                "layer.png",
                "--project",
                "p.lattifold",
                "-o",
                "f%04d.png",
                "--best",
                "--threads",
                "1",
                "--frames",
                "0-" + std::to_string(kLast)};
    }
    static std::string Frame(int n) {
        char name[32];
        std::snprintf(name, sizeof name, "f%04d.png", n);
        return name;
    }
    // Frame files now in the folder, in order; every other name (a temporary) is a failure.
    std::vector<std::string> Frames() const {
        std::vector<std::string> frames;
        for (const std::string& name : dir.Files()) {
            if (name == "layer.png" || name == "p.lattifold") continue;
            if (name.size() == 9 && name[0] == 'f' && name.ends_with(".png"))
                frames.push_back(name);
            else
                ADD_FAILURE() << "left behind: " << name;
        }
        return frames;
    }
    void RemoveFrames() const {
        for (int n = 0; n <= kLast; ++n)
            fs::remove(dir / Frame(n));
    }

    Scratch dir;
};

TEST_F(AnimationStop, AtEveryFrame) {
    const Outcome full = dir.Run(Args());
    ASSERT_EQ(full.status, 0) << full.err;
    std::vector<std::vector<uint8_t>> reference;
    for (int n = 0; n <= kLast; ++n)
        reference.push_back(apptest::ReadBytes(dir / Frame(n)));
    RemoveFrames();

    reliability::Watchdog watchdog(std::chrono::seconds(120));
    int stops = 0;
    std::string kept; // frames each stopped run left, for the log
    // k = 0: the stop comes before any frame is written.
    for (int k = 0; k <= kLast; ++k) {
        SCOPED_TRACE("stop after frame file " + std::to_string(k) + " appeared");
        reliability::Watchdog::Scope guard(watchdog, "animate stopped at frame " + std::to_string(k));
        // A loaded machine may let the command finish before the signal lands; try again then.
        Outcome o;
        for (int attempt = 0; attempt < 3; ++attempt) {
            RemoveFrames();
            auto process = dir.Start(Args());
            while (process->Running() && !process->CatchesInterrupt())
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            if (k > 0)
                while (process->Running() && !fs::exists(dir / Frame(k - 1)))
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            process->Signal(SIGINT);
            o = process->Wait();
            if (o.status != 0) break;
        }
        ASSERT_FALSE(o.signalled) << o.err;
        ASSERT_EQ(o.status, 130) << o.err;
        EXPECT_EQ(o.err, "lattifold: stopped\n");
        ++stops;

        const std::vector<std::string> frames = Frames();
        kept += " " + std::to_string(frames.size());
        ASSERT_GE(frames.size(), size_t(k));
        ASSERT_LE(frames.size(), size_t(kLast));
        std::string listed;
        for (size_t n = 0; n < frames.size(); ++n) {
            EXPECT_EQ(frames[n], Frame(int(n))) << "frames written out of order";
            EXPECT_EQ(apptest::ReadBytes(dir / frames[n]), reference[n]) << frames[n] << " differs";
            listed += frames[n] + "\n";
        }
        EXPECT_EQ(o.out, listed) << "the frames listed are not the frames written";
    }
    std::printf("animation stop points tried: %d (frames kept:%s)\n", stops, kept.c_str());
}

} // namespace
