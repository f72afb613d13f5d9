// Windows as pixel surfaces, their coordinate callbacks and event delivery.
#include "minihost/window.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <thread>
#include <vector>

namespace minihost {

namespace {

constexpr double kFixedOne = 65536.0;

// Converts to 16.16 fixed point, so 1.5 becomes 98304. The clamp precedes the cast because casting
// a double outside the int32_t range is undefined; coordinates too large stick at the limits.
int32_t ToFixed(double value) {
    const double rounded = std::nearbyint(value * kFixedOne);
    return static_cast<int32_t>(std::clamp(rounded, -2147483648.0, 2147483647.0));
}

double FromFixed(int32_t value) { return value / kFixedOne; }

// The pointer is the callbackData that NewEvent stored, so that window must still be alive when a
// callback runs.
const Window& WindowOf(void* data) { return *static_cast<const Window*>(data); }

uint8_t To8(int32_t value, bool deep) {
    if (!deep) {
        return static_cast<uint8_t>(value);
    }
    // The value is capped first, so anything above kMaxValue16 gives 255; adding half the divisor
    // makes the integer division round to nearest.
    return static_cast<uint8_t>((std::min(value, kMaxValue16) * 255 + kMaxValue16 / 2) / kMaxValue16);
}

// Float pixels are shown clamped to what the display holds (NaN as 0).
uint8_t To8(float value, bool) {
    const float unit = value > 0.0f ? (value < 1.0f ? value : 1.0f) : 0.0f;
    return static_cast<uint8_t>(std::lround(unit * 255.0f));
}

} // namespace

// The handle points at a separate pointer to the record, so contextRecord_ must be initialised
// before contextHandle_, and both must last as long as events carry the handle.
Window::Window(WindowKind kind, int32_t width, int32_t height)
    : kind_(kind), port_(NewPort(width, height)), contextRecord_(std::make_unique<HostContextRecord>()),
      contextHandle_(std::make_unique<HostContextRecord*>(contextRecord_.get())) {
    // Throwing here skips the destructor; the port is null, so there is nothing for it to dispose.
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

// Packs the four bytes with the first one highest: 12 34 56 78 in hex gives 0x12345678. The caller
// keeps h and v inside the window.
uint32_t Window::Pixel(int32_t h, int32_t v) const {
    const uint8_t* p = pixels() + static_cast<size_t>(v) * rowBytes() + static_cast<size_t>(h) * 4;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

Image Window::Snapshot() const {
    Image image(width(), height(), Depth::Bits8);
    for (int32_t v = 0; v < height(); ++v) {
        // Copied row by row, because the port's rowBytes need not equal the width times 4.
        std::memcpy(image.row<uint8_t>(v), pixels() + static_cast<size_t>(v) * rowBytes(),
                    static_cast<size_t>(width()) * 4);
    }
    return image;
}

void Window::Clear() {
    ClearPort(port_);
    if (surround_ == 255) return;
    // One row filled, then copied: the window is cleared at every drag step.
    uint8_t* pixels = PortPixels(port_);
    const int32_t w = width(), h = height();
    const size_t stride = size_t(rowBytes());
    for (int32_t x = 0; x < w; ++x)
        std::fill_n(pixels + size_t(x) * 4 + 1, 3, surround_);
    for (int32_t v = 1; v < h; ++v)
        std::memcpy(pixels + size_t(v) * stride, pixels, size_t(w) * 4);
}

namespace {

// The image pixel index under the centre of each window pixel along one axis,
// or -1 outside the image. The mapping is separable, so one table per axis
// serves the whole window.
template <class ToLayer>
std::vector<int32_t> SourceIndices(int32_t count, double origin, int32_t size, ToLayer toLayer) {
    std::vector<int32_t> indices(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        // Sampling at the centre (i + 0.5) keeps the choice even: at two window pixels per image
        // pixel, centres 0.5, 1.5 and 2.5 map to 0.25, 0.75 and 1.25, giving indices 0, 0 and 1.
        const double index = std::floor(toLayer(i + 0.5) - origin);
        // The range is tested while the index is still a double, so the cast only sees values that
        // fit.
        indices[size_t(i)] = index < 0 || index >= size ? -1 : static_cast<int32_t>(index);
    }
    return indices;
}

template <class T>
void ShowRows(const Image& image, const std::vector<int32_t>& columns, const std::vector<int32_t>& rows, uint8_t* base,
              int32_t rowBytes) {
    // Two-byte channels need scaling down to 8 bits, one-byte ones do not; the float overload of
    // To8 ignores the flag.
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
                for (int c = kRed; c <= kBlue; ++c)
                    out[c] = To8(px[c], deep);
                continue;
            }
            for (int c = kRed; c <= kBlue; ++c) {
                const unsigned colour = To8(px[c], deep);
                // Blends over white, rounding to nearest: colour 200 at alpha 128 gives (25600 +
                // 32385 + 127) / 255 = 227.
                out[c] = static_cast<uint8_t>((colour * alpha + 255 * (255 - alpha) + 127) / 255);
            }
        }
    }
}

} // namespace

