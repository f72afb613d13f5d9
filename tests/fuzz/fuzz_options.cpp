// The values of `lattifold stmap` and `lattifold farm slurm` options, as the
// command's own parsers take them after the option parser: the first byte
// picks the parser, the rest is its text, in fields split at NUL bytes (no
// word on a command line holds one).
//   0  stmap --size WxH
//   1  stmap's ffmpeg map names from -o
//   2  --frames A-B and a frame pattern (-o)
//   3  a farm job script: the pattern, --frames, --chunk, --cpus-per-task, and
//      option values for the tasks
//   4  --time / --frame at a project's frame rate
// Each is refused as a usage error, or gives what the command relies on.
#include <charconv>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "commands.h"
#include "failure.h"
#include "image_io.h"
#include "minihost/instance.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> Fields(const uint8_t* data, size_t size) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back() += static_cast<char>(data[i]);
    }
    return fields;
}

long long Number(const std::string& text, long long fallback) {
    long long v = fallback;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

// Reads the words of bash's `exec` line as bash would: '...' quotes anything
// but a quote, \' is a quote; words end at an unquoted space.
std::vector<std::string> BashWords(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\'')
                quoted = false;
            else
                word += c;
        } else if (c == '\'') {
            quoted = inWord = true;
        } else if (c == '\\' && i + 1 < line.size()) {
            word += line[++i];
            inWord = true;
        } else if (c == ' ') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted) __builtin_trap(); // a quote left open
    if (inWord) words.push_back(word);
    return words;
}

bool UnderLocalFiles(const std::string& path) {
    const std::string normal = fs::path(path).lexically_normal().string();
    return normal == "/dev" || normal == "/proc" || normal.rfind("/dev/", 0) == 0 || normal.rfind("/proc/", 0) == 0;
}

void SizeOption(const std::string& text) {
    const ::Size size = ParseSize(text, "--size");
    if (size.width < 1 || size.height < 1 || size.width > kMaxLayerSide || size.height > kMaxLayerSide)
        __builtin_trap();
    const ::Size again = ParseSize(std::to_string(size.width) + "x" + std::to_string(size.height), "--size");
    if (again.width != size.width || again.height != size.height) __builtin_trap();
}

void MapNames(const std::string& output) {
    const std::string x = MapName(output, 'x'), y = MapName(output, 'y');
    if (x == y || x == output || y == output) __builtin_trap(); // one map over the other, or over a name the user gave
    const size_t slash = output.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : output.substr(0, slash + 1);
    if (x.compare(0, folder.size(), folder) != 0 || x.find('/', folder.size()) != std::string::npos)
        __builtin_trap(); // not beside the output
}

void Frames(const std::string& frames, const std::string& pattern) {
    const FrameRange range = ParseFrameRange(frames);
    if (range.first < 0 || range.first > range.last) __builtin_trap();
    const FramePattern names(pattern);
    if (range.first != range.last && names.Name(range.first) == names.Name(range.last))
        __builtin_trap(); // two frames in one file
}

void Script(const std::vector<std::string>& fields) {
    std::vector<std::string> notes;
    const std::string pattern = ForTasks(fields[0], "the pattern", notes);
    if (!fs::path(pattern).is_absolute() || UnderLocalFiles(pattern))
        __builtin_trap(); // the tasks would open this machine's own files
    (void)FramePattern(pattern);
    const FrameRange range = ParseFrameRange(fields.size() > 1 ? fields[1] : "");
    // The ranges the option parser lets through.
    const long long chunk = 1 + std::abs(Number(fields.size() > 2 ? fields[2] : "", 10) % 100000000);
    const int cpus = static_cast<int>(std::abs(Number(fields.size() > 3 ? fields[3] : "", 0) % 1025));
    std::vector<std::string> words{"lattifold", "animate", pattern};
    for (size_t i = 4; i < fields.size(); ++i)
        words.push_back(fields[i]);
    std::vector<std::string> command;
    for (const std::string& word : words)
        command.push_back(ShellQuoted(word));

    const Chunks chunks = ChunksOf(range, chunk);
    if (chunks.tasks < 1 || (chunks.tasks - 1) * chunk > range.last - range.first ||
        chunks.tasks * chunk <= range.last - range.first)
        __builtin_trap(); // the tasks do not cover the frames once each
    SlurmOptions slurm;
    slurm.cpusPerTask = cpus;
    const std::string script = BatchScript(command, chunks, slurm, ArraysOf(chunks, 1001).front(), "0");
    const std::string tail = " --frames \"$first-$last\"\n";
    const size_t exec = script.find("\nexec ");
    if (exec == std::string::npos || script.size() < tail.size() ||
        script.compare(script.size() - tail.size(), tail.size(), tail) != 0)
        __builtin_trap();
    const std::string line = script.substr(exec + 6, script.size() - tail.size() - exec - 6);
    if (BashWords(line) != words) __builtin_trap(); // bash would run other words than the ones given
}

void TimeOption(const uint8_t* data, size_t size) {
    if (size < 17) return;
    FrameOptions options;
    std::memcpy(&options.time, data, 8);
    long long frame;
    std::memcpy(&frame, data + 8, 8);
    options.frame = frame < 0 ? -1 : frame % 100000001;
    // A project's rate lies within 0.001 to 10000 frames a second.
    const double rate = 0.001 + (data[16] / 255.0) * (data[16] / 255.0) * 10000;
    const double seconds = FrameTime(options, rate);
    const double limit = std::numeric_limits<int32_t>::max() / double(minihost::kTimeScale);
    if (!std::isfinite(seconds) || std::fabs(seconds) > limit) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::vector<std::string> fields = Fields(data + 1, size - 1);
    try {
        switch (data[0] % 5) {
        case 0: SizeOption(fields[0]); break;
        case 1: MapNames(fields[0]); break;
        case 2: Frames(fields[0], fields.size() > 1 ? fields[1] : ""); break;
        case 3: Script(fields); break;
        case 4: TimeOption(data + 1, size - 1); break;
        }
    } catch (const Failure& e) {
        if (data[0] % 5 != 3 && e.status != ExitUsage) __builtin_trap(); // a mistyped value is a usage error
    }
    return 0;
}
