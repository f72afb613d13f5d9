// Writing where writing goes wrong: a full disk, a stop signal while the
// command works, and a file that is replaced (its mode, a symbolic link in
// its place, a name near the file system's limit). A failed or stopped
// command exits with its status and one line, keeps the old file as it was
// and leaves no temporary file; a replaced file keeps what it was.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <future>

#include <nlohmann/json.hpp>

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
    // New content drops the setuid and setgid bits, keeping the rest.
    apptest::WriteText(dir / "tool.json", kOld);
    chmod((dir / "tool.json").c_str(), 06755);
    EXPECT_EQ(convert("tool.json").status, 0);
    EXPECT_EQ(Mode(dir / "tool.json"), 0755u);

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

// A target that is not a regular file is written into, never replaced:
// devices (made here with the numbers of /dev/null and /dev/full) and a FIFO
// stay what they were, the FIFO's reader gets the whole output, and a device
// that refuses the bytes fails the command with the cause.
TEST_F(WriteFaults, ATargetThatIsNotAFileIsWrittenInto) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    const auto kind = [](const fs::path& file) {
        struct stat info {};
        if (lstat(file.c_str(), &info) != 0) return std::string("missing");
        return std::string(S_ISCHR(info.st_mode) ? "device" : S_ISFIFO(info.st_mode) ? "fifo" : "other");
    };
    if (geteuid() == 0) {
        for (const char* name : {"sink.png", "sink.json", "sink.exr", "f0001.png", "full.json"})
            ASSERT_EQ(mknod((dir / name).c_str(), S_IFCHR | 0666,
                            std::string(name) == "full.json" ? makedev(1, 7) : makedev(1, 3)),
                      0)
                << std::strerror(errno);
        const int probe = open((dir / "sink.json").c_str(), O_WRONLY);
        if (probe >= 0) {
            close(probe);
            struct Case {
                std::vector<std::string> args;
                int status;
                std::string error;
            };
            const std::vector<Case> cases = {
                {{"render", "layer.png", "-o", "sink.png", "--report", "sink.json"}, 0, ""},
                {{"mesh", "convert", "wave.lmesh", "sink.json"}, 0, ""},
                {{"mesh", "resample", "wave.lmesh", "-o", "sink.json", "--rows", "2", "--columns", "2"}, 0, ""},
                {{"stmap", "layer.png", "-o", "sink.exr"}, 0, ""},
                {{"mesh", "convert", "wave.lmesh", "full.json"},
                 1,
                 "lattifold: full.json: cannot write: No space left on device\n"},
            };
            for (const Case& c : cases) {
                SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]);
                const Outcome o = dir.Run(c.args);
                EXPECT_EQ(o.status, c.status) << o.err;
                if (!c.error.empty()) {
                    EXPECT_EQ(o.err, c.error);
                }
            }
            apptest::WriteText(dir / "p.lattifold",
                               apptest::ProjectText("layer.png", 24, {{0, apptest::IdentityMesh(1)}}));
            const Outcome o = dir.Run({"animate", "layer.png", "-o", "f%04d.png", "--project", "p.lattifold",
                                       "--frames", "0-2", "--skip-existing"});
            EXPECT_EQ(o.status, 0) << o.err;
            for (const char* name : {"sink.png", "sink.json", "sink.exr", "f0001.png", "full.json"})
                EXPECT_EQ(kind(dir / name), "device") << name;
            EXPECT_EQ(apptest::ReadImage(dir / "f0002.png").width, 602);
        } else {
            std::printf("devices cannot be opened in %s: %s\n", dir.work().c_str(), std::strerror(errno));
        }
    }

    // A FIFO, as a shell's `>` would: the reader sees the report once, whole.
    ASSERT_EQ(mkfifo((dir / "pipe.json").c_str(), 0600), 0);
    auto reader = std::async(std::launch::async, [&] { return apptest::ReadText(dir / "pipe.json"); });
    const Outcome o = dir.Run({"render", "layer.png", "-o", "out.png", "--report", "pipe.json"});
    EXPECT_EQ(o.status, 0) << o.err;
    if (o.status != 0) close(open((dir / "pipe.json").c_str(), O_WRONLY | O_NONBLOCK)); // frees the reader
    const std::string report = reader.get();
    EXPECT_EQ(nlohmann::json::parse(report, nullptr, false).value("width", 0), 602) << report;
    EXPECT_EQ(kind(dir / "pipe.json"), "fifo");
    for (const auto& name : dir.Files())
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// Inputs that are not regular files are refused by name at once: a FIFO
// would block the open, /dev/zero would never end the format probe.
TEST_F(WriteFaults, AnInputThatIsNotAFileIsRefused) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    reliability::Watchdog watchdog(std::chrono::seconds(60));
    reliability::Watchdog::Scope guard(watchdog, "inputs that are not files");
    for (const char* name : {"fifo.png", "fifo.json", "fifo.lmesh"})
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / "zero.png");
    fs::create_symlink("/dev/zero", dir / "zero.lmesh");
    apptest::WriteText(dir / "p.lattifold", apptest::ProjectText("fifo.png", 24, {{0, apptest::IdentityMesh(1)}}));
    struct Case {
        std::vector<std::string> args;
        std::string named;
    };
    const std::vector<Case> cases = {
        {{"render", "fifo.png", "-o", "out.png"}, "fifo.png"},
        {{"render", "zero.png", "-o", "out.png"}, "zero.png"},
        {{"render", "/dev/zero", "-o", "out.png"}, "/dev/zero"},
        {{"render", "layer.png", "-o", "out.png", "--mesh", "fifo.json"}, "fifo.json"},
        {{"render", "layer.png", "-o", "out.png", "--mesh", "fifo.lmesh"}, "fifo.lmesh"},
        {{"mesh", "info", "zero.lmesh"}, "zero.lmesh"},
        {{"edit", "fifo.png"}, "fifo.png"},
        {{"farm", "slurm", "--project", "p.lattifold", "--frames", "0-3", "-o", "f%04d.png"}, "fifo.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const Outcome o = dir.Run(c.args);
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_TRUE(apptest::OneErrorLine(o));
        EXPECT_NE(o.err.find(c.named + ": not a regular file"), std::string::npos) << o.err;
    }
}

