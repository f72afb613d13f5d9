// A seeded soak: random meshes, ordinary, folded, degenerate and extreme,
// each through FrameSetup and Render of a small layer at both depths with both
// renderers, on one thread and on several. Every render ends in time, leaves
// no handle behind and gives the same frame for both thread counts, or both
// are refused with the same code ("Bad parameter" for an output out of range).
//
// LATTIFOLD_SOAK_MESHES sets the count (scripts/soak.sh runs 10,000) and
// LATTIFOLD_SOAK_SEED the seed; mesh i of a seed is the same on every run.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fixture.h"
#include "watchdog.h"

namespace {

using minihost::Depth;
using reliability::Mesh;

enum class Kind { Ordinary, Folded, Degenerate, Extreme };
constexpr const char* kKindNames[] = {"ordinary", "folded", "degenerate", "extreme"};

struct SoakMesh {
    Mesh mesh;
    Kind kind = Kind::Ordinary;
    std::string how; // what was done to it, for failure messages
};

// Every coordinate finite, within a few layers of the layer and not vanishingly
// small: such a mesh must render. Others may be refused: a non-finite value, an
// output out of range, or edge points a denormal apart, which a margin strip
// continues to infinity.
bool Moderate(const Mesh& m) {
    if (m.rows < 2 || m.columns < 2) return false;
    for (const float v : m.values)
        if (!std::isfinite(v) || std::fabs(v) > 10 || (v != 0 && std::fabs(v) < 1e-20f)) return false;
    return true;
}

class MeshMaker {
public:
    MeshMaker(uint64_t seed, uint64_t index) {
        std::seed_seq seq{uint32_t(seed), uint32_t(seed >> 32), uint32_t(index), uint32_t(index >> 32)};
        rng_.seed(seq);
    }

    // A grid of rows x columns vertices (at least 2 x 2), or of its own choosing.
    SoakMesh Make(int32_t rows = 0, int32_t columns = 0) {
        SoakMesh s;
        s.kind = Kind(Below(4));
        // Mostly small grids, now and then a fine one.
        if (rows < 2 || columns < 2) {
            rows = Chance(0.1) ? Between(10, 24) : Between(2, 6);
            columns = Chance(0.1) ? Between(10, 24) : Between(2, 6);
        }
        s.mesh = reliability::Jittered(rows, columns, Uniform(0, 0.3f) / float(std::max(rows, columns)), Next());
        switch (s.kind) {
        case Kind::Ordinary: s.how = "jittered"; break;
        case Kind::Folded: Fold(s); break;
        case Kind::Degenerate: Degenerate(s); break;
        case Kind::Extreme:
            if (Chance(0.5)) Fold(s);
            Extreme(s);
            break;
        }
        return s;
    }

    bool Chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    int32_t Between(int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng_); }
    uint32_t Below(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(rng_); }
    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng_); }
    uint32_t Next() { return uint32_t(rng_()); }

