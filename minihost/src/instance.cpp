/*
 * Runs an effect module inside the host: it starts the module, holds the values of its sliders and
 * its mesh, and renders images through it. An Effect is shared by module and passes commands on;
 * an Instance learns its parameters while the module's setup command calls back into Callbacks.
 * Setters then change constants or keyframes, and Render evaluates these at a time, lets the
 * module choose an output rectangle and has it draw. Mesh values are handles that the module makes
 * and frees on request, so each has one owner here that must dispose it. Times are compared as
 * whole ticks, and during a draw the callbacks read the render options through rendering_.
 */
#include "minihost/instance.h"
#include "minihost/mesh_json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

#include "motion_blur.h"

namespace minihost {
namespace {

// The mesh's bounds and the output origin are 16-bit: a larger layer image
// would wrap them and render garbage.
constexpr int32_t kMaxSourceSide = 32767;
// Stored forms beyond this are not meshes of any real project.
constexpr uint64_t kMaxStoredBytes = 1u << 30;

// The module formats its messages in its code page.
std::string MessageOf(const HostOutput& output) {
    // The buffer counts as a message when the flag is set; strnlen stops at the buffer's end if
    // the text has no terminator.
    if (!(output.flags & FlagShowMessage)) return {};
    return ShownText(std::string_view(output.message, strnlen(output.message, sizeof output.message)));
}

std::string Describe(HostError code, const std::string& message) {
    if (!message.empty()) return message;
    return "the effect failed with code " + std::to_string(code);
}

// Assembled as unsigned, because shifting a high top byte into the sign of an int would overflow.
// The bytes 00 00 00 05 give 5, and FF FF FF FF gives -1, which ReadStoredGrid refuses as a count.
int32_t ReadBigEndian32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
}

// One Effect per loaded module, so GlobalSetup runs once per module.
std::mutex gEffectsMutex;
// Built on first use. The pointers are weak, so the map does not keep an Effect running, and both
// users hold gEffectsMutex while they touch it.
std::map<const Module*, std::weak_ptr<Effect>>& Effects() {
    static std::map<const Module*, std::weak_ptr<Effect>> effects;
    return effects;
}

// Sets the worker count for one render and puts the old one back.
class ThreadCountScope {
public:
    // A previous_ of 0 marks that nothing was changed, so a request of 0 or less leaves the worker
    // count alone on entry and on exit.
    explicit ThreadCountScope(int32_t n) : previous_(n > 0 ? ThreadCount() : 0) {
        if (n > 0) SetThreadCount(n);
    }
    ~ThreadCountScope() {
        if (previous_ > 0) SetThreadCount(previous_);
    }
    // A copy would put the old count back a second time, perhaps in the middle of another render.
    ThreadCountScope(const ThreadCountScope&) = delete;
    ThreadCountScope& operator=(const ThreadCountScope&) = delete;

private:
    int32_t previous_;
};

} // namespace

// ---- time -------------------------------------------------------------------

int32_t SecondsToTicks(double seconds) {
    // Infinity and NaN must go before the cast below, which is undefined for them.
    if (!std::isfinite(seconds)) throw std::invalid_argument("time is not a finite number");
    // Rounding to the nearest tick makes times that differ by floating-point noise equal, and
    // brings a tick back to itself after a trip through TicksToSeconds. Keyframe lookups rely on
    // both.
    const double ticks = std::round(seconds * kTimeScale);
    // Compared as doubles, before the cast, because converting a value outside the int32 range is
    // undefined.
    if (ticks > std::numeric_limits<int32_t>::max() || ticks < std::numeric_limits<int32_t>::min())
        throw std::out_of_range("time out of range");
    return static_cast<int32_t>(ticks);
}

// Both sides become double first, so 1 tick at a scale of 4 is 0.25 and not 0. The scale must not
// be zero; ReadParam checks the one it gets from the module.
double TicksToSeconds(int32_t ticks, uint32_t scale) { return double(ticks) / double(scale); }

// ---- errors -----------------------------------------------------------------

EffectError::EffectError(HostError code, std::string message, int32_t command)
    : std::runtime_error(Describe(code, message)), code_(code), effectMessage_(std::move(message)), command_(command) {}

// ---- Effect -----------------------------------------------------------------

Effect::Effect(const HostSession& session) : session_(session) {}

// Returns the running Effect of the session's module or starts one. The lock is held through
// GlobalSetup, so a second caller waits and then finds the finished Effect instead of setting the
// module up again.
std::shared_ptr<Effect> Effect::Open(const HostSession& session) {
    std::unique_lock lock(gEffectsMutex);
    // This creates an empty slot for a module not seen before. If the setup fails the slot stays
    // expired, and the failed effect's destructor erases it.
    auto& slot = Effects()[session.module().get()];
    if (auto existing = slot.lock()) return existing;
    std::shared_ptr<Effect> effect(new Effect(session));
    HostInput input = effect->MakeInput();
    HostOutput output{};
    try {
        effect->CallOrThrow(CmdGlobalSetup, input, output, nullptr, nullptr, nullptr);
    } catch (...) {
        // The failed effect's destructor takes the lock itself.
        lock.unlock();
        throw;
    }
    // Every later input made by MakeInput carries this data back to the module.
    effect->globalData_ = output.globalData;
    effect->floatPixels_ = (output.flags & HostOutFlagFloatPixels) != 0;
    // From here on the destructor owes the module a GlobalSetdown.
    effect->setUp_ = true;
    slot = effect;
    return effect;
}

Effect::~Effect() {
    {
        std::lock_guard lock(gEffectsMutex);
        const auto it = Effects().find(session_.module().get());
        // Between the last reference going away and this lock, another thread may have opened the
        // module again. The slot then holds a live Effect and must stay.
        if (it != Effects().end() && it->second.expired()) Effects().erase(it);
    }
    if (!setUp_) return; // a failed GlobalSetup left nothing to set down
    HostInput input = MakeInput();
    HostOutput output{};
    output.globalData = globalData_;
    // The returned code is dropped, since a destructor has no caller to report it to.
    Call(CmdGlobalSetdown, input, output, nullptr, nullptr, nullptr);
}

HostInput Effect::MakeInput(HostEffectRef effect) const { return session_.MakeInput(effect, globalData_); }

HostError Effect::Call(int32_t command, HostInput& input, HostOutput& output, HostParam* params, HostImage* outputImage,
                       void* extra) const {
    return session_.Call(command, &input, &output, params, outputImage, extra);
}

// The command number travels with the error, so a handler can tell which step failed. The module's
// own message replaces the generic text when it raised one.
void Effect::CallOrThrow(int32_t command, HostInput& input, HostOutput& output, HostParam* params,
                         HostImage* outputImage, void* extra) const {
    if (const HostError code = Call(command, input, output, params, outputImage, extra); code != 0)
        throw EffectError(code, MessageOf(output), command);
}

namespace {

// Runs one arbitrary-data operation; on failure disposes what the module left
// at `place` (a half-filled value the host owns) and throws.
void RunArbitrary(const Effect& effect, ArbitraryRecord& record, const HostInput* given, HostHandle* place) {
    // The call gets its own copy, so whatever the module writes into the input does not reach the
    // caller, who often uses the same input for several operations.
    HostInput input = given ? *given : effect.MakeInput();
    HostOutput output{};
    const HostError code = effect.Call(CmdArbitraryData, input, output, nullptr, nullptr, &record);
    if (code == 0) return;
    if (place && *place) {
        effect.DisposeValue(*place, given);
        *place = nullptr;
    }
    throw EffectError(code, MessageOf(output), CmdArbitraryData);
}

} // namespace

