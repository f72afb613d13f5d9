// A fixture for the editing interface driven through our host's windows and
// event delivery, with the module's code linked in (its static library): a
// 200 x 100 layer shown at (20, 20) of a 240 x 140 composition window, Rows and
// Columns 2 (3 x 3 vertices), and a parameter array of our own.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "mesh/mesh.h"
#include "minihost/core.h"
#include "minihost/services.h"
#include "minihost/window.h"
#include "shell/effect.h"
#include "tests/pixel_difference.h"
#include "ui/editing.h"

namespace uitest {

inline HostError EventEntry(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                            HostImage* outputImage, void* extra) {
    return command == CmdEvent ? HandleEvent(input, output, params, outputImage, static_cast<EventRecord*>(extra)) : 0;
}

// Test names from a table case's description.
template <typename Case> std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    std::string name = info.param.name;
    for (char& ch : name) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    return name;
}

// A point of a vertex by grid position and point number.
struct Target {
    int32_t row;
    int32_t column;
    int32_t k = PointVertex;
    int16_t dh = 0; // offset from the point in window pixels
    int16_t dv = 0;
};

class EditFixture : public ::testing::Test {
protected:
    static constexpr int32_t kLayerWidth = 200;
    static constexpr int32_t kLayerHeight = 100;
    static constexpr double kPan = 20;

    void SetUp() override {
        handlesBefore_ = halvorsk::LiveHandleCount();
        ResetEditState();
        window_ = std::make_unique<minihost::Window>(minihost::WindowKind::Composition, 240, 140);
        window_->SetView({1, kPan, kPan});
        pointer_ = std::make_unique<minihost::Pointer>(*window_);
        input_.utils = minihost::UtilityServices();
        input_.inter = minihost::InterfaceServices();
        input_.layerWidth = kLayerWidth;
        input_.layerHeight = kLayerHeight;
        input_.timeScale = 120000;
        params_[ParamRows].identifier = 1;
        params_[ParamRows].kind = HostParamKindSlider;
        params_[ParamColumns].identifier = 2;
        params_[ParamColumns].kind = HostParamKindSlider;
        params_[ParamQuality].identifier = 5;
        params_[ParamQuality].kind = HostParamKindSlider;
        params_[ParamQuality].u.slider.value = 8;
        params_[ParamMesh].identifier = 4;
        params_[ParamMesh].kind = HostParamKindArbitrary;
        SetGrid(2, 2);
        HostHandle standard = nullptr;
        ASSERT_EQ(NewDefaultMesh(&input_, &output_, &standard), 0);
        ASSERT_EQ(ResampleMesh(&input_, &output_, 3, 3, standard, &mesh()), 0);
        DisposeMesh(&input_, &output_, standard);
    }

    void TearDown() override {
        ClearEditState(&input_, &output_);
        if (mesh()) {
            DisposeMesh(&input_, &output_, mesh());
        }
        pointer_.reset();
        window_.reset();
        EXPECT_EQ(halvorsk::LiveHandleCount(), handlesBefore_) << "handles leaked";
    }

    // A fresh white composition window of another size, with its own pointer.
    void Resize(int32_t width, int32_t height, const minihost::View& view) {
        pointer_.reset();
        window_ = std::make_unique<minihost::Window>(minihost::WindowKind::Composition, width, height);
        window_->SetView(view);
        pointer_ = std::make_unique<minihost::Pointer>(*window_);
    }

    void SetGrid(int32_t cellRows, int32_t cellColumns) {
        params_[ParamRows].u.slider.value = cellRows;
        params_[ParamColumns].u.slider.value = cellColumns;
    }

    HostHandle& mesh() { return params_[ParamMesh].u.arb.value; }
    MeshVertex& Vertex(int32_t row, int32_t column) {
        const DistortionMesh* m = MeshOf(mesh());
        return VerticesOf(m)[row * m->columns + column];
    }
    MeshPoint& Point(const Target& t) { return PointOf(Vertex(t.row, t.column), t.k); }

