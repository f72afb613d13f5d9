// Windows of our host and the delivery of interface events to the effect.
//
// A window is a pixel surface (a port of the core library) that the effect
// draws into with the QuickDraw-style functions of shell/host/corelib.h while
// it is the current port. Pixels are 8 bits per channel, four bytes per pixel
// in the order alpha, red, green, blue, rows top to bottom, rowBytes() apart;
// alpha is always 255 and a fresh window is white. Inversion and the XOR pen
// flip red, green and blue, so drawing the same thing twice restores the bytes.
//
// Coordinates: the layer sits at layerOrigin() in composition pixels; the
// composition is shown through a view, window = composition x zoom + pan. The
// effect reaches these mappings through the four callbacks of EventRecord, in
// 16.16 fixed point.
//
// One event at a time, from one thread: the current port is global.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "minihost/core.h"
#include "minihost/image.h"
#include "minihost/instance.h"
#include "shell/host/corelib.h"
#include "shell/host/host.h"

namespace minihost {

using halvorsk::ClearPort;
using halvorsk::CurrentPort;
using halvorsk::DisposePort;
using halvorsk::NewPort;
using halvorsk::PortHeight;
using halvorsk::PortPixels;
using halvorsk::PortRowBytes;
using halvorsk::PortWidth;
using halvorsk::SetCurrentPort;

// ---- Windows ----------------------------------------------------------------

enum class WindowKind : int32_t {
    Composition = HostWindowComposition,
    Layer = HostWindowLayer,
    EffectControls = HostWindowEffectControls
};

struct View {
    double zoom = 1; // window pixels per composition pixel, > 0
    double panX = 0; // window position of the composition's origin
    double panY = 0;
};

class Window {
public:
    // Throws std::invalid_argument for a size outside 1..32767.
    Window(WindowKind kind, int32_t width, int32_t height);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    WindowKind kind() const { return kind_; }
    int32_t width() const;
    int32_t height() const;
    GrafPtr port() const { return port_; }
    // Makes this window the current port.
    void MakeCurrent() const;

    const uint8_t* pixels() const;
    int32_t rowBytes() const;
    // Pixel (h, v) as 0xAARRGGBB; h and v must lie inside the window.
    uint32_t Pixel(int32_t h, int32_t v) const;
    // The window's pixels as an 8-bit image (alpha first), for files and tests.
    Image Snapshot() const;

    void Clear(); // the surround's grey, white unless set
    // The grey that ShowImage leaves around the image (an editor's neutral dark).
    void SetSurround(uint8_t grey) { surround_ = grey; }
    // Shows `image` with its top-left at layer position (x, y), each of its
    // pixels `scale` layer pixels wide (a reduced proxy has scale > 1), through
    // the view, composited over white; the rest of the window is the surround. Enlarged
    // or at one to one it shows the nearest pixel (a reduced proxy: interpolated);
    // shrunk, a filtered average.
    void ShowImage(const Image& image, double x, double y, double scale = 1);

    const View& view() const { return view_; }
    // Throws std::invalid_argument for a zoom that is not positive and finite.
    void SetView(const View& view);
    double layerOriginX() const { return layerX_; }
    double layerOriginY() const { return layerY_; }
    void SetLayerOrigin(double x, double y);

    // The mappings the callbacks apply, in double precision.
    void LayerToWindow(double& x, double& y) const;
    void WindowToLayer(double& x, double& y) const;

    // An event record for this window: context, kind and the four callbacks
    // filled in, everything else zero.
    EventRecord NewEvent(int32_t kind) const;
    HostContextHandle context() const { return contextHandle_.get(); }

private:
    static HostError LayerToCompositionCallback(void* data, HostContextHandle, int32_t, uint32_t,
                                                HostFixedPoint* point);
    static HostError CompositionToLayerCallback(void* data, HostContextHandle, int32_t, uint32_t,
                                                HostFixedPoint* point);
    static HostError CompositionToWindowCallback(void* data, HostContextHandle, HostFixedPoint* point);
    static HostError WindowToCompositionCallback(void* data, HostContextHandle, HostFixedPoint* point);

