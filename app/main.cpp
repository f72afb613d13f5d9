// lattifold: the command-line front of our host. It parses the command line
// and hands each subcommand to its Run function; errors come back as Failure
// and leave here as one "lattifold: ..." line and an exit status.
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "commands.h"
#include "edit.h"
#include "failure.h"
#include "progress.h"
#include "shell/host/protocol.h"

namespace {

// A slider's range as a check: the bounds are enumerators, and a range over
// their enumeration type would read each value given into that type.
CLI::Range SliderCheck(int32_t minimum, int32_t maximum) { return CLI::Range(minimum, maximum); }

// Builds the range text shown in help from the same bounds SliderCheck enforces, so help and check
// cannot drift apart: bounds 1 and 50 give "1-50". The enumerators convert to int32_t at the call.
std::string SliderRange(int32_t minimum, int32_t maximum) {
    return std::to_string(minimum) + "-" + std::to_string(maximum);
}

// Registers the options that render, animate, bench, stmap and farm slurm share. The parser keeps
// references to the fields of `o`, so `o` must stay in place until parsing is done. Callers then
// remove or tighten some options by their long names, and get_option throws on a name it does not
// find, so renaming one here means updating those callers too.
void AddFrameOptions(CLI::App* command, FrameOptions& o) {
    auto* mesh = command->add_option("--mesh", o.mesh, "The mesh, JSON (.json) or stored form (.lmesh)");
    command->add_option("--project", o.project, "A project (.lattifold): parameters, keyframes and the mesh");
    command
        ->add_flag("--replace-keyframes", o.replaceKeyframes,
                   "With --mesh and a project: use the mesh in place of the project's mesh keyframes")
        ->needs(mesh);
    command
        ->add_option("--rows", o.rows,
                     "Rows of mesh cells (" + SliderRange(RowsMin, RowsMax) + ", default " +
                         std::to_string(RowsDefault) + ")")
        ->check(SliderCheck(RowsMin, RowsMax));
    command
        ->add_option("--columns", o.columns,
                     "Columns of mesh cells (" + SliderRange(ColumnsMin, ColumnsMax) + ", default " +
                         std::to_string(ColumnsDefault) + ")")
        ->check(SliderCheck(ColumnsMin, ColumnsMax));
    command
        ->add_option("--quality", o.quality,
                     "The Quality parameter (" + SliderRange(QualityMin, QualityMax) +
                         "; default 10, or the project's)")
        ->check(SliderCheck(QualityMin, QualityMax));
    // The pointer is kept so that --nearest can exclude it. CLI11 records an exclusion on both
    // options, so one call refuses the pair in either order.
    auto* best = command->add_flag("--best", o.best, "Render at the host's best quality, anti-aliased (the default)");
    command->add_flag("--nearest", o.nearest, "Render with the nearest renderer (default: best, or the project's)")
        ->excludes(best);
    command->add_option("--resolution", o.resolution, "Render resolution: full, half, third or quarter")
        ->check(CLI::IsMember({"full", "half", "third", "quarter"}));
    auto* time = command->add_option("--time", o.time, "Time in seconds at which parameters are read (default 0)");
    // The bounds are long long, and CLI::Range reads the value as the type of its bounds: "12"
    // passes, while "12.5" and "-1" are usage errors. The shutter ranges below use double bounds
    // and so accept fractions.
    auto* frame = command->add_option("--frame", o.frame, "Frame at the project's rate, instead of --time")
                      ->check(CLI::Range(0LL, 100000000LL));
    time->excludes(frame);
    command->add_option("--threads", o.threads, "Worker threads (default: every hardware thread)")
        ->check(CLI::Range(1, 1024));
    command
        ->add_option("--depth", o.depth,
                     "Working depth: 8, 16, half or float (default: the input's; half: float, kept half in OpenEXR)")
        ->check(CLI::IsMember({"8", "16", "half", "float"}));
    command->add_option("--compression", o.compression,
                        "How files are compressed: OpenEXR's zip, zips, piz, dwaa, none, ...; deflate:0-9 or none "
                        "for PNG and TIFF (default: zip, deflate:6)");
    command->add_flag("--crop", o.crop, "Write only the layer's own rectangle, not the grown output");
    command->add_option("--report", o.report, "Write a JSON report of the render to this file");
    command->add_option("--motion-blur", o.motionBlur, "Sub-frame samples averaged for motion blur (1: off)")
        ->check(CLI::Range(1, 256));
    command->add_option("--shutter", o.shutter, "Shutter angle in degrees (default 180)")
        ->check(CLI::Range(0.0, 360.0));
    command->add_option("--shutter-phase", o.shutterPhase, "Shutter phase in degrees (default -90)")
        ->check(CLI::Range(-360.0, 360.0));
}

// How INPUT is read as a plate; `raw`: also raw frames (INPUT -, -o -).
void AddPlateOptions(CLI::App* command, PlateOptions& o, bool raw) {
    // K is added to the output frame: with --plate-offset 1000, output frame 5 reads plate frame
    // 1005. Negative offsets are accepted for plates numbered lower than the output.
    command
        ->add_option("--plate-offset", o.offset,
                     "Output frame N reads plate frame N + K (for plates numbered otherwise; default 0)")
        ->check(CLI::Range(-100000000LL, 100000000LL));
    // The callback runs only when the option is given, so otherwise `o.hold` keeps its initial
    // value. The membership check comes before the callback; without it, a misspelt "hodl" would
    // quietly count as "error". The lambda refers to the caller's PlateOptions, which must outlive
    // parsing.
    command
        ->add_option_function<std::string>(
            "--missing", [&o](const std::string& v) { o.hold = v == "hold"; },
            "A missing plate frame: error (the default), or hold the nearest earlier one")
        ->check(CLI::IsMember({"error", "hold"}));
    // Commands that take no raw frames stop here. For bench this also avoids a clash: it has
    // registered its own --size by now, and CLI11 throws when a name is added twice to one
    // command.
    if (!raw) return;
    command->add_option("--size", o.size, "Raw frames (INPUT -): their size WxH");
    command
        ->add_option("--pixel", o.pixel,
                     "Raw frames (INPUT -, -o -): rgba8, rgba16 or rgbaf32, little-endian (default for -o -: the "
                     "working depth's)")
        ->check(CLI::IsMember({"rgba8", "rgba16", "rgbaf32"}));
}

// Keeps an error message to a single line, whatever line breaks an exception's text holds. "bad
// value\nrow 3\n" becomes "bad value row 3"; text made only of line breaks becomes empty.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    // Runs after the replacement above, so trailing line breaks, now spaces, go as well. The empty
    // test must come first, since back() on an empty string is undefined.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// The first word naming no subcommand where one is expected ("lattifold
// rendr", "lattifold mesh cnvert"), or "".
std::string UnknownSubcommand(const CLI::App& app, int argc, char** argv) {
    // The walk descends one level for each word that names a subcommand. "mesh cnvert" moves to
    // mesh, finds no match there and returns "cnvert".
    const CLI::App* level = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        // These are the top-level options that take a value. Without the skip, "--module x.so
        // render" would report "x.so" as an unknown subcommand. The form "--module=x.so" is one
        // word and falls to the dash test below. Another top-level option with a value has to be
        // added here too.
        if (word == "--module" || word == "--lang") {
            ++i; // its value
            continue;
        }
        if (word.empty() || word[0] == '-') continue;
        const CLI::App* next = nullptr;
        for (const CLI::App* sub : level->get_subcommands({})) // every subcommand, parsed or not
            if (sub->check_name(word)) next = sub;
        // An unmatched word is a mistake only where a subcommand is required. In "render in.png",
        // render requires none, so "in.png" is taken as an argument and the result is "", which
        // leaves the parser's own message in place.
        if (!next) return level->get_require_subcommand_min() > 0 ? word : "";
        level = next;
    }
    return "";
}

