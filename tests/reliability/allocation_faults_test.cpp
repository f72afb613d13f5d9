// Every allocation of every command failing in turn: each host handle
// allocation, then each allocation of the module's engine (std::bad_alloc).
// Each time the command gives the out-of-memory code (the copy code for
// copies) and, for handles, "Allocation error"; nothing is left allocated;
// and the same command then works.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <tuple>
#include <string>

#include "engine_faults.h"
#include "fixture.h"
#include "minihost/window.h"

namespace {

using reliability::ModuleTest;
using reliability::Stored;

constexpr HostError kOutOfMemory = 4;
constexpr HostError kCopyFailed = 3;
constexpr uint32_t kMaxSteps = 400;

struct Outcome {
    HostError code = 0;
    std::string message;
};

// Runs the command, turning the host's exception into its code and message.
Outcome Run(const std::function<void()>& command) {
    try {
        command();
        return {};
    } catch (const minihost::EffectError& e) {
        return {e.code(), e.effectMessage()};
    }
}

enum class Fault { HostHandle, Engine };

struct SweepResult {
    uint32_t failedSteps = 0;
};

// Fails allocation 1, 2, ... of `command` until it runs through untouched.
SweepResult Sweep(const char* name, Fault fault, const std::function<void()>& command,
                  std::initializer_list<HostError> codes, bool wantsMessage) {
    SweepResult result;
    for (uint32_t n = 1; n <= kMaxSteps; ++n) {
        const int64_t handlesBefore = halvorsk::LiveHandleCount();
        Outcome o;
        bool fired;
        if (fault == Fault::HostHandle) {
            halvorsk::FailNthAllocation(n);
            o = Run(command);
            halvorsk::ClearAllocationFaults();
            fired = o.code != 0; // a failed handle always fails the command
        } else {
            enginefaults::FailNth(n);
            o = Run(command);
            fired = enginefaults::Fired();
            enginefaults::Clear();
        }
        EXPECT_EQ(halvorsk::LiveHandleCount(), handlesBefore) << name << ": handles left after step " << n;
        if (!fired) {
            EXPECT_EQ(o.code, 0) << name << ": failed at step " << n << " without a fault";
            return result;
        }
        ++result.failedSteps;
        EXPECT_TRUE(std::find(codes.begin(), codes.end(), o.code) != codes.end())
            << name << ": step " << n << " gave code " << o.code << " (" << o.message << ")";
        if (wantsMessage && o.code == kOutOfMemory) {
            EXPECT_EQ(o.message, "Allocation error") << name << ": step " << n;
        }
        // The host goes on working: the same command without a fault.
        EXPECT_EQ(Run(command).code, 0) << name << ": broken after step " << n;
    }
    ADD_FAILURE() << name << ": still failing after " << kMaxSteps << " steps";
    return result;
}

class AllocationFaults : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        enginefaults::WatchModule(LATTIFOLD_MODULE_PATH);
        instance = std::make_unique<minihost::Instance>(effect);
        instance->SetSlider(ParamRows, 2);
        instance->SetSlider(ParamColumns, 2);
        instance->SetMeshFromStored(Stored(reliability::Jittered(3, 3, 0.05f, 3)));
    }
    void TearDown() override {
        enginefaults::Clear();
        instance.reset();
        ModuleTest::TearDown();
    }
    std::unique_ptr<minihost::Instance> instance;

    // The commands of the module, each leaving nothing behind when it works.
    std::vector<std::pair<std::string, std::function<void()>>> Commands() {
        const std::vector<uint8_t> stored = Stored(reliability::Jittered(4, 3, 0.05f, 9));
        auto* self = this;
        std::vector<std::pair<std::string, std::function<void()>>> c;
        c.emplace_back("GlobalSetup", [self] {
            minihost::HostSession other(LATTIFOLD_MODULE_PATH, minihost::Language::English);
            // A second load of the module is a second GlobalSetup.
            auto again = minihost::Effect::Open(other);
            (void)self;
        });
        c.emplace_back("ParamsSetup", [self] { minihost::Instance fresh(self->effect); });
        c.emplace_back("new", [self] { self->effect->DisposeValue(self->effect->NewValue()); });
        c.emplace_back("unflatten",
                       [self, stored] { self->effect->DisposeValue(self->effect->UnflattenValue(stored)); });
        c.emplace_back("flatten", [self] { (void)self->instance->MeshAt(0).Stored(); });
        c.emplace_back("compare", [self, stored] {
            minihost::MeshValue a(self->effect, self->effect->UnflattenValue(stored));
            (void)self->effect->ValuesEqual(a.get(), self->instance->defaultMesh());
        });
        c.emplace_back("interpolate", [self, stored] {
            minihost::MeshValue a(self->effect, self->effect->UnflattenValue(stored));
            const HostInput input = self->instance->MakeInput(0);
            self->effect->DisposeValue(
                self->effect->InterpolateValues(a.get(), self->instance->defaultMesh(), 0.25, &input));
        });
        for (const bool best : {false, true})
            for (const minihost::Depth depth : {minihost::Depth::Bits8, minihost::Depth::Bits16})
                c.emplace_back(std::string("render ") + (best ? "best " : "") + std::to_string(int(depth)),
                               [self, best, depth] {
                                   minihost::RenderOptions options;
                                   options.best = best;
                                   options.threads = 3;
                                   (void)self->instance->Render(reliability::Layer(40, 30, depth), options);
                               });
        return c;
    }
};

