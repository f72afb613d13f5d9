// A frei0r filter that applies a Lattifold project to each frame, so ffmpeg,
// MLT and the programs built on them can use the effect. It is a second host of
// the effect module, built on our host library: the module is loaded by path
// and driven through `main`, exactly as `lattifold render --crop` drives it.
//
// A frame goes in and comes out as RGBA8888 with straight alpha; the output is
// the layer's own rectangle. Whatever goes wrong (no project, a damaged one, a
// render the module refuses) gives the error frame, red with the reason on it,
// and is said once on standard error: a filter must never take its host
// program down, and an unattended render must never deliver unwarped frames
// as if they were right.
#include <dlfcn.h>

// The header declares the entry points without C linkage of its own.
extern "C" {
#include <frei0r.h>
}

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "error_frame.h"
#include "minihost/instance.h"
#include "minihost/project.h"
#include "minihost/services.h"
#include "minihost/session.h"

namespace fs = std::filesystem;

namespace {

enum FilterParam : int { kProject = 0, kQuality = 1, kBest = 2, kTimeOffset = 3, kTimeUnit = 4, kParamCount = 5 };

constexpr const char* kName = "lattifold";
// The bytes of a frei0r RGBA8888 pixel, in memory order.
enum : int { kR = 0, kG = 1, kB = 2, kA = 3 };

// The effect module: LATTIFOLD_MODULE, else lattifold.so one folder up from
// this plug-in (lib/frei0r-1/ beside lib/, in a build tree and an install alike).
std::string ModulePath() {
    if (const char* path = std::getenv("LATTIFOLD_MODULE"); path && *path) return path;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&ModulePath), &info) == 0 || !info.dli_fname) return "lattifold.so";
    return (fs::path(info.dli_fname).parent_path().parent_path() / "lattifold.so").string();
}

// frei0r passes seconds, but ffmpeg's frei0r filter passes milliseconds; MLT
// passes seconds. Inside MLT (which may also load ffmpeg's libraries) the time
// is seconds; inside any other program that has libavfilter it is milliseconds.
// The time_unit parameter names the unit where this guess is wrong.
double DetectedSecondsPerTimeUnit() {
    static const double scale = [] {
        if (dlsym(RTLD_DEFAULT, "mlt_factory_init")) return 1.0;
        if (dlsym(RTLD_DEFAULT, "avfilter_version")) return 0.001;
        return 1.0;
    }();
    return scale;
}

class Filter {
public:
    Filter(unsigned width, unsigned height)
        : width_(static_cast<int32_t>(width)), height_(static_cast<int32_t>(height)) {}

    void SetParam(int index, const void* value) {
        switch (index) {
        case kProject: {
            const char* text = *static_cast<const f0r_param_string*>(value);
            const std::string path = text ? text : "";
            if (path != project_) {
                project_ = path;
                Unload();
            }
            break;
        }
        case kQuality: quality_ = *static_cast<const f0r_param_double*>(value); break;
        case kBest:
            best_ = *static_cast<const f0r_param_bool*>(value) >= 0.5;
            bestGiven_ = true;
            break;
        case kTimeOffset: timeOffset_ = *static_cast<const f0r_param_double*>(value); break;
        case kTimeUnit: {
            const char* text = *static_cast<const f0r_param_string*>(value);
            const std::string unit = text ? text : "";
            if (unit != timeUnit_) {
                timeUnit_ = unit;
                warned_ = false;
                errorFrame_.clear();
            }
            break;
        }
        default: break;
        }
    }

    void GetParam(int index, void* value) const {
        switch (index) {
        case kProject: *static_cast<f0r_param_string*>(value) = const_cast<char*>(project_.c_str()); break;
        case kQuality: *static_cast<f0r_param_double*>(value) = quality_; break;
        case kBest: *static_cast<f0r_param_bool*>(value) = best_ ? 1.0 : 0.0; break;
        case kTimeOffset: *static_cast<f0r_param_double*>(value) = timeOffset_; break;
        case kTimeUnit: *static_cast<f0r_param_string*>(value) = const_cast<char*>(timeUnit_.c_str()); break;
        default: break;
        }
    }

