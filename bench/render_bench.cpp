// One 3840 x 2160 frame, a smooth warp on 7 x 7 (and 31 x 31) vertices: our
// render (the Render command's handler: grid, subdivision, scan conversion on
// the host's worker pool) at Quality 8 and 10, in 8 and 16 bits and float,
// against cv::remap of the same frame and a parallel memcpy; and a 1920 x 1080
// frame at Quality 8, where the fixed cost of a frame shows.
//
// Cases run round-robin, so that the machine's load drifts over all of them
// alike; each timed run follows an untimed one of the same case, so that no
// case pays for the one before it (the pool is made anew when the thread count
// changes). Each figure is the median of the rounds; ratios compare against a
// peer measured in the same run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sched.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "deform/raster.h"
#include "mesh/mesh.h"
#include "minihost/services.h"
#include "shell/handlers.h"

namespace {

// A frame's layer size.
struct Size {
    int32_t width, height;
};
constexpr Size k4K = {3840, 2160};
constexpr Size k1080p = {1920, 1080};
constexpr int32_t kMeshSide = 7;
constexpr int32_t kFineMeshSide = 31;
constexpr int32_t kQuality = 8;
constexpr int32_t kFinestQuality = 10;
constexpr double kPi = 3.14159265358979323846;
// Largest displacement of the warp, as a fraction of the layer.
constexpr double kAmplitude = 0.03;

// The smooth warp of normalised layer coordinates; it moves the outline too.
MeshPoint Warp(double u, double v) {
    const double dx = kAmplitude * std::sin(kPi * u) * std::sin(2 * kPi * v) + 0.5 * kAmplitude * std::sin(2 * kPi * u);
    const double dy = kAmplitude * std::sin(2 * kPi * u) * std::sin(kPi * v) - 0.5 * kAmplitude * std::cos(kPi * v);
    return {static_cast<float>(u + dx), static_cast<float>(v + dy)};
}

// side x side vertices on the warp; each handle is the warp a third of the way
// to the neighbour, or the vertex itself where it would point out of the mesh.
std::vector<MeshVertex> WarpedVertices(int32_t side) {
    std::vector<MeshVertex> vertices;
    const double step = 1.0 / (side - 1);
    for (int r = 0; r < side; ++r)
        for (int c = 0; c < side; ++c) {
            const double u = c * step, v = r * step;
            const MeshPoint p = Warp(u, v);
            MeshVertex vertex{p, p, p, p, p};
            if (r > 0) vertex.handleUp = Warp(u, v - step / 3);
            if (c < side - 1) vertex.handleRight = Warp(u + step / 3, v);
            if (r < side - 1) vertex.handleDown = Warp(u, v + step / 3);
            if (c > 0) vertex.handleLeft = Warp(u - step / 3, v);
            vertices.push_back(vertex);
        }
    return vertices;
}

HostError NoAbort(HostEffectRef) { return 0; }
HostError NoProgress(HostEffectRef, int32_t, int32_t) { return 0; }

double Milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The module's two handlers for one frame of a layer, called as a host does.
class Frame {
public:
    Frame(bool deep, bool floating, int32_t quality, bool best, int32_t side, Size size)
        : deep_(deep), floating_(floating), size_(size) {
        const int32_t width = size.width, height = size.height;
        vertices_ = WarpedVertices(side);
        vertexBlock_ = vertices_.data();
        mesh_ = DistortionMesh{side, side, &vertexBlock_, MeshBounds{}, StoredMeshMarker};
        meshBlock_ = &mesh_;

        const int channelBytes = floating ? 4 : deep ? 2 : 1;
        layerPixels_.resize(static_cast<size_t>(width) * height * 4 * channelBytes);
        // Opaque, every pixel different; float colour runs past 1 as in a plate.
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const int32_t values[4] = {deep ? 32768 : 255, x % 251, y % 241, (x * 7 + y * 13) % 239};
                for (int c = 0; c < 4; ++c) {
                    const size_t at = (static_cast<size_t>(y) * width + x) * 4 + c;
                    if (floating)
                        reinterpret_cast<float*>(layerPixels_.data())[at] = c ? values[c] / 60.0f : 1.0f;
                    else if (deep)
                        reinterpret_cast<uint16_t*>(layerPixels_.data())[at] =
                            static_cast<uint16_t>(values[c] * 128 % 32769);
                    else
                        layerPixels_[at] = static_cast<uint8_t>(values[c]);
                }
            }

