// What the rendering subcommands share: finding and loading the module, an
// effect instance set up from the command line, and rendering one frame.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "minihost/instance.h"
#include "minihost/module.h"
#include "minihost/services.h"

class ProgressBar;

// The Quality new work starts at, in the command and the editor: 10 keeps the
// subdivision within a quarter pixel of the true surface at any layer size,
// where the module's declared default (8) drifts up to 4 pixels on HD and 4K
// layers and moves the picture as the shard count changes in a move. A
// project's stored value is used as it stands.
constexpr int32_t kNewWorkQuality = 10;

struct GlobalOptions {
    std::string module;   // --module, or empty: beside the command
    std::string language; // --lang, or empty: from LANG
};

// How a subcommand reads its plate (plate.h).
struct PlateOptions {
    long long offset = 0; // --plate-offset: output frame N reads plate frame N + offset
    bool hold = false;    // --missing hold: a missing frame draws the nearest earlier one
    std::string size;     // --size WxH of raw frames
    std::string pixel;    // --pixel of raw frames (input, and -o -)
};

// The options render, animate and bench share.
struct FrameOptions {
    std::string mesh;
    std::string project;
    bool replaceKeyframes = false; // --mesh may replace the project's mesh keyframes
    int rows = 0;                  // 0: not given
    int columns = 0;
    int quality = 0;
    bool best = false;    // --best: given, or the default
    bool nearest = false; // --nearest: the nearest renderer, whatever the project says
    std::string resolution = "full";
    double time = 0;
    bool timeGiven = false;
    long long frame = -1;    // -1: not given
    int threads = 0;         // 0: every hardware thread
    std::string depth;       // "8", "16", "half" or "float"; empty: the input's
    std::string compression; // --compression for the files written; empty: the format's default
    bool crop = false;
    std::string report;
    int motionBlur = 1;
    double shutter = 180;
    double shutterPhase = -90;
    PlateOptions plate;
};

minihost::Language ChosenLanguage(const GlobalOptions& global);
// --module, else ../lib/lattifold.so (or the installed library folder) beside the command.
std::string FindModule(const GlobalOptions& global);

struct Host {
    std::shared_ptr<minihost::Module> module;
    std::shared_ptr<minihost::Effect> effect;
    std::unique_ptr<minihost::Instance> instance; // declared after effect: destroyed first
    double frameRate = 24;
    std::filesystem::path projectLayer; // the project's layer, resolved; empty without a project
    bool projectBest = true;            // the project's saved Best switch; on without a project
    // Where the mesh came from, to name in errors about it; empty: the effect's default.
    std::string meshFile;
};

// Loads the module, sets the language and threads, and makes one instance.
Host OpenHost(const GlobalOptions& global, int threads = 0);

// Project, mesh and slider options into the instance.
void ApplyFrameOptions(Host& host, const FrameOptions& options);

// Best quality unless --nearest; without either flag, the project's choice.
bool BestQuality(const Host& host, const FrameOptions& options);

// The mesh as the effect's stored form, from a mesh file (JSON or .lmesh).
std::vector<uint8_t> StoredMeshFromFile(const std::string& path);

struct Size {
    int32_t width = 0;
    int32_t height = 0;
};
// "WxH", each side from 1 to kMaxImageSide; a usage error names `option`.
Size ParseSize(const std::string& text, const std::string& option);

minihost::Resolution ResolutionOf(const std::string& name);
// --time, or --frame at the frame rate, in seconds; a time the host cannot
// hold is a usage error naming `option`.
double FrameTime(const FrameOptions& options, double frameRate);
double CheckedTime(double seconds, const std::string& option);

struct FrameResult {
    minihost::RenderResult render;
    long long shards = 0;
    double milliseconds = 0;
};

// How a frame's render shows itself: progress in `bar` from `base` to
// `base + span` of the bar; the shard count is found only when `countShards`.
struct FrameProgress {
    ProgressBar* bar = nullptr;
    double base = 0;
    double span = 1;
    bool countShards = false;
};

// Renders one frame. A stop request throws Interrupted; an effect error
// throws Failure naming `subject`, with the effect's own message in the host
// language.
FrameResult RenderFrame(const Host& host, const minihost::Image& layer, const FrameOptions& options, double time,
                        const std::string& subject, const FrameProgress& progress = {});

// Turns an error of the effect into a Failure (or Interrupted after a stop).
[[noreturn]] void FailEffect(const minihost::EffectError& error, const std::string& subject);
