// `lattifold farm slurm`: the batch script it prints makes each array task
// render its chunk as one animate of the whole range would, every path in it
// absolute and quoted, and its inputs are checked before anything could be
// submitted. scripts/test-slurm.sh runs such scripts on a real Slurm.
#include <cstdlib>

#include "command.h"

namespace apptest {
namespace {

// A shot in a folder whose name a shell would split and unquote.
class Farm : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directory(shot);
        WriteImage(shot / "layer.png", 40, 30, 4, OIIO::TypeDesc::UINT8, Pattern);
        Mesh moved = IdentityMesh(1);
        ShiftColumn(moved, 0, -0.25f);
        WriteText(shot / "p.lattifold", ProjectText("layer.png", 4, {{0, IdentityMesh(1)}, {1, moved}}));
    }
    Outcome RunFarm(std::vector<std::string> extra, const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {"farm", "slurm", "--project", "it's $HOME/p.lattifold"};
        args.insert(args.end(), extra.begin(), extra.end());
        return dir.Run(args, env);
    }
    // Array task `task` of farm.sh as Slurm would start it, from `folder`.
    std::string TaskLine(int task, const fs::path& folder) const {
        std::string leaks; // the suppressions the tests give every command
        for (const std::string& entry : Environment({}))
            if (entry.rfind("LSAN_OPTIONS=", 0) == 0) leaks = "LSAN_OPTIONS='" + entry.substr(13) + "'";
        return "cd '" + folder.string() + "' && " + leaks + " SLURM_ARRAY_TASK_ID=" + std::to_string(task) +
               " SLURM_CPUS_PER_TASK=2 bash '" + (dir / "farm.sh").string() + "' >/dev/null";
    }
    Scratch dir;
    const fs::path shot = dir / "it's $HOME";
};

TEST_F(Farm, EachTaskRendersItsChunkAsAnimateWould) {
    const Outcome farm = RunFarm({"--frames", "1-7", "--chunk", "3", "-o", "it's $HOME/f%d.png", "--quality", "10",
                                  "--best", "--cpus-per-task", "2"});
    ASSERT_EQ(farm.status, 0) << farm.err;
    EXPECT_NE(farm.out.find("\n#SBATCH --array=0-2\n"), std::string::npos) << farm.out;
    EXPECT_NE(farm.out.find("\n#SBATCH --cpus-per-task=2\n"), std::string::npos);
    // Relative paths are made absolute, and the user is told.
    const std::string project = (shot / "p.lattifold").string();
    EXPECT_NE(farm.err.find("taken as " + project), std::string::npos) << farm.err;
    WriteText(dir / "farm.sh", farm.out);

    // The tasks as Slurm would start them: elsewhere, each with its index.
    fs::create_directory(dir / "elsewhere");
    for (int task = 0; task < 3; ++task)
        ASSERT_EQ(std::system(TaskLine(task, dir / "elsewhere").c_str()), 0) << "task " << task;
    const Outcome local = dir.Run({"animate", "it's $HOME/layer.png", "--project", "it's $HOME/p.lattifold", "-o",
                                   "local%d.png", "--frames", "1-7", "--quality", "10", "--best"});
    ASSERT_EQ(local.status, 0) << local.err;
    for (int frame = 1; frame <= 7; ++frame) {
        const std::string number = std::to_string(frame);
        ASSERT_TRUE(fs::exists(shot / ("f" + number + ".png"))) << frame;
        EXPECT_EQ(ReadBytes(shot / ("f" + number + ".png")), ReadBytes(dir / ("local" + number + ".png"))) << frame;
    }
    EXPECT_FALSE(fs::exists(shot / "f0.png"));
    EXPECT_FALSE(fs::exists(shot / "f8.png"));
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
}