// A killed writer's temporaries (they name its host and process) are removed
// by the next run writing into the folder, --skip-existing too; a running
// writer's, another host's and files that only look alike stay.
TEST_F(WriteFaults, AKilledRunsTemporariesAreClearedByTheNext) {
    if (reliability::kThreadSanitizer) GTEST_SKIP() << "file handling has no threads to check";
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    waitpid(dead, nullptr, 0);
    const std::string mine = std::string("tmp-") + host + "-";
    const std::string live = mine + std::to_string(getpid());
    const std::vector<std::string> cleared = {
        "." + std::string("f0000.png.") + mine + std::to_string(dead) + "-a1B2c3.png",
        ".r.json." + mine + std::to_string(dead) + "-zzzzzz.json", "." + mine + std::to_string(dead) + "-QQQQQQ"};
    const std::vector<std::string> kept = {".f0001.png." + live + "-a1B2c3.png",
                                           ".f0002.png.tmp-elsewhere-" + std::to_string(dead) + "-a1B2c3.png",
                                           ".f0003.png." + mine + std::to_string(dead) + "-abc.png",
                                           "f0004.png." + mine + std::to_string(dead) + "-a1B2c3.png"};
    apptest::WriteText(dir / "p.lattifold", apptest::ProjectText("layer.png", 24, {{0, apptest::IdentityMesh(1)}}));
    const std::vector<std::string> animate = {"animate",         "layer.png",   "-o",       "f%04d.png",
                                              "--project",       "p.lattifold", "--frames", "0-1",
                                              "--skip-existing", "--report",    "r.json"};
    for (const bool done : {false, true}) {
        SCOPED_TRACE(done ? "every frame done already" : "frames to render");
        for (const auto& name : cleared)
            apptest::WriteText(dir / name, kOld);
        for (const auto& name : kept)
            apptest::WriteText(dir / name, kOld);
        const Outcome o = dir.Run(animate);
        EXPECT_EQ(o.status, 0) << o.err;
        for (const auto& name : cleared)
            EXPECT_FALSE(fs::exists(dir / name)) << name;
        for (const auto& name : kept)
            EXPECT_TRUE(fs::exists(dir / name)) << name;
    }

    // A real kill in the middle of the frames, then a resumed run.
    for (const auto& name : kept)
        fs::remove(dir / name);
    auto p = dir.Start({"animate", "layer.png", "-o", "g%04d.png", "--project", "p.lattifold", "--frames", "0-40",
                        "--skip-existing", "--mesh", "wave.lmesh", "--best", "--motion-blur", "8"});
    while (p->Running() && !fs::exists(dir / "g0001.png"))
        std::this_thread::sleep_for(2ms);
    p->Signal(SIGKILL);
    p->Wait();
    const Outcome o = dir.Run(
        {"animate", "layer.png", "-o", "g%04d.png", "--project", "p.lattifold", "--frames", "0-1", "--skip-existing"});
    EXPECT_EQ(o.status, 0) << o.err;
    for (const auto& name : dir.Files())
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

} // namespace