private:
    float* Vertex(Mesh& m, int32_t r, int32_t c) { return &m.values[size_t(r * m.columns + c) * 10]; }
    float* AnyVertex(Mesh& m) { return Vertex(m, Between(0, m.rows - 1), Between(0, m.columns - 1)); }

    void Fold(SoakMesh& s) {
        Mesh& m = s.mesh;
        switch (Below(5)) {
        case 0: // turned over: the whole mesh mirrored
            for (size_t i = 0; i < m.values.size(); i += 2)
                m.values[i] = 1 - m.values[i];
            s.how = "mirrored";
            break;
        case 1: { // two vertices swapped, with their handles
            float* a = AnyVertex(m);
            float* b = AnyVertex(m);
            std::swap_ranges(a, a + 10, b);
            s.how = "two vertices swapped";
            break;
        }
        case 2: { // a vertex dragged across its neighbours
            float* v = AnyVertex(m);
            const float dx = Uniform(-1.5f, 1.5f), dy = Uniform(-1.5f, 1.5f);
            for (int k = 0; k < 10; k += 2)
                v[k] += dx, v[k + 1] += dy;
            s.how = "a vertex dragged across";
            break;
        }
        case 3: // handles thrown past the far side of their cells
            for (int n = Between(1, 6); n > 0; --n) {
                float* v = AnyVertex(m);
                const int k = 2 + 2 * Between(0, 3);
                v[k] = v[0] + Uniform(-2, 2), v[k + 1] = v[1] + Uniform(-2, 2);
            }
            s.how = "handles crossed";
            break;
        default: // chaos: every value anywhere in three layers
            for (float& v : m.values)
                v = Uniform(-1, 2);
            s.how = "scrambled";
            break;
        }
    }

    void Degenerate(SoakMesh& s) {
        Mesh& m = s.mesh;
        switch (Below(6)) {
        case 0: { // every point and handle on one spot
            const float x = Uniform(-0.5f, 1.5f), y = Uniform(-0.5f, 1.5f);
            for (size_t i = 0; i < m.values.size(); i += 2)
                m.values[i] = x, m.values[i + 1] = y;
            s.how = "collapsed to a point";
            break;
        }
        case 1: { // a row onto the next: cells of zero height
            const int32_t r = Between(0, m.rows - 2);
            for (int32_t c = 0; c < m.columns; ++c)
                std::copy_n(Vertex(m, r + 1, c), 10, Vertex(m, r, c));
            s.how = "row " + std::to_string(r) + " on the next";
            break;
        }
        case 2: { // a column onto the next: cells of zero width
            const int32_t c = Between(0, m.columns - 2);
            for (int32_t r = 0; r < m.rows; ++r)
                std::copy_n(Vertex(m, r, c + 1), 10, Vertex(m, r, c));
            s.how = "column " + std::to_string(c) + " on the next";
            break;
        }
        case 3: // flat: every y the same
            for (size_t i = 1; i < m.values.size(); i += 2)
                m.values[i] = 0.5f;
            s.how = "flattened to a line";
            break;
        case 4: // handles on their points: straight edges, coincident control points
            for (size_t v = 0; v < m.values.size(); v += 10)
                for (int k = 2; k < 10; k += 2)
                    m.values[v + k] = m.values[v], m.values[v + k + 1] = m.values[v + 1];
            s.how = "handles on their points";
            break;
        default: { // a grid too small for any patch
            m.rows = Between(0, 1) ? 1 : Between(1, 3);
            m.columns = m.rows == 1 ? Between(0, 3) : 1;
            m.values.assign(size_t(m.rows * m.columns) * 10, 0);
            for (float& v : m.values)
                v = Uniform(0, 1);
            s.how = "grid " + std::to_string(m.rows) + " x " + std::to_string(m.columns);
            break;
        }
        }
    }

    void Extreme(SoakMesh& s) {
        constexpr float kInf = std::numeric_limits<float>::infinity();
        static const float values[] = {std::numeric_limits<float>::quiet_NaN(),
                                       -std::numeric_limits<float>::quiet_NaN(),
                                       kInf,
                                       -kInf,
                                       1e30f,
                                       -1e30f,
                                       std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::lowest(),
                                       1e6f,
                                       -1e6f,
                                       65536.0f,
                                       std::numeric_limits<float>::denorm_min(),
                                       -1e-40f,
                                       std::numeric_limits<float>::min(),
                                       -0.0f};
        constexpr size_t kCount = sizeof values / sizeof values[0];
        Mesh& m = s.mesh;
        s.how += s.how.empty() ? "" : ", ";
        switch (Below(3)) {
        case 0: // a few values anywhere
            for (int n = Between(1, 3); n > 0; --n) {
                const size_t at = Below(uint32_t(m.values.size()));
                const size_t which = Below(kCount);
                m.values[at] = values[which];
                s.how += "value " + std::to_string(at) + " := " + std::to_string(values[which]) + " ";
            }
            break;
        case 1: { // a huge handle
            float* v = AnyVertex(m);
            const int k = 2 + Between(0, 7);
            v[k] = (Chance(0.5) ? 1 : -1) * std::pow(10.0f, Uniform(4, 37));
            s.how += "handle value " + std::to_string(v[k]);
            break;
        }
        default: // every value of the mesh denormal or zero
            for (float& v : m.values)
                v = values[11 + Below(4)] * float(Below(3));
            s.how += "denormals";
            break;
        }
    }

    std::mt19937_64 rng_;
};

// What one render gave: a frame, or a refusal.
struct Rendered {
    bool ok = false;
    HostError code = 0;
    std::string message;
    minihost::RenderResult result;
};

// What the soak counts, for its summary line.
struct Tally {
    unsigned long renders = 0, refusals = 0, meshesRefused = 0, keyed = 0;
    unsigned long kinds[4] = {};
    std::map<HostError, unsigned long> codes;
};

