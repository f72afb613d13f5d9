// Running the built `lattifold` in tests, and small fixtures: a scratch
// folder, stored meshes, image files.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <OpenImageIO/imageio.h>
#include <gtest/gtest.h>

#include "minihost/project.h"
#include "tests/stored_mesh.h"

extern char** environ;

namespace apptest {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    bool signalled = false;
    long peakKilobytes = 0; // the command's largest resident memory
    std::string out;
    std::string err;
};

inline std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::vector<uint8_t> ReadBytes(const fs::path& path) {
    const std::string text = ReadText(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

inline void WriteBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// The environment of the tests with `overrides` ("NAME=value") replacing
// variables of the same name; the host language comes from LANG, so it is
// fixed to English unless a test says otherwise.
inline std::vector<std::string> Environment(const std::vector<std::string>& overrides) {
    std::vector<std::string> env = overrides;
    auto add = [&](const std::string& entry) {
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name, 0) == 0; }))
            env.push_back(entry);
    };
    add("LANG=C");
    // Leaks inside the image library that the command cannot mend.
    const char* lsan = std::getenv("LSAN_OPTIONS");
    add(std::string("LSAN_OPTIONS=") + (lsan ? std::string(lsan) + ":" : "") +
        "print_suppressions=0:suppressions=" LATTIFOLD_SOURCE_DIR "/tests/app/lsan.supp");
    for (char** e = environ; *e; ++e)
        add(*e);
    return env;
}

