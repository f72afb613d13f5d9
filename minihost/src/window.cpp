// Windows as pixel surfaces, their coordinate callbacks and event delivery.
#include "minihost/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace minihost {

namespace {

constexpr double kFixedOne = 65536.0;

int32_t ToFixed(double value) {
    const double rounded = std::nearbyint(value * kFixedOne);
    return static_cast<int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}

double FromFixed(int32_t value) { return value / kFixedOne; }

const Window& WindowOf(void* data) { return *static_cast<const Window*>(data); }

uint8_t To8(int32_t value, bool deep) {
    if (!deep) {
        return static_cast<uint8_t>(value);
    }
    return static_cast<uint8_t>((std::min(value, kMaxValue16) * 255 + kMaxValue16 / 2) / kMaxValue16);
}

} // namespace

Window::Window(WindowKind kind, int32_t width, int32_t height)
    : kind_(kind), port_(NewPort(width, height)), contextRecord_(std::make_unique<HostContextRecord>()),
      contextHandle_(std::make_unique<HostContextRecord*>(contextRecord_.get())) {
    if (!port_) {
        throw std::invalid_argument("window size out of range");
    }
    contextRecord_->windowKind = static_cast<int32_t>(kind);
    contextRecord_->contextState = 0;
}

Window::~Window() { DisposePort(port_); }

int32_t Window::width() const { return PortWidth(port_); }
int32_t Window::height() const { return PortHeight(port_); }
void Window::MakeCurrent() const { SetCurrentPort(port_); }
const uint8_t* Window::pixels() const { return PortPixels(port_); }
int32_t Window::rowBytes() const { return PortRowBytes(port_); }