// More one-frame tasks than Slurm's default MaxArraySize (1001): one script,
// submitted once an array with its first task; scheduler options as #SBATCH
// lines sbatch reads back as given.
TEST_F(Farm, ScriptFitsTheClusterAndCarriesSchedulerOptions) {
    const Outcome farm = RunFarm({"--frames",
                                  "0-2501",
                                  "--chunk",
                                  "1",
                                  "-o",
                                  "it's $HOME/f%d.png",
                                  "--max-running",
                                  "4",
                                  "--partition",
                                  "gpu",
                                  "--time",
                                  "1:00:00",
                                  "--mem",
                                  "8G",
                                  "--account",
                                  "vfx",
                                  "--qos",
                                  "high",
                                  "--sbatch-arg",
                                  "--comment=it's #1"});
    ASSERT_EQ(farm.status, 0) << farm.err;
    for (const char* line :
         {"\n#SBATCH --array=0-1000%4\n", "\n#   LATTIFOLD_FIRST_TASK=0 sbatch --array=0-1000%4 SCRIPT\n",
          "\n#   LATTIFOLD_FIRST_TASK=1001 sbatch --array=0-1000%4 SCRIPT\n",
          "\n#   LATTIFOLD_FIRST_TASK=2002 sbatch --array=0-499%4 SCRIPT\n", "\n#SBATCH --partition=gpu\n",
          "\n#SBATCH --time=1:00:00\n", "\n#SBATCH --mem=8G\n", "\n#SBATCH --account=vfx\n", "\n#SBATCH --qos=high\n",
          "\n#SBATCH \"--comment=it's #1\"\n"})
        EXPECT_NE(farm.out.find(line), std::string::npos) << line << " in\n" << farm.out;
    // The tests run the command from its build tree: said, with the way out.
    EXPECT_NE(farm.err.find("inside the build tree"), std::string::npos) << farm.err;
    WriteText(dir / "farm.sh", farm.out);
    // Task 5 of the third array renders frame 2007; a first task that is not a number is refused.
    std::string leaks;
    for (const std::string& entry : Environment({}))
        if (entry.rfind("LSAN_OPTIONS=", 0) == 0) leaks = "LSAN_OPTIONS='" + entry.substr(13) + "'";
    const auto task = [&](const std::string& first) {
        const std::string line = "cd '" + dir.work().string() + "' && LATTIFOLD_FIRST_TASK=" + first + " " + leaks +
                                 " SLURM_ARRAY_TASK_ID=5 bash farm.sh >/dev/null 2>&1";
        return std::system(line.c_str());
    };
    ASSERT_EQ(task("2002"), 0);
    EXPECT_TRUE(fs::exists(shot / "f2007.png"));
    EXPECT_EQ(std::distance(fs::directory_iterator(shot), fs::directory_iterator()), 4); // and its marker
    for (const char* bad : {"'1+$(touch x)'", "0010"})
        EXPECT_NE(task(bad), 0) << bad;
    EXPECT_FALSE(fs::exists(dir / "x"));

    // --command: the path the nodes see, as given.
    const Outcome named =
        RunFarm({"--frames", "0-3", "-o", "it's $HOME/f%d.png", "--command", "/opt/lf/bin/lattifold"});
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_NE(named.out.find("\nexec '/opt/lf/bin/lattifold' "), std::string::npos) << named.out;
    EXPECT_EQ(named.err.find("build tree"), std::string::npos) << named.err;
}

