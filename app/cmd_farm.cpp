// `lattifold farm slurm`: a sequence as a Slurm job array. Each array task
// renders one chunk of frames with `lattifold animate --skip-existing` and the
// options given here, so the frames are the ones a single machine's animate
// writes, and submitting the array again after a failed or cancelled task
// renders only the frames that are missing.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "atomic_file.h"
#include "commands.h"
#include "failure.h"
#include "image_io.h"
#include "plate.h"

extern char** environ;

namespace fs = std::filesystem;

std::string ShellQuoted(const std::string& word) {
    std::string quoted = "'";
    for (const char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string ForTasks(const std::string& path, const std::string& what, std::vector<std::string>& notes) {
    std::string absolute = path;
    if (!fs::path(path).is_absolute()) {
        fs::path made = fs::current_path();
        for (const auto& part : fs::path(path))
            if (part != ".") made /= part;
        absolute = made.string();
        notes.push_back(what + " " + path + " is taken as " + absolute + ", where every task finds it");
    }
    // Judged on the path as written out: "//dev/x", "/./proc/x" and "dir/../../dev/x" name the same files.
    const std::string normal = fs::path(absolute).lexically_normal().string();
    for (const char* local : {"/dev", "/proc"})
        if (normal == local || normal.rfind(std::string(local) + "/", 0) == 0)
            Fail(path + ": names a file of this machine's or this process's own; the tasks cannot open it");
    return absolute;
}

namespace {

std::string OwnExecutable() {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) Fail("cannot find the lattifold command's own path: " + ec.message());
    return self.string();
}

} // namespace

Chunks ChunksOf(const FrameRange& range, long long size) {
    const long long count = range.last - range.first + 1;
    return {range.first, range.last, size, (count + size - 1) / size};
}

std::string SbatchQuoted(const std::string& word) {
    std::string quoted;
    bool plain = !word.empty();
    for (const char c : word) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            FailUsage("'" + word + "': a scheduler option cannot hold a control character");
        plain = plain && c != ' ' && c != '"' && c != '\'' && c != '\\' && c != '#';
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return plain ? word : '"' + quoted + '"';
}

std::vector<TaskArray> ArraysOf(const Chunks& chunks, long long arraySize) {
    std::vector<TaskArray> arrays;
    for (long long first = 0; first < chunks.tasks; first += arraySize)
        arrays.push_back({first, std::min(arraySize, chunks.tasks - first)});
    return arrays;
}

namespace {

// "0-LAST", and "%N" for a throttle.
std::string ArraySpec(const TaskArray& array, const SlurmOptions& slurm) {
    // Appended piece by piece: GCC 12 warns falsely about "literal" + std::to_string(n).
    std::string spec = "0-";
    spec += std::to_string(array.tasks - 1);
    if (slurm.maxRunning > 0) {
        spec += '%';
        spec += std::to_string(slurm.maxRunning);
    }
    return spec;
}

} // namespace

std::string BatchScript(const std::vector<std::string>& command, const Chunks& chunks, const SlurmOptions& slurm,
                        const TaskArray& array, const std::string& firstTask) {
    std::string script = "#!/bin/bash\n";
    script += "# Frames " + std::to_string(chunks.first) + "-" + std::to_string(chunks.last) + ", " +
              std::to_string(chunks.size) + " a task; written by `lattifold farm slurm`.\n";
    script += "# Submit it again after a failed or cancelled task: only the missing frames are rendered.\n";
    script += "#SBATCH --job-name=lattifold\n";
    script += "#SBATCH --array=" + ArraySpec(array, slurm) + "\n";
    if (slurm.cpusPerTask > 0) script += "#SBATCH --cpus-per-task=" + std::to_string(slurm.cpusPerTask) + "\n";
    for (const std::string& directive : slurm.directives)
        script += "#SBATCH " + SbatchQuoted(directive) + "\n";
    script += "set -eu\n";
    script += "task=" + firstTask + "\n";
    script += "case $task in ''|*[!0-9]*|0?*) echo \"lattifold: the first task '$task' is not a number\" >&2; exit 1;; "
              "esac\n";
    script += "first=$((" + std::to_string(chunks.first) + " + (task + SLURM_ARRAY_TASK_ID) * " +
              std::to_string(chunks.size) + "))\n";
    script += "last=$((first + " + std::to_string(chunks.size - 1) + "))\n";
    script +=
        "if [ \"$last\" -gt " + std::to_string(chunks.last) + " ]; then last=" + std::to_string(chunks.last) + "; fi\n";
    script += "exec";
    for (const std::string& word : command)
        script += " " + word;
    script += " --frames \"$first-$last\"\n";
    return script;
}

namespace {

void WriteAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return; // sbatch stopped reading; its status tells why
        done += static_cast<size_t>(n);
    }
}

