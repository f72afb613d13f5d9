// Writing where writing goes wrong: a full disk, a stop signal while the
// command works, and a file that is replaced (its mode, a symbolic link in
// its place, a name near the file system's limit). A failed or stopped
// command exits with its status and one line, keeps the old file as it was
// and leaves no temporary file; a replaced file keeps what it was.
#include <sys/mount.h>
#include <sys/stat.h>

#include "app/command.h"
#include "minihost/project.h"
#include "watchdog.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using apptest::Outcome;

const std::string kOld = "the previous file\n";

std::vector<std::string> Names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t Mode(const fs::path& file) {
    struct stat info {};
    return stat(file.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

class WriteFaults : public ::testing::Test {
protected:
    void SetUp() override {
        apptest::WriteImage(dir / "layer.png", 600, 400, 4, OIIO::TypeDesc::UINT8, apptest::Pattern);
        // Noise does not compress: far larger than the small disk below.
        apptest::WriteImage(dir / "noise.png", 400, 300, 4, OIIO::TypeDesc::UINT8, [](int x, int y, int c) {
            uint32_t h = uint32_t(x) * 73856093u ^ uint32_t(y) * 19349663u ^ uint32_t(c) * 83492791u;
            h ^= h >> 13;
            h *= 0x5bd1e995u;
            return float((h ^ h >> 15) & 255) / 255.0f;
        });
        apptest::Mesh wave = apptest::IdentityMesh(3);
        apptest::ShiftColumn(wave, 1, 0.05f);
        apptest::WriteBytes(dir / "wave.lmesh", apptest::Stored(wave));
    }
    apptest::Scratch dir;
};

// A disk that fills up while the image is written: every format fails with
// the cause, the old file stays, nothing else is left on the disk.
TEST_F(WriteFaults, AFullDiskFailsTheWrite) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    const fs::path full = dir / "full";
    fs::create_directories(full);
    // Room for the old files and a little more, far less than any image.
    if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=48k") != 0)
        GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
    } unmount{full};

    const std::vector<std::vector<std::string>> commands = {
        {"demo", "-o", "full/out.png"},
        {"demo", "-o", "full/out.jpg"},
        {"demo", "-o", "full/out.tif"},
        {"demo", "-o", "full/out.exr"},
        {"demo", "-o", "full/out.dpx"},
        {"render", "noise.png", "-o", "full/out.png", "--report", "full/report.json"},
        {"render", "noise.png", "-o", "full/out.jpg", "--mesh", "wave.lmesh", "--best"},
    };
    for (const auto& args : commands) {
        const std::string output = args[2] == "-o" ? args[3] : args[2];
        SCOPED_TRACE(args[0] + " -o " + output);
        for (const char* ext : {".png", ".jpg", ".tif", ".exr", ".dpx"})
            apptest::WriteText(full / (std::string("out") + ext), kOld);
        const auto before = Names(full);
        const Outcome o = dir.Run(args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(apptest::OneErrorLine(o));
        EXPECT_NE(o.err.find(output + ": cannot write: No space left on device"), std::string::npos) << o.err;
        EXPECT_TRUE(apptest::ReadText(dir / output) == kOld) << "the old file was replaced";
        EXPECT_EQ(Names(full), before);
    }
}

// SIGTERM and SIGHUP stop the command as Ctrl-C does: it unwinds, removes its
// temporary file and exits with 128 + the signal; a second signal of any of
// them ends it at once, still without a temporary file.
TEST_F(WriteFaults, StopSignalsLeaveNoTemporaryFile) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "signals of the command, checked without ThreadSanitizer";
    reliability::Watchdog watchdog(std::chrono::seconds(240));
    reliability::Watchdog::Scope guard(watchdog, "the stopped commands");
    apptest::WriteText(dir / "out.png", kOld);
    const auto before = dir.Files();
    // Seconds of work, so that the signal lands inside it.
    const std::vector<std::string> slow = {"render", "layer.png",     "-o",  "out.png",   "--mesh", "wave.lmesh",
                                           "--best", "--motion-blur", "256", "--threads", "1"};
    struct Case {
        std::vector<int> signals;
        int status;
    };
    // Pairs are sent lowest number first: two signals pending at once are taken
    // lowest first, so only that order gives one outcome on a loaded machine.
    for (const Case& c : {Case{{SIGTERM}, 143}, Case{{SIGHUP}, 129}, Case{{SIGINT}, 130}, Case{{SIGINT, SIGTERM}, 130},
                          Case{{SIGHUP, SIGINT}, 129}}) {
        SCOPED_TRACE("signals " + std::to_string(c.signals[0]) + (c.signals.size() > 1 ? " and a second" : ""));
        auto p = dir.Start(slow);
        const auto start = std::chrono::steady_clock::now();
        while (p->Running() && !(p->CatchesInterrupt() && std::chrono::steady_clock::now() - start > 300ms))
            std::this_thread::sleep_for(5ms);
        for (const int sig : c.signals) {
            p->Signal(sig);
            std::this_thread::sleep_for(10ms);
        }
        const Outcome o = p->Wait();
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_FALSE(o.signalled);
        if (c.signals.size() == 1) {
            EXPECT_EQ(o.err, "lattifold: stopped\n");
        }
        EXPECT_TRUE(apptest::ReadText(dir / "out.png") == kOld);
        EXPECT_EQ(dir.Files(), before);
    }
}