// The module writes the new handle through place, and the caller then owns it. The handle starts
// as null, which lets RunArbitrary tell whether a failed operation left something to dispose.
// Copy, unflatten and interpolate work the same way.
HostHandle Effect::NewValue(const HostInput* input) const {
    ArbitraryRecord record{};
    record.selector = ArbNew;
    HostHandle place = nullptr;
    record.u.newData.place = &place;
    RunArbitrary(*this, record, input, &place);
    return place;
}

// A null handle is accepted and ignored, so callers pass on exchanged or empty handles without a
// check. The result code is ignored, because destructors and cleanup paths call this.
void Effect::DisposeValue(HostHandle value, const HostInput* given) const noexcept {
    if (!value) return;
    ArbitraryRecord record{};
    record.selector = ArbDispose;
    record.u.dispose.value = value;
    HostInput input = given ? *given : MakeInput();
    HostOutput output{};
    Call(CmdArbitraryData, input, output, nullptr, nullptr, &record);
}

// The source stays with its owner; the returned handle is a second value that needs its own
// disposal.
HostHandle Effect::CopyValue(HostHandle value, const HostInput* input) const {
    ArbitraryRecord record{};
    record.selector = ArbCopy;
    HostHandle place = nullptr;
    record.u.copy.source = value;
    record.u.copy.place = &place;
    RunArbitrary(*this, record, input, &place);
    return place;
}

// Takes two operations: the module first states the size, then writes into a buffer of exactly
// that many bytes.
std::vector<uint8_t> Effect::FlattenValue(HostHandle value, const HostInput* input) const {
    ArbitraryRecord record{};
    record.selector = ArbFlatSize;
    uint32_t size = 0;
    record.u.flatSize.value = value;
    record.u.flatSize.size = &size;
    RunArbitrary(*this, record, input, nullptr);
    // Checked before the allocation: the size must at least cover the header that ReadStoredGrid
    // reads, and must not ask for more than 1 GiB.
    if (size < StoredMeshHeaderBytes || size > kMaxStoredBytes)
        throw EffectError(kErrDamagedMesh, "the effect reported a stored size of " + std::to_string(size) + " bytes");
    std::vector<uint8_t> bytes(size);
    // Cleared so that nothing of the size query is left in the flatten request.
    record = ArbitraryRecord{};
    record.selector = ArbFlatten;
    record.u.flatten.value = value;
    record.u.flatten.size = size;
    record.u.flatten.buffer = bytes.data();
    RunArbitrary(*this, record, input, nullptr);
    return bytes;
}

// Returns the vertex counts once the length of the form agrees with them. Both directions use it:
// on bytes about to be given to the module and on bytes that came from it.
StoredGrid ReadStoredGrid(std::span<const uint8_t> stored) {
    if (stored.size() < StoredMeshHeaderBytes)
        throw EffectError(kErrDamagedMesh, "the stored mesh is " + std::to_string(stored.size()) +
                                               " bytes, shorter than its 20-byte header");
    const StoredGrid grid{ReadBigEndian32(stored.data()), ReadBigEndian32(stored.data() + 4)};
    // Must precede the casts to unsigned below, where -1 would become a huge count. Zero counts
    // pass, and such a form consists of the header alone.
    if (grid.rows < 0 || grid.columns < 0)
        throw EffectError(kErrDamagedMesh, "the stored mesh has negative vertex counts");
    const uint64_t expected =
        StoredMeshHeaderBytes + uint64_t(StoredMeshVertexBytes) * uint64_t(grid.rows) * uint64_t(grid.columns);
    // The match is exact, so trailing bytes are refused as well as missing ones. A grid of 3 rows
    // and 4 columns needs the header and 12 vertex records.
    if (expected != stored.size())
        throw EffectError(kErrDamagedMesh, "the stored mesh is " + std::to_string(stored.size()) + " bytes, but its " +
                                               std::to_string(grid.rows) + " x " + std::to_string(grid.columns) +
                                               " vertices need " + std::to_string(expected));
    return grid;
}

HostHandle Effect::UnflattenValue(std::span<const uint8_t> stored, const HostInput* input) const {
    // The module reads as many bytes as the header states: check them first.
    ReadStoredGrid(stored);
    // The limit also keeps the cast to 32 bits below from losing anything.
    if (stored.size() > kMaxStoredBytes) throw EffectError(kErrDamagedMesh, "the stored mesh is too large");
    ArbitraryRecord record{};
    record.selector = ArbUnflatten;
    HostHandle place = nullptr;
    record.u.unflatten.size = static_cast<uint32_t>(stored.size());
    record.u.unflatten.buffer = stored.data();
    record.u.unflatten.place = &place;
    RunArbitrary(*this, record, input, &place);
    return place;
}

// The callers here treat t as the way from left at 0 to right at 1. It is passed on as given,
// without clamping.
HostHandle Effect::InterpolateValues(HostHandle left, HostHandle right, double t, const HostInput* input) const {
    ArbitraryRecord record{};
    record.selector = ArbInterpolate;
    HostHandle place = nullptr;
    record.u.interpolate.left = left;
    record.u.interpolate.right = right;
    record.u.interpolate.t = t;
    record.u.interpolate.place = &place;
    RunArbitrary(*this, record, input, &place);
    return place;
}

// Starting from CompareNotEqual means that a module which writes no result, or reports some other
// order, counts as different. The setters then replace the value rather than drop the change.
bool Effect::ValuesEqual(HostHandle first, HostHandle second, const HostInput* input) const {
    ArbitraryRecord record{};
    record.selector = ArbCompare;
    int32_t result = CompareNotEqual;
    record.u.compare.first = first;
    record.u.compare.second = second;
    record.u.compare.result = &result;
    RunArbitrary(*this, record, input, nullptr);
    return result == CompareEqual;
}

// ---- MeshValue --------------------------------------------------------------

MeshValue::MeshValue(MeshValue&& other) noexcept
    : effect_(std::move(other.effect_)), handle_(std::exchange(other.handle_, nullptr)) {}

