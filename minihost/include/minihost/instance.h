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

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "minihost/image.h"
#include "shell/host/host.h"

namespace minihost {

class Module;

// A non-zero code from the module, with the text it wrote into the output
// record's message buffer when it set the show-message flag (0x100), else "".
class EffectError : public std::runtime_error {
public:
    EffectError(HostError code, std::string message);
    HostError code() const { return code_; }
    // The module's own message, "" when it wrote none.
    const std::string& effectMessage() const { return effectMessage_; }

private:
    HostError code_;
    std::string effectMessage_;
};

// Codes the host itself returns to the module from its services.
enum : HostError {
    kHostErrBadPosition = 0x5001,  // a parameter position the instance does not have
    kHostErrBadDefinition = 0x5002 // a release of a read that was never made
};

constexpr uint32_t kFlagShowMessage = 0x100;

// Host time: ticks of kTimeScale per second. Times given to this API are in
// seconds and are rounded to ticks.
constexpr uint32_t kTimeScale = 120000;
int32_t SecondsToTicks(double seconds);
double TicksToSeconds(int32_t ticks, uint32_t scale = kTimeScale);

// A loaded module after its GlobalSetup. Shared by the module's instances
// (hold it through std::shared_ptr); GlobalSetdown runs when the last owner
// releases it.
class Effect : public std::enable_shared_from_this<Effect> {
public:
    // Runs GlobalSetup. Throws EffectError when the module refuses.
    static std::shared_ptr<Effect> Open(std::shared_ptr<Module> module);
    ~Effect();
    Effect(const Effect&) = delete;
    Effect& operator=(const Effect&) = delete;

    Module& module() const { return *module_; }

    // A HostInput with the services and the global data filled in, everything
    // else zero. effect may be null (no instance).
    HostInput MakeInput(HostEffectRef effect = nullptr) const;

    // Calls the module's `main`. Returns its code; HostOutput holds what it wrote.
    HostError Call(int32_t command, HostInput& input, HostOutput& output, HostParam* params,
                   HostImage* outputImage, void* extra) const;
    // Same, but a non-zero code throws EffectError carrying the output message.
    void CallOrThrow(int32_t command, HostInput& input, HostOutput& output, HostParam* params,
                     HostImage* outputImage, void* extra) const;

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
    explicit Effect(std::shared_ptr<Module> module);
    std::shared_ptr<Module> module_;
    HostHandle globalData_ = nullptr;
};

// Code of a stored mesh whose length does not match its header.
enum : HostError { kErrDamagedMesh = 0x5003 };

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

struct SliderKeyframe {
    double time = 0; // seconds
    int32_t value = 0;
};

// What one render is asked to do.
struct RenderOptions {
    double time = 0;                          // seconds
    Resolution resolution = Resolution::Full; // the layer is downsampled, the ratios set to 1/factor
    bool best = false;                        // quality 1: the anti-aliasing renderer
    Margins margins;                          // transparent padding passed around the layer, in pixels of the render resolution
    double frameDuration = 1.0 / 24;          // seconds; the time step, and the frame for motion blur
    // Motion blur: samples > 1 renders sub-frames over the shutter and averages them.
    int32_t motionBlurSamples = 1;
    double shutterAngle = 180;  // degrees of a 360-degree frame
    double shutterPhase = -90;  // degrees; where the shutter opens relative to `time`
    // Progress from the module (thread-0 worker's share): return false to stop.
    std::function<bool(int32_t current, int32_t total)> progress;
    // Polled by the module; set to non-zero from any thread to stop the render.
    const std::atomic<int32_t>* stop = nullptr;
};

// Code the host's abort service returns when a render is stopped.
enum : HostError { kErrStopped = 0x5004 };

struct RenderResult {
    Image image;
    // The output image's top-left relative to the layer's top-left, in pixels
    // of the render resolution (negative when the mesh pushes the image up or left).
    int32_t offsetX = 0;
    int32_t offsetY = 0;
    // Facts for reports, found without looking inside the module: the patch
    // count follows from the mesh's stored grid and the margins, the tolerance
    // from the module's documented formula. Shard counts are not observable.
    int32_t patches = 0;
    float tolerance = 0;
};

// The subdivision tolerance the module uses for a layer of this full-resolution
// size at this Quality (its documented formula, recomputed here).
float SubdivisionTolerance(int32_t layerWidth, int32_t layerHeight, int32_t quality);

// One effect instance: its declared parameters and their values over time.
//
// Sliders (Rows, Columns, Quality) are constant or keyframed; between two
// keyframes the value is interpolated linearly and rounded to the nearest
// integer (halves away from zero); before the first and after the last
// keyframe the end value holds. The mesh is constant or keyframed; between two
// keyframes the module interpolates (with the sliders at that time), outside
// them the end keyframe holds.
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
    const HostCustomUIRecord* interfaceRecord() const;
    int32_t outputParamCount() const { return outputParamCount_; }