// Runs a Slurm command with `input` on its standard input; what it prints
// (up to 64 KiB) goes to `printed`, its messages to our standard error.
// Returns its exit status, -1 when killed, or -2 when it is not installed.
int RunSlurmCommand(const std::vector<std::string>& words, const std::string& input, std::string& printed) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        Fail("cannot run " + words[0] + ": " + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &pipe);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // A refusal closes the pipe early: that must not kill us before its status is read.
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> copies = words;
    std::vector<char*> argv;
    for (std::string& word : copies)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(in[0]);
    close(out[1]);
    if (spawned != 0) {
        close(in[1]);
        close(out[0]);
        if (spawned == ENOENT) return -2;
        Fail("cannot run " + words[0] + ": " + std::strerror(spawned));
    }
    WriteAll(in[1], input);
    close(in[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (printed.size() < 65536) printed.append(buffer, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Submits the script with `sbatch --parsable` and returns the job id it prints.
std::string Submit(const std::string& script, const std::vector<std::string>& options) {
    std::vector<std::string> words = {"sbatch", "--parsable"};
    words.insert(words.end(), options.begin(), options.end());
    std::string printed;
    const int status = RunSlurmCommand(words, script, printed);
    if (status == -2)
        Fail("sbatch: not found; install Slurm's commands, or leave out --submit and submit the script yourself");
    if (status != 0)
        Fail("sbatch refused the job array (" +
             (status > 0 ? "exit status " + std::to_string(status) : std::string("killed")) + ")");
    // --parsable: "ID" or "ID;CLUSTER".
    const std::string id = printed.substr(0, printed.find_first_of(";\r\n"));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
        Fail("sbatch printed no job id: " + printed);
    return id;
}

// Slurm's own default, for a script written without asking the cluster.
constexpr long long kDefaultMaxArraySize = 1001;

// The cluster's MaxArraySize, from `scontrol show config`; the default when
// it cannot be asked.
long long ClusterMaxArraySize() {
    std::string printed;
    if (RunSlurmCommand({"scontrol", "show", "config"}, "", printed) != 0) return kDefaultMaxArraySize;
    size_t at = printed.find("MaxArraySize");
    if (at == std::string::npos) return kDefaultMaxArraySize;
    at = printed.find('=', at);
    const size_t end = printed.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return kDefaultMaxArraySize;
    try {
        const long long size = std::stoll(printed.substr(at + 1, end - at - 1));
        // 0 turns arrays off, 1 allows index 0 only.
        return size >= 1 ? size : kDefaultMaxArraySize;
    } catch (const std::exception&) {
        return kDefaultMaxArraySize;
    }
}

// The lattifold the tasks run, and a note when it lies in a build tree
// (beside a CMakeCache.txt), which the nodes may not see.
std::string TaskCommand(const std::string& given, std::vector<std::string>& notes) {
    if (!given.empty()) return ForTasks(given, "the command", notes);
    const std::string self = OwnExecutable();
    const fs::path tree = fs::path(self).parent_path().parent_path();
    std::error_code ec;
    if (fs::exists(tree / "CMakeCache.txt", ec))
        notes.push_back("the tasks run " + self + ", inside the build tree " + tree.string() +
                        "; give --command PATH for the lattifold the nodes see, e.g. an installed one");
    return self;
}

// The tasks read the plate's frames on their own: every one they need must
// be there (or, with --missing hold, have an earlier one to hold), and the
// first must read.
void CheckPlate(const std::string& input, const FrameRange& range, const FrameOptions& options) {
    Plate plate(input, options.depth, options.plate);
    constexpr size_t kListed = 5;
    const Plate::Absent absent = plate.AbsentFrames(range.first, range.last, kListed);
    if (absent.count > 0 && (!options.plate.hold || !plate.CanHold(absent.firstFrame))) {
        std::string files;
        for (const std::string& file : absent.files)
            files += (files.empty() ? "" : ", ") + file;
        if (absent.count > static_cast<long long>(absent.files.size()))
            files += ", and " + std::to_string(absent.count - static_cast<long long>(absent.files.size())) + " more";
        Fail(input + ": " + std::to_string(absent.count) + " of the plate frames for frames " +
             std::to_string(range.first) + "-" + std::to_string(range.last) + " " + (absent.count == 1 ? "is" : "are") +
             " missing: " + files + (options.plate.hold ? " (--missing hold has no earlier frame to hold)" : "") +
             "; nothing was submitted");
    }
    plate.Use(plate.Read(range.first));
}

} // namespace

int RunFarmSlurm(const GlobalOptions& global, const FarmRequest& request, const FrameOptions& options) {
    // Everything is checked here, before a task exists: a mistake found by
    // each task on the cluster would cost a failed array.
    (void)FramePattern(request.pattern);
    if (request.input == "-")
        FailUsage("farm slurm: the tasks cannot read this command's standard input; name the plate's files");
    const FrameRange range = ParseFrameRange(request.frames);
    std::vector<std::string> notes;
    const std::string pattern = ForTasks(request.pattern, "the pattern", notes);
    FrameOptions checked = options;
    checked.project = ForTasks(options.project, "the project", notes);
    if (!options.mesh.empty()) checked.mesh = ForTasks(options.mesh, "the mesh", notes);
    GlobalOptions taskGlobal = global;
    if (!global.module.empty()) taskGlobal.module = ForTasks(global.module, "the module", notes);

    Host host = OpenHost(taskGlobal, 1);
    ApplyFrameOptions(host, checked);
    CheckedTime(static_cast<double>(range.last) / host.frameRate, "--frames " + request.frames);
    const std::string input = request.input.empty() ? ForTasks(host.projectLayer.string(), "the project's layer", notes)
                                                    : ForTasks(request.input, "the layer", notes);
    CheckPlate(input, range, options);
    const std::string firstFrame = FramePattern(pattern).Name(range.first);
    CheckOutputFormat(firstFrame);
    CheckCompression(firstFrame, options.compression);
    AtomicFile probe(firstFrame);

    std::vector<std::string> command;
    const auto add = [&](std::initializer_list<std::string> words) {
        for (const std::string& word : words)
            command.push_back(ShellQuoted(word));
    };
    add({TaskCommand(request.command, notes)});
    if (!taskGlobal.module.empty()) add({"--module", taskGlobal.module});
    if (!global.language.empty()) add({"--lang", global.language});
    add({"animate", input, "-o", pattern, "--skip-existing"});
    bool threads = false;
    for (const GivenOption& given : request.passed) {
        add({given.name});
        threads = threads || given.name == "--threads";
        for (const std::string& value : given.values)
            add({given.name == "--project" ? checked.project : given.name == "--mesh" ? checked.mesh : value});
    }
    // As many workers as Slurm gave the task CPUs; the frames do not depend on it.
    if (!threads) command.insert(command.end(), {"--threads", "\"${SLURM_CPUS_PER_TASK:-1}\""});
    for (const std::string& directive : request.slurm.directives)
        (void)SbatchQuoted(directive); // refused here, before anything is written or submitted

    const Chunks chunks = ChunksOf(range, request.chunk);
    const std::vector<TaskArray> arrays =
        ArraysOf(chunks, request.submit ? ClusterMaxArraySize() : kDefaultMaxArraySize);
    for (const std::string& note : notes)
        std::fprintf(stderr, "lattifold: note: %s\n", note.c_str());
    if (!request.submit) {
        // One script; each further array is the same script with its first task.
        std::string script = BatchScript(command, chunks, request.slurm, arrays.front(),
                                         arrays.size() > 1 ? "\"${LATTIFOLD_FIRST_TASK:-0}\"" : std::string("0"));
        if (arrays.size() > 1) {
            std::string how = "# " + std::to_string(chunks.tasks) + " tasks: more than an array may hold (" +
                              std::to_string(kDefaultMaxArraySize) + " by default), so submit it once an array:\n";
            for (const TaskArray& array : arrays)
                how += "#   LATTIFOLD_FIRST_TASK=" + std::to_string(array.firstTask) +
                       " sbatch --array=" + ArraySpec(array, request.slurm) + " SCRIPT\n";
            how += "# (or let `lattifold farm slurm --submit` do it, with the cluster's own MaxArraySize)\n";
            script.insert(script.find('\n') + 1, how);
        }
        std::fputs(script.c_str(), stdout);
        return ExitOk;
    }
    // With a throttle, each array waits for the one before, so no more than
    // --max-running tasks run at once over the whole range.
    std::string previous;
    std::vector<std::string> submitted;
    for (const TaskArray& array : arrays) {
        std::vector<std::string> options;
        if (!previous.empty() && request.slurm.maxRunning > 0) options.push_back("--dependency=afterany:" + previous);
        try {
            previous =
                Submit(BatchScript(command, chunks, request.slurm, array, std::to_string(array.firstTask)), options);
        } catch (const Failure& e) {
            if (submitted.empty()) Fail(std::string(e.what()) + "; nothing was submitted");
            std::string jobs;
            for (const std::string& id : submitted)
                jobs += (jobs.empty() ? "" : ", ") + id;
            Fail(std::string(e.what()) + "; jobs " + jobs +
                 " were submitted before it (submitting again renders only the frames that are missing)");
        }
        submitted.push_back(previous);
    }
    for (const std::string& id : submitted)
        std::printf("%s\n", id.c_str());
    return ExitOk;
}
