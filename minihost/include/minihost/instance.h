// Effect instances: a loaded module set up for use, the parameters of one
// instance with their constant or keyframed values, and frame rendering.
//
// Mesh values are opaque to the host. Every mesh handle is created, copied,
// disposed, flattened, unflattened, interpolated and compared by calling the
// module's arbitrary-data command, never by reading the handle.
//
// Not thread-safe: one instance (and one Effect) is driven from one thread at a
// time, as the module expects one command at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "minihost/image.h"
#include "minihost/services.h"
#include "minihost/session.h"
#include "shell/host/host.h"
#include "shell/host/protocol.h"

namespace minihost {

// A non-zero code from the module, with the text it wrote into the output
// record's message buffer when it set the show-message flag (0x100), else "".
class EffectError : public std::runtime_error {
public:
    EffectError(HostError code, std::string message, int32_t command = -1);
    HostError code() const { return code_; }
    // The module's own message, "" when it wrote none.
    const std::string& effectMessage() const { return effectMessage_; }
    // The command the module refused (CmdRender, ...), -1 when it was the host's own check.
    int32_t command() const { return command_; }

private:
    HostError code_;
    std::string effectMessage_;
    int32_t command_;
};

// Code of a stored mesh whose length does not match its header (refused
// before the module reads it).
enum : HostError { kErrDamagedMesh = kHostErrParam };

// Host time: ticks of kTimeScale per second. Times given to this API are in
// seconds and are rounded to ticks.
constexpr uint32_t kTimeScale = 120000;
int32_t SecondsToTicks(double seconds);
double TicksToSeconds(int32_t ticks, uint32_t scale = kTimeScale);

constexpr int32_t kMaxOutputSide = MaxOutputSide;

// A loaded module after its GlobalSetup. Shared by the module's instances
// (hold it through std::shared_ptr); GlobalSetdown runs when the last owner
// releases it. Open() on a module that already has a live Effect returns that
// one, so GlobalSetup runs once per loaded module.
class Effect : public std::enable_shared_from_this<Effect> {
public:
    // Runs GlobalSetup. Throws EffectError when the module refuses.
    static std::shared_ptr<Effect> Open(const HostSession& session);
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    const HostSession& session() const { return session_; }
    HostHandle globalData() const { return globalData_; }
    // The module said at global set-up that it renders float images; others
    // get float layers as 16-bit.
    bool floatPixels() const { return floatPixels_; }

    // A HostInput with the services and the global data filled in, everything
    // else zero. effect may be null (no instance).
    HostInput MakeInput(HostEffectRef effect = nullptr) const;

    // Calls the module's `main`. Returns its code; HostOutput holds what it wrote.
    HostError Call(int32_t command, HostInput& input, HostOutput& output, HostParam* params, HostImage* outputImage,
                   void* extra) const;
    // Same, but a non-zero code throws EffectError carrying the output message.
    void CallOrThrow(int32_t command, HostInput& input, HostOutput& output, HostParam* params, HostImage* outputImage,
                     void* extra) const;

    // The arbitrary-data operations (command 22). `input` carries the instance
    // and time where the module needs them (interpolation reads Rows and
    // Columns); nullptr means a bare input. Each throws EffectError on a
    // non-zero code; a handle the module returned before failing is disposed.
    HostHandle NewValue(const HostInput* input = nullptr) const;
    void DisposeValue(HostHandle value, const HostInput* input = nullptr) const noexcept;
    HostHandle CopyValue(HostHandle value, const HostInput* input = nullptr) const;
    std::vector<uint8_t> FlattenValue(HostHandle value, const HostInput* input = nullptr) const;
    // The stored form is checked against its own header (size = 20 + 40 x rows
    // x columns, counts not negative) before the module reads it; a mismatch
    // throws EffectError(kErrDamagedMesh, ...).
    HostHandle UnflattenValue(std::span<const uint8_t> stored, const HostInput* input = nullptr) const;
    HostHandle InterpolateValues(HostHandle left, HostHandle right, double t, const HostInput* input) const;
    bool ValuesEqual(HostHandle first, HostHandle second, const HostInput* input = nullptr) const;

private:
    explicit Effect(const HostSession& session);
    HostSession session_;
    HostHandle globalData_ = nullptr;
    bool setUp_ = false;
    bool floatPixels_ = false;
};

// A mesh handle the host owns: disposed through the module when it goes.
class MeshValue {
public:
    MeshValue() = default;
    MeshValue(std::shared_ptr<const Effect> effect, HostHandle handle) : effect_(std::move(effect)), handle_(handle) {}
    MeshValue(MeshValue&& other) noexcept;
    MeshValue& operator=(MeshValue&& other) noexcept;
    ~MeshValue();

    HostHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Gives up ownership.
    HostHandle release();
    MeshValue Copy() const;
    std::vector<uint8_t> Stored() const;

private:
    std::shared_ptr<const Effect> effect_;
    HostHandle handle_ = nullptr;
};

// The stored form's grid, read from its public header: vertex rows and
// columns. Throws EffectError(kErrDamagedMesh) when the bytes are too short or
// do not match the counts.
struct StoredGrid {
    int32_t rows = 0;
    int32_t columns = 0;
};
StoredGrid ReadStoredGrid(std::span<const uint8_t> stored);

// How the fraction between a mesh keyframe and the next one runs; a
// keyframe's easing shapes the segment that leaves it. The host shapes the
// fraction it hands the module, the module's blend stays as it is:
//   linear       t
//   ease-in      t^2                 (starts slowly)
//   ease-out     1 - (1 - t)^2       (ends slowly)
//   ease-in-out  3t^2 - 2t^3         (smoothstep: slow at both ends)
//   hold         the keyframe's own value until the next keyframe
//   smooth       not a fraction: a cubic Hermite curve through the keyframes,
//                per float of the meshes resampled to the blend's grid, each
//                key's tangent from its neighbours (see SmoothWeights)
enum class Easing { Linear, EaseIn, EaseOut, EaseInOut, Hold, Smooth };
// The fraction the module is given at linear fraction t (0 to 1) of a segment;
// t for smooth, whose in-between meshes the host blends itself.
double EasedFraction(Easing easing, double t);
// "linear", "ease-in", "ease-out", "ease-in-out", "hold", "smooth": the names
// project files and the editor use.
const char* EasingName(Easing easing);
std::optional<Easing> EasingFromName(std::string_view name);

// A smooth segment from keyframe 1 (time t1) to keyframe 2 (t2), with the
// keyframes before (t0) and after (t3) where there are such.
struct SmoothSegment {
    double t0 = 0, t1 = 0, t2 = 1, t3 = 1;
    bool hasPrevious = false, hasNext = false;
};
// The weights of keyframes 0 to 3 in the value at time t of a smooth segment
// (those of missing neighbours are 0; the weights sum to 1):
//   p(t) = h00 p1 + h10 (t2 - t1) m1 + h01 p2 + h11 (t2 - t1) m2,  s = (t - t1) / (t2 - t1),
//   h00 = 2s^3 - 3s^2 + 1, h10 = s^3 - 2s^2 + s, h01 = -2s^3 + 3s^2, h11 = s^3 - s^2,
// with the tangents m1 = (p2 - p0) / (t2 - t0) and m2 = (p3 - p1) / (t3 - t1)
// (Catmull-Rom at uneven times), one-sided, (p2 - p1) / (t2 - t1), for a
// missing neighbour. Two keyframes alone give the straight line.
std::array<double, 4> SmoothWeights(const SmoothSegment& segment, double t);

struct SliderKeyframe {
    double time = 0; // seconds
    int32_t value = 0;
    friend bool operator==(const SliderKeyframe&, const SliderKeyframe&) = default;
};

// Every parameter value of an instance, for undo history and project loading.
struct ParamState {
    struct Slider {
        int32_t constant = 0;
        std::vector<SliderKeyframe> keys; // sorted by time; empty: constant
    };
    std::vector<Slider> sliders;                        // indexed by position; entries of non-slider positions unused
    MeshValue mesh;                                     // the constant mesh value
    std::vector<std::pair<double, MeshValue>> meshKeys; // sorted by time
    // The easing of each mesh keyframe, in meshKeys' order; missing ones are linear.
    std::vector<Easing> meshEasing;
};

// What one render is asked to do.
struct RenderOptions {
    double time = 0;                          // seconds
    Resolution resolution = Resolution::Full; // the layer is downsampled, the ratios set to 1/factor
    Reduction reduction = Reduction::Box;     // how the layer is downsampled
    bool best = false;                        // quality 1: the anti-aliasing renderer
    Margins margins;                 // transparent padding passed around the layer, in pixels of the render resolution
    double frameDuration = 1.0 / 24; // seconds; the time step, and the frame for motion blur
    // Motion blur: samples > 1 renders sub-frames over the shutter, sample i at
    // time + frameDuration x (shutterPhase + shutterAngle x (i + 0.5) / samples) / 360,
    // and averages them premultiplied on the union of their outputs. A pixel
    // transparent in every sample keeps the mean of their colours (outside a
    // sample: the module's clear colour), so a still mesh blurs to its plain render.
    int32_t motionBlurSamples = 1;
    double shutterAngle = 180; // degrees of a 360-degree frame
    double shutterPhase = -90; // degrees; where the shutter opens relative to `time`
    // Progress from the module (thread-0 worker's share): return false to stop.
    // Called from the worker with thread index 0, which may not be the calling thread.
    std::function<bool(int32_t current, int32_t total)> progress;
    // Polled by the module; set to non-zero from any thread to stop the render
    // (the render then fails with kHostErrCanceled). RequestStop() works too.
    const std::atomic<int32_t>* stop = nullptr;
    // Worker threads for this render; 0 keeps the host's setting (SetThreadCount).
    int32_t threads = 0;
    // Counts the shards the module draws (RenderResult::shards): every worker
    // then reports to the host, not only the first, at no other cost.
    bool countShards = false;
};

struct RenderResult {
    Image image;
    // The output image's top-left relative to the layer's top-left, in pixels
    // of the render resolution (negative when the mesh pushes the image up or left).
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    // Facts for reports, found without looking inside the module: the patch
    // count follows from the mesh's stored grid and the margins, the tolerance
    // from the module's documented formula (QualityTolerance of the protocol).
    int32_t patches = 0;
    float tolerance = 0;
    // With RenderOptions::countShards, the shards drawn over every sample:
    // the module asks the host whether to stop once after each one, and every
    // worker asks. The same for any thread count. 0 otherwise.
    int64_t shards = 0;
};

// One effect instance: its declared parameters and their values over time.
//
// Sliders (Rows, Columns, Quality) are constant or keyframed; between two
// keyframes the value is interpolated linearly and rounded to the nearest
// integer (halves away from zero); before the first and after the last
// keyframe the end value holds. The mesh is constant or keyframed; between two
// keyframes the module interpolates (with the sliders at that time) at the
// fraction the earlier keyframe's easing makes (a smooth one: the host blends
// the neighbouring keyframes too), outside them the end keyframe holds.
class Instance {
public:
    // Runs ParamsSetup. Throws EffectError when the module refuses.
    explicit Instance(std::shared_ptr<Effect> effect);
    ~Instance();
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    const std::shared_ptr<Effect>& effect() const { return effect_; }
    HostEffectRef reference() const;

