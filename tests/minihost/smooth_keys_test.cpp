// Smooth mesh keyframes: the host's cubic Hermite curve through the keys,
// checked against the formula written out here, float by float of the stored
// form, on a grid the keys already have (so the module's resampling copies).
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "instance_fixture.h"

using namespace minihost;
using testmesh::Mesh;

namespace {

struct Key {
    double time;
    Easing easing;
    Mesh mesh;
};

std::vector<float> Floats(const std::vector<uint8_t>& stored) {
    const std::optional<storedmesh::Decoded> d = storedmesh::Decode(stored);
    return d ? d->values : std::vector<float>{};
}

// One float of the in-between mesh at time t, from the formula: on a smooth
// segment p(s) = h00 p1 + h10 h m1 + h01 p2 + h11 h m2 with Catmull-Rom
// tangents m = (next - previous) / (their time apart), one-sided at the ends;
// on the other easings the module's blend at the eased fraction.
double Expected(const std::vector<Key>& keys, const std::vector<std::vector<float>>& values, size_t i, double t) {
    size_t k = 0;
    while (k + 2 < keys.size() && keys[k + 1].time <= t)
        ++k;
    const double t1 = keys[k].time, t2 = keys[k + 1].time, h = t2 - t1, s = (t - t1) / h;
    const double p1 = values[k][i], p2 = values[k + 1][i];
    if (keys[k].easing != Easing::Smooth) {
        const double f = EasedFraction(keys[k].easing, s);
        return keys[k].easing == Easing::Hold ? p1 : p1 * (1 - f) + p2 * f;
    }
    const double m1 = k > 0 ? (p2 - values[k - 1][i]) / (t2 - keys[k - 1].time) : (p2 - p1) / h;
    const double m2 = k + 2 < keys.size() ? (values[k + 2][i] - p1) / (keys[k + 2].time - t1) : (p2 - p1) / h;
    return (2 * s * s * s - 3 * s * s + 1) * p1 + (s * s * s - 2 * s * s + s) * h * m1 +
           (-2 * s * s * s + 3 * s * s) * p2 + (s * s * s - s * s) * h * m2;
}

Mesh Moved(double dx, double dy, double bend) {
    Mesh m = testmesh::Bent();
    testmesh::Translate(m, dx, dy);
    m.at(0, 0).right.y += bend;
    m.at(1, 1).up.x -= bend;
    return m;
}

} // namespace

using SmoothKeysTest = EffectTest;

