// Whole gestures through our host and the loaded module: the host takes each
// changed mesh, renders and redraws; afterwards the parameter, the rendered
// frame and the window all show the edit. And the information text of the
// effect-controls window in each language.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "minihost/core.h"
#include "minihost/instance.h"
#include "minihost/session.h"
#include "minihost/window.h"
#include "tests/pixel_difference.h"

namespace {

using minihost::Image;
using minihost::Language;
using minihost::Window;

constexpr int32_t kWidth = 200;
constexpr int32_t kHeight = 100;
constexpr double kPan = 20;

// Red follows x, green follows y, so a frame pixel tells where it was sampled.
Image Gradient() {
    Image image(kWidth, kHeight, minihost::Depth::Bits8);
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            image.setPixel(x, y, 255, x, 2 * y, 128);
        }
    }
    return image;
}

uint32_t Be32(std::span<const uint8_t> b, size_t at) {
    return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The stored form read back: 20-byte header, then the five points of every vertex.
struct StoredMesh {
    int32_t rows = 0;
    int32_t columns = 0;
    std::vector<MeshVertex> vertices;
    const MeshVertex& at(int32_t r, int32_t c) const { return vertices[static_cast<size_t>(r * columns + c)]; }
};

StoredMesh Read(std::span<const uint8_t> bytes) {
    StoredMesh m;
    m.rows = static_cast<int32_t>(Be32(bytes, 0));
    m.columns = static_cast<int32_t>(Be32(bytes, 4));
    for (int32_t i = 0; i < m.rows * m.columns; ++i) {
        float f[10];
        for (int j = 0; j < 10; ++j) {
            const uint32_t bits = Be32(bytes, 20 + static_cast<size_t>(i) * 40 + static_cast<size_t>(j) * 4);
            std::memcpy(&f[j], &bits, 4);
        }
        m.vertices.push_back({{f[0], f[1]}, {f[2], f[3]}, {f[4], f[5]}, {f[6], f[7]}, {f[8], f[9]}});
    }
    return m;
}

class GestureTest : public ::testing::Test {
protected:
    void Open(Language language) {
        session_ = std::make_unique<minihost::HostSession>(LATTIFOLD_MODULE_PATH, language);
        effect_ = minihost::Effect::Open(*session_);
        instance_ = std::make_unique<minihost::Instance>(effect_);
        instance_->SetSlider(ParamRows, 2);
        instance_->SetSlider(ParamColumns, 2);
        view_ = std::make_unique<minihost::CompositionView>(*instance_, Gradient(), 240, 140);
        view_->SetView({1, kPan, kPan});
        view_->Redraw();
    }

    void TearDown() override {
        view_.reset();
        instance_.reset();
        effect_.reset();
        session_.reset();
    }

    StoredMesh Parameter() const { return Read(instance_->MeshAt(0).Stored()); }

    // Window pixel of a layer position (zoom 1, panned).
    static int16_t WinH(double layerX) { return static_cast<int16_t>(std::lround(layerX + kPan)); }
    static int16_t WinV(double layerY) { return static_cast<int16_t>(std::lround(layerY + kPan)); }

    std::unique_ptr<minihost::HostSession> session_;
    std::shared_ptr<minihost::Effect> effect_;
    std::unique_ptr<minihost::Instance> instance_;
    std::unique_ptr<minihost::CompositionView> view_;
};

TEST_F(GestureTest, SelectDragAVertexAndAHandleThenEverythingShowsTheEdit) {
    Open(Language::English);
    const int32_t rendersBefore = view_->renders();

    // Select the centre, add the middle of the left border, make the centre active again.
    ASSERT_TRUE(view_->MouseDown(WinH(100), WinV(50)).handled);
    view_->Redraw(); // a redraw before the drag keeps the gesture
    ASSERT_TRUE(view_->MouseDown(WinH(0), WinV(50), HostModifierShift).handled);
    ASSERT_TRUE(view_->MouseDown(WinH(100), WinV(50)).handled);
    // Drag the centre 10 right and 6 down; the left vertex comes along.
    view_->Drag(WinH(100), WinV(50));
    view_->Drag(WinH(105), WinV(53));
    const minihost::EventResult moved = view_->Drag(WinH(110), WinV(56), 0, true);
    EXPECT_EQ(moved.changedParams, std::vector<int32_t>{ParamMesh});
    EXPECT_FALSE(view_->pointer().dragging());

    // Grab the centre's right handle (a third of a cell right of it) and pull it down.
    const double handleX = 110 + 100.0 / 3;
    ASSERT_TRUE(view_->MouseDown(WinH(handleX), WinV(56)).handled);
    view_->Drag(WinH(handleX), WinV(56));
    view_->Drag(WinH(handleX), WinV(76), 0, true);

    // The parameter.
    const StoredMesh m = Parameter();
    ASSERT_EQ(m.rows, 3);
    ASSERT_EQ(m.columns, 3);
    const MeshVertex& centre = m.at(1, 1);
    EXPECT_NEAR(centre.point.x * kWidth, 110, 1e-3);
    EXPECT_NEAR(centre.point.y * kHeight, 56, 1e-3);
    EXPECT_NEAR(m.at(1, 0).point.x * kWidth, 10, 1e-3);
    EXPECT_NEAR(m.at(1, 0).point.y * kHeight, 56, 1e-3);
    EXPECT_NEAR(m.at(0, 0).point.x, 0, 1e-6);
    EXPECT_NEAR(centre.handleRight.y * kHeight - 56, 20, 0.5);
    const double lx = (centre.handleLeft.x - centre.point.x) * kWidth;
    const double ly = (centre.handleLeft.y - centre.point.y) * kHeight;
    const double rx = (centre.handleRight.x - centre.point.x) * kWidth;
    const double ry = (centre.handleRight.y - centre.point.y) * kHeight;
    EXPECT_NEAR(std::hypot(lx, ly), 100.0 / 3, 0.01);
    EXPECT_NEAR(std::fabs(std::remainder(std::atan2(ly, lx) - std::atan2(ry, rx), 2 * std::numbers::pi)),
                std::numbers::pi, 1e-4);

    // The rendered frame: the layer's centre now shows at (110, 56).
    EXPECT_GT(view_->renders(), rendersBefore);
    const minihost::RenderResult& frame = view_->frame();
    const int32_t fx = 110 - frame.offsetX, fy = 56 - frame.offsetY;
    EXPECT_NEAR(frame.image.at(fx, fy, minihost::kRed), 100, 2);
    EXPECT_NEAR(frame.image.at(fx, fy, minihost::kGreen), 100, 4);

    // The window: the frame with the centre's square and its right handle's
    // diamond inverted over it.
    Window plain(minihost::WindowKind::Composition, 240, 140);
    plain.SetView(view_->window().view());
    plain.ShowImage(frame.image, frame.offsetX, frame.offsetY);
    const auto inverted = [&](int32_t h, int32_t v) {
        return (view_->window().Pixel(h, v) ^ plain.Pixel(h, v)) == 0x00FFFFFF;
    };
    // Drawn where the mappings put the stored point, truncated.
    const auto drawnAt = [](float normalised, int32_t size) {
        const float layer = normalised * static_cast<float>(size);
        return static_cast<int32_t>(std::trunc(std::round(layer * 65536.0) / 65536.0 + kPan));
    };
    const int32_t hc = drawnAt(centre.point.x, kWidth), vc = drawnAt(centre.point.y, kHeight);
    EXPECT_TRUE(inverted(hc - 3, vc - 3));
    EXPECT_TRUE(inverted(hc - 3, vc + 2));
    const int32_t hh = drawnAt(centre.handleRight.x, kWidth), vh = drawnAt(centre.handleRight.y, kHeight);
    EXPECT_TRUE(inverted(hh, vh - 2));
    // Nothing is drawn where the centre was.
    EXPECT_FALSE(inverted(WinH(100) - 3, WinV(50) - 3));
}

TEST_F(GestureTest, ClickAwayDropsTheSelectionAndTheMarks) {
    Open(Language::English);
    ASSERT_TRUE(view_->MouseDown(WinH(100), WinV(50)).handled);
    view_->Redraw();
    const uint32_t marked = view_->window().Pixel(WinH(100) - 3, WinV(50) - 3);
    EXPECT_FALSE(view_->MouseDown(WinH(60), WinV(80)).handled);
    view_->Redraw();
    EXPECT_NE(view_->window().Pixel(WinH(100) - 3, WinV(50) - 3), marked);
}

struct InfoCase {
    Language language;
    const char* font;
    const char* text;
};

// The mesh stays 2 x 2 vertices (1 x 1 cells) until a drag writes it back.
const InfoCase kInfoCases[] = {
    {Language::English, "Geneva", "Rows: 1  Columns: 1"},
    {Language::German, "Geneva", "Zeilen: 1  Spalten: 1"},
    {Language::French, "Geneva", "Lignes : 1  Colonnes : 1"},
    {Language::Japanese, "Osaka", "\x8D\x73: 1  \x97\xF1: 1"}, // code page 932, as the module writes it
};

// What the host's own text drawing shows for the text, as the effect is asked
// to draw it: the font by name, size 9, at (left + 4, top + 12) of the control.
std::vector<uint8_t> Expected(const InfoCase& c, const HostRect16& frame) {
    Window w(minihost::WindowKind::EffectControls, 262, 40);
    w.MakeCurrent();
    std::string name = c.font;
    name.insert(name.begin(), static_cast<char>(name.size()));
    int16_t font = -1;
    GetFNum(reinterpret_cast<const unsigned char*>(name.data()), &font);
    TextFont(font);
    TextSize(9);
    MoveTo(static_cast<int16_t>(frame.left + 4), static_cast<int16_t>(frame.top + 12));
    std::string text = c.text;
    text.insert(text.begin(), static_cast<char>(text.size()));
    DrawString(reinterpret_cast<const unsigned char*>(text.data()));
    minihost::SetCurrentPort(nullptr);
    return {w.pixels(), w.pixels() + w.rowBytes() * w.height()};
}

TEST_F(GestureTest, InformationTextInEachLanguage) {
    std::vector<std::vector<uint8_t>> drawn;
    for (const InfoCase& c : kInfoCases) {
        SCOPED_TRACE(c.text);
        Open(c.language);
        Window controls(minihost::WindowKind::EffectControls, 262, 40);
        // A dark control, so that the erase shows; the port's font and size come back.
        controls.MakeCurrent();
        const HostRect16 all{0, 0, 40, 262};
        MacInvertRect(&all);
        TextFont(77);
        TextSize(31);
        const HostRect16 frame{0, 0, 40, 262};
        const minihost::EventResult r = view_->DrawControl(controls, ParamMesh, 2, frame);
        EXPECT_EQ(r.error, 0);
        EXPECT_EQ(GetPortTextFont(controls.port()), 77);
        EXPECT_EQ(GetPortTextSize(controls.port()), 31);
        const std::vector<uint8_t> pixels(controls.pixels(), controls.pixels() + controls.rowBytes() * 40);
        EXPECT_TRUE(pixeltest::SameRasterBytes<uint8_t>(pixels, Expected(c, frame), 262, controls.rowBytes()));
        EXPECT_NE(controls.Pixel(4, 8), 0xFF000000u); // erased to white
        drawn.push_back(pixels);

        // Any other parameter or area draws nothing.
        const std::vector<uint8_t> before = pixels;
        view_->DrawControl(controls, ParamRows, 2, frame);
        view_->DrawControl(controls, ParamMesh, 1, frame);
        EXPECT_TRUE(std::equal(before.begin(), before.end(), controls.pixels()));
        TearDown();
    }
    for (size_t i = 1; i < drawn.size(); ++i) {
        EXPECT_FALSE(drawn[i] == drawn[0]) << i;
    }
}

TEST_F(GestureTest, InformationTextFollowsTheStoredMesh) {
    Open(Language::English);
    Window controls(minihost::WindowKind::EffectControls, 262, 40);
    const HostRect16 frame{0, 0, 40, 262};
    view_->DrawControl(controls, ParamMesh, 2, frame);
    const std::vector<uint8_t> before(controls.pixels(), controls.pixels() + controls.rowBytes() * 40);
    EXPECT_TRUE(pixeltest::SameRasterBytes<uint8_t>(
        before, Expected({Language::English, "Geneva", "Rows: 1  Columns: 1"}, frame), 262, controls.rowBytes()));
    // A drag writes the mesh at the sliders' grid.
    ASSERT_TRUE(view_->MouseDown(WinH(100), WinV(50)).handled);
    view_->Drag(WinH(100), WinV(50));
    view_->Drag(WinH(104), WinV(50), 0, true);
    view_->DrawControl(controls, ParamMesh, 2, frame);
    const std::vector<uint8_t> after(controls.pixels(), controls.pixels() + controls.rowBytes() * 40);
    EXPECT_TRUE(pixeltest::SameRasterBytes<uint8_t>(
        after, Expected({Language::English, "Geneva", "Rows: 2  Columns: 2"}, frame), 262, controls.rowBytes()));
}

} // namespace