// How one mesh is rendered: the layer, the sliders, the options and maybe a
// second keyframe, drawn from the mesh's own random stream in a fixed order.
struct Setting {
    int32_t layerWidth = 0, layerHeight = 0;
    minihost::RenderOptions options;
    int32_t threads = 1;
    std::optional<SoakMesh> second;
    bool mustRender = false;
    std::string keys; // the second keyframe, for messages
    std::string text; // quality, margins, resolution and the second keyframe, for messages
};

Setting Arrange(MeshMaker& maker, const SoakMesh& s, minihost::Instance& instance) {
    Setting t;
    t.layerWidth = maker.Between(24, 64);
    t.layerHeight = maker.Between(16, 48);
    // The sliders follow the grid, but not always: the render must not rely on them.
    const bool matched = maker.Chance(0.9);
    instance.SetSlider(ParamRows, matched ? std::max(1, s.mesh.rows - 1) : maker.Between(1, 31));
    instance.SetSlider(ParamColumns, matched ? std::max(1, s.mesh.columns - 1) : maker.Between(1, 31));
    instance.SetSlider(ParamQuality, maker.Between(1, 10));
    minihost::RenderOptions& options = t.options;
    if (maker.Chance(0.2))
        options.margins = {maker.Between(0, 4), maker.Between(0, 4), maker.Between(0, 4), maker.Between(0, 4)};
    if (maker.Chance(0.15)) options.resolution = minihost::Resolution::Half;
    t.threads = std::array{2, 3, 4, 8}[maker.Below(4)];
    t.text = ", quality " + std::to_string(instance.SliderAt(ParamQuality, 0)) + ", margins " +
             std::to_string(options.margins.left) + " " + std::to_string(options.margins.top) + " " +
             std::to_string(options.margins.right) + " " + std::to_string(options.margins.bottom) +
             (options.resolution == minihost::Resolution::Half ? ", half resolution" : "");
    // Now and then a second keyframe, mostly of the same grid, and the frame
    // read between the two: the module's blend of the two meshes is rendered.
    if (maker.Chance(0.25)) {
        const bool same = maker.Chance(0.7);
        t.second = same ? maker.Make(s.mesh.rows, s.mesh.columns) : maker.Make();
        options.time = maker.Uniform(0.05f, 0.95f);
    }
    const std::optional<SoakMesh>& second = t.second;
    t.mustRender = Moderate(s.mesh) && matched &&
                   (!second || (Moderate(second->mesh) && second->mesh.rows == s.mesh.rows &&
                                second->mesh.columns == s.mesh.columns));
    if (second) {
        t.keys = ", keyed to " + std::string(kKindNames[int(second->kind)]) + " " + std::to_string(second->mesh.rows) +
                 " x " + std::to_string(second->mesh.columns) + " (" + second->how + ") at " +
                 std::to_string(options.time);
        t.text += t.keys;
    }
    return t;
}

// Gives the instance the mesh, or its two keyframes; false when the module refused them.
bool TakeMeshes(const std::shared_ptr<minihost::Effect>& effect, minihost::Instance& instance, const SoakMesh& s,
                const Setting& t) {
    const std::string& keys = t.keys;
    try {
        if (!t.second) {
            instance.SetMeshFromStored(reliability::Stored(s.mesh));
        } else {
            for (const auto& [time, m] :
                 {std::pair{0.0, &s.mesh}, std::pair{1.0, static_cast<const Mesh*>(&t.second->mesh)}}) {
                minihost::MeshValue value(effect, effect->UnflattenValue(reliability::Stored(*m)));
                instance.SetMeshKeyframe(time, value.get());
            }
        }
        return true;
    } catch (const minihost::EffectError& e) {
        EXPECT_FALSE(t.mustRender) << "refused to take the mesh" << keys << ": code " << e.code() << " " << e.what();
        return false;
    }
}