    // The definitions as the module declared them (position 1 is the first),
    // and the interface record it registered.
    int32_t paramCount() const; // declared parameters + the layer
    const HostParam& definition(int32_t position) const;
    // The name it was declared with (in the module's code page), as UTF-8.
    std::string ShownName(int32_t position) const;
    const HostCustomUIRecord* interfaceRecord() const;
    int32_t outputParamCount() const { return outputParamCount_; }

    // ---- sliders (positions 1 to 3); other positions throw std::out_of_range ----
    int32_t SliderAt(int32_t position, double time) const;
    // Sets the constant value (dropping keyframes); clamped to the declared range.
    void SetSlider(int32_t position, int32_t value);
    // Adds or replaces a keyframe; clamped to the declared range.
    void SetSliderKeyframe(int32_t position, double time, int32_t value);
    void RemoveSliderKeyframe(int32_t position, double time);
    const std::vector<SliderKeyframe>& SliderKeyframes(int32_t position) const;
    void ClearSliderKeyframes(int32_t position);

    // ---- the mesh (position 4); each throws EffectError when the module fails ----
    // The value at a time, as a new host-owned handle.
    MeshValue MeshAt(double time) const;
    // Without keyframes: replaces the constant value with a copy of `value`.
    // With keyframes: sets the keyframe at `time` (adding one if none is there).
    // Returns false and changes nothing when the value is equal to the present
    // one (the module's comparison).
    bool SetMesh(HostHandle value, double time = 0);
    // From the stored form (an .lmesh file, a project's bytes).
    bool SetMeshFromStored(std::span<const uint8_t> stored, double time = 0);
    // Same, taking ownership of `value` (disposed at once when it is equal to
    // the present one): for handles the module put into a parameter array.
    bool AdoptMesh(HostHandle value, double time = 0);
    // Adds or replaces a keyframe with a copy of `value`; false and no change
    // when a keyframe at that time already holds an equal value.
    bool SetMeshKeyframe(double time, HostHandle value);
    void RemoveMeshKeyframe(double time);
    // Moves the mesh keyframe at `from` to `to` with its value and easing
    // (std::invalid_argument when none is at `from` or another is at `to`).
    void MoveMeshKeyframe(double from, double to);
    std::vector<double> MeshKeyframeTimes() const;
    // The easing of the mesh keyframe at `time` (std::invalid_argument when
    // there is none); a new keyframe is linear, a replaced one keeps its easing.
    void SetMeshKeyframeEasing(double time, Easing easing);
    Easing MeshKeyframeEasing(double time) const;
    void ClearMeshKeyframes(); // the constant value becomes the value at time 0
    bool meshAnimated() const { return !meshKeys_.empty(); }
    // The declared default mesh (owned by the instance).
    HostHandle defaultMesh() const;