// The built command with `args`, in the environment Environment(env) gives,
// as the null-ended arrays execve and posix_spawn take. The arrays point
// into the strings kept here, so it is neither copied nor moved.
class CommandLine {
public:
    CommandLine(const std::vector<std::string>& args, const std::vector<std::string>& env)
        : args_{LATTIFOLD_BIN}, env_(Environment(env)) {
        args_.insert(args_.end(), args.begin(), args.end());
        argv_ = Pointers(args_);
        envp_ = Pointers(env_);
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    const char* path() const { return argv_[0]; }
    char* const* argv() const { return argv_.data(); }
    char* const* envp() const { return envp_.data(); }

private:
    static std::vector<char*> Pointers(std::vector<std::string>& strings) {
        std::vector<char*> pointers;
        for (auto& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers;
    }
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// A started command, run in `folder` with its output captured in `capture`;
// Wait() collects it.
class Process {
public:
    // `errorTo`, when given, receives standard error instead (a terminal);
    // standard input reads `input`.
    Process(const std::vector<std::string>& args, const fs::path& folder, const fs::path& capture,
            const std::vector<std::string>& env = {}, const fs::path& errorTo = {},
            const fs::path& input = "/dev/null") {
        static std::atomic<int> counter{0};
        const std::string id = std::to_string(counter++);
        out_ = capture / ("out-" + id);
        err_ = errorTo.empty() ? capture / ("err-" + id) : errorTo;
        const CommandLine command(args, env);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(),
                                         O_WRONLY | (errorTo.empty() ? O_CREAT | O_TRUNC : 0), 0644);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
        // A test run started in the background inherits SIGINT ignored; the
        // command keeps an ignored SIGINT ignored, so give it the default.
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        if (posix_spawn(&pid_, command.path(), &actions, &attributes, command.argv(), command.envp()) != 0) pid_ = -1;
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void Signal(int sig) const { kill(pid_, sig); }
    pid_t Id() const { return pid_; }
    // What the command has written to standard output so far.
    std::string OutputSoFar() const { return ReadText(out_); }

    // Whether the command has installed its own SIGINT handler yet.
    bool CatchesInterrupt() const {
        std::istringstream status(ReadText("/proc/" + std::to_string(pid_) + "/status"));
        for (std::string line; std::getline(status, line);)
            if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (SIGINT - 1)) & 1;
        return false;
    }
    bool Running() const {
        siginfo_t info{};
        return pid_ > 0 && waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }

    Outcome Wait() {
        Outcome o;
        int status = 0;
        struct rusage usage {};
        if (pid_ > 0 && wait4(pid_, &status, 0, &usage) == pid_) {
            o.peakKilobytes = usage.ru_maxrss;
            o.signalled = WIFSIGNALED(status);
            o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pid_ = -1;
        o.out = ReadText(out_);
        if (err_.parent_path() != "/dev/pts") o.err = ReadText(err_);
        return o;
    }
    ~Process() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

private:
    fs::path out_, err_;
    pid_t pid_ = -1;
};

// The command's peak resident memory in kilobytes, started by fork() so
// that the peak starts from this process's present memory, not from the
// largest it ever had (as a vfork start, posix_spawn's, does). Its output is
// dropped: run it again with Process for that.
inline long PeakKilobytes(const std::vector<std::string>& args, const fs::path& folder) {
    const CommandLine command(args, {});
    const pid_t pid = fork();
    if (pid == 0) { // only async-signal-safe calls until the exec
        const int null = open("/dev/null", O_RDWR);
        if (null < 0 || chdir(folder.c_str()) != 0) _exit(127);
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
        execve(command.path(), command.argv(), command.envp());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return -1;
    return usage.ru_maxrss;
}

// A fresh folder per test, removed afterwards: commands run in work(), their
// output is captured outside it so that Files() sees only what they wrote.
class Scratch {
public:
    Scratch() {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
        root_ = fs::temp_directory_path() / ("lattifold-app-" + std::to_string(getpid()) + "-" + name);
        fs::remove_all(root_);
        fs::create_directories(root_ / "w");
        fs::create_directories(root_ / "c");
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    fs::path work() const { return root_ / "w"; }
    fs::path operator/(const std::string& name) const { return work() / name; }
    std::unique_ptr<Process> Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                                   const fs::path& errorTo = {}) const {
        return std::make_unique<Process>(args, work(), root_ / "c", env, errorTo);
    }
    Outcome Run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) const {
        return Start(args, env)->Wait();
    }
    // With standard input read from a file.
    Outcome RunWithInput(const std::vector<std::string>& args, const fs::path& input) const {
        return Process(args, work(), root_ / "c", {}, {}, input).Wait();
    }
    // Runs the commands side by side, a few at a time (they must not write
    // the same files), and returns their outcomes in order.
    std::vector<Outcome> RunAll(const std::vector<std::vector<std::string>>& commands,
                                const std::vector<std::vector<std::string>>& envs = {}) const {
        constexpr size_t kAtOnce = 8; // sanitizer builds take memory
        std::vector<std::unique_ptr<Process>> started;
        std::vector<Outcome> outcomes;
        for (size_t i = 0; i < commands.size(); ++i) {
            if (started.size() - outcomes.size() == kAtOnce) outcomes.push_back(started[outcomes.size()]->Wait());
            started.push_back(Start(commands[i], i < envs.size() ? envs[i] : std::vector<std::string>{}));
        }
        while (outcomes.size() < started.size())
            outcomes.push_back(started[outcomes.size()]->Wait());
        return outcomes;
    }
    // Every name in the work folder, hidden ones (temporary files) included.
    std::vector<std::string> Files() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(work()))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    fs::path root_;
};

// One line on standard error, starting "lattifold: ".
inline ::testing::AssertionResult OneErrorLine(const Outcome& o) {
    if (o.err.rfind("lattifold: ", 0) != 0) return ::testing::AssertionFailure() << "stderr: " << o.err;
    if (o.err.find('\n') != o.err.size() - 1) return ::testing::AssertionFailure() << "not one line: " << o.err;
    return ::testing::AssertionSuccess();
}

// ---- meshes -----------------------------------------------------------

struct Mesh {
    int32_t rows = 2, columns = 2;
    std::array<int16_t, 4> bounds{};
    uint32_t marker = StoredMeshMarker;
    std::vector<std::array<float, 10>> vertices;
};

// The identity layout on (cells + 1)^2 vertices, handles a third along the edges.
inline Mesh IdentityMesh(int cells) {
    Mesh m;
    m.rows = m.columns = cells + 1;
    const float step = 1.0f / static_cast<float>(cells);
    for (int r = 0; r <= cells; ++r)
        for (int c = 0; c <= cells; ++c) {
            const float x = c * step, y = r * step;
            m.vertices.push_back({x, y, x, r > 0 ? y - step / 3 : y, c < cells ? x + step / 3 : x, y, x,
                                  r < cells ? y + step / 3 : y, c > 0 ? x - step / 3 : x, y});
        }
    return m;
}

// A 31 x 31 mesh whose handles are thrown anywhere within `reach` layer
// widths of their points (the same throw every time).
inline Mesh ThrownMesh(float reach) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> within(-reach, reach);
    Mesh m = IdentityMesh(31);
    for (auto& v : m.vertices)
        for (int k = 2; k < 10; ++k)
            v[k] = v[k % 2] + within(random);
    return m;
}

// Moves every point and handle of the vertices in column `column` by dx.
inline void ShiftColumn(Mesh& m, int column, float dx) {
    for (int r = 0; r < m.rows; ++r)
        for (int k = 0; k < 10; k += 2)
            m.vertices[static_cast<size_t>(r) * m.columns + column][k] += dx;
}

inline std::vector<uint8_t> Stored(const Mesh& m) {
    std::vector<float> values;
    for (const auto& v : m.vertices)
        values.insert(values.end(), v.begin(), v.end());
    return storedmesh::Encode({m.rows, m.columns, m.bounds, m.marker}, values);
}

// A project file's text: the layer, the frame rate, the sliders' JSON
// (`parameters`) and the mesh, constant (one entry) or keyframed (times in
// seconds).
inline std::string ProjectText(
    const std::string& layer, double frameRate, const std::vector<std::pair<double, Mesh>>& meshes,
    const std::string& parameters = R"({"rows": {"value": 7}, "columns": {"value": 7}, "quality": {"value": 8}})") {
    std::ostringstream text;
    text << R"({"format": "lattifold-project", "version": 1, "layer": ")" << layer << R"(", "frameRate": )" << frameRate
         << R"(, "parameters": )" << parameters << R"(, "mesh": {"value": ")"
         << minihost::EncodeBase64(Stored(meshes.front().second)) << '"';
    if (meshes.size() > 1) {
        text << R"(, "keyframes": [)";
        for (size_t i = 0; i < meshes.size(); ++i)
            text << (i ? ", " : "") << R"({"time": )" << meshes[i].first << R"(, "value": ")"
                 << minihost::EncodeBase64(Stored(meshes[i].second)) << R"("})";
        text << "]";
    }
    text << "}}\n";
    return text.str();
}

