#include "host_setup.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include "failure.h"
#include "image_io.h"
#include "mesh_file.h"
#include "minihost/project.h"
#include "progress.h"

namespace fs = std::filesystem;

// A language name that does not parse is not an error: it falls through to the environment, just
// as an empty one does.
minihost::Language ChosenLanguage(const GlobalOptions& global) {
    if (!global.language.empty())
        if (const auto language = minihost::ParseLanguage(global.language)) return *language;
    return minihost::LanguageFromEnvironment();
}

std::string FindModule(const GlobalOptions& global) {
    if (!global.module.empty()) {
        std::error_code ec;
        // The error_code form does not throw, so a path that cannot be examined gives false and
        // the same message as a missing one.
        if (!fs::exists(global.module, ec)) Fail(global.module + ": no such module file");
        return global.module;
    }
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) Fail("cannot find the effect module: /proc/self/exe is unreadable; use --module PATH");
    // Two steps up from the executable: /opt/x/bin/tool gives /opt/x, and the module is then
    // sought in /opt/x/lib.
    const fs::path prefix = self.parent_path().parent_path();
    // A build tree and an installed prefix both put the module in lib/ (the
    // install never uses lib64 or a multiarch folder: the command finds the
    // host's core library there too, through its run path).
    const fs::path module = prefix / "lib" / "lattifold.so";
    if (fs::exists(module, ec)) return module.string();
    Fail("cannot find the effect module: no " + module.string() + "; use --module PATH");
}

Host OpenHost(const GlobalOptions& global, int threads) {
    const std::string path = FindModule(global);
    minihost::SetHostLanguage(ChosenLanguage(global));
    minihost::SetThreadCount(threads);
    UseImageLibraryThreads(threads);
    Host host;
    try {
        const minihost::HostSession session(path, ChosenLanguage(global));
        host.module = session.module();
        host.effect = minihost::Effect::Open(session);
        host.instance = std::make_unique<minihost::Instance>(host.effect);
    } catch (const minihost::ModuleError& e) {
        Fail(e.what());
    } catch (const minihost::EffectError& e) {
        FailEffect(e, path);
    }
    return host;
}

namespace {

// What the engine holds for each patch of a frame (its deformation, bounds
// and shards' set-up), measured on a 1000 x 1000-vertex mesh.
constexpr uint64_t kRenderBytesPerPatch = 3000;
constexpr uint64_t kMeshMemoryAllowance = uint64_t{16} << 20;

// A mesh file rendered takes at most 8 times its size and 16 MB: the stored
// form is far denser than the patches made of it (70 times), so a large one
// is refused, with the bound, before it is drawn. A project is held to the
// same bound for each of its meshes, against the project file's size.
void CheckRenderMemory(const std::string& path, int32_t rows, int32_t columns) {
    std::error_code ec;
    const uint64_t fileBytes = std::filesystem::file_size(path, ec);
    if (ec) return; // read whole just before: not changed since in any way that matters here
    const uint64_t patches = uint64_t(std::max(rows - 1, 0)) * uint64_t(std::max(columns - 1, 0));
    const uint64_t need = patches * kRenderBytesPerPatch;
    const uint64_t bound = 8 * fileBytes + kMeshMemoryAllowance;
    if (need <= bound) return;
    Fail(path + ": a mesh of " + std::to_string(rows) + " x " + std::to_string(columns) + " vertices takes about " +
         std::to_string(need >> 20) + " MB to render, more than 8 times its file and 16 MB (" +
         std::to_string(bound >> 20) + " MB); resample it with lattifold mesh resample");
}

// The largest of the project's meshes: its constant value, or each keyframe's.
void CheckProjectRenderMemory(const std::string& path, const minihost::Instance& instance) {
    std::vector<double> times = instance.MeshKeyframeTimes();
    if (times.empty()) times.push_back(0);
    minihost::StoredGrid largest;
    for (const double time : times) {
        const minihost::StoredGrid grid = minihost::ReadStoredGrid(instance.MeshAt(time).Stored());
        if (uint64_t(grid.rows) * uint64_t(grid.columns) > uint64_t(largest.rows) * uint64_t(largest.columns))
            largest = grid;
    }
    CheckRenderMemory(path, largest.rows, largest.columns);
}

std::vector<uint8_t> RenderableMeshFromFile(const std::string& path) {
    const MeshFileData mesh = ReadMeshFile(path);
    CheckRenderMemory(path, mesh.rows, mesh.columns);
    const auto stored = ToStoredForm(mesh);
    return std::vector<uint8_t>(stored.begin(), stored.end());
}

} // namespace