    void Update(double time, const uint32_t* in, uint32_t* out) {
        const size_t bytes = static_cast<size_t>(width_) * static_cast<size_t>(height_) * 4;
        try {
            if (SecondsPerTimeUnit() > 0 &&
                Render(FrameSeconds(time * SecondsPerTimeUnit()) + timeOffset_, reinterpret_cast<const uint8_t*>(in),
                       reinterpret_cast<uint8_t*>(out)))
                return;
        } catch (const std::exception& e) {
            Warn(e.what());
        } catch (...) {
            Warn("the render failed");
        }
        try {
            if (errorFrame_.size() != bytes) errorFrame_ = ErrorFrame(width_, height_, reason_);
            std::memcpy(out, errorFrame_.data(), bytes);
        } catch (...) {
            // No memory for the text: a plain red frame.
            for (size_t i = 0; i < bytes; i += 4)
                std::memcpy(reinterpret_cast<uint8_t*>(out) + i, "\xff\0\0\xff", 4);
        }
    }

private:
    // Seconds per unit of the host's time; 0 (said on stderr) for a unit not known.
    double SecondsPerTimeUnit() {
        if (timeUnit_.empty() || timeUnit_ == "auto") return DetectedSecondsPerTimeUnit();
        if (timeUnit_ == "seconds") return 1.0;
        if (timeUnit_ == "milliseconds") return 0.001;
        Warn("time_unit " + timeUnit_ + " is none of auto, seconds and milliseconds");
        return 0;
    }

    // The host's time, unless it is not a number or beyond what the host can
    // keep (frames without a timestamp: ffmpeg passes -3.8e17 s): then the
    // count of frames so far at the project's rate, so the warp goes on.
    double FrameSeconds(double hostSeconds) {
        const double counted = static_cast<double>(frames_++) / frameRate_;
        try {
            minihost::SecondsToTicks(hostSeconds + timeOffset_);
            return hostSeconds;
        } catch (const std::exception&) {
            return counted;
        }
    }

    // Renders into `out`; false when the frame is to be the error frame (said on stderr).
    bool Render(double seconds, const uint8_t* in, uint8_t* out) {
        if (!Load()) return false;
        if (quality_ >= 1) instance_->SetSlider(ParamQuality, static_cast<int32_t>(std::lround(quality_)));
        ToLayer(in);
        minihost::RenderOptions options;
        options.time = seconds;
        options.best = best_;
        options.frameDuration = 1.0 / frameRate_;
        try {
            FromOutput(instance_->Render(layer_, options), out);
            return true;
        } catch (const minihost::EffectError& e) {
            // Said as the command says it: the mesh and the cause.
            const std::string refused = minihost::RefusedMeshMessage(*instance_, layer_, options, e, project_);
            if (refused.empty()) throw;
            Warn(refused);
            return false;
        }
    }

    bool Load() {
        if (instance_) return true;
        if (failed_) return false;
        failed_ = true; // until the load below succeeds
        if (project_.empty()) {
            Warn("no project given (the filter's first parameter)");
            return false;
        }
        try {
            minihost::HostSession session(ModulePath(), minihost::LanguageFromEnvironment());
            module_ = session.module();
            effect_ = minihost::Effect::Open(session);
            instance_ = std::make_unique<minihost::Instance>(effect_);
            const minihost::ProjectInfo info = minihost::LoadProject(project_, *instance_);
            frameRate_ = info.frameRate;
            if (!bestGiven_) best_ = info.best; // the project's choice, unless the program gives one
            layer_ = minihost::Image(width_, height_, minihost::Depth::Bits8);
        } catch (const minihost::EffectError& e) {
            Unload();
            failed_ = true;
            Warn(project_ + ": " + (e.effectMessage().empty() ? std::string(e.what()) : e.effectMessage()));
            return false;
        } catch (const std::exception& e) {
            Unload();
            failed_ = true;
            Warn(e.what());
            return false;
        }
        failed_ = false;
        return true;
    }

    void Unload() {
        instance_.reset();
        effect_.reset();
        module_.reset();
        failed_ = false;
        warned_ = false;
        errorFrame_.clear();
    }

    // Said once per project: a host program calls the filter for every frame.
    // The first reason is the one the error frame shows.
    void Warn(const std::string& why) {
        if (warned_) return;
        warned_ = true;
        reason_ = why;
        errorFrame_.clear();
        std::fprintf(stderr, "%s (frei0r): %s; the frames show this error\n", kName, why.c_str());
    }