namespace {

// Source pixels and weights of one window pixel along one axis when the view
// shrinks the image: Lanczos-2 in window pixels (sinc(d) sinc(d / 2) for a
// distance d under 2 window pixels), so detail finer than the window's pixels
// blends away instead of aliasing while what the window can show stays sharp.
// (Three lobes match a Lanczos-3 downscale more closely but cost half as much
// again at every drag step; a reduced frame, shrunk by less, takes them.)
struct Taps {
    std::vector<int32_t> first, count; // per window pixel; count 0 outside the image
    std::vector<float> weights;        // count[i] weights from offset[i]
    std::vector<size_t> offset;
};

double Lanczos(double d, double lobes) {
    if (d == 0) return 1;
    if (std::abs(d) >= lobes) return 0;
    const double x = std::numbers::pi * d;
    return lobes * std::sin(x) * std::sin(x / lobes) / (x * x);
}

// The taps of `kernel`, which is 0 from `lobes` on, stretched to `step`
// image pixels.
template <class Kernel, class ToSource>
Taps FilterTaps(int32_t windowCount, int32_t size, double step, double lobes, Kernel kernel, ToSource toSource) {
    Taps taps;
    taps.first.resize(size_t(windowCount));
    taps.count.resize(size_t(windowCount));
    taps.offset.resize(size_t(windowCount));
    const double reach = lobes * step;
    for (int32_t i = 0; i < windowCount; ++i) {
        const double centre = toSource(i + 0.5);
        const int32_t lo = std::max<int32_t>(0, static_cast<int32_t>(std::floor(centre - reach)));
        const int32_t hi = std::min<int32_t>(size - 1, static_cast<int32_t>(std::ceil(centre + reach)));
        taps.offset[size_t(i)] = taps.weights.size();
        taps.first[size_t(i)] = lo;
        double total = 0;
        for (int32_t s = lo; s <= hi; ++s) {
            const double w = kernel((s + 0.5 - centre) / step);
            taps.weights.push_back(static_cast<float>(w));
            total += w;
        }
        const int32_t n = hi >= lo ? hi - lo + 1 : 0;
        // A window pixel whose centre is off the image shows white.
        if (n == 0 || total <= 0 || centre < 0 || centre >= size) {
            taps.weights.resize(taps.offset[size_t(i)]);
            taps.count[size_t(i)] = 0;
            continue;
        }
        for (int32_t k = 0; k < n; ++k)
            taps.weights[taps.offset[size_t(i)] + size_t(k)] /= static_cast<float>(total);
        taps.count[size_t(i)] = n;
    }
    return taps;
}

// Filtered shrinking of window rows [rowBegin, rowEnd): each source row is
// composited over white and filtered across once into a row of window width
// (kept in a ring while the rows below still need it), then rows are blended
// down.
template <class T>
void ShowFilteredRows(const Image& image, const Taps& across, const Taps& down, uint8_t* base, int32_t rowBytes,
                      size_t rowBegin, size_t rowEnd) {
    const bool deep = sizeof(T) == 2;
    const size_t width = across.first.size();
    // lo and hi become the span of source columns that some window pixel uses; only that span is
    // composited below.
    int32_t lo = image.width(), hi = -1, ringSize = 1;
    for (size_t h = 0; h < width; ++h) {
        if (across.count[h] == 0) continue;
        lo = std::min(lo, across.first[h]);
        hi = std::max(hi, across.first[h] + across.count[h] - 1);
    }
    // The ring needs as many rows as the tallest vertical filter, so that every source row of one
    // window row can be held at once.
    for (int32_t n : down.count)
        ringSize = std::max(ringSize, n);
    // No window column reaches the image, so the cleared white stays.
    if (hi < lo) return;
    // Only the window columns the image reaches are filtered; the rest stay white.
    size_t left = 0, right = width;
    while (left < width && across.count[left] == 0)
        ++left;
    while (right > left && across.count[right - 1] == 0)
        --right;
    std::vector<float> ring(static_cast<size_t>(ringSize) * width * 3), white(static_cast<size_t>(hi - lo + 1) * 3);
    // -1 marks an empty slot; source rows are never negative.
    std::vector<int32_t> ringRow(static_cast<size_t>(ringSize), -1);
    std::vector<float> accum(width * 3);
    const auto filteredRow = [&](int32_t y) -> const float* {
        // Rows of one filter are consecutive and number at most ringSize, so no two of them share
        // a slot. With ringSize 5, rows 7 to 11 take slots 2, 3, 4, 0 and 1.
        const size_t slot = static_cast<size_t>(y % ringSize);
        float* row = ring.data() + slot * width * 3;
        // Neighbouring window rows overlap in the source, so a row filtered for the one above is
        // often still here and is reused.
        if (ringRow[slot] == y) return row;
        ringRow[slot] = y;
        const T* src = image.row<T>(y);
        for (int32_t x = lo; x <= hi; ++x) {
            const T* px = src + static_cast<size_t>(x) * 4;
            // Compositing over white comes before filtering, so the hidden colour of transparent
            // pixels cannot bleed into their neighbours.
            const float alpha = To8(px[kAlpha], deep) / 255.0f;
            float* w = white.data() + static_cast<size_t>(x - lo) * 3;
            for (int c = 0; c < 3; ++c)
                w[c] = To8(px[kRed + c], deep) * alpha + 255.0f * (1 - alpha);
        }
        for (size_t h = left; h < right; ++h) {
            float sum[3] = {0, 0, 0};
            const float* w = across.weights.data() + across.offset[h];
            // The white buffer begins at source column lo, so the filter's first column is taken
            // relative to it.
            const float* p = white.data() + static_cast<size_t>(across.first[h] - lo) * 3;
            for (int32_t j = 0; j < across.count[h]; ++j, p += 3) {
                for (int c = 0; c < 3; ++c)
                    sum[c] += w[j] * p[c];
            }
            for (int c = 0; c < 3; ++c)
                row[h * 3 + size_t(c)] = sum[c];
        }
        return row;
    };
    for (size_t v = rowBegin; v < rowEnd; ++v) {
        if (down.count[v] == 0) continue;
        // Only the columns from left to right are cleared, filtered and summed; the other columns
        // are never read.
        std::fill(accum.begin() + left * 3, accum.begin() + right * 3, 0.0f);
        for (int32_t k = 0; k < down.count[v]; ++k) {
            const float wy = down.weights[down.offset[v] + size_t(k)];
            const float* row = filteredRow(down.first[v] + k);
            for (size_t i = left * 3; i < right * 3; ++i)
                accum[i] += wy * row[i];
        }
        uint8_t* out = base + v * static_cast<size_t>(rowBytes) + left * 4;
        for (size_t h = left; h < right; ++h, out += 4) {
            if (across.count[h] == 0) continue;
            for (int c = 0; c < 3; ++c) {
                // Adding 0.5 rounds to nearest, and the clamp catches the overshoot of the
                // negative weights, which would otherwise not fit a byte. The pixel's alpha byte
                // is left alone.
                out[kRed + c] = static_cast<uint8_t>(std::clamp(accum[h * 3 + size_t(c)] + 0.5f, 0.0f, 255.0f));
            }
        }
    }
}

// The window's rows in bands, one thread each: the view follows every drag
// step, and a large frame shrunk on one core would hold it back.
template <class T>
void ShowFiltered(const Image& image, const Taps& across, const Taps& down, uint8_t* base, int32_t rowBytes) {
    const size_t rows = down.first.size();
    constexpr size_t kMinBand = 32;
    // At most 8 bands, and no more than one per 32 rows, so small windows do not pay for threads.
    // A result of 0 from hardware_concurrency still gives one band. For 100 rows the limit is 3
    // bands, split at rows 33 and 66.
    const size_t bands = std::clamp<size_t>(std::min<size_t>(std::thread::hardware_concurrency(), 8), 1,
                                            std::max<size_t>(1, rows / kMinBand));
    std::vector<std::thread> workers;
    for (size_t b = 1; b < bands; ++b) {
        // Bands write separate window rows and each has its own ring, so no locking is needed; b
        // is copied because the loop changes it, while the references stay valid until the joins
        // below.
        workers.emplace_back([&, b] {
            ShowFilteredRows<T>(image, across, down, base, rowBytes, rows * b / bands, rows * (b + 1) / bands);
        });
    }
    // The calling thread takes the first band itself instead of idling until the workers finish.
    ShowFilteredRows<T>(image, across, down, base, rowBytes, 0, rows / bands);
    for (std::thread& t : workers)
        t.join();
}

} // namespace