// One subcommand: where the parser marks it given, and what it runs then.
struct Subcommand {
    // Owned by the parser's App, not by this struct, so the App must outlive the table.
    CLI::App* command;
    // Returns the exit status. It holds a reference to Arguments and reads the values when called,
    // so it must run after parsing.
    std::function<int()> run;
};

// What the options write to; lives as long as the table that runs from it.
struct Arguments {
    GlobalOptions global;
    // Several subcommands bind the same strings here, `input` for example by render, animate,
    // bench and stmap. That works because one run accepts a single subcommand, so only its options
    // write to them.
    std::string input, output, pattern, frames, size, meshIn, meshOut;
    // The 20 is the default that bench's help text states, so change both together. The two zeros
    // are placeholders: mesh resample requires both options, and their range checks apply.
    int benchFrames = 20, resampleRows = 0, resampleColumns = 0;
    FrameOptions renderOptions, animateOptions, benchOptions;
    std::string demoOutput = "demo.png";
    std::string demoSource;
    bool skipExisting = false;
    StmapOptions stmapOptions;
    // Holds the word as typed; AddStmap's run function turns it into a bool after parsing.
    std::string stOrigin = "bottom";
    FarmRequest farmRequest;
    std::map<std::string, std::string> scheduler; // --partition, --time, ...
    std::vector<std::string> sbatchArgs;
    FrameOptions farmOptions;
    EditOptions edit;
};