    // RGBA bytes into the host's alpha-first layer.
    void ToLayer(const uint8_t* in) {
        for (int32_t y = 0; y < height_; ++y) {
            const uint8_t* src = in + static_cast<size_t>(y) * width_ * 4;
            uint8_t* dst = layer_.row<uint8_t>(y);
            for (int32_t x = 0; x < width_; ++x, src += 4, dst += 4) {
                dst[minihost::kAlpha] = src[kA];
                dst[minihost::kRed] = src[kR];
                dst[minihost::kGreen] = src[kG];
                dst[minihost::kBlue] = src[kB];
            }
        }
    }

    // The layer's rectangle of the grown output, back to RGBA; outside the
    // output is transparent.
    void FromOutput(const minihost::RenderResult& result, uint8_t* out) const {
        const minihost::Image layerRect =
            minihost::Crop(result.image, -result.offsetX, -result.offsetY, width_, height_);
        for (int32_t y = 0; y < height_; ++y) {
            const uint8_t* src = layerRect.row<uint8_t>(y);
            uint8_t* dst = out + static_cast<size_t>(y) * width_ * 4;
            for (int32_t x = 0; x < width_; ++x, src += 4, dst += 4) {
                dst[kR] = src[minihost::kRed];
                dst[kG] = src[minihost::kGreen];
                dst[kB] = src[minihost::kBlue];
                dst[kA] = src[minihost::kAlpha];
            }
        }
    }

    const int32_t width_, height_;
    std::string project_;
    double quality_ = 0; // 0: the project's own Quality
    bool best_ = true;   // filtered unless told otherwise
    bool bestGiven_ = false;
    double timeOffset_ = 0;
    std::string timeUnit_ = "auto";
    long long frames_ = 0; // frames given so far: the time of frames without one

    std::shared_ptr<minihost::Module> module_;
    std::shared_ptr<minihost::Effect> effect_;
    std::unique_ptr<minihost::Instance> instance_; // after effect_: destroyed first
    double frameRate_ = 24;
    minihost::Image layer_;
    bool failed_ = false;
    bool warned_ = false;
    std::string reason_;              // what the error frame says
    std::vector<uint8_t> errorFrame_; // drawn once per reason
};

} // namespace

extern "C" {

int f0r_init() { return 1; }
void f0r_deinit() {}

void f0r_get_plugin_info(f0r_plugin_info_t* info) {
    info->name = kName;
    info->author = "Lattifold";
    info->plugin_type = F0R_PLUGIN_TYPE_FILTER;
    info->color_model = F0R_COLOR_MODEL_RGBA8888;
    info->frei0r_version = FREI0R_MAJOR_VERSION;
    info->major_version = 1;
    info->minor_version = 0;
    info->num_params = kParamCount;
    info->explanation = "Mesh-warp distortion: applies a Lattifold project's keyframed mesh at the frame's time";
}

void f0r_get_param_info(f0r_param_info_t* info, int index) {
    switch (index) {
    case kProject: *info = {"project", F0R_PARAM_STRING, "The Lattifold project file (.lattifold)"}; break;
    case kQuality: *info = {"quality", F0R_PARAM_DOUBLE, "Subdivision quality 1-10; 0 keeps the project's"}; break;
    case kBest: *info = {"best", F0R_PARAM_BOOL, "Anti-aliased rendering (default: the project's, else on)"}; break;
    case kTimeOffset:
        *info = {"time_offset", F0R_PARAM_DOUBLE, "Seconds added to the host's time before the project is read"};
        break;
    case kTimeUnit:
        *info = {
            "time_unit", F0R_PARAM_STRING,
            "The unit of the host's time: auto (milliseconds in ffmpeg, seconds elsewhere), seconds or milliseconds"};
        break;
    default: break;
    }
}

f0r_instance_t f0r_construct(unsigned int width, unsigned int height) {
    try {
        return new Filter(width, height);
    } catch (...) {
        return nullptr;
    }
}

void f0r_destruct(f0r_instance_t instance) { delete static_cast<Filter*>(instance); }

void f0r_set_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance && param) static_cast<Filter*>(instance)->SetParam(index, param);
}

void f0r_get_param_value(f0r_instance_t instance, f0r_param_t param, int index) {
    if (instance && param) static_cast<const Filter*>(instance)->GetParam(index, param);
}

void f0r_update(f0r_instance_t instance, double time, const uint32_t* inframe, uint32_t* outframe) {
    if (instance && inframe && outframe) static_cast<Filter*>(instance)->Update(time, inframe, outframe);
}

} // extern "C"
