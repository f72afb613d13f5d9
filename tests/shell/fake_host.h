// A host made by hand for driving the module's handlers directly: the real
// memory handles and worker threads of our host (with their fault injection
// and leak count), and interface services that record what the effect asks
// and fail on request.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "mesh/mesh.h"
#include "minihost/core.h"
#include "minihost/services.h"
#include "shell/effect.h"
#include "shell/handlers.h"
#include "tests/pixel_difference.h"

namespace fakehost {

class FakeHost;
inline FakeHost* gHost = nullptr; // the services find the innermost host here

class FakeHost {
public:
    // Interface services: each refuses with the code set here (0: succeeds).
    HostError loadStringsError = 0;
    bool loadStringsLeavesTable = false;  // a refused load still leaves a loaded table behind
    std::vector<HostError> declareErrors; // by call, 0 where it succeeds
    HostError registerError = 0;
    HostError readRowsError = 0, readColumnsError = 0;
    HostError releaseRowsError = 0, releaseColumnsError = 0;
    std::function<HostError()> shouldAbort;
    std::function<HostError(int32_t, int32_t)> showProgress;
    // Called as a service starts ("RegisterInterface", ...) and once a load is
    // done ("LoadStrings done"); may throw or arm allocation faults.
    std::function<void(std::string_view)> hook;

    // What the effect asked.
    std::vector<HostParam> declared;
    std::vector<HostCustomUIRecord> registered;
    std::vector<int32_t> reads, releases; // positions
    struct Time {
        int32_t time, step;
        uint32_t scale;
    };
    std::vector<Time> readTimes;
    int loads = 0, releasedTables = 0;
    std::atomic<int> abortCalls{0}, progressCalls{0}, offThreadCalls{0};
    int iterations = 0; // IterateOnThreads calls

    // The values ReadParamAtTime gives for Rows and Columns.
    int32_t rows = 7, columns = 7;

    HostInput input{};
    HostOutput output{};
    HostParam params[ParamCount]{};

    FakeHost() : previous_(gHost) {
        gHost = this;
        owner_ = std::this_thread::get_id();
        inter_ = *minihost::InterfaceServices();
        inter_.ReadParamAtTime = ReadParamAtTime;
        inter_.ReleaseParamRead = ReleaseParamRead;
        inter_.DeclareParam = DeclareParam;
        inter_.ShouldAbort = ShouldAbort;
        inter_.ShowProgress = ShowProgress;
        inter_.RegisterInterface = RegisterInterface;
        inter_.LoadStrings = LoadStrings;
        inter_.ReleaseStrings = ReleaseStrings;
        utils_ = *minihost::UtilityServices();
        utils_.IterateOnThreads = IterateOnThreads;
        input.inter = &inter_;
        input.utils = &utils_;
        input.effectReference = reinterpret_cast<HostEffectRef>(this);
        input.timeScale = 120000;
        input.scaleX = input.scaleY = HostRatio{1, 1};
        params[ParamRows].u.slider.value = 7;
        params[ParamColumns].u.slider.value = 7;
        params[ParamQuality].u.slider.value = 8;
    }
    ~FakeHost() {
        for (HostParam& p : declared)
            if (p.kind == HostParamKindArbitrary) DisposeMesh(&input, &output, p.u.arb.defaultValue);
        gHost = previous_;
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    HostError Call(int32_t command, void* extra = nullptr, HostImage* outputImage = nullptr) {
        return EffectMain(command, &input, &output, params, outputImage, extra);
    }
    // Global set-up as a host does it: a fresh output record, the handle kept in the input.
    void SetUp() {
        output = HostOutput{};
        ASSERT_EQ(Call(CmdGlobalSetup), 0);
        input.globalData = output.globalData;
    }
    void SetDown() {
        output = HostOutput{};
        output.globalData = input.globalData;
        EXPECT_EQ(Call(CmdGlobalSetdown), 0);
    }
    std::string Message() const { return std::string(output.message, strnlen(output.message, HostMessageLength)); }
    void ClearOutput() {
        output = HostOutput{};
        output.globalData = input.globalData;
    }

    HostHandle& mesh() { return params[ParamMesh].u.arb.value; }

private:
    FakeHost* previous_; // hosts nest: the innermost answers
    HostInterfaceServices inter_{};
    HostUtilityServices utils_{};
    std::thread::id owner_;

    static FakeHost& Of(HostEffectRef effect) {
        EXPECT_EQ(reinterpret_cast<FakeHost*>(effect), gHost);
        return *gHost;
    }
    void Hook(std::string_view service) {
        if (hook) hook(service);
    }
    void NoteThread() {
        if (std::this_thread::get_id() != owner_) ++offThreadCalls;
    }

    static HostError ReadParamAtTime(HostEffectRef effect, int32_t position, int32_t time, int32_t step, uint32_t scale,
                                     HostParam* definition) {
        FakeHost& h = Of(effect);
        h.reads.push_back(position);
        h.readPlaces_.emplace_back(definition, position);
        h.readTimes.push_back({time, step, scale});
        const HostError error = position == ParamRows ? h.readRowsError : h.readColumnsError;
        if (error) return error;
        *definition = HostParam{};
        definition->kind = HostParamKindSlider;
        definition->u.slider.value = position == ParamRows ? h.rows : h.columns;
        return 0;
    }
    static HostError ReleaseParamRead(HostEffectRef effect, HostParam* definition) {
        FakeHost& h = Of(effect);
        // The read is told apart by the definition the effect passes back.
        int32_t position = -1;
        for (const auto& [place, read] : h.readPlaces_)
            if (place == definition) position = read;
        h.releases.push_back(position);
        return position == ParamRows ? h.releaseRowsError : h.releaseColumnsError;
    }
    static HostError DeclareParam(HostEffectRef effect, int32_t position, const HostParam* definition) {
        FakeHost& h = Of(effect);
        EXPECT_EQ(position, -1);
        const size_t call = h.declared.size() + h.refusedDeclarations_;
        const HostError error = call < h.declareErrors.size() ? h.declareErrors[call] : 0;
        if (error) {
            ++h.refusedDeclarations_;
            return error;
        }
        h.declared.push_back(*definition);
        return 0;
    }
    static HostError ShouldAbort(HostEffectRef effect) {
        FakeHost& h = Of(effect);
        h.Hook("ShouldAbort");
        h.NoteThread();
        ++h.abortCalls;
        return h.shouldAbort ? h.shouldAbort() : 0;
    }
    static HostError ShowProgress(HostEffectRef effect, int32_t current, int32_t total) {
        FakeHost& h = Of(effect);
        h.NoteThread();
        ++h.progressCalls;
        return h.showProgress ? h.showProgress(current, total) : 0;
    }
    static HostError RegisterInterface(HostEffectRef effect, const HostCustomUIRecord* record) {
        FakeHost& h = Of(effect);
        h.Hook("RegisterInterface");
        h.registered.push_back(*record);
        return h.registerError;
    }
    static HostError LoadStrings(void** table, int32_t id) {
        FakeHost& h = *gHost;
        ++h.loads;
        if (h.loadStringsError) {
            if (h.loadStringsLeavesTable) minihost::InterfaceServices()->LoadStrings(table, id);
            return h.loadStringsError;
        }
        const HostError result = minihost::InterfaceServices()->LoadStrings(table, id);
        h.Hook("LoadStrings done");
        return result;
    }
    static HostError ReleaseStrings(void** table) {
        ++gHost->releasedTables;
        return minihost::InterfaceServices()->ReleaseStrings(table);
    }
    static HostError IterateOnThreads(int32_t count, void* context, HostThreadCallback callback) {
        ++gHost->iterations;
        return minihost::UtilityServices()->IterateOnThreads(count, context, callback);
    }

    size_t refusedDeclarations_ = 0;
    std::vector<std::pair<const HostParam*, int32_t>> readPlaces_;
};

// Fails the test when a handle made inside the scope outlives it.
class HandleLeakCheck {
public:
    HandleLeakCheck() : before_(halvorsk::LiveHandleCount()) {}
    ~HandleLeakCheck() { EXPECT_EQ(halvorsk::LiveHandleCount(), before_) << "handles leaked"; }
    HandleLeakCheck(const HandleLeakCheck&) = delete;
    HandleLeakCheck& operator=(const HandleLeakCheck&) = delete;

private:
    int64_t before_;
};

// A host that has run GlobalSetup, with a fresh editing state; sets down at the end.
class EffectTest : public ::testing::Test {
protected:
    void SetUp() override {
        host.SetUp();
        host.ClearOutput();
    }
    void TearDown() override {
        if (host.mesh()) DisposeMesh(&host.input, &host.output, host.mesh());
        host.mesh() = nullptr;
        host.SetDown();
    }