    // Window position of a mesh point (the layer sits at the pan offset, zoom 1).
    double WindowH(const MeshPoint& p) const {
        return (p.x * kLayerWidth) * window_->view().zoom + window_->view().panX;
    }
    double WindowV(const MeshPoint& p) const {
        return (p.y * kLayerHeight) * window_->view().zoom + window_->view().panY;
    }
    int16_t H(const Target& t) { return static_cast<int16_t>(std::lround(WindowH(Point(t))) + t.dh); }
    int16_t V(const Target& t) { return static_cast<int16_t>(std::lround(WindowV(Point(t))) + t.dv); }

    minihost::EventTarget EventTargetOf() {
        minihost::EventTarget t;
        t.entry = &EventEntry;
        t.input = &input_;
        t.output = &output_;
        t.params = params_;
        t.paramCount = ParamCount;
        return t;
    }

    minihost::EventResult Down(const Target& t, uint32_t modifiers = 0) {
        return pointer_->MouseDown(EventTargetOf(), H(t), V(t), modifiers);
    }
    minihost::EventResult DownAt(int16_t h, int16_t v, uint32_t modifiers = 0) {
        return pointer_->MouseDown(EventTargetOf(), h, v, modifiers);
    }
    minihost::EventResult Drag(int16_t h, int16_t v, uint32_t modifiers = 0, bool last = false) {
        return pointer_->Drag(EventTargetOf(), h, v, modifiers, last);
    }
    minihost::EventResult Draw() { return pointer_->Draw(EventTargetOf()); }
    minihost::EventResult Cursor(int16_t h, int16_t v, uint32_t modifiers = 0) {
        return pointer_->Cursor(EventTargetOf(), h, v, modifiers);
    }

    // Sends a raw event record of this window (for kinds the pointer does not send).
    HostError Send(EventRecord& event) { return minihost::DeliverEvent(EventTargetOf(), *window_, event); }

    // The records a direct call of the editing operations needs; the window
    // must be the current port for drawing.
    EditContext Context() {
        event_ = window_->NewEvent(EventDraw);
        return EditContext{&input_, &output_, params_, &event_};
    }

    std::vector<std::pair<int32_t, int32_t>> SelectedVertices() const {
        std::vector<std::pair<int32_t, int32_t>> items;
        const EditState& s = TheEditState();
        for (int32_t i = 0; s.selection && i < (*s.selection)->count; ++i) {
            SelectedVertex item{};
            LIST_GetItem(s.selection, i, &item);
            items.emplace_back(item.row, item.column);
        }
        return items;
    }

    // Fills the window with a pattern, so that inversions have something to show.
    void Pattern() {
        minihost::Image image(kLayerWidth, kLayerHeight, minihost::Depth::Bits8);
        for (int32_t y = 0; y < kLayerHeight; ++y) {
            for (int32_t x = 0; x < kLayerWidth; ++x) {
                image.setPixel(x, y, 255, (x * 7) & 255, (y * 5) & 255, ((x + y) * 3) & 255);
            }
        }
        window_->ShowImage(image, 0, 0);
    }

    std::vector<uint8_t> Pixels() const {
        const uint8_t* p = window_->pixels();
        return {p, p + static_cast<size_t>(window_->rowBytes()) * window_->height()};
    }
    // The window shows these pixels (Pixels() taken earlier), or where not.
    ::testing::AssertionResult Shows(const std::vector<uint8_t>& expected) const {
        return pixeltest::SameRasterBytes<uint8_t>(Pixels(), expected, window_->width(), window_->rowBytes());
    }

    HostInput input_{};
    HostOutput output_{};
    HostParam params_[ParamCount]{};
    EventRecord event_{};
    std::unique_ptr<minihost::Window> window_;
    std::unique_ptr<minihost::Pointer> pointer_;

private:
    int64_t handlesBefore_ = 0;
};

} // namespace uitest
