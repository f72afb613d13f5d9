// Stop requests at every point of a render: the host answers "stop" at the
// k-th ShouldAbort or the k-th ShowProgress of the render, for every k an
// unstopped render reaches. Each stopped render gives the host's cancel code,
// leaves no handle behind and ends in time, and the next render is the same
// as one never stopped.
#include <cstdio>
#include <string>

#include "fixture.h"
#include "watchdog.h"

namespace {

using minihost::Depth;
using reliability::ModuleTest;

enum class Route { ShouldAbort, ShowProgress };

struct StopCase {
    Route route;
    bool best;
    Depth depth;
    int32_t threads;
    int32_t samples = 1; // motion blur: the host renders and averages several frames
};

std::string Describe(const StopCase& c) {
    return std::string(c.route == Route::ShouldAbort ? "ShouldAbort" : "ShowProgress") +
           (c.best ? " best" : " nearest") + (c.depth == Depth::Bits16 ? " 16-bit" : " 8-bit") + ", " +
           std::to_string(c.threads) + " threads" +
           (c.samples > 1 ? ", " + std::to_string(c.samples) + " motion-blur samples" : "");
}

// Calls of the hooks since the last Reset, and the call of `route` that
// answers stop (0: none). Only the thread-0 worker calls, one at a time.
struct HookCalls {
    std::atomic<int64_t> aborts{0}, progress{0};
    Route route = Route::ShouldAbort;
    int64_t stopAt = 0;

    void Install() {
        minihost::SetAbortHook([this] {
            const int64_t n = ++aborts;
            return route == Route::ShouldAbort && n == stopAt;
        });
        minihost::SetProgressHook([this](int32_t, int32_t) {
            const int64_t n = ++progress;
            return route == Route::ShowProgress && n == stopAt;
        });
    }
    void Reset(Route r, int64_t k) {
        aborts = 0;
        progress = 0;
        route = r;
        stopAt = k;
    }
};

class StopRequests : public ModuleTest {
protected:
    void SetUp() override {
        ModuleTest::SetUp();
        instance = std::make_unique<minihost::Instance>(effect);
        // 3 x 3 patches, folded in places, so a render has several patches of several shards.
        instance->SetSlider(ParamRows, 3);
        instance->SetSlider(ParamColumns, 3);
        instance->SetMeshFromStored(reliability::Stored(reliability::Jittered(4, 4, 0.12f, 17)));
        calls.Install();
    }
    void TearDown() override {
        instance.reset();
        ModuleTest::TearDown();
    }

    minihost::RenderOptions Options(const StopCase& c) const {
        minihost::RenderOptions options;
        options.best = c.best;
        options.threads = c.threads;
        options.motionBlurSamples = c.samples;
        return options;
    }

    std::unique_ptr<minihost::Instance> instance;
    HookCalls calls;
};

TEST_F(StopRequests, EveryCallOfARenderStopsIt) {
    reliability::Watchdog watchdog(std::chrono::seconds(60));
    std::vector<StopCase> cases;
    for (const Route route : {Route::ShouldAbort, Route::ShowProgress})
        for (const bool best : {false, true})
            for (const Depth depth : {Depth::Bits8, Depth::Bits16})
                for (const int32_t threads : {1, 4})
                    cases.push_back({route, best, depth, threads});
    // A stop in any sample of a motion-blurred frame stops the frame.
    for (const Route route : {Route::ShouldAbort, Route::ShowProgress})
        cases.push_back({route, false, Depth::Bits16, 3, 3});

    int64_t stopPoints = 0;
    for (const StopCase& c : cases) {
        SCOPED_TRACE(Describe(c));
        const minihost::Image layer = reliability::Layer(40, 30, c.depth);
        const minihost::RenderOptions options = Options(c);

        calls.Reset(c.route, 0);
        const minihost::RenderResult reference = instance->Render(layer, options);
        const int64_t total = c.route == Route::ShouldAbort ? calls.aborts.load() : calls.progress.load();
        ASSERT_GT(total, 8) << "too few calls to stop at";

        // Every point under the plain build; a spread of points under ThreadSanitizer.
        const int64_t stride = reliability::kThreadSanitizer ? std::max<int64_t>(1, total / 12) : 1;
        for (int64_t k = 1; k <= total; k = k == total ? total + 1 : std::min(total, k + stride)) {
            const int64_t handles = halvorsk::LiveHandleCount();
            calls.Reset(c.route, k);
            HostError code = 0;
            {
                reliability::Watchdog::Scope guard(watchdog, Describe(c) + ", stop at call " + std::to_string(k));
                try {
                    (void)instance->Render(layer, options);
                } catch (const minihost::EffectError& e) {
                    code = e.code();
                }
            }
            ++stopPoints;
            EXPECT_EQ(code, minihost::kHostErrCanceled) << "stop at call " << k << " of " << total;
            EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "stop at call " << k;
            // Nothing is asked of the host once the stop has been answered.
            const int64_t after = c.route == Route::ShouldAbort ? calls.aborts.load() : calls.progress.load();
            EXPECT_EQ(after, k) << "the host was asked again after the stop";

            calls.Reset(c.route, 0);
            const minihost::RenderResult again = instance->Render(layer, options);
            EXPECT_TRUE(reliability::SamePixels(again.image, reference.image)) << "after a stop at call " << k;
            EXPECT_EQ(again.offsetX, reference.offsetX);
            EXPECT_EQ(again.offsetY, reference.offsetY);
            if (::testing::Test::HasFailure()) return;
        }
    }
    std::printf("render stop points tried: %lld\n", static_cast<long long>(stopPoints));
}

// The stop word of the render options and the process-wide stop flag, set
// before the render starts: nothing of it is drawn and the code is the cancel code.
TEST_F(StopRequests, AStandingRequestStopsAtOnce) {
    const minihost::Image layer = reliability::Layer(40, 30, Depth::Bits8);
    const int64_t handles = halvorsk::LiveHandleCount();
    std::atomic<int32_t> stop{1};
    minihost::RenderOptions word;
    word.stop = &stop;
    minihost::RenderOptions flag;
    for (const int32_t threads : {1, 4}) {
        word.threads = flag.threads = threads;
        for (const bool viaFlag : {false, true}) {
            if (viaFlag) minihost::RequestStop();
            calls.Reset(Route::ShouldAbort, 0);
            try {
                (void)instance->Render(layer, viaFlag ? flag : word);
                ADD_FAILURE() << "rendered despite the stop (" << threads << " threads)";
            } catch (const minihost::EffectError& e) {
                EXPECT_EQ(e.code(), minihost::kHostErrCanceled);
            }
            minihost::ClearStop();
            EXPECT_EQ(calls.progress.load(), 0) << "progress shown after the stop";
        }
    }
    EXPECT_EQ(halvorsk::LiveHandleCount(), handles);
    (void)instance->Render(layer, flag);
}

} // namespace