// Both depths and both renderers, each on one thread and on several: the same
// frame both times, or the same refusal.
void RenderEveryWay(minihost::Instance& instance, const std::string& name, Setting& t, reliability::Watchdog& watchdog,
                    Tally& tally) {
    minihost::RenderOptions& options = t.options;
    for (const Depth depth : {Depth::Bits8, Depth::Bits16}) {
        const minihost::Image layer = reliability::Layer(t.layerWidth, t.layerHeight, depth);
        for (const bool best : {false, true}) {
            options.best = best;
            const std::string what = name + ", " + std::to_string(t.layerWidth) + " x " +
                                     std::to_string(t.layerHeight) + (depth == Depth::Bits16 ? " 16-bit" : " 8-bit") +
                                     (best ? " best" : " nearest") + t.text;
            Rendered one, many;
            for (Rendered* r : {&one, &many}) {
                options.threads = r == &one ? 1 : t.threads;
                reliability::Watchdog::Scope guard(watchdog,
                                                   what + ", " + std::to_string(options.threads) + " threads");
                try {
                    r->result = instance.Render(layer, options);
                    r->ok = true;
                } catch (const minihost::EffectError& e) {
                    r->code = e.code();
                    r->message = e.effectMessage();
                } catch (const std::exception& e) {
                    ADD_FAILURE() << what << ": " << e.what();
                }
                ++tally.renders;
            }
            SCOPED_TRACE(what);
            if (one.ok && many.ok) {
                EXPECT_TRUE(reliability::SamePixels(one.result.image, many.result.image))
                    << "1 and " << t.threads << " threads differ";
                EXPECT_EQ(one.result.offsetX, many.result.offsetX);
                EXPECT_EQ(one.result.offsetY, many.result.offsetY);
            } else {
                EXPECT_EQ(one.ok, many.ok) << "only one thread count refused, code " << one.code + many.code;
                EXPECT_EQ(one.code, many.code);
                EXPECT_NE(one.code, 0);
                EXPECT_FALSE(t.mustRender) << "refused: code " << one.code << " " << one.message;
                if (one.code == 516) {
                    EXPECT_EQ(one.message, "Bad parameter");
                }
                tally.refusals += !one.ok + !many.ok;
                tally.codes[one.code] += !one.ok + !many.ok;
            }
        }
    }
}

class Soak : public reliability::ModuleTest {};

TEST_F(Soak, RandomMeshes) {
    const unsigned long meshes =
        reliability::CountFromEnvironment("LATTIFOLD_SOAK_MESHES", reliability::kThreadSanitizer ? 60 : 200);
    const uint64_t seed = reliability::CountFromEnvironment("LATTIFOLD_SOAK_SEED", 20261222);
    reliability::Watchdog watchdog(std::chrono::seconds(30));

    Tally tally;
    unsigned long failedMeshes = 0;
    int failureParts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
    const auto start = std::chrono::steady_clock::now();
    for (unsigned long i = 0; i < meshes; ++i) {
        MeshMaker maker(seed, i);
        const SoakMesh s = maker.Make();
        ++tally.kinds[int(s.kind)];
        const std::string name = "mesh " + std::to_string(i) + " of seed " + std::to_string(seed) + " (" +
                                 kKindNames[int(s.kind)] + " " + std::to_string(s.mesh.rows) + " x " +
                                 std::to_string(s.mesh.columns) + ", " + s.how + ")";
        SCOPED_TRACE(name);
        const int64_t handles = halvorsk::LiveHandleCount();
        auto owner = std::make_unique<minihost::Instance>(effect);
        Setting setting = Arrange(maker, s, *owner);
        tally.keyed += setting.second.has_value();
        if (TakeMeshes(effect, *owner, s, setting)) {
            RenderEveryWay(*owner, name, setting, watchdog, tally);
        } else {
            ++tally.meshesRefused;
        }
        owner.reset();
        EXPECT_EQ(halvorsk::LiveHandleCount(), handles) << "handles left";
        // A handful of failing meshes tell enough; stop there rather than flood the log.
        const int parts = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
        if (parts > failureParts && ++failedMeshes >= 5) break;
        failureParts = parts;
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("soak: seed %llu, meshes %lu (ordinary %lu, folded %lu, degenerate %lu, extreme %lu; keyframed %lu), "
                "meshes refused "
                "%lu, renders %lu, renders refused %lu",
                static_cast<unsigned long long>(seed), meshes, tally.kinds[0], tally.kinds[1], tally.kinds[2],
                tally.kinds[3], tally.keyed, tally.meshesRefused, tally.renders, tally.refusals);
    for (const auto& [code, n] : tally.codes)
        std::printf(" [code %d: %lu]", int(code), n);
    std::printf(", elapsed %.1f s\n", elapsed);
}

} // namespace
