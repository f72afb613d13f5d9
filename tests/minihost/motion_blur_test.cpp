// Motion blur through our host: sub-frame samples of the interpolated mesh
// over the shutter, averaged premultiplied and unpremultiplied, on an output
// that covers every sample.
#include <vector>

#include "instance_fixture.h"

using namespace minihost;
using testmesh::Mesh;

namespace {

// The blurred frame is the premultiplied mean of the samples rendered one by
// one at their times, on the union of their boxes.
void ExpectMeanOfSamples(Instance& instance, const RenderResult& blurred, const Image& layer,
                         const std::vector<double>& times) {
    std::vector<RenderResult> samples;
    int32_t left = INT32_MAX, top = INT32_MAX, right = INT32_MIN, bottom = INT32_MIN;
    for (const double t : times) {
        samples.push_back(instance.Render(layer, AtTime(t)));
        const RenderResult& s = samples.back();
        left = std::min(left, s.offsetX), top = std::min(top, s.offsetY);
        right = std::max(right, s.offsetX + s.image.width());
        bottom = std::max(bottom, s.offsetY + s.image.height());
    }
    ASSERT_LT(samples.front().offsetX, samples.back().offsetX) << "the mesh does not move";
    EXPECT_EQ(blurred.offsetX, left);
    EXPECT_EQ(blurred.offsetY, top);
    ASSERT_EQ(blurred.image.width(), right - left);
    ASSERT_EQ(blurred.image.height(), bottom - top);

    const int64_t n = int64_t(samples.size());
    for (int32_t y = 0; y < blurred.image.height(); ++y)
        for (int32_t x = 0; x < blurred.image.width(); ++x) {
            // Where no sample reaches, the module's clear colour: transparent, full-scale colour.
            int64_t alpha = 0, colour[3] = {0, 0, 0}, straight[3] = {0, 0, 0};
            for (const RenderResult& s : samples) {
                const int32_t sx = x + left - s.offsetX, sy = y + top - s.offsetY;
                const bool inside = sx >= 0 && sy >= 0 && sx < s.image.width() && sy < s.image.height();
                const int64_t a = inside ? s.image.at(sx, sy, kAlpha) : 0;
                alpha += a;
                for (int k = 0; k < 3; ++k) {
                    const int64_t value = inside ? s.image.at(sx, sy, 1 + k) : layer.maxValue();
                    colour[k] += a * value;
                    straight[k] += value;
                }
            }
            ASSERT_EQ(blurred.image.at(x, y, kAlpha), (alpha + n / 2) / n) << x << ", " << y;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(blurred.image.at(x, y, 1 + k),
                          alpha ? (colour[k] + alpha / 2) / alpha : (straight[k] + n / 2) / n)
                    << x << ", " << y << " channel " << 1 + k;
        }
}

} // namespace

class MotionBlurTest : public EffectTest {
protected:
    // One cell sliding right and down over a second.
    void KeySlidingMesh() {
        instance->SetSlider(ParamRows, 1);
        instance->SetSlider(ParamColumns, 1);
        Mesh from = testmesh::Bent(), to = testmesh::Bent();
        testmesh::Translate(from, -0.2, 0);
        testmesh::Translate(to, 0.2, 0.1);
        KeyMesh(0, from);
        KeyMesh(1, to);
    }
};

TEST_F(MotionBlurTest, AStillMeshRendersAsWithoutBlur) {
    instance->SetSlider(ParamRows, 1);
    instance->SetSlider(ParamColumns, 1);
    // Keyframes holding one value: animated, but not moving.
    KeyMesh(0, testmesh::Bent());
    KeyMesh(1, testmesh::Bent());
    for (const Depth depth : {Depth::Bits8, Depth::Bits16, Depth::Float}) {
        SCOPED_TRACE(static_cast<int>(depth));
        // Float samples average in float: highlights and negatives survive.
        const Image layer = depth == Depth::Float ? HdrLayer(80, 60, false) : RandomLayer(80, 60, depth, false);
        RenderOptions options;
        options.time = 0.5;
        options.frameDuration = 0.5;
        const RenderResult plain = instance->Render(layer, options);
        options.motionBlurSamples = 5;
        const RenderResult blurred = instance->Render(layer, options);
        // Transparent pixels included: they keep the colour the module gave them.
        EXPECT_TRUE(SameRender(blurred, plain));
    }
}

// A mesh sliding right: the blurred frame is the premultiplied mean of the
// samples rendered one by one at their times, on the union of their boxes.
TEST_F(MotionBlurTest, AMovingMeshAveragesEverySampleOnTheirUnion) {
    KeySlidingMesh();
    struct Case {
        const char* name;
        Depth depth;
        double angle, phase;
        std::vector<double> times; // where the shutter samples a 1-second frame at 0.5
    };
    const Case cases[] = {
        {"default shutter, 8-bit", Depth::Bits8, 180, -90, {0.3125, 0.4375, 0.5625, 0.6875}},
        {"default shutter, 16-bit", Depth::Bits16, 180, -90, {0.3125, 0.4375, 0.5625, 0.6875}},
        {"90 degrees opening at the frame", Depth::Bits8, 90, 0, {0.53125, 0.59375, 0.65625, 0.71875}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Image layer = RandomLayer(80, 60, c.depth, false);
        RenderOptions options;
        options.time = 0.5;
        options.frameDuration = 1;
        options.shutterAngle = c.angle;
        options.shutterPhase = c.phase;
        options.motionBlurSamples = int32_t(c.times.size());
        const RenderResult blurred = instance->Render(layer, options);

        ExpectMeanOfSamples(*instance, blurred, layer, c.times);
    }
}

// Past the samples whose 16-bit sums share one 128-bit word, and with many
// 8-bit samples: still the exact mean.
TEST_F(MotionBlurTest, ManySamplesAverageExactly) {
    KeySlidingMesh();
    for (const Depth depth : {Depth::Bits16, Depth::Bits8}) {
        SCOPED_TRACE(depth == Depth::Bits8 ? "8-bit" : "16-bit");
        const Image layer = RandomLayer(40, 30, depth, false);
        RenderOptions options;
        options.time = 0.5;
        options.frameDuration = 1;
        options.motionBlurSamples = 40;
        std::vector<double> times;
        for (int i = 0; i < 40; ++i)
            times.push_back(0.5 + (-90 + 180 * (i + 0.5) / 40) / 360);
        ExpectMeanOfSamples(*instance, instance->Render(layer, options), layer, times);
    }
}