// The pattern the Add functions follow: register the command with its options bound to fields of
// `a`, then return the command with a function that calls its Run function. Nothing in `a` is read
// at registration, as the values arrive with parsing.
Subcommand AddInfo(CLI::App& app, Arguments& a) {
    auto* info = app.add_subcommand("info", "Print the module's registration record and about text");
    return {info, [&a] { return RunInfo(a.global); }};
}

Subcommand AddDemo(CLI::App& app, Arguments& a) {
    auto* demo = app.add_subcommand("demo", "Render the built-in test image through a built-in mesh");
    demo->add_option("-o,--output", a.demoOutput, "The image to write (default demo.png)");
    demo->add_option("--source", a.demoSource, "Also write the unwarped test image to this file");
    return {demo, [&a] { return RunDemo(a.global, a.demoOutput, a.demoSource); }};
}

Subcommand AddRender(CLI::App& app, Arguments& a) {
    auto* render = app.add_subcommand("render", "Render one frame of INPUT through the effect");
    render->add_option("INPUT", a.input, "The plate: an image, a sequence (%04d or ####), a movie, or - (raw frames)")
        ->required();
    render->add_option("-o,--output", a.output, "The image to write (its format follows the extension), or - (raw)")
        ->required();
    AddFrameOptions(render, a.renderOptions);
    AddPlateOptions(render, a.renderOptions.plate, true);
    return {render, [&a] { return RunRender(a.global, a.input, a.output, a.renderOptions); }};
}

Subcommand AddAnimate(CLI::App& app, Arguments& a) {
    auto* animate = app.add_subcommand("animate", "Render frames of a project");
    animate->add_option("INPUT", a.input, "The plate: an image, a sequence (%04d or ####), a movie, or - (raw frames)")
        ->required();
    animate->add_option("-o,--output", a.pattern, "File-name pattern with one %04d-style frame number, or - (raw)")
        ->required();
    animate->add_option("--frames", a.frames, "Frames A-B (default: the plate's frames, else 0 to the last keyframe)");
    animate->add_flag("--skip-existing", a.skipExisting,
                      "Keep frames a run with this flag completed, render only the others");
    AddFrameOptions(animate, a.animateOptions);
    AddPlateOptions(animate, a.animateOptions.plate, true);
    // Optional among the shared options, required here. This has to follow AddFrameOptions, which
    // registers the name. CLI11's remove_option also drops the exclusion links between --time and
    // --frame.
    animate->get_option("--project")->required();
    // Each frame's number sets its time.
    animate->remove_option(animate->get_option("--time"));
    animate->remove_option(animate->get_option("--frame"));
    return {animate,
            [&a] { return RunAnimate(a.global, a.input, a.pattern, a.frames, a.animateOptions, a.skipExisting); }};
}

Subcommand AddBench(CLI::App& app, Arguments& a) {
    auto* bench = app.add_subcommand("bench", "Render the same frame repeatedly and print timings as JSON");
    auto* benchInput = bench->add_option("INPUT", a.input, "A layer image (default: the built-in test image)");
    // The size applies to the built-in image, so giving it along with INPUT is refused.
    bench->add_option("--size", a.size, "Size WxH of the built-in test image (default 1920x1080)")
        ->excludes(benchInput);
    bench->add_option("--frames", a.benchFrames, "Renders to time (default 20)")->check(CLI::Range(1, 100000));
    AddFrameOptions(bench, a.benchOptions);
    bench->remove_option(bench->get_option("--compression")); // it writes no file
    AddPlateOptions(bench, a.benchOptions.plate, false);
    return {bench, [&a] { return RunBench(a.global, a.input, a.size, a.benchFrames, a.benchOptions); }};
}