TEST_F(AllocationFaults, EveryHostHandleInTurn) {
    uint32_t steps = 0;
    for (auto& [name, command] : Commands()) {
        SCOPED_TRACE(name);
        const bool setup = name == "GlobalSetup";
        // GlobalSetup has no string table yet: the loader's code or 4, with its
        // fixed text instead of "Allocation error". The others may fail in the
        // copy the host makes of a mesh value for the command, which is the copy code.
        steps += Sweep(name.c_str(), Fault::HostHandle, command,
                       setup ? std::initializer_list<HostError>{kOutOfMemory, minihost::kHostErrMemory}
                             : std::initializer_list<HostError>{kOutOfMemory, kCopyFailed},
                       !setup)
                     .failedSteps;
    }
    EXPECT_GT(steps, 10u);
    std::printf("host handle allocations failed: %u\n", steps);
}

TEST_F(AllocationFaults, CopiesGiveTheCopyCode) {
    const std::vector<uint8_t> stored = Stored(reliability::Jittered(3, 3, 0.05f, 4));
    minihost::MeshValue source(effect, effect->UnflattenValue(stored));
    const uint32_t steps =
        Sweep(
            "copy", Fault::HostHandle, [&] { (void)source.Copy(); }, {kCopyFailed, kOutOfMemory}, false)
            .failedSteps;
    EXPECT_GE(steps, 1u);
}

TEST_F(AllocationFaults, EveryEngineAllocationInTurn) {
    uint32_t steps = 0;
    for (auto& [name, command] : Commands()) {
        SCOPED_TRACE(name);
        steps += Sweep(name.c_str(), Fault::Engine, command, {kOutOfMemory}, false).failedSteps;
    }
    // The renders build patch grids, shard lists and subdivisions.
    EXPECT_GT(steps, 4u);
    std::printf("engine allocations failed: %u\n", steps);
}

// Interface events through our host's window, with the module's entry point.
const minihost::HostSession* gSession = nullptr;
HostError EventEntry(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* image,
                     void* extra) {
    return gSession->Call(command, input, output, params, image, extra);
}

TEST_F(AllocationFaults, EventsInTurn) {
    gSession = session.get();
    const minihost::Image layer = reliability::Layer(60, 40, minihost::Depth::Bits8);
    minihost::Window window(minihost::WindowKind::Composition, 80, 60);
    uint32_t failures = 0;
    for (const Fault fault : {Fault::HostHandle, Fault::Engine}) {
        for (uint32_t n = 1; n <= kMaxSteps; ++n) {
            minihost::MeshValue value;
            std::vector<HostParam> params = instance->Params(0, HostImage{}, value);
            HostInput input = instance->MakeInput(0);
            input.layerWidth = layer.width();
            input.layerHeight = layer.height();
            HostOutput output{};
            minihost::EventTarget target{&EventEntry, &input, &output, params.data(), int32_t(params.size()), nullptr};
            minihost::Pointer pointer(window);
            // The module replaces the parameter's mesh on a changed step and
            // disposes the one it was given: the host takes the new one.
            const auto settle = [&] {
                HostHandle& now = params[ParamMesh].u.arb.value;
                if (now != value.get()) {
                    value.release();
                    value = minihost::MeshValue(effect, now);
                }
            };
            if (fault == Fault::HostHandle)
                halvorsk::FailNthAllocation(n);
            else
                enginefaults::FailNth(n);
            // Grab the middle vertex, drag it, draw.
            HostError error = pointer.MouseDown(target, 30, 20, 0).error;
            settle();
            for (const auto& [h, v, last] : {std::tuple{34, 22, false}, std::tuple{38, 25, true}})
                if (!error) {
                    error = pointer.Drag(target, int16_t(h), int16_t(v), 0, last).error;
                    settle();
                }
            if (!error) error = pointer.Draw(target).error;
            const bool fired = fault == Fault::Engine ? enginefaults::Fired() : error != 0;
            halvorsk::ClearAllocationFaults();
            enginefaults::Clear();
            if (error) {
                ++failures;
                // A host service that fails passes its own code through.
                EXPECT_TRUE(error == kOutOfMemory || error == kCopyFailed || error == minihost::kHostErrMemory)
                    << "step " << n << " code " << error;
            }
            // Whatever the event left in the array, the instance keeps its value.
            EXPECT_TRUE(instance->MeshAt(0)) << "step " << n;
            if (!fired) break;
        }
    }
    EXPECT_GT(failures, 0u);
    std::printf("event allocations failed: %u\n", failures);
    // The working mesh and the selection go with the module's set-down.
    instance.reset();
    effect.reset();
    EXPECT_EQ(halvorsk::LiveHandleCount(), handlesBeforeSetUp);
}

} // namespace