        inter_.ShouldAbort = NoAbort;
        inter_.ShowProgress = NoProgress;
        utils_.IterateOnThreads = minihost::UtilityServices()->IterateOnThreads;
        input_.quality = best ? 1 : 0;
        input_.layerWidth = width;
        input_.layerHeight = height;
        input_.scaleX = {1, 1};
        input_.scaleY = {1, 1};
        input_.inter = &inter_;
        input_.utils = &utils_;

        params_.resize(5);
        const int32_t flags = floating ? HostImageFloat : deep ? HostImageDeep : 0;
        params_[ParamLayer].u.layer = HostImage{flags, layerPixels_.data(), width * 4 * channelBytes, width, height};
        params_[ParamRows].u.slider.value = side - 1;
        params_[ParamColumns].u.slider.value = side - 1;
        params_[ParamQuality].u.slider.value = quality;
        params_[ParamMesh].u.arb.value = &meshBlock_;

        HostOutput setup{};
        if (HandleFrameSetup(&input_, &setup, params_.data(), nullptr) != 0) {
            std::fprintf(stderr, "frame setup failed\n");
            std::exit(1);
        }
        input_.outputOriginX = setup.originH;
        input_.outputOriginY = setup.originV;
        outputPixels_.resize(static_cast<size_t>(setup.width) * setup.height * 4 * channelBytes);
        output_ = HostImage{flags, outputPixels_.data(), setup.width * 4 * channelBytes, setup.width, setup.height};
    }
    Frame(const Frame&) = delete;

    void Render() {
        HostOutput out{};
        if (HandleRender(&input_, &out, params_.data(), &output_) != 0) {
            std::fprintf(stderr, "render failed\n");
            std::exit(1);
        }
    }

    // The layer's source position of every output pixel, for remap: the
    // inverse of the warp, found by a few fixed-point steps (the warp moves a
    // pixel by at most a few percent, so they converge quickly).
    cv::Mat InverseMap() const {
        const int32_t width = size_.width, height = size_.height;
        cv::Mat map(output_.height, output_.width, CV_32FC2);
        for (int32_t y = 0; y < output_.height; ++y) {
            auto* row = map.ptr<cv::Vec2f>(y);
            for (int32_t x = 0; x < output_.width; ++x) {
                const double tx = (x + 0.5 + input_.outputOriginX) / width;
                const double ty = (y + 0.5 + input_.outputOriginY) / height;
                double u = tx, v = ty;
                for (int k = 0; k < 6; ++k) {
                    const MeshPoint w = Warp(u, v);
                    u -= w.x - tx;
                    v -= w.y - ty;
                }
                row[x] = cv::Vec2f(static_cast<float>(u * width - 0.5), static_cast<float>(v * height - 0.5));
            }
        }
        return map;
    }

    cv::Mat Layer() {
        return cv::Mat(size_.height, size_.width,
                       floating_ ? CV_32FC4
                       : deep_   ? CV_16UC4
                                 : CV_8UC4,
                       layerPixels_.data());
    }
    size_t OutputBytes() const { return outputPixels_.size(); }
    int32_t OutputWidth() const { return output_.width; }
    int32_t OutputHeight() const { return output_.height; }

private:
    bool deep_;
    bool floating_;
    Size size_;
    std::vector<MeshVertex> vertices_;
    void* vertexBlock_ = nullptr;
    DistortionMesh mesh_{};
    void* meshBlock_ = nullptr;
    std::vector<uint8_t> layerPixels_;
    std::vector<uint8_t> outputPixels_;
    HostInterfaceServices inter_{};
    HostUtilityServices utils_{};
    HostInput input_{};
    std::vector<HostParam> params_;
    HostImage output_{};
};

// Made when a case first runs (its untimed run), so that a case PART leaves
// out costs nothing to set up: a 4K frame and remap's map take seconds each.
template <class T> class Lazy {
public:
    explicit Lazy(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}
    T& get() {
        if (!value_) value_ = make_();
        return *value_;
    }

private:
    std::function<std::unique_ptr<T>()> make_;
    std::unique_ptr<T> value_;
};
using LazyFrame = std::shared_ptr<Lazy<Frame>>;

// The frame's bytes copied in one slice per worker of the host's pool.
struct CopyJob {
    const uint8_t* from;
    uint8_t* to;
    size_t bytes;
};

HostError CopySlice(void* context, int32_t, int32_t i, int32_t n) {
    const auto& job = *static_cast<const CopyJob*>(context);
    const size_t begin = job.bytes * i / n, end = job.bytes * (i + 1) / n;
    std::memcpy(job.to + begin, job.from + begin, end - begin);
    return 0;
}