void Window::ShowImage(const Image& given, double x, double y, double scale) {
    Clear();
    if (given.empty()) {
        return;
    }
    // The window shows straight colour; a premultiplied frame is divided out first.
    const Image straight = given.premultiplied() ? Straightened(given) : Image{};
    const Image& image = straight.empty() ? given : straight;
    const auto sourceX = [&](double h) {
        double ly = 0;
        WindowToLayer(h, ly);
        return (h - x) / scale;
    };
    const auto sourceY = [&](double v) {
        double lx = 0;
        WindowToLayer(lx, v);
        return (v - y) / scale;
    };
    // Image pixels per window pixel.
    const double step = 1 / (view_.zoom * scale);
    const auto filtered = [&](const Taps& across, const Taps& down) {
        WithChannel(image.depth(),
                    [&](auto t) { ShowFiltered<decltype(t)>(image, across, down, PortPixels(port_), rowBytes()); });
    };
    if (step > 1) {
        // A reduced frame was filtered to its own pixels already; shrunk a
        // little further, it loses less of what the window can show through
        // the sharper three lobes.
        const double lobes = scale > 1 ? 3 : 2;
        const auto lanczos = [lobes](double d) { return Lanczos(d, lobes); };
        filtered(FilterTaps(width(), image.width(), step, lobes, lanczos, sourceX),
                 FilterTaps(height(), image.height(), step, lobes, lanczos, sourceY));
        return;
    }
    if (scale > 1) {
        // A reduced frame enlarged (the view shows more than it holds):
        // interpolated, as nearest pixels its blocks would stand out as
        // jagged edges and false patterns that the full frame does not show.
        const auto tent = [](double d) { return std::max(0.0, 1 - std::abs(d)); };
        filtered(FilterTaps(width(), image.width(), 1, 1, tent, sourceX),
                 FilterTaps(height(), image.height(), 1, 1, tent, sourceY));
        return;
    }
    const std::vector<int32_t> columns = SourceIndices(width(), 0, image.width(), sourceX);
    const std::vector<int32_t> rows = SourceIndices(height(), 0, image.height(), sourceY);
    WithChannel(image.depth(),
                [&](auto t) { ShowRows<decltype(t)>(image, columns, rows, PortPixels(port_), rowBytes()); });
}