Subcommand AddStmap(CLI::App& app, Arguments& a) {
    auto* stmap = app.add_subcommand("stmap", "Write the warp as an ST map (or as ffmpeg remap maps)");
    auto* stmapInput = stmap->add_option("INPUT", a.input, "A layer image whose size the map takes");
    stmap->add_option("--size", a.size, "The layer's size WxH instead of an INPUT (default 1920x1080)")
        ->excludes(stmapInput);
    stmap->add_option("-o,--output", a.output, "The map: OpenEXR; with --format ffmpeg, NAME.x.png and NAME.y.png")
        ->required();
    stmap->add_option("--format", a.stmapOptions.format, "exr: an ST map; ffmpeg: the two maps of ffmpeg's remap")
        ->check(CLI::IsMember({"exr", "ffmpeg"}));
    stmap
        ->add_option("--st-origin", a.stOrigin,
                     "Where t = 0 lies: bottom (as compositors' ST-map nodes read it) or top")
        ->check(CLI::IsMember({"top", "bottom"}));
    stmap->add_flag("--inverse", a.stmapOptions.inverse,
                    "The way back: for every layer pixel, where it lies in the output (coverage in alpha)");
    AddFrameOptions(stmap, a.stmapOptions.frame);
    // The shared options a map has no use for; removed, they are refused as unknown and their
    // fields keep their defaults. An option added to AddFrameOptions appears in stmap too unless
    // its name is listed here.
    for (const char* unused : {"--best", "--nearest", "--resolution", "--depth", "--report", "--motion-blur",
                               "--shutter", "--shutter-phase", "--compression"})
        stmap->remove_option(stmap->get_option(unused));
    return {stmap, [&a] {
                // Done at run time because `stOrigin` has its final value only after parsing:
                // "top" gives false, "bottom" or no option gives true.
                a.stmapOptions.stOriginBottom = a.stOrigin == "bottom";
                return RunStmap(a.global, a.input, a.size, a.output, a.stmapOptions);
            }};
}

// `mesh convert`, `mesh resample` and `mesh info`.
std::vector<Subcommand> AddMesh(CLI::App& app, Arguments& a) {
    auto* mesh = app.add_subcommand("mesh", "Convert, resample or inspect mesh files");
    // Refuses a bare "lattifold mesh". UnknownSubcommand reads this same setting to tell a
    // mistyped subcommand from an argument.
    mesh->require_subcommand(1);
    auto* convert = mesh->add_subcommand("convert", "Convert a mesh between JSON (.json) and stored form (.lmesh)");
    convert->add_option("IN", a.meshIn, "The mesh to read")->required();
    convert->add_option("OUT", a.meshOut, "The mesh to write")->required();
    auto* resample = mesh->add_subcommand("resample", "Resample a mesh to R x C cells through the effect");
    resample->add_option("IN", a.meshIn, "The mesh to read")->required();
    resample->add_option("-o,--output", a.meshOut, "The mesh to write")->required();
    resample->add_option("--rows", a.resampleRows, "Rows of cells (" + SliderRange(RowsMin, RowsMax) + ")")
        ->required()
        ->check(SliderCheck(RowsMin, RowsMax));
    resample
        ->add_option("--columns", a.resampleColumns, "Columns of cells (" + SliderRange(ColumnsMin, ColumnsMax) + ")")
        ->required()
        ->check(SliderCheck(ColumnsMin, ColumnsMax));
    auto* meshInfo = mesh->add_subcommand("info", "Print a mesh's grid and bounds");
    meshInfo->add_option("IN", a.meshIn, "The mesh to read")->required();
    // Only the three inner commands enter the table. The parser marks mesh itself as parsed as
    // well, but it has nothing of its own to run.
    return {
        {convert, [&a] { return RunMeshConvert(a.meshIn, a.meshOut); }},
        {resample, [&a] { return RunMeshResample(a.global, a.meshIn, a.meshOut, a.resampleRows, a.resampleColumns); }},
        {meshInfo, [&a] { return RunMeshInfo(a.meshIn); }}};
}