HostError Nothing(void*, int32_t, int32_t, int32_t) { return 0; }

struct Case {
    std::string name;
    std::function<void()> run;
    std::vector<double> times;
};

// The 7 x 7 warp as mesh JSON (floats exact to the bit), so that the command
// can render the very frame measured here.
int WriteMesh(const char* path) {
    FILE* file = std::fopen(path, "w");
    if (!file) {
        std::perror(path);
        return 1;
    }
    std::fprintf(
        file,
        "{\"format\": \"lattifold-mesh\", \"version\": 1, \"vertexRows\": %d, \"vertexColumns\": %d, \"vertices\": [",
        kMeshSide, kMeshSide);
    const std::vector<MeshVertex> vertices = WarpedVertices(kMeshSide);
    for (size_t i = 0; i < vertices.size(); ++i) {
        const MeshVertex& v = vertices[i];
        const MeshPoint points[5] = {v.point, v.handleUp, v.handleRight, v.handleDown, v.handleLeft};
        const char* names[5] = {"point", "up", "right", "down", "left"};
        std::fprintf(file, "%s{", i ? ", " : "");
        for (int k = 0; k < 5; ++k)
            std::fprintf(file, "%s\"%s\": [%.9g, %.9g]", k ? ", " : "", names[k], double(points[k].x),
                         double(points[k].y));
        std::fprintf(file, "}");
    }
    std::fprintf(file, "]}\n");
    return std::fclose(file) == 0 ? 0 : 1;
}

constexpr const char* kUsage =
    "usage: render_bench [ROUNDS] [PART...]\n"
    "       render_bench --mesh FILE   (writes the warp as mesh JSON)\n"
    "  Renders one 3840 x 2160 frame with a smooth warp, nearest and best, at Quality 8 and 10, 8 and\n"
    "  16 bits and float, on a 7 x 7 and a 31 x 31 mesh, and a 1920 x 1080 one at Quality 8, on every\n"
    "  processor the bench may run on (taskset chooses them) and on one, against cv::remap of the same\n"
    "  warp, and prints the median time of each case over ROUNDS rounds (11 unless given) and the\n"
    "  ratios to their targets.\n"
    "  PART: run only the cases whose name contains one of them, and the ratios of those.\n";

// A count of rounds, or 0 when the text is not one.
int RoundsOf(const char* text) {
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    return end != text && *end == '\0' && n > 0 && n <= 10000 ? static_cast<int>(n) : 0;
}

// The depths the frame is rendered at.
struct Depth {
    const char* name;
    bool deep;
    bool floating;
};
constexpr Depth kDepths[] = {{"8-bit", false, false}, {"16-bit", true, false}, {"float", false, true}};

// Sets both pools to t threads: each case runs at its own count.
void UseThreads(int t) {
    minihost::SetThreadCount(t);
    cv::setNumThreads(t);
}

// What remap reads and writes: the frame's layer, the inverse of its warp in
// both map forms, an output of the same size.
struct RemapFrame {
    cv::Mat layer, out, map32, map16;
};

std::unique_ptr<RemapFrame> RemapOf(Frame& nearest) {
    auto r = std::make_unique<RemapFrame>();
    r->map32 = nearest.InverseMap();
    cv::Mat unused;
    cv::convertMaps(r->map32, cv::noArray(), r->map16, unused, CV_16SC2, true);
    r->layer = nearest.Layer();
    r->out = cv::Mat(r->map32.size(), r->layer.type());
    return r;
}

// The peer: remap of the same warp, nearest through either map form and linear.
void AddRemapCases(std::vector<Case>& cases, const std::string& d, const std::string& at, int t,
                   const std::shared_ptr<Lazy<RemapFrame>>& frame) {
    const cv::Scalar clear(0, 0, 0, 0);
    const struct {
        const char* name;
        cv::Mat RemapFrame::*map;
        int interpolation;
    } remaps[] = {{" remap nearest 32FC2", &RemapFrame::map32, cv::INTER_NEAREST},
                  {" remap nearest 16SC2", &RemapFrame::map16, cv::INTER_NEAREST},
                  {" remap linear 32FC2", &RemapFrame::map32, cv::INTER_LINEAR}};
    for (const auto& r : remaps)
        cases.push_back({d + r.name + at,
                         [=, map = r.map, interpolation = r.interpolation] {
                             UseThreads(t);
                             RemapFrame& f = frame->get();
                             cv::remap(f.layer, f.out, f.*map, cv::noArray(), interpolation, cv::BORDER_CONSTANT,
                                       clear);
                         },
                         {}});
}