    // ---- all values at once ----
    // Copies of every value (the meshes copied through the module).
    ParamState Snapshot() const;
    // Takes over every value of `state`, which must come from this instance's
    // Snapshot() or have its shape (checked: std::invalid_argument). Slider
    // values are clamped to their ranges. Calls nothing in the module.
    void Restore(ParamState state);

    // ---- the parameter array ----
    // The array for a command at a time: the layer image at position 0,
    // sliders at that time, and the mesh value at that time, which is made into
    // `mesh` (keep it alive while the array is used; a module may replace the
    // array's handle, see AdoptMesh).
    std::vector<HostParam> Params(double time, const HostImage& layer, MeshValue& mesh) const;
    // A HostInput for a command of this instance at a time: the effect
    // reference, the global data, the time in ticks and the frame as time step.
    HostInput MakeInput(double time, double frameDuration = 1.0 / 24) const;

    // ---- rendering ----
    // Renders one frame of `layer` (at full resolution; downsampled here for
    // the options' resolution, then given the options' margins, once for
    // every render of the same layer version). The output has the layer's
    // depth. Throws EffectError from FrameSetup or Render (kHostErrCanceled
    // when stopped); a partial output is discarded.
    // std::invalid_argument when the downsampled layer with its margins is
    // wider or taller than 32767 pixels (the module's geometry is 16-bit).
    RenderResult Render(const Image& layer, const RenderOptions& options) const;

private:
    class Callbacks; // the services' view of this instance
    struct Read {
        const HostParam* definition;
        HostHandle temporary; // a mesh made for the read; null for sliders
    };
    // One frame between FrameSetup and Render.
    struct Frame {
        MeshValue mesh;
        std::vector<HostParam> params;
        HostInput input{};
        HostOutput setup{};
    };

    HostError ReadParam(int32_t position, int32_t time, int32_t step, uint32_t scale, HostParam* definition);
    HostError ReleaseRead(HostParam* definition);
    HostError Declare(int32_t position, const HostParam* definition);
    HostError RegisterUI(const HostCustomUIRecord* record);
    void ReleaseAll() noexcept;

    ParamState::Slider& slider(int32_t position);
    const ParamState::Slider& slider(int32_t position) const;
    int32_t ClampSlider(int32_t position, int32_t value) const;
    int32_t SliderAtTicks(int32_t position, int32_t ticks) const;
    MeshValue MeshAtTicks(int32_t ticks, double frameDuration) const;
    // The in-between mesh of the smooth segment leaving keyframe `from`.
    MeshValue SmoothMeshAt(std::map<int32_t, HostHandle>::const_iterator from, int32_t ticks,
                           const HostInput& input) const;
    bool ReplaceMesh(MeshValue value, double time);
    Frame SetupFrame(const Image& source, int32_t layerWidth, int32_t layerHeight, const RenderOptions& options,
                     double time) const;
    RenderResult DrawFrame(Frame& frame, const Image& source, const RenderOptions& options) const;
    // The layer as the module reads it at the options' resolution and margins:
    // the caller's own pixels when neither changes them, else a copy kept for
    // the next render of the same layer (by its version).
    const Image& LayerAsRead(const Image& layer, const RenderOptions& options) const;

    std::shared_ptr<Effect> effect_;
    std::unique_ptr<Callbacks> callbacks_;
    std::vector<HostParam> declared_;         // position 1 first
    std::vector<ParamState::Slider> sliders_; // by position; only slider positions used
    int32_t meshPosition_ = 0;                // the arbitrary-data parameter; 0 when none
    HostCustomUIRecord ui_{};
    bool uiRegistered_ = false;
    int32_t outputParamCount_ = 0;
    HostHandle meshConstant_ = nullptr;
    std::map<int32_t, HostHandle> meshKeys_; // by time in ticks
    std::map<int32_t, Easing> meshEasing_;   // of keyframes that are not linear, by time in ticks
    std::vector<Read> reads_;
    mutable const RenderOptions* rendering_ = nullptr; // hooks of the render in flight
    mutable std::thread::id renderingThread_;          // the one that may call the hooks
    mutable std::atomic<int64_t> shardsCounted_{0};
    struct Prepared {
        uint64_t version = 0;
        Resolution resolution = Resolution::Full;
        Reduction reduction = Reduction::Box;
        Margins margins;
        Image image;
    };
    mutable Prepared prepared_;
};

// A render the module refused as a bad parameter, explained: it names no
// point, so the host finds what it can (a coordinate that is not a number or
// out of the output's reach, else the bound on a frame's work, which no real
// warp comes near) and blames the mesh, as "NAME: the mesh at T s: CAUSE
// (MESSAGE)", the time only for a keyframed mesh. `name` says where the mesh
// came from. Empty when `error` is some other refusal. Every host of ours
// says it in these words.
std::string RefusedMeshMessage(const Instance& instance, const Image& layer, const RenderOptions& options,
                               const EffectError& error, const std::string& name);

} // namespace minihost
