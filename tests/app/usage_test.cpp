// The command line's contract: --help everywhere, exit status 2 for bad
// usage and 1 for other failures, one "lattifold: " line naming the file or
// option and the cause, and no file left behind by a failed run.
#include "command.h"

namespace apptest {
namespace {

// One row of the failure table: the arguments after the program name, the exit status they must
// give, and text the error output must contain.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string error; // a fragment of the one error line; "" for status 0
};

// GoogleTest builds a new fixture for each test, so each starts from its own set of inputs and its
// own snapshot of the folder, which it compares again once its commands have run.
class Usage : public ::testing::Test {
protected:
    void SetUp() override {
        // A readable image, so a command that names it fails for the reason its row states and not
        // for its input.
        WriteImage(dir / "in.png", 12, 10, 4, OIIO::TypeDesc::UINT8, Pattern);
        // The extension is an image's but the content is not, so the failure has to come from
        // reading the file rather than from its name.
        WriteText(dir / "text.png", "this is not an image\n");
        // Cut off after a comma, so the extension is accepted and the parser is what fails.
        WriteText(dir / "bad.json", "{\"format\": \"lattifold-mesh\", ");
        WriteBytes(dir / "mesh.lmesh", Stored(IdentityMesh(2)));
        // Used both as an input and as an output path, where a file is needed.
        fs::create_directory(dir / "folder");
        // Has to come last: an input made after this snapshot would count as a file left behind.
        before = dir.Files();
    }
    Scratch dir;
    std::vector<std::string> before;
};

TEST_F(Usage, HelpOnEverySubcommand) {
    // The empty entry stands for the bare program, and an entry of two words names a nested
    // subcommand.
    const std::vector<std::string> paths = {"",     "demo", "render",       "animate",   "bench",        "info",
                                            "edit", "mesh", "mesh convert", "mesh info", "mesh resample"};
    std::vector<std::vector<std::string>> commands;
    for (const std::string& path : paths) {
        std::vector<std::string> args;
        // Splits on spaces, so "mesh convert" becomes two arguments before --help, while "" yields
        // none and leaves --help alone.
        std::istringstream words(path);
        for (std::string w; words >> w;)
            args.push_back(w);
        args.push_back("--help");
        commands.push_back(args);
    }
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE("lattifold " + paths[i] + " --help");
        EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        // The space is added only before a subcommand: "Usage: lattifold" for the empty path,
        // "Usage: lattifold mesh info" for a nested one.
        EXPECT_NE(outcomes[i].out.find("Usage: lattifold" + (paths[i].empty() ? "" : " " + paths[i])),
                  std::string::npos)
            << outcomes[i].out;
    }
    EXPECT_EQ(dir.Files(), before);
}