// What the render pays besides its pixels, for scale: the clear of the output
// on one thread, a pass of the workers, a copy of the frame.
void AddScaleCases(std::vector<Case>& cases, const Depth& depth, const std::string& at, int t,
                   const LazyFrame& nearest) {
    const std::string d = depth.name;
    // Buffers of the output's size, made when first used.
    const auto buffer = [nearest](uint8_t fill) {
        return std::make_shared<Lazy<std::vector<uint8_t>>>(
            [=] { return std::make_unique<std::vector<uint8_t>>(nearest->get().OutputBytes(), fill); });
    };
    auto cleared = buffer(1);
    cases.push_back({d + " clear (1 thread)",
                     [=] {
                         const Frame& frame = nearest->get();
                         const int32_t ow = frame.OutputWidth(), oh = frame.OutputHeight();
                         const int32_t rowBytes = ow * 4 * (depth.floating ? 4 : depth.deep ? 2 : 1);
                         Deform::TRaster raster(ow, oh, 4, rowBytes, cleared->get().data(), depth.deep, true,
                                                depth.floating);
                         raster.Clear();
                     },
                     {}});
    if (!depth.deep)
        cases.push_back({"empty dispatch" + at,
                         [=] {
                             UseThreads(t);
                             minihost::UtilityServices()->IterateOnThreads(-1, nullptr, Nothing);
                         },
                         {}});
    auto from = buffer(1);
    auto to = buffer(0);
    cases.push_back({d + " memcpy" + at,
                     [=] {
                         UseThreads(t);
                         CopyJob job{from->get().data(), to->get().data(), from->get().size()};
                         minihost::UtilityServices()->IterateOnThreads(-1, &job, CopySlice);
                     },
                     {}});
}

// The cases of a depth at 1080p are named with this after the depth's name.
const std::string k1080pName = " 1080p";

// Every case of one depth at one frame size, on all threads and on one; the
// frames they render stay in `frames`. At 1080p only Quality 8, nearest and
// best, against remap.
void AddDepthCases(std::vector<Case>& cases, std::vector<LazyFrame>& frames, const Depth& depth, int threads,
                   Size size) {
    const bool small = size.width != k4K.width;
    const std::string d = depth.name + (small ? k1080pName : "");
    struct Render {
        const char* name;
        int32_t quality;
        bool best;
        int32_t side;
    };
    std::vector<Render> renders = {{" render Q8", kQuality, false, kMeshSide},
                                   {" render best Q8", kQuality, true, kMeshSide}};
    if (!small)
        renders.insert(renders.end(), {{" render Q10", kFinestQuality, false, kMeshSide},
                                       {" render best Q10", kFinestQuality, true, kMeshSide},
                                       {" render Q8 31x31", kQuality, false, kFineMeshSide},
                                       {" render best Q10 31x31", kFinestQuality, true, kFineMeshSide}});
    std::vector<LazyFrame> rendered;
    for (const Render& r : renders)
        rendered.push_back(frames.emplace_back(std::make_shared<Lazy<Frame>>(
            [=] { return std::make_unique<Frame>(depth.deep, depth.floating, r.quality, r.best, r.side, size); })));
    const LazyFrame& nearest = rendered[0];
    const auto remap = std::make_shared<Lazy<RemapFrame>>([=] { return RemapOf(nearest->get()); });
    // Pinned to one processor, the cases of all threads are those of one.
    const std::vector<int> counts = threads > 1 ? std::vector<int>{threads, 1} : std::vector<int>{1};
    for (const int t : counts) {
        const std::string at = t == threads ? " all threads" : " 1 thread";
        for (size_t k = 0; k < renders.size(); ++k)
            cases.push_back({d + renders[k].name + at,
                             [=, frame = rendered[k]] {
                                 UseThreads(t);
                                 frame->get().Render();
                             },
                             {}});
        AddRemapCases(cases, d, at, t, remap);
        if (t != 1 && !small) AddScaleCases(cases, depth, at, t, nearest);
    }
}

// Each round runs every case untimed (the pool at this case's thread count,
// pages, caches), then timed.
void RunCases(std::vector<Case>& cases, int rounds) {
    for (int r = 0; r < rounds; ++r)
        for (Case& c : cases) {
            c.run();
            c.times.push_back(Milliseconds(c.run));
        }
    for (const Case& c : cases)
        std::printf("  %-44s %8.2f ms (fastest %.2f)\n", c.name.c_str(), Median(c.times),
                    *std::min_element(c.times.begin(), c.times.end()));
}