void Window::SetView(const View& view) {
    // Written as !(zoom > 0) so that NaN is refused too. WindowToLayer divides by the zoom, so
    // zero must never be stored; on a throw the old view stays in place.
    if (!(view.zoom > 0) || !std::isfinite(view.zoom) || !std::isfinite(view.panX) || !std::isfinite(view.panY)) {
        throw std::invalid_argument("zoom must be positive and finite");
    }
    view_ = view;
}

void Window::SetLayerOrigin(double x, double y) {
    layerX_ = x;
    layerY_ = y;
}

// Layer to window goes by way of the composition: add the layer origin, then zoom, then pan. With
// origin 5, zoom 2 and pan 3, layer 10 lands at window 33.
void Window::LayerToWindow(double& x, double& y) const {
    x = (x + layerX_) * view_.zoom + view_.panX;
    y = (y + layerY_) * view_.zoom + view_.panY;
}

// Undoes LayerToWindow in reverse order: (33 - 3) / 2 - 5 gives back 10. Change the two together,
// or clicks will miss what is drawn.
void Window::WindowToLayer(double& x, double& y) const {
    x = (x - view_.panX) / view_.zoom - layerX_;
    y = (y - view_.panY) / view_.zoom - layerY_;
}

// The first half of LayerToWindow, with the second in CompositionToWindowCallback. The point is
// changed in place; without data or a point the call does nothing and still returns 0.
HostError Window::LayerToCompositionCallback(void* data, HostContextHandle, int32_t, uint32_t, HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const Window& w = WindowOf(data);
    point->h = ToFixed(FromFixed(point->h) + w.layerX_);
    point->v = ToFixed(FromFixed(point->v) + w.layerY_);
    return 0;
}