// A plate sequence: submission checks that every plate frame is there, naming
// the first missing ones; each task reads only its own frames.
TEST_F(Farm, PlateSequences) {
    for (int n = 1; n <= 7; ++n)
        if (n != 4 && n != 6)
            WriteImage(shot / ("s." + std::to_string(n) + ".png"), 40, 30, 4, OIIO::TypeDesc::UINT8,
                       [n](int x, int y, int c) { return Pattern(x + n, y, c); });
    const Outcome gaps = RunFarm({"it's $HOME/s.#.png", "--frames", "1-7", "-o", "it's $HOME/f%d.png"});
    EXPECT_EQ(gaps.status, 1);
    EXPECT_NE(gaps.err.find("2 of the plate frames for frames 1-7 are missing: " + (shot / "s.4.png").string() + ", " +
                            (shot / "s.6.png").string()),
              std::string::npos)
        << gaps.err;
    EXPECT_EQ(gaps.out, "");
    const Outcome farm = RunFarm({"it's $HOME/s.#.png", "--frames", "1-3", "--chunk", "2", "-o", "it's $HOME/f%d.png"});
    ASSERT_EQ(farm.status, 0) << farm.err;
    WriteText(dir / "farm.sh", farm.out);
    // Task 1 (frame 3) with every other plate frame gone.
    fs::remove(shot / "s.1.png");
    fs::remove(shot / "s.2.png");
    ASSERT_EQ(std::system(TaskLine(1, dir.work()).c_str()), 0);
    const Outcome local = dir.Run(
        {"render", "it's $HOME/s.3.png", "--project", "it's $HOME/p.lattifold", "--frame", "3", "-o", "local.png"});
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(ReadBytes(shot / "f3.png"), ReadBytes(dir / "local.png"));
}

TEST_F(Farm, RefusesWhatTheTasksCouldNotUseBeforeSubmitting) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"pattern without a number", {"--frames", "0-3", "-o", "f.png"}, 2, "f.png"},
        {"frames backwards", {"--frames", "5-3", "-o", "f%d.png"}, 2, "--frames 5-3"},
        {"a report per task", {"--frames", "0-3", "-o", "f%d.png", "--report", "r.json"}, 2, "--report"},
        {"a frame of its own", {"--frames", "0-3", "-o", "f%d.png", "--frame", "1"}, 2, "--frame"},
        {"a line break into the script",
         {"--frames", "0-3", "-o", "f%d.png", "--partition", "a\nrm -rf ~"},
         2,
         "control"},
        {"no such layer", {"missing.png", "--frames", "0-3", "-o", "f%d.png"}, 1, "missing.png"},
        {"raw frames", {"-", "--frames", "0-3", "-o", "f%d.png"}, 2, "standard input"},
        {"no output folder", {"--frames", "0-3", "-o", "nowhere/f%d.png"}, 1, "nowhere"},
        {"this process's own file", {"--frames", "0-3", "-o", "/dev/fd/1%d.png"}, 1, "/dev/fd/1%d.png"},
        {"the same, spelt another way", {"--frames", "0-3", "-o", "//dev/./fd/1%d.png"}, 1, "//dev/./fd/1%d.png"},
        {"the same, reached by ..",
         {"--frames", "0-3", "-o", "../../../../../../../../../../dev/fd/1%d.png"},
         1,
         "dev/fd/1%d.png"},
        {"a mesh that is not there",
         {"--frames", "0-3", "-o", "f%d.png", "--mesh", "no.json", "--replace-keyframes"},
         1,
         "no.json"},
    };
    for (const Case& c : cases) {
        const Outcome o = RunFarm(c.args);
        EXPECT_EQ(o.status, c.status) << c.what << ": " << o.err;
        EXPECT_TRUE(OneErrorLine(o)) << c.what;
        EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.what;
    }
    const Outcome missing =
        dir.Run({"farm", "slurm", "--project", "none.lattifold", "--frames", "0-3", "-o", "f%d.png"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("none.lattifold"), std::string::npos) << missing.err;
    // Without Slurm's commands, --submit says so and submits nothing.
    const Outcome submit = RunFarm({"--frames", "0-3", "-o", "f%d.png", "--submit"}, {"PATH=/nonexistent"});
    EXPECT_EQ(submit.status, 1);
    EXPECT_NE(submit.err.find("sbatch: not found"), std::string::npos) << submit.err;
    EXPECT_EQ(dir.Files(), (std::vector<std::string>{"it's $HOME"}));
}

} // namespace
} // namespace apptest