// `farm slurm`: the render options given pass on to every task's animate.
Subcommand AddFarm(CLI::App& app, Arguments& a) {
    auto* farm = app.add_subcommand("farm", "Render a sequence on a cluster, through its scheduler");
    farm->require_subcommand(1);
    auto* slurm = farm->add_subcommand("slurm", "Print (or submit) a Slurm job array rendering the frames in chunks");
    FarmRequest& request = a.farmRequest;
    slurm->add_option("INPUT", request.input,
                      "The plate: an image, a sequence or a movie (default: the project's layer)");
    slurm->add_option("-o,--output", request.pattern, "File-name pattern with one %04d-style frame number")->required();
    slurm->add_option("--frames", request.frames, "Frames A-B")->required();
    slurm->add_option("--chunk", request.chunk, "Frames a task renders (default 10)")
        ->check(CLI::Range(1LL, 100000000LL));
    slurm->add_option("--cpus-per-task", request.slurm.cpusPerTask, "CPUs for each task, and its worker threads")
        ->check(CLI::Range(1, 1024));
    slurm->add_option("--max-running", request.slurm.maxRunning, "Tasks running at once, at most (Slurm's %N)")
        ->check(CLI::Range(1, 100000000));
    // Bound to a vector, the option would otherwise take all the plain words after it, INPUT among
    // them. This limits it to one value each time it is given.
    slurm->add_option("--sbatch-arg", a.sbatchArgs, "Any other sbatch option, as one word (repeat for more)")
        ->allow_extra_args(false);
    slurm->add_option("--command", request.command,
                      "The lattifold the tasks run, as the nodes see it (default: this one)");
    slurm->add_flag("--submit", request.submit, "Submit it with sbatch and print the job id (one per array)");
    // Marks where the shared render options begin, as the parser lists options in the order they
    // were added. The count is 10 here, the parser's own --help included, so the shared ones start
    // at index 10. Options of farm slurm itself belong above this line, or they would be passed on
    // to the tasks.
    const size_t farmOwnOptions = slurm->get_options().size();
    AddFrameOptions(slurm, a.farmOptions);
    AddPlateOptions(slurm, a.farmOptions.plate, false);
    slurm->get_option("--project")->required();
    // Each task's frames set its times; one report per task would overwrite the others.
    for (const char* name : {"--time", "--frame", "--report"})
        slurm->remove_option(slurm->get_option(name));
    // Slurm's own, in the script; --time is the scheduler's time limit here.
    const size_t renderOptionsEnd = slurm->get_options().size();
    // --time can be added again only because the render option of that name is gone by now. Each
    // option binds to a map value created on the spot; std::map keeps such references valid as
    // further keys are inserted.
    for (const char* name : {"partition", "time", "mem", "account", "qos"})
        slurm->add_option(std::string("--") + name, a.scheduler[name],
                          std::string("Slurm's --") + name + " for every task");
    return {slurm, [&a, slurm, farmOwnOptions, renderOptionsEnd] {
                const auto given = slurm->get_options();
                // Forwards only the options actually given. An expected maximum of 0 marks a flag,
                // which goes on without a value: "--rows 8 --crop" yields "--rows" with "8" and
                // "--crop" with an empty list. Each option in this slice has a long name, which
                // front() relies on; the positional INPUT has none but lies before the slice.
                for (size_t i = farmOwnOptions; i < renderOptionsEnd; ++i)
                    if (given[i]->count() > 0)
                        a.farmRequest.passed.push_back(
                            {"--" + given[i]->get_lnames().front(),
                             given[i]->get_expected_max() == 0 ? std::vector<std::string>{} : given[i]->results()});
                // An empty value counts as not given and adds no directive; "--mem 8G" becomes
                // "--mem=8G". The --sbatch-arg words follow these unchanged.
                for (const char* name : {"partition", "time", "mem", "account", "qos"})
                    if (!a.scheduler[name].empty())
                        a.farmRequest.slurm.directives.push_back(std::string("--") + name + "=" + a.scheduler[name]);
                for (const std::string& arg : a.sbatchArgs)
                    a.farmRequest.slurm.directives.push_back(arg);
                return RunFarmSlurm(a.global, a.farmRequest, a.farmOptions);
            }};
}

Subcommand AddEdit(CLI::App& app, Arguments& a) {
    auto* editor = app.add_subcommand("edit", "Start the editor in the browser");
    editor->add_option("INPUT", a.edit.input, "The plate: an image, a sequence (%04d or ####) or a movie")->required();
    editor->add_option("--plate-offset", a.edit.plateOffset, "Frame N shows plate frame N + K (default 0)")
        ->check(CLI::Range(-100000000LL, 100000000LL));
    editor->add_option("--project", a.edit.project, "The project to open and save");
    editor->add_option("--port", a.edit.port, "Port (default 8080)")->check(CLI::Range(1, 65535));
    editor->add_option("--listen", a.edit.listen, "Address to listen on (default 127.0.0.1)");
    editor
        ->add_option("--token", a.edit.token,
                     "The token of an earlier run (32 hex digits), so that its open pages carry on; without "
                     "it, the one kept beside the project")
        ->check([](const std::string& t) {
            // CLI11 takes an empty string from a check as success and other text as the error
            // message. Upper-case digits are refused, as is any length but 32.
            const bool hex = t.size() == 32 && t.find_first_not_of("0123456789abcdef") == std::string::npos;
            return hex ? std::string() : std::string("the token must be 32 lower-case hex digits");
        });
    return {editor, [&a] {
                // Resolved here and not at registration, because --module and --lang are known
                // only after parsing. An exception thrown on the way also reaches RunGiven's
                // handlers.
                a.edit.modulePath = FindModule(a.global);
                a.edit.language = std::string(minihost::LanguageCode(ChosenLanguage(a.global)));
                return RunEdit(a.edit);
            }};
}