HostError Window::CompositionToLayerCallback(void* data, HostContextHandle, int32_t, uint32_t, HostFixedPoint* point) {
    if (!data || !point) {
        return 0;
    }
    const Window& w = WindowOf(data);
    point->h = ToFixed(FromFixed(point->h) - w.layerX_);
    point->v = ToFixed(FromFixed(point->v) - w.layerY_);
    return 0;
}

// Reads the window's current view at the time of the call, so an event created before SetView
// would follow the new view.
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

// Fills in what all events share and zeroes the rest, leaving each sender to add its own fields.
// The event holds plain pointers to this window and its context, so it must not outlive the
// window.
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

// Calls the effect's entry point with the event as its extra argument. A target lacking an entry,
// input or output is skipped and reported as 0, leaving the event untouched.
HostError DeliverEvent(const EventTarget& target, Window& window, EventRecord& event) {
    if (!target.entry || !target.input || !target.output) {
        return 0;
    }
    // Cleared so that flags read after the call come from this event and not from an earlier one.
    target.output->flags = 0;
    // The window's port is current only for the duration of the call; it is reset to null
    // afterwards.
    window.MakeCurrent();
    const HostError error = target.entry(15, target.input, target.output, target.params, target.outputImage, &event);
    SetCurrentPort(nullptr);
    return error;
}

EventResult Pointer::Send(const EventTarget& target, EventRecord& event) {
    // A changed value is signalled by setting the entry's first word to 1; an
    // entry whose identifier is 1 already cannot signal and is not watched.
    std::vector<int32_t> identifiers;
    // The identifiers are saved before delivery, since the effect overwrites them to signal a
    // change.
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
        // Restored whether or not a change was signalled: an entry that went from 7 to 1 is
        // reported and becomes 7 again, so the caller gets its identifiers back and the next event
        // can signal anew.
        target.params[i].identifier = identifiers[i];
    }
    // A changed parameter asks for a redraw even when the effect did not set the flag.
    result.redraw = !result.changedParams.empty() || (target.output && (target.output->flags & FlagForceRerender));
    return result;
}

// Starts a gesture. Drag sends nothing until a mouse-down has succeeded and the effect has set
// sendDrag.
EventResult Pointer::MouseDown(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers) {
    EventRecord event = window_.NewEvent(EventMouseDown);
    // The point stores the vertical coordinate first, the reverse of the argument order.
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    EventResult result = Send(target, event);
    dragging_ = result.error == 0 && event.sendDrag != 0;
    // Keeps the effect's own gesture data, which Drag hands back with the next event.
    std::copy(std::begin(event.continuation), std::end(event.continuation), continuation_);
    return result;
}