std::vector<uint8_t> StoredMeshFromFile(const std::string& path) {
    const auto stored = ToStoredForm(ReadMeshFile(path));
    return std::vector<uint8_t>(stored.begin(), stored.end());
}

void ApplyFrameOptions(Host& host, const FrameOptions& options) {
    minihost::Instance& instance = *host.instance;
    try {
        if (!options.project.empty()) {
            const minihost::ProjectInfo info = minihost::LoadProject(options.project, instance);
            host.frameRate = info.frameRate;
            host.projectLayer = info.ResolvedLayer(options.project);
            host.projectBest = info.best;
            host.meshFile = options.project;
            // A mesh given with --mesh takes the project's place.
            if (options.mesh.empty()) CheckProjectRenderMemory(options.project, instance);
        }
    } catch (const minihost::ProjectError& e) {
        Fail(e.what());
    } catch (const minihost::EffectError& e) {
        FailEffect(e, options.project);
    }
    if (!options.mesh.empty()) {
        // Keyframes are the project's animation: dropping them silently would
        // render something else than the project without a word.
        if (const size_t keys = instance.MeshKeyframeTimes().size(); keys > 0 && !options.replaceKeyframes)
            FailUsage(options.project + ": has " + std::to_string(keys) + " mesh keyframe" + (keys == 1 ? "" : "s") +
                      ", which --mesh " + options.mesh + " would replace; add --replace-keyframes to use " +
                      options.mesh + " at every time");
        const std::vector<uint8_t> stored = RenderableMeshFromFile(options.mesh);
        try {
            instance.ClearMeshKeyframes();
            instance.SetMeshFromStored(stored);
            host.meshFile = options.mesh;
        } catch (const minihost::EffectError& e) {
            FailEffect(e, options.mesh);
        }
    }
    // Explicit values override the project's, keyframes included.
    if (options.rows) instance.SetSlider(ParamRows, options.rows);
    if (options.columns) instance.SetSlider(ParamColumns, options.columns);
    if (options.quality)
        instance.SetSlider(ParamQuality, options.quality);
    else if (options.project.empty())
        instance.SetSlider(ParamQuality, kNewWorkQuality);
}

bool BestQuality(const Host& host, const FrameOptions& options) {
    if (options.nearest) return false;
    return options.best || host.projectBest;
}

minihost::Resolution ResolutionOf(const std::string& name) {
    if (name == "half") return minihost::Resolution::Half;
    if (name == "third") return minihost::Resolution::Third;
    if (name == "quarter") return minihost::Resolution::Quarter;
    // Any other name, not just "full", ends up here.
    return minihost::Resolution::Full;
}

Size ParseSize(const std::string& text, const std::string& option) {
    const auto x = text.find_first_of("xX");
    const char* s = text.data();
    int32_t w = 0, h = 0;
    // Each number must end exactly where its part of the text ends: in "640x480" the first at the
    // x, the second at the end, so "640x480p" fails. An empty part or a number too large for 32
    // bits can pass this test, but from_chars then leaves the 0 set above, which the range check
    // below rejects.
    const bool ok = x != std::string::npos && std::from_chars(s, s + x, w).ptr == s + x &&
                    std::from_chars(s + x + 1, s + text.size(), h).ptr == s + text.size();
    if (!ok || w < 1 || h < 1 || w > kMaxLayerSide || h > kMaxLayerSide)
        FailUsage(option + " " + text + ": expected WxH, each from 1 to " + std::to_string(kMaxLayerSide));
    return {w, h};
}