    // ---- sliders (positions 1 to 3) ----
    int32_t SliderAt(int32_t position, double time) const;
    // Sets the constant value (dropping keyframes); clamped to the declared range.
    void SetSlider(int32_t position, int32_t value);
    // Adds or replaces a keyframe; clamped to the declared range.
    void SetSliderKeyframe(int32_t position, double time, int32_t value);
    void RemoveSliderKeyframe(int32_t position, double time);
    const std::vector<SliderKeyframe>& SliderKeyframes(int32_t position) const;
    void ClearSliderKeyframes(int32_t position);

    // ---- the mesh (position 4) ----
    // The value at a time, as a new host-owned handle.
    MeshValue MeshAt(double time) const;
    // Without keyframes: replaces the constant value with a copy of `value`.
    // With keyframes: sets the keyframe at `time` (adding one if none is there).
    // Returns false and changes nothing when the value is equal to the present
    // one (the module's comparison).
    bool SetMesh(HostHandle value, double time = 0);
    // From the stored form (an .lmesh file, a project's bytes).
    bool SetMeshFromStored(std::span<const uint8_t> stored, double time = 0);
    // Adds or replaces a keyframe with a copy of `value`.
    void SetMeshKeyframe(double time, HostHandle value);
    void RemoveMeshKeyframe(double time);
    std::vector<double> MeshKeyframeTimes() const;
    void ClearMeshKeyframes(); // the constant value becomes the value at time 0
    bool meshAnimated() const { return !meshKeys_.empty(); }
    // The declared default mesh (owned by the instance).
    HostHandle defaultMesh() const;

    // ---- the parameter array ----
    // Fills params[0..paramCount()) for a time: the layer view at 0, sliders at
    // that time, and the mesh value at that time in `mesh` (kept alive by the caller).
    void FillParams(double time, const HostImage& layer, MeshValue& mesh, std::vector<HostParam>& params) const;
    // A HostInput for a command of this instance at a time.
    HostInput MakeInput(double time, double frameDuration = 1.0 / 24) const;

    // ---- rendering ----
    // Renders one frame of `layer` (at full resolution; downsampled here for
    // the options' resolution). Throws EffectError from FrameSetup or Render.
    RenderResult Render(const Image& layer, const RenderOptions& options) const;

private:
    friend struct InstanceCallbacks;
    struct Slider {
        int32_t constant = 0;
        std::vector<SliderKeyframe> keys; // sorted by time
    };
    struct Read {
        const HostParam* definition;
        HostHandle temporary;
    };

    HostError ReadParam(int32_t position, int32_t time, int32_t step, uint32_t scale, HostParam* definition);
    HostError ReleaseRead(HostParam* definition);
    HostError Declare(const HostParam* definition);
    HostError RegisterUI(const HostCustomUIRecord* record);

    Slider& slider(int32_t position);
    const Slider& slider(int32_t position) const;
    int32_t ClampSlider(int32_t position, int32_t value) const;
    RenderResult RenderOnce(const Image& scaledLayer, const Image& fullLayer, const RenderOptions& options,
                            double time) const;

    std::shared_ptr<Effect> effect_;
    std::unique_ptr<struct InstanceCallbacks> callbacks_;
    std::vector<HostParam> declared_; // position 1 first
    std::vector<Slider> sliders_;     // parallel to declared_, used for sliders
    HostCustomUIRecord ui_{};
    bool uiRegistered_ = false;
    int32_t outputParamCount_ = 0;
    HostHandle meshConstant_ = nullptr;
    std::map<double, HostHandle> meshKeys_;
    mutable std::vector<Read> reads_;
    mutable const RenderOptions* rendering_ = nullptr; // progress and stop hooks of the render in flight
};

} // namespace minihost