EventResult Pointer::Drag(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers, bool last,
                          uint32_t inFlags) {
    if (!dragging_) {
        return {};
    }
    EventRecord event = window_.NewEvent(EventDrag);
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    event.sendDrag = 1;
    event.lastDrag = last ? 1 : 0;
    event.inFlags = inFlags;
    std::copy(std::begin(continuation_), std::end(continuation_), event.continuation);
    EventResult result = Send(target, event);
    std::copy(std::begin(event.continuation), std::end(event.continuation), continuation_);
    // The gesture ends with its last drag, or when the effect stops asking.
    dragging_ = !last && event.sendDrag != 0;
    return result;
}

EventResult Pointer::Cursor(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers) {
    EventRecord event = window_.NewEvent(EventCursor);
    event.mousePoint = {v, h};
    event.modifiers = modifiers;
    return Send(target, event);
}

EventResult Pointer::Draw(const EventTarget& target) {
    EventRecord event = window_.NewEvent(EventDraw);
    return Send(target, event);
}

// Sends the same event kind as Draw; the parameter index, area and frame tell the effect which
// control to paint.
EventResult Pointer::DrawControl(const EventTarget& target, int32_t paramIndex, int32_t area, HostRect16 frame) {
    EventRecord event = window_.NewEvent(EventDraw);
    event.paramIndex = paramIndex;
    event.area = area;
    event.frameRect = frame;
    return Send(target, event);
}

CompositionView::CompositionView(Instance& instance, Image layer, int32_t width, int32_t height, double time)
    : instance_(instance), layer_(std::move(layer)), time_(time), window_(WindowKind::Composition, width, height),
      pointer_(window_) {
    // The effect hears of the new context before its first draw. This goes straight to
    // DeliverEvent, so parameter changes are not collected, and no follow-up is needed because
    // Redraw comes next.
    Deliver(
        [&](const EventTarget& target) {
            EventRecord event = window_.NewEvent(EventNewContext);
            EventResult r;
            r.error = DeliverEvent(target, window_, event);
            return r;
        },
        false);
    Redraw();
}

// Runs one event against freshly built input and parameters, then stores any mesh edit in the
// instance. The parameters are local, so an edit not handed over here is lost when the call
// returns. With followUp set, a change or redraw request also renders and repaints before
// returning.
template <class Send> EventResult CompositionView::Deliver(Send&& send, bool followUp) {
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
    // The handle shows how the effect edited the mesh: a different one means a replacement, the
    // same one counts as an edit only if the parameter was signalled as changed.
    const HostHandle now = params[ParamMesh].u.arb.value;
    if (now != mesh.get()) {
        // The effect disposed the value it was given and put its own in its place.
        mesh.release();
        changed = now && instance_.AdoptMesh(now, time_);
    } else if (std::find(result.changedParams.begin(), result.changedParams.end(), ParamMesh) !=
                   result.changedParams.end() &&
               mesh) {
        changed = instance_.SetMesh(mesh.get(), time_);
    }
    // Marks the frame stale even without followUp, so a mesh edited during a draw event shows at
    // the next Redraw.
    if (changed) {
        frameValid_ = false;
    }
    // A redraw request alone also discards the frame, so it causes a new render and not just a
    // repaint.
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

// Repaints the window, rendering only when the cached frame is stale. The image goes up first,
// because ShowImage clears the window and would wipe what the effect draws on top.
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
    // followUp is false because Deliver itself calls Redraw; an effect that asks for a redraw at
    // every draw would otherwise recurse without end.
    return Deliver([&](const EventTarget& t) { return pointer_.Draw(t); }, false);
}

// The controls live in another window, so a temporary Pointer addresses it; the gesture state in
// pointer_ is not disturbed.
EventResult CompositionView::DrawControl(Window& controls, int32_t paramIndex, int32_t area, HostRect16 frame) {
    Pointer pointer(controls);
    return Deliver([&](const EventTarget& t) { return pointer.DrawControl(t, paramIndex, area, frame); }, true);
}

} // namespace minihost
