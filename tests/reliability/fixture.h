// Shared by the reliability tests: the module loaded through our host, meshes
// in the stored form, and small layers.
#pragma once

#include "tests/stored_mesh.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "minihost/core.h"
#include "minihost/image.h"
#include "minihost/instance.h"
#include "minihost/services.h"
#include "minihost/session.h"
#include "tests/reliability/layer.h"

namespace reliability {

// Vertex rows x columns, ten floats a vertex (point, up, right, down, left).
struct Mesh {
    int32_t rows = 0, columns = 0;
    std::vector<float> values;
};

// Spreads the vertices evenly over the unit square, with handles a third of a cell towards each
// neighbour; a border handle without a neighbour sits on its vertex. Both counts must be at least
// 2, since the spacing divides by count - 1. With 3 columns dx is 0.5, and the middle vertex has
// left 0.333 and right 0.667.
inline Mesh Identity(int32_t rows, int32_t columns) {
    Mesh m{rows, columns, {}};
    const float dx = 1.0f / float(columns - 1), dy = 1.0f / float(rows - 1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < columns; ++c) {
            const float x = float(c) * dx, y = float(r) * dy;
            const float up = r > 0 ? y - dy / 3 : y, down = r < rows - 1 ? y + dy / 3 : y;
            const float left = c > 0 ? x - dx / 3 : x, right = c < columns - 1 ? x + dx / 3 : x;
            m.values.insert(m.values.end(), {x, y, x, up, right, y, x, down, left, y});
        }
    return m;
}

// Every value moved by up to `amount`.
inline Mesh Jittered(int32_t rows, int32_t columns, float amount, uint32_t seed) {
    Mesh m = Identity(rows, columns);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amount, amount);
    // Each float gets its own draw, so handles do not follow their point and border vertices can
    // leave the edge.
    for (float& v : m.values)
        v += d(rng);
    return m;
}

inline std::vector<uint8_t> Stored(const Mesh& m) { return storedmesh::Encode({m.rows, m.columns}, m.values); }

inline bool SamePixels(const minihost::Image& a, const minihost::Image& b) {
    // The loops below index both images by a's bounds, so the sizes must agree first.
    if (a.width() != b.width() || a.height() != b.height() || a.depth() != b.depth()) return false;
    for (int32_t y = 0; y < a.height(); ++y)
        for (int32_t x = 0; x < a.width(); ++x)
            for (int c = 0; c < 4; ++c)
                if (a.at(x, y, c) != b.at(x, y, c)) return false;
    return true;
}

class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        minihost::ClearStop();
        // Counted before the session and effect exist, as the baseline for what they add.
        handlesBeforeSetUp = halvorsk::LiveHandleCount();
        session = std::make_unique<minihost::HostSession>(LATTIFOLD_MODULE_PATH, minihost::Language::English);
        effect = minihost::Effect::Open(*session);
    }
    void TearDown() override {
        // Hooks, the stop state and allocation faults are set through free functions, not held by
        // the fixture, so they are reset here lest the next test inherit them.
        minihost::SetAbortHook(nullptr);
        minihost::SetProgressHook(nullptr);
        minihost::ClearStop();
        halvorsk::ClearAllocationFaults();
        // Drops the fixture's hold on the effect while the session it was opened on is still
        // alive.
        effect.reset();
    }
    int64_t handlesBeforeSetUp = 0;
    std::unique_ptr<minihost::HostSession> session;
    std::shared_ptr<minihost::Effect> effect;
};

} // namespace reliability