// The subcommands in the order --help lists them.
std::vector<Subcommand> AddSubcommands(CLI::App& app, Arguments& a) {
    // A braced list is evaluated left to right, so the commands are registered in the order
    // written, which is the order help shows.
    std::vector<Subcommand> table{AddInfo(app, a),    AddDemo(app, a),  AddRender(app, a),
                                  AddAnimate(app, a), AddBench(app, a), AddStmap(app, a)};
    for (Subcommand& s : AddMesh(app, a))
        table.push_back(std::move(s));
    table.push_back(AddFarm(app, a));
    table.push_back(AddEdit(app, a));
    return table;
}

// The exit status when parsing ends the run (help, or a usage error said on
// standard error); empty when a subcommand is to run.
std::optional<int> Parse(CLI::App& app, int argc, char** argv) {
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // Help arrives as an exception derived from ParseError, so its handlers must stand before
        // the general one. app.exit prints the help and returns its status.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Exit code 0 marks a request the parser has met rather than an error, so it must not be
        // reported as a usage error.
        if (e.get_exit_code() == 0) return app.exit(e);
        // The parser's message is the fallback. It is replaced only when the walk finds an unknown
        // word: "lattifold rendr" reports "rendr: unknown subcommand", while a bad --rows value
        // after "render in.png" keeps the parser's text.
        std::string message = OneLine(e.what());
        // Without this, a mistyped subcommand reads as a missing one.
        if (const std::string word = UnknownSubcommand(app, argc, argv); !word.empty())
            message = word + ": unknown subcommand";
        std::fprintf(stderr, "lattifold: %s (see lattifold --help)\n", message.c_str());
        return ExitUsage;
    }
    return std::nullopt;
}

// Runs the subcommand given; every failure leaves as one line and a status.
int RunGiven(const std::vector<Subcommand>& table) {
    // The handlers go from specific to general. std::bad_alloc derives from std::exception, so
    // placed after it, its own message would never be used.
    try {
        for (const Subcommand& s : table)
            if (s.command->parsed()) return s.run();
    } catch (const Failure& e) {
        std::fprintf(stderr, "lattifold: %s\n", OneLine(e.what()).c_str());
        return e.status;
    } catch (const Interrupted&) {
        std::fprintf(stderr, "lattifold: stopped\n");
        return InterruptStatus();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "lattifold: out of memory\n");
        return ExitFailure;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lattifold: %s\n", OneLine(e.what()).c_str());
        return ExitFailure;
    }
    // A fallback for a table with no parsed entry; the subcommand requirements make Parse refuse
    // such a command line first.
    return ExitUsage;
}

} // namespace

int main(int argc, char** argv) {
    CLI::App app{"Lattifold: a mesh-warp distortion effect, its host and tools.", "lattifold"};
    app.require_subcommand(1);
    // Lets --module and --lang also stand after the subcommand, as in "lattifold info --lang de".
    // Subcommands copy this setting when they are created, so it must come before AddSubcommands.
    app.fallthrough();
    // The options and the run functions refer into this object, so it must neither move nor end
    // before RunGiven returns.
    Arguments arguments;
    app.add_option("--module", arguments.global.module,
                   "The effect module (default: ../lib/lattifold.so beside the command)");
    app.add_option("--lang", arguments.global.language, "Host language: en, de, fr or ja (default from LANG)")
        ->check(CLI::IsMember({"en", "de", "fr", "ja"}));
    const std::vector<Subcommand> table = AddSubcommands(app, arguments);
    // Help and usage errors leave here, before the interrupt handler is installed and before any
    // subcommand runs.
    if (const std::optional<int> status = Parse(app, argc, argv)) return *status;
    InstallInterruptHandler();
    return RunGiven(table);
}
