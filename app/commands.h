// The subcommands; each returns the exit status or throws Failure.
#pragma once

#include <string>
#include <vector>

#include "host_setup.h"

int RunInfo(const GlobalOptions& global);

int RunMeshConvert(const std::string& input, const std::string& output);
int RunMeshInfo(const std::string& input);
int RunMeshResample(const GlobalOptions& global, const std::string& input, const std::string& output, int rows,
                    int columns);

// `source`, when not empty, also receives the unwarped test image.
int RunDemo(const GlobalOptions& global, const std::string& output, const std::string& source);
int RunRender(const GlobalOptions& global, const std::string& input, const std::string& output,
              const FrameOptions& options);
// skipExisting: frames already done (see frame_marker.h) are kept, not rendered
// again; the others are marked done once written.
int RunAnimate(const GlobalOptions& global, const std::string& input, const std::string& pattern,
               const std::string& frames, const FrameOptions& options, bool skipExisting);
int RunBench(const GlobalOptions& global, const std::string& input, const std::string& size, int frames,
             const FrameOptions& options);

// An option as given on the command line, to be given to another command.
struct GivenOption {
    std::string name;                // "--quality"
    std::vector<std::string> values; // none for a flag
};

// What the batch script asks of Slurm besides the array.
struct SlurmOptions {
    int cpusPerTask = 0; // 0: the cluster's default
    int maxRunning = 0;  // tasks at once (Slurm's %N); 0: no throttle
    // #SBATCH words as given: --partition=P, --time=T, ... and --sbatch-arg's.
    std::vector<std::string> directives;
};

struct FarmRequest {
    std::string input;   // the layer; empty: the project's
    std::string pattern; // -o
    std::string frames;  // A-B
    long long chunk = 10;
    bool submit = false;
    SlurmOptions slurm;              // scheduler options for every array
    std::string command;             // --command: the lattifold the nodes run; empty: this one
    std::vector<GivenOption> passed; // render options for each task's animate
};
// Prints a Slurm batch script for a job array rendering the frames in chunks,
// or submits it with sbatch and prints the job id.
int RunFarmSlurm(const GlobalOptions& global, const FarmRequest& request, const FrameOptions& options);

// The parts of the job array's script (declared here for the fuzz target).
// One word for bash, whatever it holds.
std::string ShellQuoted(const std::string& word);
// The tasks run in another folder, on other machines: every path they read or
// write is absolute, and none may name this process's own files (Failure).
// What was made absolute is said in `notes`.
std::string ForTasks(const std::string& path, const std::string& what, std::vector<std::string>& notes);
struct FrameRange;
struct Chunks {
    long long first, last, size, tasks;
};
// The range in tasks of `size` frames (the last may have fewer).
Chunks ChunksOf(const FrameRange& range, long long size);
// One word of an #SBATCH line, as sbatch reads it back (in double quotes,
// with a backslash before quotes and backslashes, when it holds blanks,
// quotes, backslashes or '#'); a control character is refused (Failure).
std::string SbatchQuoted(const std::string& word);
// Slurm refuses array indices from MaxArraySize up: a range of more tasks
// goes as several arrays of at most `arraySize`, each a script of its own.
struct TaskArray {
    long long firstTask, tasks;
};
std::vector<TaskArray> ArraysOf(const Chunks& chunks, long long arraySize);
// `command`: the task's words, each as bash must read it; the script runs
// them with the task's --frames. `firstTask`: the array's first task, a
// number, or a bash expansion giving one (checked by the script).
std::string BatchScript(const std::vector<std::string>& command, const Chunks& chunks, const SlurmOptions& slurm,
                        const TaskArray& array, const std::string& firstTask);

// `lattifold stmap`: the warp as an ST map or as ffmpeg remap maps.
struct StmapOptions {
    FrameOptions frame;         // mesh, project, time, rows, columns, quality, threads, crop
    std::string format = "exr"; // "exr": an OpenEXR ST map; "ffmpeg": two 16-bit maps for remap
    bool stOriginBottom = true; // t = 0 at the bottom row
    bool inverse = false;       // per layer pixel, where it went in the output
};
int RunStmap(const GlobalOptions& global, const std::string& input, const std::string& size, const std::string& output,
             const StmapOptions& options);
// The ffmpeg maps' names: BASE.EXT -> BASE.x.EXT (or .y); PNG when there is no extension.
std::string MapName(const std::string& output, char axis);

// A file-name pattern with one printf-style integer conversion (%d, %4d,
// %04d), checked and expanded here rather than by printf.
class FramePattern {
public:
    // Throws Failure (usage) naming the pattern when it is not of that form.
    explicit FramePattern(const std::string& pattern);
    std::string Name(long long frame) const;

private:
    std::string prefix_;
    std::string suffix_;
    int width_ = 0;
    bool zeroPad_ = false;
};

// "A-B" or "N": the first and last frame, 0 <= A <= B.
struct FrameRange {
    long long first = 0;
    long long last = 0;
};
FrameRange ParseFrameRange(const std::string& text);