struct Target {
    std::string ours, peer;
    double limit; // 0: shown for scale
};

template <class MedianOf> std::vector<Target> Targets(const MedianOf& median) {
    std::vector<Target> targets;
    for (const Depth& depth : kDepths)
        for (const std::string& size : {std::string(), k1080pName})
            for (const std::string at : {" all threads", " 1 thread"}) {
                const std::string d = depth.name + size;
                // remap's faster map form is the peer of nearest.
                const std::string remapNearest =
                    median(d + " remap nearest 16SC2" + at) <= median(d + " remap nearest 32FC2" + at)
                        ? d + " remap nearest 16SC2" + at
                        : d + " remap nearest 32FC2" + at;
                const std::string remapLinear = d + " remap linear 32FC2" + at;
                targets.push_back({d + " render Q8" + at, remapNearest, 1.0});
                targets.push_back({d + " render best Q8" + at, remapLinear, 1.0});
                if (!size.empty()) continue;
                targets.push_back({d + " render Q10" + at, remapNearest, 1.2});
                targets.push_back({d + " render best Q10" + at, remapLinear, 1.0});
                targets.push_back({d + " render best Q10 31x31" + at, remapLinear, 1.2});
                targets.push_back({d + " render Q8 31x31" + at, d + " render Q8" + at, 1.5});
            }
    // Nearest at 8 bits against the copy limit, a copy of the output frame;
    // the other depths shown for scale.
    for (const Depth& depth : kDepths)
        targets.push_back({std::string(depth.name) + " render Q8 all threads",
                           std::string(depth.name) + " memcpy all threads",
                           !depth.deep && !depth.floating ? 2.0 : 0.0});
    return targets;
}

// The ratios of the medians against their limits, of the targets whose two
// cases ran; true when every limit shown is met.
bool ReportRatios(const std::vector<Case>& cases) {
    auto median = [&](const std::string& name) {
        for (const Case& c : cases)
            if (c.name == name) return Median(c.times);
        return std::nan("");
    };
    std::printf("ratios (target: at most the limit)\n");
    bool met = true;
    for (const Target& t : Targets(median)) {
        const double ratio = median(t.ours) / median(t.peer);
        if (std::isnan(ratio)) continue;
        if (t.limit > 0) {
            met = met && ratio <= t.limit;
            std::printf("  %-40s / %-44s %5.2f  (limit %.1f) %s\n", t.ours.c_str(), t.peer.c_str(), ratio, t.limit,
                        ratio <= t.limit ? "met" : "MISSED");
        } else {
            std::printf("  %-40s / %-44s %5.2f\n", t.ours.c_str(), t.peer.c_str(), ratio);
        }
    }
    std::printf("%s\n", met ? "every target met" : "some targets missed");
    return met;
}

} // namespace

int main(int argc, char** argv) {
    for (int k = 1; k < argc; ++k)
        if (std::strcmp(argv[k], "--help") == 0 || std::strcmp(argv[k], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
    if (argc == 3 && std::strcmp(argv[1], "--mesh") == 0) return WriteMesh(argv[2]);
    const int rounds = argc > 1 ? RoundsOf(argv[1]) : 11;
    if (rounds == 0) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    const std::vector<std::string> only(argv + std::min(argc, 2), argv + argc);
    // Every processor the bench may run on (taskset pins it to fewer).
    cpu_set_t allowed;
    const int threads = sched_getaffinity(0, sizeof allowed, &allowed) == 0
                            ? std::max(1, CPU_COUNT(&allowed))
                            : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    std::vector<Case> cases;
    std::vector<LazyFrame> frames;
    for (const Size size : {k4K, k1080p})
        for (const Depth& depth : kDepths)
            AddDepthCases(cases, frames, depth, threads, size);
    if (!only.empty())
        std::erase_if(cases, [&](const Case& c) {
            return std::none_of(only.begin(), only.end(),
                                [&](const std::string& part) { return c.name.find(part) != std::string::npos; });
        });
    std::printf("frames %d x %d and %d x %d, %d x %d warp (and %d x %d), %d threads, median of %d rounds\n", k4K.width,
                k4K.height, k1080p.width, k1080p.height, kMeshSide, kMeshSide, kFineMeshSide, kFineMeshSide, threads,
                rounds);
    RunCases(cases, rounds);
    ReportRatios(cases);
    return 0;
}