// ---- images -----------------------------------------------------------

struct Pixels {
    int width = 0, height = 0, channels = 0;
    int x = 0, y = 0;                  // data window origin
    int fullWidth = 0, fullHeight = 0; // display window size
    std::string format;                // the library's format name
    OIIO::TypeDesc type;
    std::vector<float> values; // as the file stores them, 0..1
    float at(int px, int py, int c) const { return values[(static_cast<size_t>(py) * width + px) * channels + c]; }
};

inline Pixels ReadImage(const fs::path& path) {
    Pixels p;
    OIIO::ImageSpec config;
    config.attribute("oiio:UnassociatedAlpha", 1);
    auto in = OIIO::ImageInput::open(path.string(), &config);
    if (!in) {
        ADD_FAILURE() << "cannot read " << path << ": " << OIIO::geterror();
        return p;
    }
    const auto& spec = in->spec();
    p.width = spec.width;
    p.height = spec.height;
    p.channels = spec.nchannels;
    p.x = spec.x;
    p.y = spec.y;
    p.fullWidth = spec.full_width;
    p.fullHeight = spec.full_height;
    p.format = in->format_name();
    p.type = spec.format;
    p.values.resize(static_cast<size_t>(p.width) * p.height * p.channels);
    in->read_image(0, 0, 0, p.channels, OIIO::TypeDesc::FLOAT, p.values.data());
    return p;
}

// Writes an image whose value at (x, y, c) is f(x, y, c) in 0..1, stored as
// given: straight colour, except where `associated` asks for the file to say
// its colour is premultiplied (OpenEXR always does).
// `tile`, when not 0, stores the pixels in tiles of that size.
template <class F>
void WriteImage(const fs::path& path, int w, int h, int channels, OIIO::TypeDesc type, F f, bool associated = false,
                int tile = 0) {
    OIIO::ImageSpec spec(w, h, channels, type);
    spec.tile_width = spec.tile_height = tile;
    if (channels == 4 || channels == 2) spec.alpha_channel = channels - 1;
    if (path.extension() != ".exr" && !associated) spec.attribute("oiio:UnassociatedAlpha", 1);
    std::vector<float> values(static_cast<size_t>(w) * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < channels; ++c)
                values[(static_cast<size_t>(y) * w + x) * channels + c] = f(x, y, c);
    auto out = OIIO::ImageOutput::create(path.string());
    ASSERT_TRUE(out) << path;
    ASSERT_TRUE(out->open(path.string(), spec)) << out->geterror();
    ASSERT_TRUE(out->write_image(OIIO::TypeDesc::FLOAT, values.data())) << out->geterror();
    out->close();
}

// A pattern with detail in every channel: gradients and a checkerboard.
inline float Pattern(int x, int y, int c) {
    switch (c) {
    case 0: return static_cast<float>((x * 37 + y * 11) % 256) / 255.0f;
    case 1: return static_cast<float>((x * 5 + y * 53) % 256) / 255.0f;
    case 2: return ((x / 4 + y / 4) % 2) ? 0.9f : 0.1f;
    default: return 1.0f;
    }
}

// Largest difference between two images' values, with where it is.
struct Difference {
    float maximum = 0;
    int x = -1, y = -1, c = -1;
};
inline Difference Compare(const Pixels& a, const Pixels& b) {
    Difference d;
    if (a.width != b.width || a.height != b.height || a.channels != b.channels) {
        d.maximum = 1e9f;
        return d;
    }
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < a.channels; ++c)
                if (const float e = std::abs(a.at(x, y, c) - b.at(x, y, c)); e > d.maximum) d = {e, x, y, c};
    return d;
}
inline std::ostream& operator<<(std::ostream& os, const Difference& d) {
    return os << "max difference " << d.maximum << " at (" << d.x << ", " << d.y << ") channel " << d.c;
}

} // namespace apptest