double FrameTime(const FrameOptions& options, double frameRate) {
    // A frame number takes precedence over a time: frame 48 at 24 frames per second is 2 seconds.
    // A negative one means the time is used.
    if (options.frame >= 0)
        return CheckedTime(static_cast<double>(options.frame) / frameRate, "--frame " + std::to_string(options.frame));
    std::ostringstream given;
    given << "--time " << options.time;
    return CheckedTime(options.time, given.str());
}

double CheckedTime(double seconds, const std::string& option) {
    // Host time is a signed 32-bit count of ticks.
    const double limit = std::numeric_limits<int32_t>::max() / static_cast<double>(minihost::kTimeScale);
    // NaN needs the isfinite test, since it compares false with any limit. Negative times are
    // accepted down to the same distance from 0.
    if (!std::isfinite(seconds) || std::fabs(seconds) > limit) {
        std::ostringstream text;
        text << option << ": the time must lie within " << std::floor(limit) << " seconds of 0";
        FailUsage(text.str());
    }
    return seconds;
}

[[noreturn]] void FailEffect(const minihost::EffectError& error, const std::string& subject) {
    // Checked first, so that a stop exits quietly even if the effect reports it as some other
    // error.
    if (error.code() == minihost::kHostErrCanceled || InterruptRequested()) throw Interrupted();
    const std::string code = "code " + std::to_string(error.code());
    if (!error.effectMessage().empty()) Fail(subject + ": " + error.effectMessage() + " (" + code + ")");
    Fail(subject + ": the effect failed: " + error.what());
}

namespace {

// The options' render request, without progress.
minihost::RenderOptions RenderRequest(const Host& host, const FrameOptions& options, double time) {
    minihost::RenderOptions render;
    render.time = time;
    render.resolution = ResolutionOf(options.resolution);
    render.best = BestQuality(host, options);
    render.frameDuration = 1.0 / host.frameRate;
    render.motionBlurSamples = options.motionBlur;
    render.shutterAngle = options.shutter;
    render.shutterPhase = options.shutterPhase;
    render.stop = InterruptFlag();
    return render;
}

minihost::RenderResult RenderOrFail(const Host& host, const minihost::Image& layer,
                                    const minihost::RenderOptions& render, const std::string& subject) {
    try {
        return host.instance->Render(layer, render);
    } catch (const minihost::EffectError& e) {
        // A mesh it cannot place or draw is blamed on the mesh's file.
        const std::string refused = minihost::RefusedMeshMessage(*host.instance, layer, render, e,
                                                                 host.meshFile.empty() ? "the mesh" : host.meshFile);
        // An empty message means the mesh was not to blame, and the error is reported under the
        // caller's subject instead.
        if (!refused.empty()) Fail(refused);
        FailEffect(e, subject);
    } catch (const std::bad_alloc&) {
        Fail(subject + ": out of memory");
    }
}

} // namespace

FrameResult RenderFrame(const Host& host, const minihost::Image& layer, const FrameOptions& options, double time,
                        const std::string& subject, const FrameProgress& progress) {
    ProgressBar* const bar = progress.bar;
    const double base = progress.base, span = progress.span;
    minihost::RenderOptions render = RenderRequest(host, options, time);

    // The thread-0 worker reports each sample's drawing pass from 1 up to its
    // share; a pass begins whenever the count falls back.
    const int32_t passes = std::max(1, options.motionBlur);
    int32_t pass = -1, lastCurrent = 0, lastTotal = 0;
    render.progress = [&](int32_t current, int32_t total) {
        if (pass < 0 || current <= lastCurrent || total != lastTotal) ++pass;
        lastCurrent = current;
        lastTotal = total;
        if (bar && total > 0) {
            const double inPass = static_cast<double>(current) / total;
            bar->Show(base + span * std::min(1.0, (std::min(pass, passes - 1) + inPass) / passes));
        }
        return !InterruptRequested();
    };

    render.countShards = progress.countShards;
    FrameResult result;
    const auto start = std::chrono::steady_clock::now();
    result.render = RenderOrFail(host, layer, render, subject);
    result.milliseconds = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ThrowIfInterrupted();
    result.shards = result.render.shards;
    return result;
}