    HandleLeakCheck leaks; // constructed first, checked last
    FakeHost host;
};

// An exception a host service raises inside the module, and the code the
// module must turn it into (0: any non-zero code).
struct RaisedInService {
    const char* name;
    std::function<void()> raise;
    HostError code;

    void ExpectCode(HostError result) const {
        if (code) {
            EXPECT_EQ(result, code);
        } else {
            EXPECT_NE(result, 0);
        }
    }
};
inline std::vector<RaisedInService> ExceptionsOfServices() {
    return {
        {"out of memory", [] { throw std::bad_alloc(); }, ErrOutOfMemory},
        {"any other", [] { throw std::runtime_error("host fault"); }, 0},
    };
}

// ---- Meshes ---------------------------------------------------------------

inline MeshVertex* Vertices(HostHandle mesh) { return VerticesOf(MeshOf(mesh)); }

// A mesh of rows x columns vertices in host handles, filled by `fill`(r, c).
template <typename Fill>
HostHandle MakeMesh(HostInput& input, HostOutput& output, int32_t rows, int32_t columns, Fill fill) {
    HostHandle handle = nullptr;
    EXPECT_EQ(NewEmptyMesh(&input, &output, &handle), 0);
    DistortionMesh* mesh = MeshOf(handle);
    mesh->rows = rows;
    mesh->columns = columns;
    mesh->vertices = input.utils->NewHandle(static_cast<uint32_t>(sizeof(MeshVertex) * rows * columns));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c)
            Vertices(handle)[r * columns + c] = fill(r, c);
    return handle;
}

// Evenly spaced vertices, handles a third of the way along each edge and, where
// they point out of the mesh, on the vertex.
inline MeshVertex IdentityVertex(int32_t rows, int32_t columns, int32_t r, int32_t c) {
    const float dx = 1.0f / static_cast<float>(columns - 1), dy = 1.0f / static_cast<float>(rows - 1);
    const MeshPoint p{static_cast<float>(c) * dx, static_cast<float>(r) * dy};
    return {p, r > 0 ? MeshPoint{p.x, p.y - dy / 3} : p, c < columns - 1 ? MeshPoint{p.x + dx / 3, p.y} : p,
            r < rows - 1 ? MeshPoint{p.x, p.y + dy / 3} : p, c > 0 ? MeshPoint{p.x - dx / 3, p.y} : p};
}
inline HostHandle IdentityMesh(HostInput& input, HostOutput& output, int32_t rows, int32_t columns) {
    return MakeMesh(input, output, rows, columns,
                    [&](int32_t r, int32_t c) { return IdentityVertex(rows, columns, r, c); });
}

inline bool SameBits(const MeshVertex& a, const MeshVertex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

} // namespace fakehost
