// Our host's side of the editing interface: the drawing functions on a
// window's port, font look-up and text, and the fixed-point coordinate
// callbacks with zoom and pan.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "minihost/core.h"
#include "minihost/window.h"

namespace {

using minihost::Window;
using minihost::WindowKind;

constexpr uint32_t kWhite = 0xFFFFFFFFu;
constexpr uint32_t kBlack = 0xFF000000u;

class HostDrawingTest : public ::testing::Test {
protected:
    void SetUp() override { window_.MakeCurrent(); }
    void TearDown() override { minihost::SetCurrentPort(nullptr); }

    std::vector<uint8_t> Pixels() const {
        return {window_.pixels(), window_.pixels() + window_.rowBytes() * window_.height()};
    }
    int32_t Count(uint32_t colour) const {
        int32_t n = 0;
        for (int32_t v = 0; v < window_.height(); ++v) {
            for (int32_t h = 0; h < window_.width(); ++h) {
                n += window_.Pixel(h, v) == colour;
            }
        }
        return n;
    }
    // Some colour everywhere, so that inversions show.
    void Fill() {
        minihost::Image image(window_.width(), window_.height(), minihost::Depth::Bits8);
        for (int32_t y = 0; y < image.height(); ++y) {
            for (int32_t x = 0; x < image.width(); ++x) {
                image.setPixel(x, y, 255, (x * 11) & 255, (y * 13) & 255, 90);
            }
        }
        window_.ShowImage(image, 0, 0);
    }