uint32_t Window::Pixel(int32_t h, int32_t v) const {
    const uint8_t* p = pixels() + static_cast<size_t>(v) * rowBytes() + static_cast<size_t>(h) * 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Image Window::Snapshot() const {
    Image image(width(), height(), Depth::Bits8);
    for (int32_t v = 0; v < height(); ++v) {
        std::memcpy(image.row<uint8_t>(v), pixels() + static_cast<size_t>(v) * rowBytes(),
                    static_cast<size_t>(width()) * 4);
    }
    return image;
}

void Window::Clear() { ClearPort(port_); }

namespace {

// The image pixel index under the centre of each window pixel along one axis,
// or -1 outside the image. The mapping is separable, so one table per axis
// serves the whole window.
template <class ToLayer>
std::vector<int32_t> SourceIndices(int32_t count, double origin, int32_t size, ToLayer toLayer) {
    std::vector<int32_t> indices(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const double index = std::floor(toLayer(i + 0.5) - origin);
        indices[size_t(i)] = index < 0 || index >= size ? -1 : static_cast<int32_t>(index);
    }
    return indices;
}

template <class T>
void ShowRows(const Image& image, const std::vector<int32_t>& columns, const std::vector<int32_t>& rows,
              uint8_t* base, int32_t rowBytes) {
    const bool deep = sizeof(T) == 2;
    for (size_t v = 0; v < rows.size(); ++v) {
        if (rows[v] < 0) continue;
        const T* src = image.row<T>(rows[v]);
        uint8_t* out = base + v * static_cast<size_t>(rowBytes);
        for (size_t h = 0; h < columns.size(); ++h, out += 4) {
            if (columns[h] < 0) continue;
            const T* px = src + static_cast<size_t>(columns[h]) * 4;
            const unsigned alpha = To8(px[kAlpha], deep);
            // Transparent pixels leave the cleared white; opaque ones need no blend.
            if (alpha == 0) continue;
            if (alpha == 255) {
                for (int c = kRed; c <= kBlue; ++c) out[c] = To8(px[c], deep);
                continue;
            }
            for (int c = kRed; c <= kBlue; ++c) {
                const unsigned colour = To8(px[c], deep);
                out[c] = static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
            }
        }
    }
}

} // namespace

void Window::ShowImage(const Image& image, double x, double y) {
    Clear();
    if (image.empty()) {
        return;
    }
    const std::vector<int32_t> columns = SourceIndices(width(), x, image.width(), [&](double h) {
        double ly = 0;
        WindowToLayer(h, ly);
        return h;
    });
    const std::vector<int32_t> rows = SourceIndices(height(), y, image.height(), [&](double v) {
        double lx = 0;
        WindowToLayer(lx, v);
        return v;
    });
    if (image.deep()) {
        ShowRows<uint16_t>(image, columns, rows, PortPixels(port_), rowBytes());
    } else {
        ShowRows<uint8_t>(image, columns, rows, PortPixels(port_), rowBytes());
    }
}

void Window::SetView(const View& view) {
    if (!(view.zoom > 0) || !std::isfinite(view.zoom) || !std::isfinite(view.panX) || !std::isfinite(view.panY)) {
        throw std::invalid_argument("zoom must be positive and finite");
    }
    view_ = view;
}

void Window::SetLayerOrigin(double x, double y) {
    layerX_ = x;
    layerY_ = y;
}

void Window::LayerToWindow(double& x, double& y) const {
    x = (x + layerX_) * view_.zoom + view_.panX;
    y = (y + layerY_) * view_.zoom + view_.panY;
}

void Window::WindowToLayer(double& x, double& y) const {
    x = (x - view_.panX) / view_.zoom - layerX_;
    y = (y - view_.panY) / view_.zoom - layerY_;
}

HostError Window::LayerToCompositionCallback(void* data, HostContextHandle, int32_t, uint32_t,
                                             HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const Window& w = WindowOf(data);
    point->h = ToFixed(FromFixed(point->h) + w.layerX_);
    point->v = ToFixed(FromFixed(point->v) + w.layerY_);
    return 0;
}

HostError Window::CompositionToLayerCallback(void* data, HostContextHandle, int32_t, uint32_t,
                                             HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const Window& w = WindowOf(data);
    point->h = ToFixed(FromFixed(point->h) - w.layerX_);
    point->v = ToFixed(FromFixed(point->v) - w.layerY_);
    return 0;
}

HostError Window::CompositionToWindowCallback(void* data, HostContextHandle, HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const View& view = WindowOf(data).view_;
    point->h = ToFixed(FromFixed(point->h) * view.zoom + view.panX);
    point->v = ToFixed(FromFixed(point->v) * view.zoom + view.panY);
    return 0;
}

HostError Window::WindowToCompositionCallback(void* data, HostContextHandle, HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const View& view = WindowOf(data).view_;
    point->h = ToFixed((FromFixed(point->h) - view.panX) / view.zoom);
    point->v = ToFixed((FromFixed(point->v) - view.panY) / view.zoom);
    return 0;
}

EventRecord Window::NewEvent(int32_t kind) const {
    EventRecord event{};
    event.context = contextHandle_.get();
    event.kind = kind;
    event.callbackData = const_cast<Window*>(this);
    event.LayerToComposition = &LayerToCompositionCallback;
    event.CompositionToLayer = &CompositionToLayerCallback;
    event.CompositionToWindow = &CompositionToWindowCallback;
    event.WindowToComposition = &WindowToCompositionCallback;
    return event;
}

HostError DeliverEvent(const EventTarget& target, Window& window, EventRecord& event) {
    if (!target.entry || !target.input || !target.output) {
        return 0;
    }
    target.output->flags = 0;
    window.MakeCurrent();
    const HostError error =
        target.entry(15, target.input, target.output, target.params, target.outputImage, &event);
    SetCurrentPort(nullptr);
    return error;
}

EventResult Pointer::Send(const EventTarget& target, EventRecord& event) {
    // A changed value is signalled by setting the entry's first word to 1; an
    // entry whose identifier is 1 already cannot signal and is not watched.
    std::vector<int32_t> identifiers;
    for (int32_t i = 0; i < target.paramCount; ++i) {
        identifiers.push_back(target.params[i].identifier);
    }
    EventResult result;
    result.error = DeliverEvent(target, window_, event);
    result.handled = (event.outFlags & 1) != 0;
    result.cursor = event.cursor;
    for (int32_t i = 0; i < target.paramCount; ++i) {
        if (identifiers[i] != 1 && target.params[i].identifier == 1) {
            result.changedParams.push_back(i);
        }
        target.params[i].identifier = identifiers[i];
    }
    result.redraw = !result.changedParams.empty() || (target.output && (target.output->flags & kFlagRedraw));
    return result;
}

EventResult Pointer::MouseDown(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers) {
    EventRecord event = window_.NewEvent(kEventMouseDown);
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    EventResult result = Send(target, event);
    dragging_ = result.error == 0 && event.sendDrag != 0;
    std::copy(std::begin(event.continuation), std::end(event.continuation), continuation_);
    return result;
}

EventResult Pointer::Drag(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers, bool last) {
    if (!dragging_) {
        return {};
    }
    EventRecord event = window_.NewEvent(kEventDrag);
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    event.sendDrag = 1;
    event.lastDrag = last ? 1 : 0;
    std::copy(std::begin(continuation_), std::end(continuation_), event.continuation);
    EventResult result = Send(target, event);
    std::copy(std::begin(event.continuation), std::end(event.continuation), continuation_);
    // The gesture ends with its last drag, or when the effect stops asking.
    dragging_ = !last && event.sendDrag != 0;
    return result;
}

EventResult Pointer::Cursor(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers) {
    EventRecord event = window_.NewEvent(kEventCursor);
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    return Send(target, event);
}

EventResult Pointer::Draw(const EventTarget& target) {
    EventRecord event = window_.NewEvent(kEventDraw);
    return Send(target, event);
}

EventResult Pointer::DrawControl(const EventTarget& target, int32_t paramIndex, int32_t area, HostRect16 frame) {
    EventRecord event = window_.NewEvent(kEventDraw);
    event.paramIndex = paramIndex;
    event.area = area;
    event.frameRect = frame;
    return Send(target, event);
}

CompositionView::CompositionView(Instance& instance, Image layer, int32_t width, int32_t height, double time)
    : instance_(instance), layer_(std::move(layer)), time_(time), window_(WindowKind::Composition, width, height),
      pointer_(window_) {
    Deliver(
        [&](const EventTarget& target) {
            EventRecord event = window_.NewEvent(kEventNewContext);
            EventResult r;
            r.error = DeliverEvent(target, window_, event);
            return r;
        },
        false);
    Redraw();
}

template <class Send>
EventResult CompositionView::Deliver(Send&& send, bool followUp) {
    HostInput input = instance_.MakeInput(time_);
    // The editing code maps the mesh onto the layer by these.
    input.layerWidth = layer_.width();
    input.layerHeight = layer_.height();
    HostOutput output{};
    MeshValue mesh;
    std::vector<HostParam> params = instance_.Params(time_, layer_.view(), mesh);
    HostImage noImage{};
    EventTarget target;
    target.entry = instance_.effect()->session().module()->entryPoint();
    target.input = &input;
    target.output = &output;
    target.params = params.data();
    target.paramCount = static_cast<int32_t>(params.size());
    target.outputImage = &noImage;

    EventResult result = send(target);

    bool changed = false;
    const HostHandle now = params[kParamMesh].u.arb.value;
    if (now != mesh.get()) {
        // The effect disposed the value it was given and put its own in its place.
        mesh.release();
        changed = now && instance_.AdoptMesh(now, time_);
    } else if (std::find(result.changedParams.begin(), result.changedParams.end(), kParamMesh) !=
                   result.changedParams.end() &&
               mesh) {
        changed = instance_.SetMesh(mesh.get(), time_);
    }
    if (changed) {
        frameValid_ = false;
    }
    if (followUp && (changed || result.redraw)) {
        frameValid_ = false;
        Redraw();
    }
    return result;
}

EventResult CompositionView::MouseDown(int16_t h, int16_t v, uint32_t modifiers) {
    return Deliver([&](const EventTarget& t) { return pointer_.MouseDown(t, h, v, modifiers); }, true);
}

EventResult CompositionView::Drag(int16_t h, int16_t v, uint32_t modifiers, bool last) {
    return Deliver([&](const EventTarget& t) { return pointer_.Drag(t, h, v, modifiers, last); }, true);
}

EventResult CompositionView::Cursor(int16_t h, int16_t v, uint32_t modifiers) {
    return Deliver([&](const EventTarget& t) { return pointer_.Cursor(t, h, v, modifiers); }, true);
}

EventResult CompositionView::Redraw() {
    if (!frameValid_) {
        RenderOptions options;
        options.time = time_;
        frame_ = instance_.Render(layer_, options);
        frameValid_ = true;
        ++renders_;
    }
    window_.ShowImage(frame_.image, frame_.offsetX, frame_.offsetY);
    ++redraws_;
    return Deliver([&](const EventTarget& t) { return pointer_.Draw(t); }, false);
}

EventResult CompositionView::DrawControl(Window& controls, int32_t paramIndex, int32_t area, HostRect16 frame) {
    Pointer pointer(controls);
    return Deliver([&](const EventTarget& t) { return pointer.DrawControl(t, paramIndex, area, frame); }, true);
}

} // namespace minihost