TEST_F(Usage, BadUsageAndFailuresGiveOneLineAndTheirStatus) {
    // Complete and valid as it stands, so whatever a row appends is the one cause of its failure.
    const std::vector<std::string> render = {"render", "in.png", "-o", "out.png"};
    // Works on a copy, so rows don't pile up: with({"--rows", "0"}) runs render in.png -o out.png
    // --rows 0, and the next row starts from the base again.
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = render;
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    };
    // SetUp makes no p.lattifold, yet the animate rows naming it expect errors about the pattern,
    // the options or the output folder. Those checks must therefore be reported ahead of the
    // absent project. Numeric options are tried on both sides of their range where it has two
    // ends, such as --quality 0 and 11.
    const std::vector<Case> cases = {
        // bad usage
        {{}, 2, "subcommand is required"},
        {{"rendr", "in.png"}, 2, "rendr: unknown subcommand"},
        {{"mesh", "cnvert", "a.json", "b.lmesh"}, 2, "cnvert: unknown subcommand"},
        {{"render", "in.png"}, 2, "--output is required"},
        {{"render", "-o", "out.png"}, 2, "INPUT is required"},
        {with({"surplus"}), 2, "surplus"},
        {with({"--rows", "0"}), 2, "--rows"},
        {with({"--rows", "32"}), 2, "--rows"},
        {with({"--columns", "0"}), 2, "--columns"},
        {with({"--columns", "32"}), 2, "--columns"},
        {with({"--quality", "0"}), 2, "--quality"},
        {with({"--quality", "11"}), 2, "--quality"},
        {with({"--rows", "seven"}), 2, "--rows"},
        {with({"--resolution", "double"}), 2, "--resolution"},
        {with({"--depth", "12"}), 2, "--depth"},
        {with({"--threads", "0"}), 2, "--threads"},
        {with({"--lang", "xx"}), 2, "--lang"},
        {with({"--motion-blur", "0"}), 2, "--motion-blur"},
        {with({"--shutter", "361"}), 2, "--shutter"},
        {with({"--shutter-phase", "-400"}), 2, "--shutter-phase"},
        {with({"--time", "1", "--frame", "2"}), 2, "--time excludes --frame"},
        {with({"--time", "1e9"}), 2, "--time"},
        {with({"--time", "nan"}), 2, "--time"},
        {with({"--frame", "-1"}), 2, "--frame"},
        {with({"--frame", "99999999"}), 2, "--frame"},
        {{"animate", "in.png", "-o", "f%04d.png"}, 2, "--project is required"},
        {{"animate", "in.png", "-o", "f%04d.png", "--project", "p.lattifold", "--time", "1"}, 2, "--time"},
        {{"animate", "in.png", "-o", "f.png", "--project", "p.lattifold"}, 2, "f.png: the frame pattern"},
        {{"animate", "in.png", "-o", "f%d%d.png", "--project", "p.lattifold"}, 2, "exactly one"},
        {{"animate", "in.png", "-o", "f%s.png", "--project", "p.lattifold"}, 2, "f%s.png: the frame pattern"},
        {{"animate", "in.png", "-o", "f%04d.png", "--project", "p.lattifold", "--frames", "5-2"}, 2, "--frames 5-2"},
        {{"animate", "in.png", "-o", "f%04d.png", "--project", "p.lattifold", "--frames", "a-b"}, 2, "--frames a-b"},
        {{"bench", "--size", "0x10"}, 2, "--size 0x10"},
        {{"bench", "--size", "10"}, 2, "--size 10"},
        {{"bench", "--size", "30001x2"}, 2, "--size 30001x2"},
        {{"bench", "--frames", "0"}, 2, "--frames"},
        {{"bench", "in.png", "--size", "4x4"}, 2, "excludes"},
        {{"mesh", "resample", "mesh.lmesh", "-o", "r.json", "--columns", "2"}, 2, "--rows is required"},
        {{"mesh", "resample", "mesh.lmesh", "-o", "r.json", "--rows", "32", "--columns", "2"}, 2, "--rows"},
        // other failures, each naming the file
        {{"render", "missing.png", "-o", "out.png"}, 1, "missing.png: cannot open: No such file"},
        {{"render", "folder", "-o", "out.png"}, 1, "folder: is a folder"},
        {{"render", "text.png", "-o", "out.png"}, 1, "text.png: not an image"},
        {{"render", "in.png", "-o", "nowhere/out.png"}, 1, "nowhere/out.png: cannot write here"},
        {{"render", "in.png", "-o", "out.xyz"}, 1, "out.xyz: unknown image format \".xyz\""},
        {{"render", "in.png", "-o", "out"}, 1, "out: unknown image format"},
        {{"render", "in.png", "-o", "folder"}, 1, "folder"},
        {with({"--report", "nowhere/r.json"}), 1, "nowhere/r.json: cannot write here"},
        {{"animate", "in.png", "-o", "in.png/f%04d.png", "--project", "p.lattifold"},
         1,
         "in.png: cannot make the folder"},
        {with({"--mesh", "missing.json"}), 1, "missing.json: cannot open"},
        {with({"--mesh", "in.png"}), 1, "in.png: unknown mesh format"},
        {with({"--mesh", "bad.json"}), 1, "bad.json: not valid JSON"},
        {with({"--project", "missing.lattifold"}), 1, "missing.lattifold"},
        {{"--module", "missing.so", "info"}, 1, "missing.so: no such module file"},
        {{"mesh", "convert", "missing.json", "out.lmesh"}, 1, "missing.json: cannot open"},
        {{"mesh", "convert", "mesh.lmesh", "out.txt"}, 1, "out.txt: unknown mesh format"},
        {{"mesh", "info", "in.png"}, 1, "in.png: unknown mesh format"},
    };
    // Built in table order, because the loop below pairs outcomes[i] with cases[i].
    std::vector<std::vector<std::string>> commands;
    for (const Case& c : cases)
        commands.push_back(c.args);
    const auto outcomes = dir.RunAll(commands);
    for (size_t i = 0; i < cases.size(); ++i) {
        // Rebuilds the command for the failure message; the row without arguments shows as plain
        // "lattifold".
        std::string line = "lattifold";
        for (const auto& a : cases[i].args)
            line += " " + a;
        SCOPED_TRACE(line);
        // EXPECT rather than ASSERT, so one broken row doesn't hide the results of those after it.
        EXPECT_EQ(outcomes[i].status, cases[i].status) << outcomes[i].err;
        // Checked apart from the status, so that a crash can't pass for an orderly failure.
        EXPECT_FALSE(outcomes[i].signalled);
        EXPECT_TRUE(OneErrorLine(outcomes[i]));
        // A substring match: a row giving just "--rows" requires the option to be named but leaves
        // the rest of the wording free to change.
        EXPECT_NE(outcomes[i].err.find(cases[i].error), std::string::npos) << outcomes[i].err;
    }
    // Compared once after all rows, which share one folder, so a mismatch shows that some run left
    // a file but not which; running rows singly narrows it down.
    EXPECT_EQ(dir.Files(), before) << "a failed run left a file behind";
}

} // namespace
} // namespace apptest