    Window window_{WindowKind::Composition, 40, 30};
};

TEST_F(HostDrawingTest, PenModesSizesAndState) {
    PenMode(PenModeCopy);
    MoveTo(2, 2);
    MacLineTo(12, 2);
    EXPECT_EQ(Count(kBlack), 11); // both ends drawn
    EXPECT_EQ(window_.Pixel(12, 2), kBlack);

    // XOR with a thick pen, lines reaching out of the window: twice restores.
    Fill();
    const std::vector<uint8_t> before = Pixels();
    PenMode(PenModeXor);
    PenSize(3, 2);
    for (int pass = 0; pass < 2; ++pass) {
        MoveTo(-20, -5);
        MacLineTo(35, 27);
        MacLineTo(60, 3);
        MacLineTo(35, 27); // back over itself: inverted once per pass where the pen covered it twice
        if (pass == 0) {
            EXPECT_FALSE(Pixels() == before);
        }
    }
    EXPECT_TRUE(Pixels() == before);

    PenState saved{};
    GetPenState(&saved);
    EXPECT_EQ(saved.mode, 10);
    EXPECT_EQ(saved.size.h, 3);
    EXPECT_EQ(saved.size.v, 2);
    EXPECT_EQ(saved.location.h, 35);
    PenMode(PenModeCopy);
    PenSize(1, 1);
    MoveTo(0, 0);
    SetPenState(&saved);
    PenState now{};
    GetPenState(&now);
    EXPECT_EQ(now.mode, 10);
    EXPECT_EQ(now.size.h, 3);
    EXPECT_EQ(now.location.v, 27);
}

TEST_F(HostDrawingTest, RectanglesExcludeBottomAndRightAndClip) {
    const HostRect16 r{-4, 30, 5, 50}; // top, left, bottom, right: partly outside
    MacInvertRect(&r);
    EXPECT_EQ(Count(kBlack), 5 * 10);
    EXPECT_EQ(window_.Pixel(30, 4), kBlack);
    EXPECT_EQ(window_.Pixel(30, 5), kWhite);
    EXPECT_EQ(window_.Pixel(29, 0), kWhite);
    MacInvertRect(&r);
    EXPECT_EQ(Count(kWhite), 40 * 30);

    Fill();
    const HostRect16 e{10, 10, 12, 13};
    EraseRect(&e);
    EXPECT_EQ(window_.Pixel(10, 10), kWhite);
    EXPECT_EQ(window_.Pixel(12, 11), kWhite);
    EXPECT_NE(window_.Pixel(13, 11), kWhite);
}

TEST_F(HostDrawingTest, InvertedPolygons) {
    const PolyHandle diamond = OpenPoly();
    ASSERT_NE(diamond, nullptr);
    EXPECT_EQ(OpenPoly(), nullptr); // one at a time
    MoveTo(20, 7);
    MacLineTo(23, 10);
    MacLineTo(20, 13);
    MacLineTo(17, 10);
    MacLineTo(20, 7);
    ClosePoly();
    EXPECT_EQ(Count(kBlack), 0); // tracing draws nothing
    InvertPoly(diamond);
    // Pixels whose centre is inside the diamond of radius 3 about (20, 10) are
    // inverted, those outside are not; centres on the outline go either way.
    for (int32_t v = 0; v < 30; ++v) {
        for (int32_t h = 0; h < 40; ++h) {
            const double d = std::abs(h + 0.5 - 20) + std::abs(v + 0.5 - 10);
            if (d != 3) {
                EXPECT_EQ(window_.Pixel(h, v) == kBlack, d < 3) << h << ", " << v;
            }
        }
    }
    InvertPoly(diamond);
    EXPECT_EQ(Count(kWhite), 40 * 30);
    KillPoly(diamond);
    // An open polygon killed before it is closed stops tracing.
    const PolyHandle open = OpenPoly();
    MoveTo(0, 0);
    KillPoly(open);
    MacLineTo(5, 0);
    EXPECT_EQ(Count(kBlack), 6);
}

// While the port records, lines, inverted rectangles and polygons leave the
// pixels alone and are kept, each shape covering exactly the pixels its own
// drawing inverts, clipped to the port; the pen moves as ever.
TEST_F(HostDrawingTest, RecordedDrawingCoversWhatTheDrawingInverts) {
    const auto draw = [] {
        PenMode(PenModeXor);
        PenSize(1, 1);
        MoveTo(-5, 3);
        MacLineTo(30, 20); // leaves the port on the left
        PenSize(3, 2);
        MoveTo(4, 25);
        MacLineTo(12, 27);
        PenSize(1, 1);
        const HostRect16 square{5, 34, 11, 40};
        MacInvertRect(&square);
        const PolyHandle diamond = OpenPoly();
        MoveTo(20, 7);
        MacLineTo(23, 10);
        MacLineTo(20, 13);
        MacLineTo(17, 10);
        MacLineTo(20, 7);
        ClosePoly();
        InvertPoly(diamond);
        KillPoly(diamond);
    };
    Fill();
    const std::vector<uint8_t> before = Pixels();
    std::vector<halvorsk::DrawnShape> shapes;
    halvorsk::RecordDrawing(window_.port(), &shapes);
    draw();
    halvorsk::RecordDrawing(window_.port(), nullptr);
    EXPECT_EQ(Pixels(), before);
    ASSERT_EQ(shapes.size(), 4u);
    EXPECT_EQ(shapes[1].penWidth, 3);
    EXPECT_EQ(shapes[2].kind, halvorsk::DrawnShape::Kind::Rect);
    EXPECT_EQ(shapes[3].kind, halvorsk::DrawnShape::Kind::Polygon);
    PenState pen;
    GetPenState(&pen);
    EXPECT_EQ(pen.location.h, 20);

    // The shapes do not overlap, so what drawing inverts is what they cover.
    draw();
    std::vector<int32_t> covered;
    for (const halvorsk::DrawnShape& shape : shapes)
        halvorsk::ShapePixels(shape, window_.width(), window_.height(), covered);
    std::sort(covered.begin(), covered.end());
    EXPECT_EQ(std::adjacent_find(covered.begin(), covered.end()), covered.end()) << "each pixel once";
    const std::vector<uint8_t> after = Pixels();
    std::vector<int32_t> inverted;
    for (int32_t i = 0; i < window_.width() * window_.height(); ++i) {
        if (after[size_t(i) * 4 + 1] != before[size_t(i) * 4 + 1]) inverted.push_back(i);
    }
    EXPECT_EQ(covered, inverted);
}

std::string Pascal(const std::string& text) { return static_cast<char>(text.size()) + text; }

TEST_F(HostDrawingTest, FontsByNameWithADefault) {
    const auto number = [](const std::string& name) {
        int16_t n = -1;
        const std::string p = Pascal(name);
        GetFNum(reinterpret_cast<const unsigned char*>(p.data()), &n);
        return n;
    };
    EXPECT_NE(number("Geneva"), 0);
    EXPECT_EQ(number("geneva"), number("Geneva"));
    EXPECT_NE(number("Osaka"), number("Geneva"));
    EXPECT_NE(number("MS PGothic"), 0);
    EXPECT_EQ(number("No Such Font"), 0);

    const auto draw = [&](int16_t font, const std::string& text) {
        window_.Clear();
        TextFont(font);
        TextSize(9);
        MoveTo(2, 12);
        const std::string p = Pascal(text);
        DrawString(reinterpret_cast<const unsigned char*>(p.data()));
        return Pixels();
    };
    const std::vector<uint8_t> fallback = draw(number("No Such Font"), "Rows");
    EXPECT_FALSE(fallback == draw(-1, "")); // drew something
    EXPECT_TRUE(fallback == draw(0, "Rows"));
    PenState pen{};
    GetPenState(&pen);
    EXPECT_GT(pen.location.h, 2 + 10); // the pen moved past the text
    // Japanese text in the Japanese font, read in code page 932 as the host set it.
    halvorsk::SetTextCodePage(932);
    const std::vector<uint8_t> rows = draw(number("Osaka"), "\x8D\x73");
    EXPECT_FALSE(rows == draw(-1, ""));
    EXPECT_FALSE(rows == draw(number("Osaka"), "\x8D")); // a lead byte alone is not the character
    halvorsk::SetTextCodePage(1252);
}

TEST(HostWindowTest, FixedPointCallbacksWithZoomAndPan) {
    Window window(WindowKind::Composition, 100, 80);
    window.SetView({2, 10.5, -3});
    window.SetLayerOrigin(4, 1);
    EventRecord e = window.NewEvent(EventDraw);
    HostFixedPoint p{static_cast<int32_t>(3.25 * 65536), 4 * 65536};
    e.LayerToComposition(e.callbackData, e.context, 0, 120000, &p);
    EXPECT_EQ(p.h, static_cast<int32_t>(7.25 * 65536));
    EXPECT_EQ(p.v, 5 * 65536);
    e.CompositionToWindow(e.callbackData, e.context, &p);
    EXPECT_EQ(p.h, static_cast<int32_t>(25 * 65536)); // 7.25 x 2 + 10.5
    EXPECT_EQ(p.v, 7 * 65536);
    e.WindowToComposition(e.callbackData, e.context, &p);
    e.CompositionToLayer(e.callbackData, e.context, 0, 120000, &p);
    EXPECT_EQ(p.h, static_cast<int32_t>(3.25 * 65536));
    EXPECT_EQ(p.v, 4 * 65536);
    EXPECT_EQ((*e.context)->windowKind, HostWindowComposition);
    EXPECT_THROW(window.SetView({0, 0, 0}), std::invalid_argument);
}

} // namespace