MeshValue& MeshValue::operator=(MeshValue&& other) noexcept {
    // Moving a value onto itself would otherwise dispose the handle and then keep it.
    if (this != &other) {
        // The old handle has to go back through the effect it belongs to, so this comes before
        // effect_ is replaced.
        if (handle_) effect_->DisposeValue(handle_);
        effect_ = std::move(other.effect_);
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

// effect_ is destroyed after this body, so the module is still set up when the handle goes back to
// it.
MeshValue::~MeshValue() {
    if (handle_) effect_->DisposeValue(handle_);
}

// The caller takes over the duty to dispose the handle; the destructor then finds null and does
// nothing.
HostHandle MeshValue::release() { return std::exchange(handle_, nullptr); }

// An empty value copies to an empty one without asking the module.
MeshValue MeshValue::Copy() const {
    if (!handle_) return MeshValue(effect_, nullptr);
    return MeshValue(effect_, effect_->CopyValue(handle_));
}

std::vector<uint8_t> MeshValue::Stored() const {
    if (!handle_) throw std::logic_error("no mesh value");
    return effect_->FlattenValue(handle_);
}

// ---- Instance: the services' side -------------------------------------------

class Instance::Callbacks final : public EffectInterface {
public:
    // The module reaches the host through this object, which the Instance owns and creates before
    // its first call into the module. Parameter requests go straight to the owner, while the abort
    // and progress answers depend on rendering_.
    explicit Callbacks(Instance& owner) : owner_(owner) {}

    HostError ReadParamAtTime(int32_t position, int32_t time, int32_t timeStep, uint32_t timeScale,
                              HostParam* definition) override {
        return owner_.ReadParam(position, time, timeStep, timeScale, definition);
    }
    HostError ReleaseParamRead(HostParam* definition) override { return owner_.ReleaseRead(definition); }
    HostError DeclareParam(int32_t position, const HostParam* definition) override {
        return owner_.Declare(position, definition);
    }
    HostError RegisterInterface(const HostCustomUIRecord* record) override { return owner_.RegisterUI(record); }
    // Also serves as the shard counter, since each poll adds one while countShards is set. The
    // count comes before the stop tests, so a poll that ends in a cancel is counted too. Workers
    // may poll at the same time, hence the atomic; relaxed order is enough for a plain tally.
    HostError ShouldAbort() override {
        const RenderOptions* render = owner_.rendering_;
        if (render && render->countShards) owner_.shardsCounted_.fetch_add(1, std::memory_order_relaxed);
        if (render && render->stop && render->stop->load(std::memory_order_relaxed) != 0) return kHostErrCanceled;
        // Threads other than the one that called Render get the stop request alone; the default
        // handling is kept for the rendering thread.
        if (!OnRenderingThread()) return StopRequested() ? kHostErrCanceled : 0;
        return DefaultShouldAbort();
    }
    HostError ShowProgress(int32_t current, int32_t total) override {
        const RenderOptions* render = owner_.rendering_;
        // The other workers report only while shards are counted; the hooks hear the first alone.
        if (!OnRenderingThread()) {
            // A worker can still cancel here, but it returns before the progress hook, so the hook
            // runs on the thread that called Render.
            if (render && render->stop && render->stop->load(std::memory_order_relaxed) != 0) return kHostErrCanceled;
            return StopRequested() ? kHostErrCanceled : 0;
        }
        // The hook runs inside the module's worker: an exception must not unwind through it.
        try {
            if (render && render->progress && !render->progress(current, total)) return kHostErrCanceled;
        } catch (...) {
            return kHostErrException;
        }
        return DefaultShowProgress(current, total);
    }

private:
    // With no render in progress any thread counts as the rendering one, so calls made during
    // parameter setup take the default path.
    bool OnRenderingThread() const {
        return !owner_.rendering_ || std::this_thread::get_id() == owner_.renderingThread_;
    }
    Instance& owner_;
};

// Called by the module while the constructor runs CmdParamsSetup. A position of -1 means append,
// and no other is accepted. Positions start at 1 because 0 is the layer: the first declaration
// gets position 1, sits in declared_[0] and keeps its value in sliders_[1].
HostError Instance::Declare(int32_t position, const HostParam* definition) {
    if (!definition || position != -1) return kHostErrParam;
    // The 65th declaration is refused, which bounds what a module can make the host store.
    if (declared_.size() >= 64) return kHostErrParam;
    declared_.push_back(*definition);
    const int32_t at = static_cast<int32_t>(declared_.size());
    sliders_.resize(declared_.size() + 1);
    if (definition->kind == HostParamKindSlider) {
        sliders_[size_t(at)].constant = definition->u.slider.value;
    } else if (definition->kind == HostParamKindArbitrary && meshPosition_ == 0) {
        // The first arbitrary parameter becomes the mesh; later ones keep their declared value. A
        // meshPosition_ of 0 means there is none.
        meshPosition_ = at;
    }
    return 0;
}

HostError Instance::RegisterUI(const HostCustomUIRecord* record) {
    if (!record) return kHostErrParam;
    // Copied, so the module's record need not outlive the call; a second registration replaces the
    // first.
    ui_ = *record;
    uiRegistered_ = true;
    return 0;
}

// Lets the module read one of its parameters at a time of its choice. Position 0, the layer, is
// refused. A mesh is handed out as a temporary value that stays alive until ReleaseRead gets the
// same definition pointer.
HostError Instance::ReadParam(int32_t position, int32_t time, int32_t step, uint32_t scale, HostParam* definition) {
    if (!definition || scale == 0 || position < 1 || position >= paramCount()) return kHostErrParam;
    // The module may use a time scale of its own, so the time goes through seconds: 12 at a scale
    // of 24 is 0.5 s, which is then rounded to the host's ticks.
    const double seconds = TicksToSeconds(time, scale);
    const double frame = TicksToSeconds(step, scale);
    // Exceptions become codes here, because the caller is the module and they must not unwind
    // through it. The definition is written last, so a failed read leaves it as it was.
    try {
        const int32_t ticks = SecondsToTicks(seconds);
        HostParam copy = declared_[size_t(position - 1)];
        if (copy.kind == HostParamKindSlider) {
            copy.u.slider.value = SliderAtTicks(position, ticks);
            // Reads without a temporary are recorded as well, because ReleaseRead reports an error
            // for a definition it cannot find.
            reads_.push_back({definition, nullptr});
        } else if (position == meshPosition_) {
            // A step that is zero or negative falls back to a frame of 1/24 s.
            MeshValue value = MeshAtTicks(ticks, frame > 0 ? frame : 1.0 / 24);
            // Recorded while value still owns the handle: if the vector cannot grow, value
            // disposes it. After the release on the next line, reads_ is the owner.
            reads_.push_back({definition, value.get()});
            copy.u.arb.value = value.release();
        } else {
            reads_.push_back({definition, nullptr});
        }
        *definition = copy;
        return 0;
    } catch (const EffectError& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return kHostErrMemory;
    } catch (const std::exception&) {
        return kHostErrParam;
    }
}

// Searches from the newest read backwards, so when one definition was filled twice the later read
// is released first.
HostError Instance::ReleaseRead(HostParam* definition) {
    const auto it =
        std::find_if(reads_.rbegin(), reads_.rend(), [&](const Read& read) { return read.definition == definition; });
    if (it == reads_.rend()) return kHostErrParam;
    const HostHandle temporary = it->temporary;
    // erase needs a forward iterator, and base() of a reverse iterator points one element further
    // on, hence the step. For the last of three reads this yields the iterator to index 2.
    reads_.erase(std::next(it).base());
    if (temporary) {
        const HostInput input = effect_->MakeInput(reference());
        effect_->DisposeValue(temporary, &input);
    }
    return 0;
}

// ---- Instance: lifetime -----------------------------------------------------

Instance::Instance(std::shared_ptr<Effect> effect) : effect_(std::move(effect)) {
    // Must come before the first use of reference(), which asks this object.
    callbacks_ = std::make_unique<Callbacks>(*this);
    // Slot 0 stands for the layer, so sliders_ can be indexed by position.
    sliders_.resize(1);
    // A constructor that throws gets no destructor call, so the handles gathered so far are
    // released here.
    try {
        HostInput input = effect_->MakeInput(reference());
        HostOutput output{};
        std::vector<HostParam> params(size_t(ParamMesh) + 1);
        // During this call the module calls back into Declare and RegisterUI; declared_, sliders_
        // and meshPosition_ are filled when it returns.
        effect_->CallOrThrow(CmdParamsSetup, input, output, params.data(), nullptr, nullptr);
        outputParamCount_ = output.paramCount;
        if (meshPosition_ != 0) {
            const HostHandle fallback = declared_[size_t(meshPosition_ - 1)].u.arb.defaultValue;
            const HostHandle current = declared_[size_t(meshPosition_ - 1)].u.arb.value;
            // The current value starts as a copy of the declared one (the default when there is none).
            const HostHandle source = current ? current : fallback;
            // If the declaration carries neither a value nor a default, the module is asked for a
            // new mesh, so the constant exists from the start.
            meshConstant_ = source ? effect_->CopyValue(source, &input) : effect_->NewValue(&input);
        }
    } catch (...) {
        ReleaseAll();
        throw;
    }
}

Instance::~Instance() { ReleaseAll(); }

// Serves both the destructor and a failed constructor, so each part may be missing or half filled.
// Reads of sliders hold a null temporary, which DisposeValue skips.
void Instance::ReleaseAll() noexcept {
    const HostInput input = effect_->MakeInput(reference());
    for (const Read& read : reads_)
        effect_->DisposeValue(read.temporary, &input);
    reads_.clear();
    for (const auto& [ticks, value] : meshKeys_)
        effect_->DisposeValue(value, &input);
    meshKeys_.clear();
    effect_->DisposeValue(std::exchange(meshConstant_, nullptr), &input);
    for (HostParam& def : declared_) {
        if (def.kind != HostParamKindArbitrary) continue;
        // The declaration's handles are the host's from the moment they are declared.
        if (def.u.arb.value != def.u.arb.defaultValue) effect_->DisposeValue(def.u.arb.value, &input);
        // The value and the default may be the same handle. The test above then leaves it to this
        // call, so it is disposed once.
        effect_->DisposeValue(def.u.arb.defaultValue, &input);
        def.u.arb.value = def.u.arb.defaultValue = nullptr;
    }
}

HostEffectRef Instance::reference() const { return callbacks_->reference(); }

// Counts the layer too, so the valid positions of declared parameters run from 1 to paramCount() -
// 1.
int32_t Instance::paramCount() const { return static_cast<int32_t>(declared_.size()) + 1; }

const HostParam& Instance::definition(int32_t position) const {
    if (position < 1 || position >= paramCount()) throw std::out_of_range("no parameter at that position");
    return declared_[size_t(position - 1)];
}

std::string Instance::ShownName(int32_t position) const {
    const HostParam& p = definition(position);
    return ShownText(std::string_view(p.name, strnlen(p.name, sizeof p.name)));
}

const HostCustomUIRecord* Instance::interfaceRecord() const { return uiRegistered_ ? &ui_ : nullptr; }

HostHandle Instance::defaultMesh() const {
    return meshPosition_ ? declared_[size_t(meshPosition_ - 1)].u.arb.defaultValue : nullptr;
}

HostInput Instance::MakeInput(double time, double frameDuration) const {
    HostInput input = effect_->MakeInput(reference());
    input.currentTime = SecondsToTicks(time);
    // A frame duration that rounds to zero ticks, or is negative, still gives the module a step of
    // one tick.
    input.timeStep = std::max(1, SecondsToTicks(frameDuration));
    input.timeScale = kTimeScale;
    return input;
}

// ---- Instance: sliders --------------------------------------------------------

ParamState::Slider& Instance::slider(int32_t position) {
    // as_const picks the overload below, which holds the checks. Casting const away again is
    // allowed because this object is not const here.
    return const_cast<ParamState::Slider&>(std::as_const(*this).slider(position));
}

const ParamState::Slider& Instance::slider(int32_t position) const {
    if (definition(position).kind != HostParamKindSlider) throw std::out_of_range("not a slider");
    return sliders_[size_t(position)];
}

// std::clamp requires the lower bound not to exceed the upper one. A declared range of 10 to 5 is
// therefore treated as 10 to 10, and any value becomes 10.
int32_t Instance::ClampSlider(int32_t position, int32_t value) const {
    const HostSliderDef& def = definition(position).u.slider;
    return std::clamp(value, def.validMin, std::max(def.validMin, def.validMax));
}

// Holds the first value before the first keyframe and the last value after the last, and is linear
// between. It relies on the keys being sorted by time, which the setters and Restore keep up.
int32_t Instance::SliderAtTicks(int32_t position, int32_t ticks) const {
    const ParamState::Slider& s = slider(position);
    if (s.keys.empty()) return s.constant;
    if (SecondsToTicks(s.keys.front().time) >= ticks) return s.keys.front().value;
    if (SecondsToTicks(s.keys.back().time) <= ticks) return s.keys.back().value;
    // The two returns above guarantee that a later key and an earlier one exist. The earlier lies
    // at or before ticks and the later beyond it, so the division below is not by zero.
    const auto after = std::find_if(s.keys.begin(), s.keys.end(),
                                    [&](const SliderKeyframe& k) { return SecondsToTicks(k.time) > ticks; });
    const auto before = std::prev(after);
    const double t0 = SecondsToTicks(before->time), t1 = SecondsToTicks(after->time);
    const double f = (ticks - t0) / (t1 - t0);
    // With value 10 at tick 100 and 20 at tick 200, tick 125 gives a fraction of 0.25 and 12.5,
    // which lround takes away from zero to 13.
    return static_cast<int32_t>(std::lround(before->value + (after->value - before->value) * f));
}

int32_t Instance::SliderAt(int32_t position, double time) const {
    return SliderAtTicks(position, SecondsToTicks(time));
}

// Setting a plain value ends the animation: all keyframes of the slider are dropped.
void Instance::SetSlider(int32_t position, int32_t value) {
    ParamState::Slider& s = slider(position);
    s.constant = ClampSlider(position, value);
    s.keys.clear();
}

void Instance::SetSliderKeyframe(int32_t position, double time, int32_t value) {
    ParamState::Slider& s = slider(position);
    const int32_t ticks = SecondsToTicks(time);
    // Stored at the exact time of the tick, so that later comparisons in ticks find it again.
    const SliderKeyframe key{TicksToSeconds(ticks), ClampSlider(position, value)};
    // Finds the first key at or after the tick, which keeps the list sorted with one key per tick.
    // With keys at ticks 10 and 30, setting 20 inserts before 30, setting 30 overwrites it, and
    // setting 40 appends.
    const auto at = std::find_if(s.keys.begin(), s.keys.end(),
                                 [&](const SliderKeyframe& k) { return SecondsToTicks(k.time) >= ticks; });
    if (at != s.keys.end() && SecondsToTicks(at->time) == ticks)
        *at = key;
    else
        s.keys.insert(at, key);
}

void Instance::RemoveSliderKeyframe(int32_t position, double time) {
    ParamState::Slider& s = slider(position);
    const int32_t ticks = SecondsToTicks(time);
    const auto at = std::find_if(s.keys.begin(), s.keys.end(),
                                 [&](const SliderKeyframe& k) { return SecondsToTicks(k.time) == ticks; });
    if (at == s.keys.end()) return;
    if (s.keys.size() == 1) s.constant = at->value; // the last keyframe's value stays as the constant
    s.keys.erase(at);
}

const std::vector<SliderKeyframe>& Instance::SliderKeyframes(int32_t position) const { return slider(position).keys; }

void Instance::ClearSliderKeyframes(int32_t position) {
    ParamState::Slider& s = slider(position);
    // The value at time 0 becomes the constant and has to be read while the keys still exist. With
    // a single key of 40 at one second it is 40, as the first key holds backwards.
    if (!s.keys.empty()) s.constant = SliderAt(position, 0);
    s.keys.clear();
}

// ---- easing -------------------------------------------------------------------

namespace {

// One table serves both directions, so a name that EasingName gives is read back as the same
// easing.
constexpr std::pair<Easing, const char*> kEasingNames[] = {
    {Easing::Linear, "linear"},         {Easing::EaseIn, "ease-in"}, {Easing::EaseOut, "ease-out"},
    {Easing::EaseInOut, "ease-in-out"}, {Easing::Hold, "hold"},      {Easing::Smooth, "smooth"},
};

} // namespace

// Maps the linear fraction between two keyframes to the blend fraction. Apart from Hold, the
// curves run from 0 to 1: at t = 0.5 ease-in gives 0.25, ease-out 0.75 and ease-in-out 0.5.
double EasedFraction(Easing easing, double t) {
    switch (easing) {
    case Easing::Linear: return t;
    case Easing::EaseIn: return t * t;
    case Easing::EaseOut: return t * (2 - t);
    case Easing::EaseInOut: return t * t * (3 - 2 * t);
    case Easing::Hold: return 0;
    // Smooth needs the neighbouring keyframes, which a fraction cannot express. MeshAtTicks sends
    // it to SmoothMeshAt before it would come here.
    case Easing::Smooth: return t;
    }
    return t;
}

// Cubic Hermite interpolation between the keys at t1 and t2, written as weights for four keys so
// that it can be applied to whole meshes. The weights add up to 1. For keys at 0, 10, 20 and 30
// and t = 15 they are -0.0625, 0.5625, 0.5625 and -0.0625.
std::array<double, 4> SmoothWeights(const SmoothSegment& g, double t) {
    // Requires t2 to be greater than t1, which holds for neighbouring entries of the keyframe map.
    const double h = g.t2 - g.t1, s = (t - g.t1) / h, s2 = s * s, s3 = s2 * s;
    const double h00 = 2 * s3 - 3 * s2 + 1, h10 = s3 - 2 * s2 + s, h01 = 3 * s2 - 2 * s3, h11 = s3 - s2;
    std::array<double, 4> w{0, h00, h01, 0};
    // h x m1 and h x m2 as weights of the keyframes they are taken from.
    if (g.hasPrevious) {
        // The slope at t1 is taken across both neighbours, from t0 to t2, so the motion keeps its
        // speed through the key even when the spacing is uneven.
        const double k = h10 * h / (g.t2 - g.t0);
        w[2] += k;
        w[0] -= k;
    } else {
        // Without an earlier key the slope is that of the segment itself. If the later key is
        // missing too, the weights reduce to 1 - s and s, which is plain linear motion.
        w[2] += h10;
        w[1] -= h10;
    }
    if (g.hasNext) {
        const double k = h11 * h / (g.t3 - g.t1);
        w[3] += k;
        w[1] -= k;
    } else {
        w[2] += h11;
        w[1] -= h11;
    }
    return w;
}

const char* EasingName(Easing easing) {
    for (const auto& [e, name] : kEasingNames)
        if (e == easing) return name;
    return "linear";
}

// The match is exact and case-sensitive. An unknown name gives nullopt, which leaves the caller to
// decide, unlike EasingName with its fallback to linear.
std::optional<Easing> EasingFromName(std::string_view name) {
    for (const auto& [e, n] : kEasingNames)
        if (name == n) return e;
    return std::nullopt;
}

// ---- Instance: the mesh ---------------------------------------------------------

MeshValue Instance::MeshAtTicks(int32_t ticks, double frameDuration) const {
    if (!meshPosition_) throw std::logic_error("the effect has no mesh parameter");
    HostInput input = effect_->MakeInput(reference());
    input.currentTime = ticks;
    input.timeStep = std::max(1, SecondsToTicks(frameDuration));
    input.timeScale = kTimeScale;
    // Whatever path is taken, the caller gets a value of its own and not a stored handle, so
    // disposing the result cannot harm a keyframe.
    const auto copy = [&](HostHandle value) { return MeshValue(effect_, effect_->CopyValue(value, &input)); };
    if (meshKeys_.empty()) return copy(meshConstant_);
    // Finds the first key later than ticks, so the one before it is at or before ticks. With keys
    // at 0, 100 and 200, tick 100 gives before = 100 and after = 200.
    const auto after = meshKeys_.upper_bound(ticks);
    if (after == meshKeys_.begin()) return copy(after->second);
    const auto before = std::prev(after);
    // The easing of a segment belongs to the keyframe at its start; a missing entry stands for
    // Linear.
    const auto eased = meshEasing_.find(before->first);
    const Easing easing = eased == meshEasing_.end() ? Easing::Linear : eased->second;
    // On a keyframe, past the last one or in a held segment the earlier mesh is returned
    // unblended. This also guarantees a following key for the two blends below.
    if (before->first == ticks || after == meshKeys_.end() || easing == Easing::Hold) return copy(before->second);
    if (easing == Easing::Smooth) return SmoothMeshAt(before, ticks, input);
    // The differences are taken in 64 bits, since two int32 ticks can lie further apart than an
    // int32 holds. With keys at 100 and 300, tick 150 gives 0.25, and ease-in turns that into
    // 0.0625.
    const double t =
        EasedFraction(easing, double(ticks - int64_t{before->first}) / double(after->first - int64_t{before->first}));
    // The module reads Rows and Columns at input's time to pick the blend's grid.
    return MeshValue(effect_, effect_->InterpolateValues(before->second, after->second, t, &input));
}

MeshValue Instance::SmoothMeshAt(std::map<int32_t, HostHandle>::const_iterator from, int32_t ticks,
                                 const HostInput& input) const {
    // The module blends two meshes, while a smooth segment needs up to four. So the keys are
    // flattened, brought to one grid and summed here, and the module builds the result from the
    // stored form. from must have a successor, which MeshAtTicks has checked.
    const auto to = std::next(from);
    SmoothSegment segment;
    segment.t1 = from->first;
    segment.t2 = to->first;
    // The outer two stay null at the ends of the animation; SmoothWeights gives them weight 0, and
    // the loops below skip them.
    std::array<HostHandle, 4> keys{nullptr, from->second, to->second, nullptr};
    if (from != meshKeys_.begin()) {
        const auto previous = std::prev(from);
        segment.hasPrevious = true;
        segment.t0 = previous->first;
        keys[0] = previous->second;
    }
    if (const auto next = std::next(to); next != meshKeys_.end()) {
        segment.hasNext = true;
        segment.t3 = next->first;
        keys[3] = next->second;
    }
    const std::array<double, 4> weights = SmoothWeights(segment, ticks);
    // Each keyframe on the grid the module blends on, Rows + 1 by Columns + 1
    // vertices at input's time: as it is when it has that grid (the module
    // would copy it vertex for vertex), else its blend at fraction 0 with a
    // mesh already on the grid (which the module copies, so only the key is
    // resampled), or with itself for the first.
    const auto cells = [&](int32_t position) {
        const bool slider = position < paramCount() && declared_[size_t(position - 1)].kind == HostParamKindSlider;
        // Without such a slider the -1 makes the wanted count 0, which no mesh with vertices
        // matches, so the keys go through the module.
        return slider ? SliderAtTicks(position, ticks) : -1;
    };
    // Sliders count cells and the mesh counts vertices: 4 rows of cells need 5 rows of vertices.
    const int32_t rows = cells(ParamRows) + 1, columns = cells(ParamColumns) + 1;
    std::array<MeshData, 4> grid;
    MeshValue onGrid;
    for (size_t k = 0; k < keys.size(); ++k) {
        if (!keys[k]) continue;
        grid[k] = FromStoredForm(effect_->FlattenValue(keys[k], &input));
        if (grid[k].rows == rows && grid[k].columns == columns) continue;
        const HostHandle other = onGrid ? onGrid.get() : keys[k];
        // The blend is finished before the assignment disposes the old onGrid, which other may
        // refer to.
        onGrid = MeshValue(effect_, effect_->InterpolateValues(keys[k], other, 0, &input));
        grid[k] = FromStoredForm(onGrid.Stored());
    }
    MeshData result = grid[1];
    // Bounds copied from a single key would not describe the blended vertices.
    result.bounds = {};
    result.marker = StoredMeshMarker;
    // The sum below indexes all grids with the vertex index of the result, so the counts must
    // agree first.
    for (size_t k = 0; k < keys.size(); ++k) {
        if (keys[k] && (grid[k].rows != result.rows || grid[k].columns != result.columns))
            throw EffectError(kHostErrParam, "the effect resampled the keyframes to different grids");
    }
    for (size_t v = 0; v < result.vertices.size(); ++v) {
        for (size_t i = 0; i < MeshData::Vertex().size(); ++i) {
            // Summed in double and rounded to float once, so the error does not grow with each
            // key.
            double sum = 0;
            for (size_t k = 0; k < keys.size(); ++k)
                if (keys[k]) sum += weights[k] * double(grid[k].vertices[v][i]);
            result.vertices[v][i] = static_cast<float>(sum);
        }
    }
    return MeshValue(effect_, effect_->UnflattenValue(ToStoredForm(result), &input));
}

MeshValue Instance::MeshAt(double time) const { return MeshAtTicks(SecondsToTicks(time), 1.0 / 24); }

// Takes ownership of value in every outcome, and returns false when the mesh is already equal.
// Without keyframes it replaces the constant and ignores time; with keyframes it overwrites the
// one at that tick or adds a new one.
bool Instance::ReplaceMesh(MeshValue value, double time) {
    if (!meshPosition_) throw std::logic_error("the effect has no mesh parameter");
    const HostInput input = effect_->MakeInput(reference());
    if (meshKeys_.empty()) {
        if (meshConstant_ && effect_->ValuesEqual(meshConstant_, value.get(), &input)) return false;
        // The new handle is stored before the old one is disposed, so the member does not refer to
        // a dead value in between.
        effect_->DisposeValue(std::exchange(meshConstant_, value.release()), &input);
        return true;
    }
    const int32_t ticks = SecondsToTicks(time);
    const auto at = meshKeys_.find(ticks);
    if (at == meshKeys_.end()) {
        // value keeps the handle until the map has its entry; if the insertion throws, the handle
        // is disposed and not lost.
        meshKeys_.emplace(ticks, value.get());
        value.release();
        return true;
    }
    if (effect_->ValuesEqual(at->second, value.get(), &input)) return false;
    effect_->DisposeValue(std::exchange(at->second, value.release()), &input);
    return true;
}

// Works on a copy, so the caller keeps its handle.
bool Instance::SetMesh(HostHandle value, double time) {
    if (!value) throw std::invalid_argument("no mesh value");
    return ReplaceMesh(MeshValue(effect_, effect_->CopyValue(value)), time);
}

// The handle belongs to the instance from here on, even if the call returns false or throws later,
// and the caller must not dispose it.
bool Instance::AdoptMesh(HostHandle value, double time) {
    if (!value) throw std::invalid_argument("no mesh value");
    return ReplaceMesh(MeshValue(effect_, value), time);
}

bool Instance::SetMeshFromStored(std::span<const uint8_t> stored, double time) {
    // The bytes are checked and rebuilt before anything is replaced, so a damaged form leaves the
    // current mesh as it was.
    return ReplaceMesh(MeshValue(effect_, effect_->UnflattenValue(stored)), time);
}

// Unlike SetMesh it adds a keyframe even when there are none yet, which is how an animation
// starts. The constant is then kept but no longer read by MeshAtTicks. The caller keeps its
// handle.
bool Instance::SetMeshKeyframe(double time, HostHandle value) {
    if (!value) throw std::invalid_argument("no mesh value");
    if (!meshPosition_) throw std::logic_error("the effect has no mesh parameter");
    const int32_t ticks = SecondsToTicks(time);
    const HostInput input = effect_->MakeInput(reference());
    const auto at = meshKeys_.find(ticks);
    // Compared before copying, so an unchanged keyframe costs no new value.
    if (at != meshKeys_.end() && effect_->ValuesEqual(at->second, value, &input)) return false;
    MeshValue copy(effect_, effect_->CopyValue(value, &input));
    if (at != meshKeys_.end())
        effect_->DisposeValue(std::exchange(at->second, copy.release()), &input);
    else {
        meshKeys_.emplace(ticks, copy.get());
        copy.release();
    }
    return true;
}

void Instance::RemoveMeshKeyframe(double time) {
    const auto at = meshKeys_.find(SecondsToTicks(time));
    if (at == meshKeys_.end()) return;
    const HostInput input = effect_->MakeInput(reference());
    // The constant takes over the keyframe's own handle, so that handle is not disposed here; the
    // former constant is.
    if (meshKeys_.size() == 1) {
        // The last keyframe's value stays as the constant.
        effect_->DisposeValue(std::exchange(meshConstant_, at->second), &input);
    } else {
        effect_->DisposeValue(at->second, &input);
    }
    // Comes first because it reads the tick through the iterator, which the next line invalidates.
    meshEasing_.erase(at->first);
    meshKeys_.erase(at);
}

void Instance::MoveMeshKeyframe(double from, double to) {
    const int32_t source = SecondsToTicks(from), target = SecondsToTicks(to);
    const auto at = meshKeys_.find(source);
    if (at == meshKeys_.end()) throw std::invalid_argument("there is no mesh keyframe at that time");
    // Must come before the test for an occupied target, or a move within the same tick would be
    // reported as a clash with itself.
    if (source == target) return;
    if (meshKeys_.contains(target)) throw std::invalid_argument("a mesh keyframe is already at that time");
    // The map node is taken out and given a new key, so the mesh handle is neither copied nor
    // disposed.
    auto key = meshKeys_.extract(at);
    key.key() = target;
    meshKeys_.insert(std::move(key));
    if (auto easing = meshEasing_.extract(source)) {
        easing.key() = target;
        meshEasing_.insert(std::move(easing));
    }
}

void Instance::SetMeshKeyframeEasing(double time, Easing easing) {
    const int32_t ticks = SecondsToTicks(time);
    if (!meshKeys_.contains(ticks)) throw std::invalid_argument("there is no mesh keyframe at that time");
    // Linear is stored as no entry. meshEasing_ therefore holds entries for existing keyframes
    // alone, and removing or moving a keyframe has to take its entry along.
    if (easing == Easing::Linear)
        meshEasing_.erase(ticks);
    else
        meshEasing_[ticks] = easing;
}

Easing Instance::MeshKeyframeEasing(double time) const {
    const auto at = meshEasing_.find(SecondsToTicks(time));
    return at == meshEasing_.end() ? Easing::Linear : at->second;
}

std::vector<double> Instance::MeshKeyframeTimes() const {
    std::vector<double> times;
    for (const auto& [ticks, value] : meshKeys_)
        times.push_back(TicksToSeconds(ticks));
    return times;
}

void Instance::ClearMeshKeyframes() {
    if (meshKeys_.empty()) return;
    // Evaluated while the keyframes still exist. If it throws, nothing has been changed yet.
    MeshValue atZero = MeshAt(0);
    const HostInput input = effect_->MakeInput(reference());
    effect_->DisposeValue(std::exchange(meshConstant_, atZero.release()), &input);
    for (const auto& [ticks, value] : meshKeys_)
        effect_->DisposeValue(value, &input);
    meshKeys_.clear();
    meshEasing_.clear();
}

// ---- Instance: snapshots --------------------------------------------------------

ParamState Instance::Snapshot() const {
    ParamState state;
    state.sliders = sliders_;
    // The meshes are copied, so the snapshot stays valid when the instance later replaces or
    // disposes its own.
    if (meshConstant_) state.mesh = MeshValue(effect_, effect_->CopyValue(meshConstant_));
    for (const auto& [ticks, value] : meshKeys_) {
        state.meshKeys.emplace_back(TicksToSeconds(ticks), MeshValue(effect_, effect_->CopyValue(value)));
        // Linear is written out too, so that the two lists match index by index, as Restore
        // expects.
        state.meshEasing.push_back(MeshKeyframeEasing(TicksToSeconds(ticks)));
    }
    return state;
}

// Takes the state by value and works in two phases: it checks and adjusts everything first, then
// swaps it in. A rejected state leaves the instance as it was.
void Instance::Restore(ParamState state) {
    if (state.sliders.size() != sliders_.size()) throw std::invalid_argument("the state is not of this instance");
    if (meshPosition_ && !state.mesh) throw std::invalid_argument("the state has no mesh");
    // These handles are borrowed until the release further down; if a check throws, state still
    // owns and disposes them.
    std::map<int32_t, HostHandle> keys;
    // Times are compared after rounding, so two keyframes that fall on the same tick are refused.
    for (const auto& [time, value] : state.meshKeys)
        if (!value || !keys.emplace(SecondsToTicks(time), value.get()).second)
            throw std::invalid_argument("the state's mesh keyframes are empty or not distinct");
    if (state.meshEasing.size() > state.meshKeys.size())
        throw std::invalid_argument("the state has more easings than mesh keyframes");
    std::map<int32_t, Easing> easing;
    // Easings belong to keyframes by index. The list may be shorter, and the remaining keyframes
    // are then Linear.
    for (size_t i = 0; i < state.meshEasing.size(); ++i)
        if (state.meshEasing[i] != Easing::Linear)
            easing.emplace(SecondsToTicks(state.meshKeys[i].first), state.meshEasing[i]);
    for (int32_t position = 1; position < paramCount(); ++position) {
        if (declared_[size_t(position - 1)].kind != HostParamKindSlider) continue;
        ParamState::Slider& s = state.sliders[size_t(position)];
        s.constant = ClampSlider(position, s.constant);
        // A state can come from elsewhere, so times are snapped to ticks and values brought into
        // the declared range, as the setters do.
        for (SliderKeyframe& k : s.keys)
            k = {TicksToSeconds(SecondsToTicks(k.time)), ClampSlider(position, k.value)};
        std::stable_sort(s.keys.begin(), s.keys.end(),
                         [](const SliderKeyframe& a, const SliderKeyframe& b) { return a.time < b.time; });
    }
    // Nothing below can fail: the old values go, the new ones are taken over.
    const HostInput input = effect_->MakeInput(reference());
    for (const auto& [ticks, value] : meshKeys_)
        effect_->DisposeValue(value, &input);
    effect_->DisposeValue(meshConstant_, &input);
    meshKeys_ = std::move(keys);
    meshEasing_ = std::move(easing);
    // meshKeys_ now owns these handles. Without the release, state would dispose them when it goes
    // out of scope.
    for (auto& entry : state.meshKeys)
        entry.second.release();
    meshConstant_ = state.mesh.release();
    sliders_ = std::move(state.sliders);
}

// ---- Instance: rendering --------------------------------------------------------

std::vector<HostParam> Instance::Params(double time, const HostImage& layer, MeshValue& mesh) const {
    const int32_t ticks = SecondsToTicks(time);
    // Indexed by position: entry 0 is the layer and the declared parameters follow.
    std::vector<HostParam> params(static_cast<size_t>(paramCount()));
    params[0].kind = HostParamKindLayer;
    params[0].u.layer = layer;
    for (int32_t position = 1; position < paramCount(); ++position) {
        HostParam& p = params[size_t(position)];
        p = declared_[size_t(position - 1)];
        if (p.kind == HostParamKindSlider) p.u.slider.value = SliderAtTicks(position, ticks);
    }
    if (meshPosition_) {
        // The entry below holds the bare handle, so the caller must keep mesh alive as long as it
        // uses the returned list.
        mesh = MeshAtTicks(ticks, 1.0 / 24);
        params[size_t(meshPosition_)].u.arb.value = mesh.get();
    }
    return params;
}

// Prepares one point in time: it evaluates the parameters there and asks the module for the size
// and origin of its output. DrawFrame continues from the returned Frame, which owns the mesh its
// parameters refer to.
Instance::Frame Instance::SetupFrame(const Image& source, int32_t layerWidth, int32_t layerHeight,
                                     const RenderOptions& options, double time) const {
    Frame frame;
    frame.params = Params(time, source.view(), frame.mesh);
    HostInput& in = frame.input;
    in = MakeInput(time, options.frameDuration);
    const uint32_t factor = static_cast<uint32_t>(Factor(options.resolution));
    in.quality = options.best ? 1 : 0;
    // This is the size of the original layer, not of source, which may be reduced and have margins
    // added.
    in.layerWidth = layerWidth;
    in.layerHeight = layerHeight;
    // The scale is a fraction, so a factor of 2 is passed as 1/2.
    in.scaleX = {1, factor};
    in.scaleY = {1, factor};
    // Tells the module where the layer itself begins inside a source image that has margins.
    in.sourceOriginX = options.margins.left;
    in.sourceOriginY = options.margins.top;
    HostImage none{};
    effect_->CallOrThrow(CmdFrameSetup, in, frame.setup, frame.params.data(), &none, nullptr);
    // The size comes from the module and decides the allocation in DrawFrame, so it is checked
    // here.
    if (frame.setup.width < 1 || frame.setup.height < 1 || frame.setup.width > kMaxOutputSide ||
        frame.setup.height > kMaxOutputSide)
        throw EffectError(kHostErrParam, "the effect asked for an output of " + std::to_string(frame.setup.width) +
                                             " x " + std::to_string(frame.setup.height) + " pixels");
    // Render learns where frame setup put the output.
    in.outputOriginX = frame.setup.originH;
    in.outputOriginY = frame.setup.originV;
    return frame;
}

RenderResult Instance::DrawFrame(Frame& frame, const Image& source, const RenderOptions& options) const {
    RenderResult result;
    // With a mesh the module clears the whole output before it draws.
    result.image = Image(frame.setup.width, frame.setup.height, source.depth(),
                         frame.mesh ? Image::Contents::Uninitialized : Image::Contents::Transparent);
    result.image.setPremultiplied(source.premultiplied());
    HostImage view = result.image.view();
    // Continues from the output of frame setup, so what the module stored there is available to it
    // when it draws.
    HostOutput output = frame.setup;
    // A message flag left from frame setup would otherwise be reported as the message of a failed
    // render.
    output.flags = 0;
    output.message[0] = '\0';
    // Clears rendering_ when the draw ends, by exception too, so that later callbacks do not
    // follow a pointer to options that are gone.
    struct Hooks {
        const Instance& self;
        ~Hooks() { self.rendering_ = nullptr; }
    } hooks{*this};
    rendering_ = &options;
    renderingThread_ = std::this_thread::get_id();
    effect_->CallOrThrow(CmdRender, frame.input, output, frame.params.data(), &view, nullptr);
    // The origin is where the layer image's top-left lies in the output.
    result.offsetX = -(int32_t{frame.setup.originH} + options.margins.left);
    // If the source image starts at 30 in the output and the margin is 20, the layer starts at 50,
    // so the output lies at -50 relative to the layer.
    result.offsetY = -(int32_t{frame.setup.originV} + options.margins.top);
    return result;
}

// Keeps one prepared copy for repeated renders with the same settings. The result refers either to
// layer or to that cached copy, so it is valid until the next call replaces it.
const Image& Instance::LayerAsRead(const Image& layer, const RenderOptions& options) const {
    // Nothing has to be prepared in this case, and the cached copy is dropped to free its memory.
    if (options.resolution == Resolution::Full && options.margins == Margins{}) {
        prepared_ = {};
        return layer;
    }
    Prepared& p = prepared_;
    if (p.image.empty() || p.version != layer.version() || p.resolution != options.resolution ||
        p.reduction != options.reduction || p.margins != options.margins) {
        p = {}; // the old copy's memory serves the new one
        p.image = PrepareLayer(layer, options.resolution, options.margins, options.reduction);
        // The settings are recorded after the preparation has succeeded. If it throws, the cached
        // image stays empty and the next call tries again.
        p.version = layer.version();
        p.resolution = options.resolution;
        p.reduction = options.reduction;
        p.margins = options.margins;
    }
    return p.image;
}

// Although const, a render uses rendering_, prepared_ and shardsCounted_ of this instance, so two
// renders of one instance must not overlap.
RenderResult Instance::Render(const Image& layer, const RenderOptions& options) const {
    if (layer.empty()) throw std::invalid_argument("no layer image");
    // The nested call gets a 16-bit layer and so does not enter this branch again.
    if (layer.floating() && !effect_->floatPixels()) {
        // A module that knows 8 and 16 bits only renders the layer at 16 bits.
        RenderResult deep = Render(ConvertDepth(Straightened(layer), Depth::Bits16), options);
        // The pixels alone are converted back; the offsets and the report of the nested render
        // stay valid.
        deep.image = ConvertDepth(deep.image, Depth::Float);
        return deep;
    }
    // Premultiplied colour is drawn as it is at full resolution in one
    // sample; downsampling and motion blur average straight colour, so there
    // it is made straight first (colour under alpha 0 is then lost).
    if (layer.premultiplied() &&
        (options.resolution != Resolution::Full || !(options.margins == Margins{}) || options.motionBlurSamples > 1))
        return Render(Straightened(layer), options);
    // Covers the whole of this render and puts the old count back on each way out, including
    // exceptions.
    const ThreadCountScope threads(options.threads);
    const Image& source = LayerAsRead(layer, options);
    // Held in an optional so that it exists when shards are counted and then lasts until Render
    // returns.
    std::optional<EveryWorkerReports> everyWorker;
    if (options.countShards) everyWorker.emplace();
    // Reset once here and not in DrawFrame, so the count covers all motion-blur samples together.
    shardsCounted_.store(0);
    if (source.width() > kMaxSourceSide || source.height() > kMaxSourceSide)
        throw std::invalid_argument("the layer with its margins is larger than 32767 pixels at this resolution");
    // A sample count of zero or less renders a single sample.
    const int32_t samples = std::max(1, options.motionBlurSamples);

    // All samples are set up before the first is drawn, because the blurred output needs the
    // rectangles of all of them.
    std::vector<Frame> frames;
    frames.reserve(size_t(samples));
    for (int32_t i = 0; i < samples; ++i) {
        double time = options.time;
        // Samples sit in the middle of equal parts of the shutter, with 360 degrees for one frame.
        // Two samples with a phase of -90 and an angle of 180 lie at -45 and 45 degrees, which is
        // 0.125 frame before and after the time.
        if (samples > 1)
            time += options.frameDuration * (options.shutterPhase + options.shutterAngle * (i + 0.5) / samples) / 360.0;
        frames.push_back(SetupFrame(source, layer.width(), layer.height(), options, time));
    }

    RenderResult result;
    if (samples == 1) {
        result = DrawFrame(frames.front(), source, options);
    } else {
        // The output covers every sample; a sample adds nothing (transparent) outside its own rectangle.
        int64_t x0 = std::numeric_limits<int32_t>::max(), y0 = x0, x1 = std::numeric_limits<int32_t>::min(), y1 = x1;
        // Takes the union of the rectangles in layer coordinates. Samples covering -10 to 90 and
        // -4 to 116 give -10 to 116, a width of 126.
        for (const Frame& f : frames) {
            const int64_t ox = -(int64_t{f.setup.originH} + options.margins.left);
            const int64_t oy = -(int64_t{f.setup.originV} + options.margins.top);
            x0 = std::min(x0, ox), y0 = std::min(y0, oy);
            x1 = std::max(x1, ox + f.setup.width), y1 = std::max(y1, oy + f.setup.height);
        }
        // SetupFrame has limited each sample, but samples that lie apart can still span more
        // together.
        if (x1 - x0 > kMaxOutputSide || y1 - y0 > kMaxOutputSide)
            throw EffectError(kHostErrParam,
                              "the motion-blurred output would exceed " + std::to_string(kMaxOutputSide) + " pixels");
        BlurSum sum(int32_t(x0), int32_t(y0), int32_t(x1 - x0), int32_t(y1 - y0), samples, source.depth());
        for (Frame& f : frames) {
            // The sample's image is freed at the end of each pass, so memory does not grow with
            // the number of samples.
            RenderResult sample = DrawFrame(f, source, options);
            sum.Add(sample.image, sample.offsetX, sample.offsetY);
        }
        result.image = sum.Resolve();
        result.offsetX = sum.x0();
        result.offsetY = sum.y0();
    }

    // Report facts: the patch grid follows from the mesh's stored grid and the margins.
    const Frame& first = frames.front();
    if (first.mesh) {
        const StoredGrid grid = ReadStoredGrid(first.mesh.Stored());
        // With fewer than two vertices along a side there is no patch, and the field keeps its
        // initial value.
        if (grid.rows >= 2 && grid.columns >= 2) {
            const Margins& m = options.margins;
            // Patches lie between vertices, and each side with a margin adds one more row or
            // column. A grid of 5 x 5 vertices with a top margin alone gives 5 x 4 = 20.
            const int32_t rows = grid.rows - 1 + (m.top > 0) + (m.bottom > 0);
            const int32_t columns = grid.columns - 1 + (m.left > 0) + (m.right > 0);
            result.patches = rows * columns;
        }
    }
    // Uses the size of the unreduced layer and the slider at the requested time, not at the time
    // of a blur sample.
    result.tolerance = QualityTolerance(layer.width(), layer.height(), SliderAt(ParamQuality, options.time));
    result.shards = options.countShards ? shardsCounted_.load() : 0;
    return result;
}

} // namespace minihost