// Every sample between the keys lies on the formula's curve (within float
// rounding), every key is met exactly, and where both segments around a key
// are smooth the speed is the same on both sides of it; a linear key keeps
// its jump in speed, which shows the check has teeth.
TEST_F(SmoothKeysTest, TheCurveFollowsTheFormulaThroughEveryKey) {
    const Easing S = Easing::Smooth;
    const struct Case {
        const char* name;
        std::vector<Key> keys;
        std::vector<size_t> continuousAt; // interior keys where the speed must not jump
        std::vector<size_t> jumpsAt;      // where it must
    } cases[] = {
        {"smooth at uneven times",
         {{0.0, S, Moved(0, 0, 0)},
          {0.5, S, Moved(0.05, 0.01, 0.02)},
          {2.0, S, Moved(0.15, -0.04, -0.03)},
          {2.25, S, Moved(0.12, 0.02, 0.05)},
          {4.0, S, Moved(-0.1, 0.03, 0)}},
         {1, 2, 3},
         {}},
        {"two keys: the straight line", {{1.0, S, Moved(0, 0, 0)}, {3.0, S, Moved(0.2, -0.1, 0.04)}}, {}, {}},
        {"mixed easings around smooth keys",
         {{0.0, Easing::Linear, Moved(0, 0, 0)},
          {1.0, S, Moved(0.1, 0, 0.02)},
          {1.5, S, Moved(0.2, 0.05, -0.02)},
          {3.0, Easing::EaseIn, Moved(0.05, 0.1, 0)},
          {4.0, Easing::Hold, Moved(0.1, -0.05, 0.03)},
          {5.0, S, Moved(0, 0.02, 0)},
          {6.0, Easing::Linear, Moved(0.04, 0.02, 0.01)}},
         {2},
         {1}},
    };
    instance->SetSlider(ParamRows, 1);
    instance->SetSlider(ParamColumns, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        instance->ClearMeshKeyframes();
        std::vector<std::vector<float>> values;
        for (const Key& k : c.keys) {
            KeyMesh(k.time, k.mesh);
            instance->SetMeshKeyframeEasing(k.time, k.easing);
            values.push_back(Floats(testmesh::Stored(k.mesh)));
        }
        for (const Key& k : c.keys)
            EXPECT_EQ(MeshBytes(k.time), testmesh::Stored(k.mesh)) << "at the key at " << k.time;

        const double first = c.keys.front().time, last = c.keys.back().time;
        for (double t = first; t <= last; t += (last - first) / 97) {
            const std::vector<float> got = Floats(MeshBytes(t));
            ASSERT_EQ(got.size(), values[0].size());
            for (size_t i = 0; i < got.size(); ++i) {
                const double want = Expected(c.keys, values, i, TicksToSeconds(SecondsToTicks(t)));
                ASSERT_NEAR(got[i], want, 4e-7) << "float " << i << " at " << t;
            }
        }
        if (c.keys.size() == 2) {
            const Mesh line = testmesh::Blend(c.keys[0].mesh, c.keys[1].mesh, 0.3);
            const std::vector<float> want = Floats(testmesh::Stored(line)), got = Floats(MeshBytes(1.6));
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_NEAR(got[i], want[i], 1.2e-7) << "float " << i;
        }

        // The speed on each side of a key, to second order in the step.
        const double d = 1.0 / 250; // 480 ticks
        const auto speeds = [&](double at, size_t i) {
            const auto p = [&](double t) { return double(Floats(MeshBytes(t))[i]); };
            const double before = (3 * p(at) - 4 * p(at - d) + p(at - 2 * d)) / (2 * d);
            const double after = (-3 * p(at) + 4 * p(at + d) - p(at + 2 * d)) / (2 * d);
            return std::pair{before, after};
        };
        for (size_t k : c.continuousAt) {
            for (size_t i : {0u, 1u, 4u, 7u}) {
                const auto [before, after] = speeds(c.keys[k].time, i);
                EXPECT_NEAR(before, after, 2e-3) << "float " << i << " at the key at " << c.keys[k].time;
            }
        }
        for (size_t k : c.jumpsAt) {
            const auto [before, after] = speeds(c.keys[k].time, 0);
            EXPECT_GT(std::abs(before - after), 0.02) << "at the key at " << c.keys[k].time;
        }
    }
    EXPECT_STREQ(EasingName(Easing::Smooth), "smooth");
    EXPECT_EQ(EasingFromName("smooth"), Easing::Smooth);
}

// The keys are brought onto the blend's grid first, as blending does: keys
// of 2 x 2 and 3 x 3 vertices with Rows and Columns at 2 give 3 x 3 meshes,
// and at a key's own time its mesh as it is.
TEST_F(SmoothKeysTest, KeysOfOtherGridsAreResampledFirst) {
    instance->SetSlider(ParamRows, 2);
    instance->SetSlider(ParamColumns, 2);
    const Mesh small = Moved(0.05, 0, 0.02), large = testmesh::CurvedInterior();
    KeyMesh(0.0, small);
    KeyMesh(1.0, large);
    KeyMesh(3.0, small);
    for (double t : {0.0, 1.0, 3.0})
        instance->SetMeshKeyframeEasing(t, Easing::Smooth);
    EXPECT_EQ(MeshBytes(0.0), testmesh::Stored(small));
    const std::optional<storedmesh::Decoded> between = storedmesh::Decode(MeshBytes(0.4));
    ASSERT_TRUE(between);
    EXPECT_EQ(between->header.rows, 3);
    EXPECT_EQ(between->header.columns, 3);
    EXPECT_EQ(between->header.bounds, (std::array<int16_t, 4>{}));
}