// Enlarged, a frame shows its pixels as blocks, but a reduced frame (a drag's,
// each pixel standing for several of the layer's) is interpolated, so that its
// blocks show no false edges; around the image the surround's grey.
TEST(HostWindowTest, AReducedFrameEnlargedIsInterpolated) {
    minihost::Image image(2, 1, minihost::Depth::Bits8);
    image.setPixel(0, 0, 255, 0, 0, 0);
    image.setPixel(1, 0, 255, 240, 240, 240);
    Window window(WindowKind::Composition, 24, 2);
    window.SetSurround(48);
    window.SetView({4, 0, 0});
    const auto red = [&](int32_t h) { return (window.Pixel(h, 0) >> 16) & 0xFF; };
    window.ShowImage(image, 0, 0); // each image pixel 4 window pixels wide
    for (int32_t h = 0; h < 8; ++h)
        EXPECT_EQ(red(h), h < 4 ? 0u : 240u) << h;
    EXPECT_EQ(red(8), 48u);
    window.ShowImage(image, 0, 0, 2); // each image pixel 2 layer pixels, 8 window pixels
    std::vector<uint32_t> row;
    for (int32_t h = 0; h < 16; ++h)
        row.push_back(red(h));
    EXPECT_EQ(row.front(), 0u);
    EXPECT_EQ(row.back(), 240u);
    EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));
    EXPECT_GE(std::count_if(row.begin(), row.end(), [](uint32_t r) { return r > 20 && r < 220; }), 6) << "a ramp";
    EXPECT_EQ(red(16), 48u);
    EXPECT_EQ((window.Pixel(23, 1) >> 8) & 0xFF, 48u);
}