    WindowKind kind_;
    GrafPtr port_ = nullptr;
    View view_;
    uint8_t surround_ = 255;
    double layerX_ = 0;
    double layerY_ = 0;
    std::unique_ptr<HostContextRecord> contextRecord_;
    std::unique_ptr<HostContextRecord*> contextHandle_;
};

// ---- Event delivery -----------------------------------------------------------

// The records an event command passes to the effect, owned by the caller.
struct EventTarget {
    EffectEntryPoint entry = nullptr;
    HostInput* input = nullptr;
    HostOutput* output = nullptr;
    HostParam* params = nullptr; // the whole parameter array
    int32_t paramCount = 0;
    HostImage* outputImage = nullptr;
};

struct EventResult {
    HostError error = 0;
    bool handled = false; // outFlags bit 0
    int32_t cursor = 0;   // cursor events: the code the effect chose
    bool redraw = false;  // a parameter changed or the effect asked for it (0x20000)
    // Positions whose first word the effect set to 1: their values changed. The
    // host has put the declared identifier back already.
    std::vector<int32_t> changedParams;
};

// Calls the effect's entry point with the event command (15). The output
// record's flags are cleared first so that 0x20000 is this event's.
HostError DeliverEvent(const EventTarget& target, Window& window, EventRecord& event);

// The mouse of one window: a gesture is a mouse-down, the drags the effect asks
// for with sendDrag, and a last drag; `continuation` goes back unchanged.
class Pointer {
public:
    explicit Pointer(Window& window) : window_(window) {}

    EventResult MouseDown(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers);
    // Ignored (a default result) unless the effect asked for drags. `inFlags`
    // (InFlagDoNotDraw) goes to the effect with the step.
    EventResult Drag(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers, bool last,
                     uint32_t inFlags = 0);
    EventResult Cursor(const EventTarget& target, int16_t h, int16_t v, uint32_t modifiers);
    // The draw event of the composition or layer window.
    EventResult Draw(const EventTarget& target);
    // The draw event of a parameter's control in the effect-controls window.
    EventResult DrawControl(const EventTarget& target, int32_t paramIndex, int32_t area, HostRect16 frame);

    bool dragging() const { return dragging_; }

private:
    EventResult Send(const EventTarget& target, EventRecord& event);

    Window& window_;
    bool dragging_ = false;
    int32_t continuation_[4] = {};
};

// A composition window showing one instance's rendered layer, and the host's
// side of the editing protocol around its events. After every event it takes a
// mesh the effect wrote into the parameter array as the parameter's new value;
// when that value changed, or the effect set 0x20000, it renders the frame
// again and redraws the window: the frame, then a draw event for the effect's
// drawing over it. The effect-controls window's draw goes to a window of the
// caller's.
class CompositionView {
public:
    // Renders and draws the window once. Throws EffectError when the module
    // fails to render.
    CompositionView(Instance& instance, Image layer, int32_t width, int32_t height, double time = 0);

    Window& window() { return window_; }
    const Pointer& pointer() const { return pointer_; }
    const RenderResult& frame() const { return frame_; }
    double time() const { return time_; }
    // Takes effect at the next Redraw().
    void SetView(const View& view) { window_.SetView(view); }
    // Rendered frames and window redraws so far.
    int32_t renders() const { return renders_; }
    int32_t redraws() const { return redraws_; }

    EventResult MouseDown(int16_t h, int16_t v, uint32_t modifiers = 0);
    // Ignored (a default result) unless the effect asked for drags.
    EventResult Drag(int16_t h, int16_t v, uint32_t modifiers = 0, bool last = false);
    EventResult Cursor(int16_t h, int16_t v, uint32_t modifiers = 0);
    // Shows the frame (rendered first when the parameters changed since) and
    // sends the draw event.
    EventResult Redraw();
    // The draw event of a parameter's control, into `controls` (an
    // effect-controls window).
    EventResult DrawControl(Window& controls, int32_t paramIndex, int32_t area, HostRect16 frame);

private:
    // Calls the effect with records for the present time, then acts on what it changed.
    template <class Send> EventResult Deliver(Send&& send, bool followUp);

    Instance& instance_;
    Image layer_;
    double time_;
    Window window_;
    Pointer pointer_;
    RenderResult frame_;
    bool frameValid_ = false;
    int32_t renders_ = 0;
    int32_t redraws_ = 0;
};

} // namespace minihost