// A replaced file keeps its mode; a symbolic link is written through to its
// target, beside the target, and stays a link; a name near the limit still
// finds a temporary name.
TEST_F(WriteFaults, AReplacedFileKeepsWhatItWas) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    fs::create_directories(dir / "elsewhere");
    const auto convert = [&](const std::string& to) { return dir.Run({"mesh", "convert", "wave.lmesh", to}); };

    apptest::WriteText(dir / "private.png", kOld);
    chmod((dir / "private.png").c_str(), 0600);
    apptest::WriteText(dir / "shared.json", kOld);
    chmod((dir / "shared.json").c_str(), 0664);
    EXPECT_EQ(dir.Run({"render", "layer.png", "-o", "private.png"}).status, 0);
    EXPECT_EQ(Mode(dir / "private.png"), 0600u);
    EXPECT_EQ(convert("shared.json").status, 0);
    EXPECT_EQ(Mode(dir / "shared.json"), 0664u);

    // Through a link, relative and absolute, to a file that exists or not yet.
    apptest::WriteText(dir / "elsewhere/mesh.json", kOld);
    chmod((dir / "elsewhere/mesh.json").c_str(), 0640);
    fs::create_symlink("elsewhere/mesh.json", dir / "link.json");
    fs::create_symlink(dir / "elsewhere/new.png", dir / "dangling.png");
    fs::create_symlink("link.json", dir / "link-to-link.json");
    for (const std::string name : {"link.json", "link-to-link.json"}) {
        SCOPED_TRACE(name);
        const Outcome o = convert(name);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(fs::is_symlink(dir / name));
        EXPECT_NE(apptest::ReadText(dir / "elsewhere/mesh.json").find("lattifold-mesh"), std::string::npos);
        EXPECT_EQ(Mode(dir / "elsewhere/mesh.json"), 0640u);
    }
    EXPECT_EQ(dir.Run({"render", "layer.png", "-o", "dangling.png"}).status, 0);
    EXPECT_TRUE(fs::is_symlink(dir / "dangling.png"));
    EXPECT_EQ(apptest::ReadImage(dir / "elsewhere/new.png").width, 602);
    EXPECT_EQ(Names(dir / "elsewhere"), (std::vector<std::string>{"mesh.json", "new.png"}));

    // The host's own writer (projects) does the same.
    fs::create_symlink("elsewhere/p.lattifold", dir / "p.lattifold");
    apptest::WriteText(dir / "elsewhere/p.lattifold", kOld);
    chmod((dir / "elsewhere/p.lattifold").c_str(), 0600);
    const std::string text = "{}\n";
    minihost::WriteFileAtomically(dir / "p.lattifold",
                                  std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    EXPECT_TRUE(fs::is_symlink(dir / "p.lattifold"));
    EXPECT_EQ(apptest::ReadText(dir / "elsewhere/p.lattifold"), text);
    EXPECT_EQ(Mode(dir / "elsewhere/p.lattifold"), 0600u);

    // 250 characters: the usual temporary name would pass the limit of 255.
    const std::string longName = std::string(245, 'n') + ".json";
    const Outcome o = convert(longName);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(fs::exists(dir / longName));
    for (const auto& name : dir.Files())
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

} // namespace
