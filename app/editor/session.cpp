#include "session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <numbers>
#include <set>
#include <system_error>
#include <utility>

#include "../host_setup.h"
#include "../image_io.h"
#include "../mesh_file.h"
#include "overlay.h"
#include "plate_frames.h"
#include "selection.h"
#include "minihost/core.h"
#include "minihost/instance.h"
#include "minihost/module.h"
#include "minihost/project.h"
#include "minihost/services.h"
#include "minihost/session.h"
#include "minihost/window.h"

namespace lattifold::editor {
namespace {

// Milliseconds since `t`, for the timings the window pictures report.
double MsSince(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

namespace fs = std::filesystem;
using minihost::Image;
using minihost::Instance;
using minihost::MeshValue;
using minihost::Window;
using minihost::WindowKind;

// The size of the mesh parameter's control in the effect-controls window.
constexpr int32_t kControlWidth = 262, kControlHeight = 40;
constexpr double kMinDuration = 10;

// The page served before any request names one; no request can name it.
const std::string kFirstPage = "-";
// Pages with a window of their own (each holds its pixels): beyond them, the
// one unused longest gives its window up and gets a new one when it comes back.
constexpr size_t kMaxPages = 8;
constexpr int64_t kMaxParkedPixels = int64_t(1) << 26; // 256 MB of windows besides the page served

RgbImage ToRgb(const Window& window) {
    RgbImage out;
    out.width = window.width();
    out.height = window.height();
    out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * size_t(out.channels));
    const uint8_t* pixels = window.pixels();
    uint8_t* dst = out.rgb.data();
    for (int32_t y = 0; y < out.height; ++y) {
        const uint8_t* src = pixels + static_cast<size_t>(y) * static_cast<size_t>(window.rowBytes());
        for (int32_t x = 0; x < out.width; ++x, src += 4, dst += 3) {
            dst[0] = src[1];
            dst[1] = src[2];
            dst[2] = src[3];
        }
    }
    return out;
}

// A mesh value in its stored form, shared by every snapshot that holds it
// unchanged: history grows with what an edit changed, not with the number of
// keyframes.
using StoredMesh = std::shared_ptr<const std::vector<uint8_t>>;

bool SameMesh(const StoredMesh& a, const StoredMesh& b) { return a == b || (a && b && *a == *b); }

// Every parameter value and keyframe: what undo and redo restore. Meshes are
// kept as their stored bytes, so a snapshot owns no handles and compares cheaply.
struct Snapshot {
    std::vector<minihost::ParamState::Slider> sliders; // by position
    StoredMesh mesh;
    std::vector<std::pair<double, StoredMesh>> meshKeys;
    std::vector<minihost::Easing> meshEasing;

    bool operator==(const Snapshot& o) const {
        if (sliders.size() != o.sliders.size() || meshKeys.size() != o.meshKeys.size() || !SameMesh(mesh, o.mesh) ||
            meshEasing != o.meshEasing)
            return false;
        for (size_t i = 0; i < meshKeys.size(); ++i) {
            if (meshKeys[i].first != o.meshKeys[i].first || !SameMesh(meshKeys[i].second, o.meshKeys[i].second))
                return false;
        }
        for (size_t i = 0; i < sliders.size(); ++i) {
            if (sliders[i].constant != o.sliders[i].constant || sliders[i].keys != o.sliders[i].keys) return false;
        }
        return true;
    }
};

// `bytes` as a stored mesh, sharing `previous`'s buffer when it holds the same.
StoredMesh Share(std::vector<uint8_t> bytes, const StoredMesh& previous) {
    if (previous && *previous == bytes) return previous;
    return std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
}

nlohmann::json SelectionJson(const std::vector<GridVertex>& selection) {
    nlohmann::json list = nlohmann::json::array();
    for (const GridVertex& v : selection)
        list.push_back({v.row, v.column});
    return list;
}

uint32_t ModifierBits(const EventRequest& e) {
    uint32_t bits = 0;
    if (e.command) bits |= HostModifierCommand;
    if (e.shift) bits |= HostModifierShift;
    if (e.option) bits |= HostModifierOption;
    return bits;
}

int16_t Clamp16(int32_t v) { return static_cast<int16_t>(std::clamp<int32_t>(v, -32768, 32767)); }

} // namespace

struct Session::Impl {
    const Session* self = nullptr;
    SessionOptions options;
    std::unique_ptr<minihost::HostSession> host;
    std::shared_ptr<minihost::Effect> effect;
    std::unique_ptr<Instance> instance;
    Image layer;
    PictureInfo layerInfo;
    std::unique_ptr<PlateFrames> plate;
    std::shared_ptr<const PlateFrame> shown; // the plate frame `layer` holds
    minihost::ProjectInfo info;
    fs::path exportBase; // the export's name without its frame number and extension

    std::unique_ptr<Window> composition;
    std::unique_ptr<minihost::Pointer> pointer;
    Window controls{WindowKind::EffectControls, kControlWidth, kControlHeight};
    minihost::Pointer controlsPointer{controls};

    double time = 0;
    bool best = true; // new projects start filtered
    int32_t cursor = 0;

    // Every change counts up `version`. A change of the project (the mesh, the
    // selection, time, ...) alters every page's window; a change of a page's
    // view alters its own alone.
    uint64_t version = 1;
    uint64_t projectVersion = 1; // the version of the project's last change
    bool frameValid = false;     // `frame` is the render of the present parameters and time
    minihost::Resolution frameResolution = minihost::Resolution::Full;
    // ---- the page now served: its window, gesture and view settings ----
    // (the other pages' are parked, and swapped in when a request names one)
    std::string page = kFirstPage;
    uint64_t viewVersion = 0; // the version of this page's last view change
    bool showBefore = false;  // the layer unwarped, without the mesh
    bool showPoints = true;   // a dot at every vertex
    bool showGhosts = false;  // the neighbouring keyframes' lattices
    bool playing = false;
    // The effect's drawing and the host's marks redrawn to show on any
    // picture, at this opacity; else as the effect draws them (inverted).
    bool contrastOverlay = true;
    double overlayOpacity = 1;
    int16_t lastH = 0, lastV = 0;                  // where this page's mouse last pressed or dragged
    Overlay overlay;                               // scratch of the page being drawn
    std::vector<halvorsk::DrawnShape> drawnShapes; // the effect's drawing, as the window recorded it
    // What CopyKeyframe kept: a mesh in its stored form and its easing.
    std::optional<std::pair<std::vector<uint8_t>, minihost::Easing>> clipboard;
    uint64_t windowDrawn = 0; // the version the composition window shows
    struct Parked {
        std::unique_ptr<Window> composition;
        std::unique_ptr<minihost::Pointer> pointer;
        uint64_t windowDrawn = 0, viewVersion = 0, used = 0;
        bool showBefore = false, showPoints = true, showGhosts = false, playing = false;
        bool contrastOverlay = true;
        double overlayOpacity = 1;
        int16_t lastH = 0, lastV = 0;
    };
    std::map<std::string, Parked> parked;
    uint64_t uses = 0; // counts the pages' turns, for dropping the one unused longest
    uint64_t controlsDrawn = 0;
    minihost::RenderResult frame;
    std::function<void(const nlohmann::json*)> renderWatch;
    DrawTiming drawTiming;

    std::vector<Snapshot> undo, redo;
    Snapshot last;         // the latest taken or restored, whose buffers the next one shares
    Snapshot saved;        // the values as the project file holds them
    bool savedBest = true; // the Best switch as the project file holds it
    double savedRate = 24; // the timeline as the project file holds it
    std::optional<minihost::FrameRange> savedRange;
    bool dirty = false;                   // they or a setting differ from the file's
    std::optional<Snapshot> gestureStart; // taken at a mouse-down, recorded when the mouse comes up
    SelectionMirror mirror;               // the effect's selection, as the host follows it
    std::vector<GridVertex> selectedBeforeDown;
    minihost::SoftSelection soft, savedSoft; // the setting, and as the project file holds it
    // A vertex drag with soft selection on: the mesh where it began, and the
    // unselected vertices that follow the active one.
    struct SoftDrag {
        MeshFileData start;
        size_t active = 0;
        std::vector<SoftWeight> weights;
    };
    std::optional<SoftDrag> softDrag;

    // ---- time ----
    // The layer becomes the plate frame at time t (read before anything
    // changes, so that a frame that cannot be read leaves all as it was).
    bool ShowPlateFrame(double t) {
        std::shared_ptr<const PlateFrame> frame = plate->At(std::lround(t * info.frameRate));
        if (frame == shown) return false;
        layer = frame->image;
        layerInfo = frame->file;
        shown = std::move(frame);
        return true;
    }
    double SnapTime(double t) const {
        double frames = std::round(t * info.frameRate);
        return std::clamp(frames / info.frameRate, 0.0, kMaxTime);
    }
    // The mesh keyframe within half a frame of t, if any.
    std::optional<double> KeyNear(double t) const {
        for (double k : instance->MeshKeyframeTimes()) {
            if (std::abs(k - t) < 0.5 / info.frameRate) return k;
        }
        return std::nullopt;
    }

    // The project's range, else one from 0 that holds every keyframe, a
    // second after the last, and the present time, at least 10 s.
    minihost::FrameRange Range() const {
        if (info.range) return *info.range;
        double duration = std::max(kMinDuration, time);
        if (const std::vector<double> keys = instance->MeshKeyframeTimes(); !keys.empty())
            duration = std::max(duration, keys.back() + 1);
        for (int32_t p = ParamRows; p <= ParamQuality; ++p) {
            for (const auto& key : instance->SliderKeyframes(p))
                duration = std::max(duration, key.time + 1);
        }
        return {0, static_cast<int32_t>(std::lround(std::min(kMaxTime, std::ceil(duration)) * info.frameRate))};
    }

    // ---- changes ----
    void FrameChanged() {
        frameValid = false;
        projectVersion = ++version;
    }
    // Every page's window, not the frame.
    void WindowChanged() { projectVersion = ++version; }
    // This page's window alone.
    void ViewChanged() { viewVersion = ++version; }
    // The version of this page's window.
    uint64_t PageVersion() const { return std::max(projectVersion, viewVersion); }

    // Exchanges the page now served with a parked one.
    void Swap(Parked& p) {
        std::swap(composition, p.composition);
        std::swap(pointer, p.pointer);
        std::swap(windowDrawn, p.windowDrawn);
        std::swap(viewVersion, p.viewVersion);
        std::swap(showBefore, p.showBefore);
        std::swap(showPoints, p.showPoints);
        std::swap(showGhosts, p.showGhosts);
        std::swap(playing, p.playing);
        std::swap(contrastOverlay, p.contrastOverlay);
        std::swap(overlayOpacity, p.overlayOpacity);
        std::swap(lastH, p.lastH);
        std::swap(lastV, p.lastV);
    }

    // Serves page `id` from now on: its parked window, or a new one of the
    // size, view and settings of the page served until now.
    void SwitchTo(const std::string& id) {
        if (id == page) return;
        Parked& was = parked[page];
        Swap(was);
        was.used = ++uses;
        const auto found = parked.find(id);
        if (found != parked.end()) {
            Swap(found->second);
            parked.erase(found);
        } else {
            showBefore = was.showBefore;
            showPoints = was.showPoints;
            showGhosts = was.showGhosts;
            contrastOverlay = was.contrastOverlay;
            overlayOpacity = was.overlayOpacity;
            playing = false;
            composition.reset();
            pointer.reset();
            NewCompositionWindow(was.composition->width(), was.composition->height(), was.composition->view());
        }
        const std::string previous = std::exchange(page, id);
        // A page gone (a tab closed) leaves its window to the longest unused;
        // so do pages whose windows together hold too many pixels. The page
        // served until now keeps its own (a gesture ended for another page
        // comes back to it).
        for (;;) {
            int64_t pixels = 0;
            auto oldest = parked.end();
            for (auto it = parked.begin(); it != parked.end(); ++it) {
                pixels += int64_t(it->second.composition->width()) * it->second.composition->height();
                if (it->first != previous && (oldest == parked.end() || it->second.used < oldest->second.used))
                    oldest = it;
            }
            if (oldest == parked.end() || (parked.size() + 1 <= kMaxPages && pixels <= kMaxParkedPixels)) break;
            parked.erase(oldest);
        }
    }

    // The parameters now. Each mesh is compared with the previous snapshot's
    // at the same time and shares its buffer when unchanged.
    Snapshot Take() {
        minihost::ParamState state = instance->Snapshot();
        Snapshot s;
        s.sliders = std::move(state.sliders);
        s.mesh = Share(state.mesh.Stored(), last.mesh);
        auto previous = last.meshKeys.begin();
        for (const auto& [t, value] : state.meshKeys) {
            while (previous != last.meshKeys.end() && previous->first < t)
                ++previous;
            const bool same = previous != last.meshKeys.end() && previous->first == t;
            s.meshKeys.emplace_back(t, Share(value.Stored(), same ? previous->second : nullptr));
        }
        s.meshEasing = std::move(state.meshEasing);
        last = s;
        return s;
    }

    void Restore(const Snapshot& s) {
        minihost::ParamState state;
        state.sliders = s.sliders;
        state.mesh = MeshValue(effect, effect->UnflattenValue(*s.mesh));
        for (const auto& [t, bytes] : s.meshKeys)
            state.meshKeys.emplace_back(t, MeshValue(effect, effect->UnflattenValue(*bytes)));
        state.meshEasing = s.meshEasing;
        instance->Restore(std::move(state));
        last = s;
        FrameChanged();
    }

    // Everything the project file holds: the parameters and the settings.
    void UpdateDirty(const Snapshot& now) {
        dirty = !(now == saved) || !(soft == savedSoft) || best != savedBest || info.frameRate != savedRate ||
                info.range != savedRange;
    }

    // Records `before` as an undo step when the parameters differ from it now.
    void Record(Snapshot before) {
        Snapshot now = Take();
        if (before == now) return;
        UpdateDirty(now);
        undo.push_back(std::move(before));
        redo.clear();
        constexpr size_t kMaxHistory = 500;
        if (undo.size() > kMaxHistory) undo.erase(undo.begin());
    }

    // ---- events ----
    // Calls the effect with records for the present time, then takes a mesh the
    // effect wrote into the parameter array as the parameter's new value.
    template <class F> minihost::EventResult Deliver(F&& send) {
        HostInput input = instance->MakeInput(time, 1.0 / info.frameRate);
        // The effect maps window points to the layer with the layer's size.
        input.quality = best ? 1 : 0;
        input.layerWidth = layer.width();
        input.layerHeight = layer.height();
        input.scaleX = {1, 1};
        input.scaleY = {1, 1};
        HostOutput output{};
        MeshValue mesh;
        // The layer read-only: a writable view would give it a new version, and
        // the next render would prepare its reduced copy again.
        std::vector<HostParam> params = instance->Params(time, std::as_const(layer).view(), mesh);
        HostImage noImage{};
        minihost::EventTarget target;
        target.entry = host->module()->entryPoint();
        target.input = &input;
        target.output = &output;
        target.params = params.data();
        target.paramCount = static_cast<int32_t>(params.size());
        target.outputImage = &noImage;

        minihost::EventResult result = send(target);

        HostHandle now = params[ParamMesh].u.arb.value;
        if (now != mesh.get()) {
            // The effect disposed our copy and put its own in its place.
            mesh.release();
            if (now && instance->AdoptMesh(now, time)) FrameChanged();
        } else {
            bool changed = std::find(result.changedParams.begin(), result.changedParams.end(), ParamMesh) !=
                           result.changedParams.end();
            if (changed && mesh && instance->SetMesh(mesh.get(), time)) FrameChanged();
        }
        if (result.error != 0) {
            throw std::runtime_error("the effect failed to handle the event (code " + std::to_string(result.error) +
                                     ")");
        }
        return result;
    }

    void NewCompositionWindow(int32_t width, int32_t height) {
        NewCompositionWindow(width, height, composition ? composition->view() : minihost::View{});
    }
    void NewCompositionWindow(int32_t width, int32_t height, const minihost::View& view) {
        pointer.reset();
        composition = std::make_unique<Window>(WindowKind::Composition, width, height);
        // A neutral dark around the layer, as editors have: white glares and
        // hides the layer's edge.
        composition->SetSurround(kSurroundGrey);
        composition->SetView(view);
        pointer = std::make_unique<minihost::Pointer>(*composition);
        EventRecord event = composition->NewEvent(EventNewContext);
        Deliver([&](const minihost::EventTarget& target) {
            minihost::EventResult r;
            r.error = minihost::DeliverEvent(target, *composition, event);
            return r;
        });
        ViewChanged();
    }

    // While the mouse drags or the page plays on a large layer, frames are
    // rendered at a reduced resolution so that they keep up; the full frame
    // follows the release or the pause.
    minihost::Resolution WantedResolution() const {
        constexpr double kProxyPixels = 1 << 20;
        const double pixels = double(layer.width()) * double(layer.height());
        if ((!pointer->dragging() && !playing) || pixels <= kProxyPixels) return minihost::Resolution::Full;
        const int32_t factor = std::min(4, static_cast<int32_t>(std::ceil(std::sqrt(pixels / kProxyPixels))));
        return static_cast<minihost::Resolution>(factor);
    }

    // The mesh's source in messages: the project's file, as the page shows it.
    std::string MeshName() const { return options.project.empty() ? "the mesh" : options.project.filename().string(); }

    void Render(minihost::Resolution resolution = minihost::Resolution::Full) {
        if (frameValid && frameResolution == resolution) return;
        minihost::RenderOptions options;
        options.time = time;
        options.best = best;
        options.frameDuration = 1.0 / info.frameRate;
        options.resolution = resolution;
        // The reduced frames of a drag filtered as the resting view is, so
        // fine detail shows no moiré while the mouse moves.
        options.reduction = minihost::Reduction::Lanczos;
        if (renderWatch) {
            // Without it, state requests wait for the render as any other does.
            std::optional<nlohmann::json> state;
            try {
                state = self->State();
            } catch (const std::exception&) {
            }
            if (state) renderWatch(&*state);
        }
        struct Ended {
            const std::function<void(const nlohmann::json*)>& watch;
            ~Ended() {
                if (watch) watch(nullptr);
            }
        } ended{renderWatch};
        try {
            frame = instance->Render(layer, options);
        } catch (const minihost::EffectError& e) {
            // Said as the command says it: the mesh and the cause.
            const std::string refused = minihost::RefusedMeshMessage(*instance, layer, options, e, MeshName());
            if (refused.empty()) throw;
            throw std::runtime_error(refused);
        }
        frameValid = true;
        frameResolution = resolution;
    }

    // Why the frame of the mesh now is refused, found by rendering it as the
    // window will (so an accepted step costs nothing more); empty when it renders.
    std::string RefusedFrame() {
        if (showBefore) return {};
        try {
            Render(WantedResolution());
        } catch (const minihost::EffectError&) {
            throw;
        } catch (const std::runtime_error& e) {
            return e.what();
        }
        return {};
    }

    // At the grab step of a vertex drag: which vertices follow, and how much.
    void BeginSoftDrag() {
        softDrag.reset();
        if (!soft.on || !pointer->dragging() || !mirror.active() || mirror.activePoint() != 0) return;
        const GridVertex v = mirror.activeVertex();
        SoftDrag d;
        d.start = GridMesh();
        if (v.row >= d.start.rows || v.column >= d.start.columns) return;
        d.active = static_cast<size_t>(v.row * d.start.columns + v.column);
        d.weights = SoftWeights(d.start, mirror.selection(), layer.width(), layer.height(), soft.radius);
        if (!d.weights.empty()) softDrag = std::move(d);
    }

    // After each drag step: the effect moved the selection; the followers go
    // by their share of the active vertex's offset from where the drag began.
    void FollowSoftDrag() {
        if (!softDrag) return;
        MeshFileData mesh = GridMesh();
        if (mesh.rows != softDrag->start.rows || mesh.columns != softDrag->start.columns) return;
        const auto& now = mesh.vertices[softDrag->active];
        const auto& then = softDrag->start.vertices[softDrag->active];
        ApplySoftWeights(mesh, softDrag->start, softDrag->weights, double(now[0]) - then[0], double(now[1]) - then[1]);
        WriteMesh(mesh);
    }

    // The soft selection's radius about the active vertex: the window pixels
    // of the ring (v x width + h), each once, so that none is inverted back.
    std::vector<int32_t> SoftCirclePixels(const MeshFileData& mesh) const {
        std::vector<int32_t> ring;
        if (!soft.on || !mirror.active()) return ring;
        const GridVertex v = mirror.activeVertex();
        if (v.row >= mesh.rows || v.column >= mesh.columns) return ring;
        const auto& p = mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)];
        double cx = double(p[0]) * layer.width(), cy = double(p[1]) * layer.height();
        double ex = cx + soft.radius, ey = cy;
        composition->LayerToWindow(cx, cy);
        composition->LayerToWindow(ex, ey);
        const double r = std::abs(ex - cx);
        if (!(r >= 2) || r > 4 * kMaxWindowSide) return ring;
        const int32_t steps = static_cast<int32_t>(std::ceil(8 * r));
        for (int32_t i = 0; i < steps; ++i) {
            const double a = 2 * std::numbers::pi * i / steps;
            const int64_t h = std::lround(cx + r * std::cos(a)), vv = std::lround(cy + r * std::sin(a));
            if (h < 0 || vv < 0 || h >= composition->width() || vv >= composition->height()) continue;
            ring.push_back(static_cast<int32_t>(vv * composition->width() + h));
        }
        std::sort(ring.begin(), ring.end());
        ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
        return ring;
    }

    // Inverts the colour of each window pixel listed (v x width + h), once
    // for each time it is listed, like the effect's own drawing.
    void InvertPixels(const std::vector<int32_t>& at) {
        uint8_t* pixels = halvorsk::PortPixels(composition->port());
        const int32_t width = composition->width();
        for (const int32_t i : at) {
            uint8_t* q = pixels + static_cast<size_t>(i / width) * static_cast<size_t>(composition->rowBytes()) +
                         static_cast<size_t>(i % width) * 4;
            for (int c = 1; c < 4; ++c)
                q[c] = static_cast<uint8_t>(255 - q[c]);
        }
    }

    // The effect's drawing (a draw event) and the host's marks over the frame:
    // redrawn with contrast by the overlay, or as the effect draws them,
    // inverted.
    void DrawMarks() {
        std::vector<halvorsk::DrawnShape>* record = contrastOverlay ? &drawnShapes : nullptr;
        drawnShapes.clear();
        // Stopped as well when the effect's draw throws.
        struct Recording {
            GrafPtr port;
            ~Recording() { halvorsk::RecordDrawing(port, nullptr); }
        } recording{composition->port()};
        halvorsk::RecordDrawing(composition->port(), record);
        Deliver([&](const minihost::EventTarget& target) { return pointer->Draw(target); });
        halvorsk::RecordDrawing(composition->port(), nullptr);
        const MeshFileData mesh = GridMesh();
        mirror.Validate(mesh);
        if (!contrastOverlay) {
            if (showPoints) InvertPixels(VertexPointPixels(mesh));
            InvertPixels(SoftCirclePixels(mesh));
            return;
        }
        overlay.Begin(composition->width(), composition->height());
        overlay.AddShapes(drawnShapes);
        if (showPoints) overlay.Add(VertexPointPixels(mesh), Overlay::Ink::Line);
        overlay.Add(SoftCirclePixels(mesh), Overlay::Ink::Soft);
        overlay.Draw(halvorsk::PortPixels(composition->port()), composition->rowBytes(), overlayOpacity);
    }

    void DrawComposition() {
        if (windowDrawn == PageVersion()) return;
        using Clock = std::chrono::steady_clock;
        drawTiming = {};
        if (showBefore) {
            const auto t = Clock::now();
            composition->ShowImage(layer, 0, 0);
            drawTiming.viewMs = MsSince(t);
        } else {
            auto t = Clock::now();
            Render(WantedResolution());
            drawTiming.renderMs = MsSince(t);
            t = Clock::now();
            const double scale = minihost::Factor(frameResolution);
            composition->ShowImage(frame.image, frame.offsetX * scale, frame.offsetY * scale, scale);
            drawTiming.viewMs = MsSince(t);
            t = Clock::now();
            if (showGhosts) DrawGhosts();
            DrawMarks();
            drawTiming.marksMs = MsSince(t);
        }
        windowDrawn = PageVersion();
    }

    // The active vertex and its five points in layer pixels, or null.
    nlohmann::json ActiveJson() const {
        if (!mirror.active()) return nullptr;
        const GridVertex v = mirror.activeVertex();
        const MeshFileData mesh = GridMesh();
        if (v.row >= mesh.rows || v.column >= mesh.columns) return nullptr;
        const auto& p = mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)];
        nlohmann::json points = nlohmann::json::array();
        for (int k = 0; k < 5; ++k) {
            points.push_back({double(p[size_t(2 * k)]) * layer.width(), double(p[size_t(2 * k + 1)]) * layer.height()});
        }
        return {{"row", v.row}, {"column", v.column}, {"point", mirror.activePoint()}, {"points", points}};
    }

    // The mirror's share of a mouse-down, before the effect gets it.
    void Follow(const EventRequest& e, int16_t h, int16_t v) {
        const int mods = int(e.shift) + int(e.option) + int(e.command);
        const PressKind kind = mods == 1 && e.shift    ? PressKind::Shift
                               : mods == 1 && e.option ? PressKind::Option
                                                       : PressKind::Plain;
        mirror.MouseDown(
            GridMesh(), layer.width(), layer.height(), [&](double& x, double& y) { composition->LayerToWindow(x, y); },
            h, v, kind);
    }

    // A whole click of the effect's own at layer point (x, y), through a
    // passing view that puts the point at window (200, 200) magnified, so that
    // no other vertex lies within the effect's reach of the mouse; `far` puts
    // the layer far from the mouse instead (a click on nothing).
    void Click(double x, double y, bool shift, bool far = false) {
        const minihost::View saved = composition->view();
        minihost::View view;
        view.zoom = far ? 1 : kMaxZoom;
        view.panX = far ? 20000 : 200 - x * kMaxZoom;
        view.panY = far ? 20000 : 200 - y * kMaxZoom;
        composition->SetView(view);
        EventRequest e;
        e.shift = shift;
        const int16_t at = far ? 0 : 200;
        const uint32_t mods = ModifierBits(e);
        Follow(e, at, at);
        Deliver([&](const minihost::EventTarget& t) { return pointer->MouseDown(t, at, at, mods); });
        // The steps move nothing: drawn, they would only erase and redraw every
        // selection mark, once per vertex clicked. The window is drawn afresh.
        for (bool last : {false, true}) {
            if (!pointer->dragging()) break;
            Deliver(
                [&](const minihost::EventTarget& t) { return pointer->Drag(t, at, at, mods, last, InFlagDoNotDraw); });
        }
        composition->SetView(saved);
        WindowChanged();
    }
    // The mirror's selection names the grid of the last draw: after Rows or
    // Columns change, until the window is drawn again, it may name vertices
    // the present grid does not have.
    static bool OnGrid(const MeshFileData& mesh, GridVertex v) {
        return v.row >= 0 && v.column >= 0 && v.row < mesh.rows && v.column < mesh.columns;
    }
    void ClickVertex(const MeshFileData& mesh, GridVertex v, bool shift) {
        if (!OnGrid(mesh, v)) return;
        const auto& p = mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)];
        Click(static_cast<float>(p[0] * static_cast<float>(layer.width())),
              static_cast<float>(p[1] * static_cast<float>(layer.height())), shift);
    }
    // The effect's selection made `wanted` again after the mesh changed under
    // it: dropped, then each vertex added in order.
    void Reselect(const std::vector<GridVertex>& wanted) {
        Click(0, 0, false, true);
        const MeshFileData mesh = GridMesh();
        for (const GridVertex& v : wanted)
            ClickVertex(mesh, v, true);
    }

    // A plain press takes the nearest point of the active vertex within reach,
    // else makes the selected vertex under it active: zoomed far out, where a
    // vertex's handles lie within reach of the vertex, a handle of another
    // selected vertex would take that vertex. The selected vertex whose point
    // lies nearest is made the active one first (a plain click on it, which
    // keeps the selection), so that the press takes the point nearest to it.
    void ActivateNearestSelected(int16_t h, int16_t v) {
        if (!mirror.active() || mirror.selection().size() < 2) return;
        const MeshFileData mesh = GridMesh();
        const std::optional<GridVertex> nearest = mirror.NearestSelected(
            mesh, layer.width(), layer.height(), [&](double& x, double& y) { composition->LayerToWindow(x, y); }, h, v);
        if (nearest && !(*nearest == mirror.activeVertex())) ClickVertex(mesh, *nearest, false);
    }

    // Writes `mesh` as one undo step, the selection kept, unless its frame is
    // refused: then the mesh stays as it was and the refusal is thrown.
    void WriteChecked(const MeshFileData& mesh, const std::vector<GridVertex>& selected) {
        Snapshot before = Take();
        if (!WriteMesh(mesh)) return;
        if (const std::string refused = RefusedFrame(); !refused.empty()) {
            Restore(before);
            throw Refused(refused);
        }
        Reselect(selected);
        Record(std::move(before));
    }

    // Writes `mesh` (on the present grid) as the mesh at the present time.
    bool WriteMesh(const MeshFileData& mesh) {
        const std::vector<unsigned char> stored = ToStoredForm(mesh);
        if (!instance->SetMeshFromStored(stored, time)) return false;
        FrameChanged();
        return true;
    }

    // The mesh at the present time on the present grid, as the effect draws it.
    MeshFileData GridMesh() const {
        MeshValue value = instance->MeshAt(time);
        HostInput input = instance->MakeInput(time, 1.0 / info.frameRate);
        MeshValue onGrid(effect, effect->InterpolateValues(value.get(), value.get(), 0, &input));
        std::vector<uint8_t> stored = onGrid.Stored();
        return FromStoredForm(stored.data(), stored.size(), "the mesh");
    }

    // The lattices of the keyframes before and after the present time, under
    // the effect's drawing: each curve of the mesh tinted halfway to a colour,
    // the earlier keyframe's red and the later one's blue, as onion skins are.
    void DrawGhosts() {
        const std::vector<double> keys = instance->MeshKeyframeTimes();
        const double half = 0.5 / info.frameRate;
        const auto before = std::find_if(keys.rbegin(), keys.rend(), [&](double k) { return k < time - half; });
        const auto after = std::find_if(keys.begin(), keys.end(), [&](double k) { return k > time + half; });
        if (before != keys.rend()) DrawLattice(*before, {255, 80, 80});
        if (after != keys.end()) DrawLattice(*after, {80, 170, 255});
    }

    void DrawLattice(double keyTime, std::array<uint8_t, 3> tint) {
        const std::vector<uint8_t> stored = instance->MeshAt(keyTime).Stored();
        const MeshFileData mesh = FromStoredForm(stored.data(), stored.size(), "the mesh");
        const auto window = [&](float x, float y) {
            double wx = double(x) * layer.width(), wy = double(y) * layer.height();
            composition->LayerToWindow(wx, wy);
            return std::array<double, 2>{wx, wy};
        };
        const auto at = [&](int32_t r, int32_t c) -> const MeshFileData::Vertex& {
            return mesh.vertices[static_cast<size_t>(r * mesh.columns + c)];
        };
        // Control points of the curve from vertex a to vertex b: point, a's handle, b's handle, point.
        const auto curve = [&](const MeshFileData::Vertex& a, int handleA, const MeshFileData::Vertex& b, int handleB) {
            const std::array<std::array<double, 2>, 4> p{
                window(a[0], a[1]), window(a[size_t(2 * handleA)], a[size_t(2 * handleA + 1)]),
                window(b[size_t(2 * handleB)], b[size_t(2 * handleB + 1)]), window(b[0], b[1])};
            double length = 0;
            for (size_t i = 0; i < 3; ++i)
                length += std::hypot(p[i + 1][0] - p[i][0], p[i + 1][1] - p[i][1]);
            if (!std::isfinite(length)) return;
            const int32_t steps = std::clamp(static_cast<int32_t>(2 * length), 2, 4 * kMaxWindowSide);
            int64_t last = -1;
            for (int32_t i = 0; i <= steps; ++i) {
                const double u = double(i) / steps, v = 1 - u;
                const double w[4] = {v * v * v, 3 * u * v * v, 3 * u * u * v, u * u * u};
                double x = 0, y = 0;
                for (size_t k = 0; k < 4; ++k) {
                    x += w[k] * p[k][0];
                    y += w[k] * p[k][1];
                }
                if (!(x >= 0 && y >= 0 && x < composition->width() && y < composition->height())) continue;
                const int64_t pixel = int64_t(y) * composition->width() + int64_t(x);
                if (pixel == last) continue;
                last = pixel;
                uint8_t* q = halvorsk::PortPixels(composition->port()) +
                             static_cast<size_t>(int64_t(y)) * static_cast<size_t>(composition->rowBytes()) +
                             static_cast<size_t>(int64_t(x)) * 4;
                for (size_t c = 0; c < 3; ++c)
                    q[c + 1] = static_cast<uint8_t>((q[c + 1] + tint[c] + 1) / 2);
            }
        };
        for (int32_t r = 0; r < mesh.rows; ++r) {
            for (int32_t c = 0; c < mesh.columns; ++c) {
                if (c + 1 < mesh.columns) curve(at(r, c), 2, at(r, c + 1), 4); // right, then left
                if (r + 1 < mesh.rows) curve(at(r, c), 3, at(r + 1, c), 1);    // down, then up
            }
        }
    }

    // A dot of 3 x 3 window pixels at every vertex (v x width + h), the
    // host's, drawn after the effect's drawing.
    std::vector<int32_t> VertexPointPixels(const MeshFileData& mesh) const {
        std::vector<int32_t> dots;
        for (const MeshFileData::Vertex& v : mesh.vertices) {
            double x = v[0] * layer.width(), y = v[1] * layer.height();
            composition->LayerToWindow(x, y);
            const int32_t h = static_cast<int32_t>(std::floor(x)), vv = static_cast<int32_t>(std::floor(y));
            for (int32_t dy = -1; dy <= 1; ++dy) {
                for (int32_t dx = -1; dx <= 1; ++dx) {
                    if (h + dx < 0 || vv + dy < 0 || h + dx >= composition->width() ||
                        vv + dy >= composition->height()) {
                        continue;
                    }
                    dots.push_back((vv + dy) * composition->width() + h + dx);
                }
            }
        }
        return dots;
    }
};

Session::Session(const SessionOptions& options) : impl_(std::make_unique<Impl>()) {
    Impl& s = *impl_;
    s.self = this;
    s.options = options;
    minihost::Language language =
        minihost::ParseLanguage(options.language).value_or(minihost::LanguageFromEnvironment());
    s.host = std::make_unique<minihost::HostSession>(options.modulePath.string(), language);
    s.effect = minihost::Effect::Open(*s.host);
    s.instance = std::make_unique<Instance>(s.effect);
    s.plate = std::make_unique<PlateFrames>(options.input.string(), options.plateOffset); // read as render reads it

    bool projectRead = false;
    if (!options.project.empty()) {
        std::error_code ec;
        if (fs::exists(options.project, ec)) {
            projectRead = true;
            s.info = minihost::LoadProject(options.project, *s.instance);
            s.best = s.savedBest = s.info.best;
            s.soft = s.savedSoft = s.info.softSelection;
            s.savedRate = s.info.frameRate;
            s.savedRange = s.info.range;
        } else
            s.instance->SetSlider(ParamQuality, kNewWorkQuality);
        s.info.layer = minihost::RelativeLayerPath(options.input, options.project);
        s.exportBase = options.project.parent_path() / (options.project.stem().string() + "-frame-");
    } else {
        s.instance->SetSlider(ParamQuality, kNewWorkQuality);
        s.exportBase = options.input.parent_path() / (PlateStem(options.input.string()) + "-lattifold-");
    }
    // A new project keeps the movie's own rate.
    if (!projectRead && s.plate->plate().MovieFrameRate() > 0)
        s.info.frameRate = s.savedRate = s.plate->plate().MovieFrameRate();
    if (!(s.info.frameRate > 0) || !std::isfinite(s.info.frameRate)) s.info.frameRate = s.savedRate = 24;
    if (const auto frames = s.plate->Frames()) {
        // A plate sets the shot's range when the project has none; opening it
        // changes nothing the project file holds.
        if (!s.info.range)
            s.info.range = s.savedRange =
                minihost::FrameRange{static_cast<int32_t>(frames->first), static_cast<int32_t>(frames->last)};
        // The timeline starts at the plate's first frame.
        s.time = s.SnapTime(static_cast<double>(frames->first) / s.info.frameRate);
    }
    s.ShowPlateFrame(s.time);

    s.NewCompositionWindow(std::min(s.layer.width(), kMaxWindowSide), std::min(s.layer.height(), kMaxWindowSide));
    // The mesh stored on the sliders' grid, as the effect draws it: its panel
    // names the stored mesh's grid (a new one's is a single cell).
    if (s.instance->MeshKeyframeTimes().empty()) {
        const std::vector<uint8_t> stored = s.instance->MeshAt(s.time).Stored();
        const MeshFileData mesh = FromStoredForm(stored.data(), stored.size(), "the mesh");
        const MeshFileData grid = s.GridMesh();
        if (mesh.rows != grid.rows || mesh.columns != grid.columns) s.WriteMesh(grid);
    }
    s.saved = s.Take();
    EventRecord event = s.controls.NewEvent(EventNewContext);
    s.Deliver([&](const minihost::EventTarget& target) {
        minihost::EventResult r;
        r.error = minihost::DeliverEvent(target, s.controls, event);
        return r;
    });
}

Session::~Session() = default;

// The sliders' ranges as the module declared them, so the page copies none.
nlohmann::json SliderRanges(const minihost::Instance& instance) {
    nlohmann::json ranges = nlohmann::json::object();
    const std::pair<int32_t, const char*> sliders[] = {
        {ParamRows, "rows"}, {ParamColumns, "columns"}, {ParamQuality, "quality"}};
    for (const auto& [position, name] : sliders) {
        const HostSliderDef& slider = instance.definition(position).u.slider;
        ranges[name] = {{"min", slider.validMin}, {"max", slider.validMax}};
    }
    return ranges;
}

nlohmann::json Session::State() const {
    const Impl& s = *impl_;
    const std::vector<double> keys = s.instance->MeshKeyframeTimes();
    nlohmann::json plate = nullptr;
    if (const auto frames = s.plate->Frames()) {
        const double start = frames->first / s.info.frameRate, end = frames->last / s.info.frameRate;
        plate = {{"first", frames->first},   {"last", frames->last},
                 {"start", start},           {"end", end},
                 {"frame", s.shown->number}, {"file", fs::path(s.shown->name).filename().string()}};
    }
    nlohmann::json easings = nlohmann::json::array();
    for (double k : keys)
        easings.push_back(minihost::EasingName(s.instance->MeshKeyframeEasing(k)));
    const minihost::FrameRange range = s.Range();
    const double duration = std::min(kMaxTime, range.last / s.info.frameRate);
    const minihost::View& view = s.composition->view();
    return {
        {"time", s.time},
        {"rows", s.instance->SliderAt(ParamRows, s.time)},
        {"columns", s.instance->SliderAt(ParamColumns, s.time)},
        {"quality", s.instance->SliderAt(ParamQuality, s.time)},
        {"best", s.best},
        {"zoom", view.zoom},
        {"panX", view.panX},
        {"panY", view.panY},
        {"window", {{"width", s.composition->width()}, {"height", s.composition->height()}}},
        {"layer", {{"width", s.layer.width()}, {"height", s.layer.height()}}},
        {"keyframes", keys},
        {"sliders", SliderRanges(*s.instance)},
        {"frameRate", s.info.frameRate},
        {"duration", duration},
        {"range", {{"first", range.first}, {"last", range.last}}},
        {"canUndo", !s.undo.empty()},
        {"canRedo", !s.redo.empty()},
        {"project",
         s.options.project.empty() ? nlohmann::json(nullptr) : nlohmann::json(s.options.project.filename().string())},
        {"version", s.PageVersion()},
        {"unsaved", s.dirty},
        {"selection", SelectionJson(s.mirror.selection())},
        {"active", s.ActiveJson()},
        {"before", s.showBefore},
        {"points", s.showPoints},
        {"ghosts", s.showGhosts},
        {"playing", s.playing},
        {"overlay", s.contrastOverlay ? "contrast" : "effect"},
        {"overlayOpacity", s.overlayOpacity},
        {"easings", easings},
        {"soft", {{"on", s.soft.on}, {"radius", s.soft.radius}}},
        // The plate's frames (output frame numbers, and their times), and the plate frame shown.
        {"plate", plate},
    };
}

EventAnswer Session::Event(const EventRequest& e) {
    Impl& s = *impl_;
    const int16_t h = Clamp16(e.x), v = Clamp16(e.y);
    const uint32_t mods = ModifierBits(e);
    EventAnswer answer;
    // One gesture at a time: one that another page left going (its tab
    // closed, or lost its release) ends where it was, as a release there.
    if (e.type == EventType::Down) {
        const std::string here = s.page;
        std::optional<std::string> other;
        for (const auto& [id, p] : s.parked)
            if (p.pointer && p.pointer->dragging()) other = id;
        if (other) {
            s.SwitchTo(*other);
            EventRequest up;
            up.type = EventType::Up;
            up.x = s.lastH;
            up.y = s.lastV;
            Event(up);
            s.SwitchTo(here);
        }
    }
    if (e.type == EventType::Down || e.type == EventType::Drag) {
        s.lastH = h;
        s.lastV = v;
    }
    // What a mouse event draws is XOR drawing over the window as it stands,
    // which need not be the picture the page shows; the window is drawn
    // afresh (frame, then the effect's whole drawing) before it is shown next.
    if (e.type != EventType::Move) s.WindowChanged();
    switch (e.type) {
    case EventType::Move: {
        if (s.pointer->dragging()) break;
        auto r = s.Deliver([&](const minihost::EventTarget& t) { return s.pointer->Cursor(t, h, v, mods); });
        s.cursor = r.cursor;
        answer.handled = r.handled;
        break;
    }
    case EventType::Down: {
        if (!e.shift && !e.option && !e.command) s.ActivateNearestSelected(h, v);
        s.gestureStart = s.Take();
        s.selectedBeforeDown = s.mirror.selection();
        s.Follow(e, h, v);
        auto r = s.Deliver([&](const minihost::EventTarget& t) { return s.pointer->MouseDown(t, h, v, mods); });
        answer.handled = r.handled;
        // The grab step follows at once, at the press itself, as a host's own
        // mouse tracking would: it fixes the grab offset where the user pressed,
        // and it sets the active position that the next draw checks the edit
        // state against (a draw before it would drop the selection).
        if (s.pointer->dragging()) {
            s.Deliver([&](const minihost::EventTarget& t) { return s.pointer->Drag(t, h, v, mods, false); });
        }
        s.BeginSoftDrag();
        if (!s.pointer->dragging()) {
            s.Record(std::move(*s.gestureStart));
            s.gestureStart.reset();
        }
        break;
    }
    case EventType::Drag:
    case EventType::Up: {
        bool last = e.type == EventType::Up;
        if (s.pointer->dragging()) {
            minihost::ParamState kept = s.instance->Snapshot();
            s.Deliver([&](const minihost::EventTarget& t) { return s.pointer->Drag(t, h, v, mods, last); });
            s.FollowSoftDrag();
            answer.refused = s.RefusedFrame();
            if (!answer.refused.empty()) {
                s.instance->Restore(std::move(kept));
                s.FrameChanged();
            }
            s.mirror.Dragged(s.GridMesh());
            answer.handled = true;
        }
        if (last) s.softDrag.reset();
        if (last && s.gestureStart) {
            s.Record(std::move(*s.gestureStart));
            s.gestureStart.reset();
        }
        break;
    }
    }
    answer.cursor = s.cursor;
    return answer;
}

void Session::SetParams(const ParamsRequest& p) {
    Impl& s = *impl_;
    Snapshot before = s.Take();
    auto slider = [&](int32_t position, const std::optional<int32_t>& value) {
        if (!value) return;
        // An animated slider gets a keyframe here; a constant one a new constant.
        if (s.instance->SliderKeyframes(position).empty())
            s.instance->SetSlider(position, *value);
        else
            s.instance->SetSliderKeyframe(position, s.time, *value);
        s.FrameChanged();
    };
    slider(ParamRows, p.rows);
    slider(ParamColumns, p.columns);
    slider(ParamQuality, p.quality);
    if (p.best && *p.best != s.best) {
        s.best = *p.best;
        s.FrameChanged();
    }
    if (p.soft || p.softRadius) {
        if (p.soft) s.soft.on = *p.soft;
        if (p.softRadius) s.soft.radius = *p.softRadius;
        s.WindowChanged();
    }
    if (p.time) {
        double t = s.SnapTime(*p.time);
        if (t != s.time) {
            s.ShowPlateFrame(t);
            s.time = t;
            s.FrameChanged();
        }
    }
    s.Record(std::move(before));
    // The settings are saved too, though undo does not keep them.
    s.UpdateDirty(s.last);
}

void Session::SetView(const ViewRequest& v) {
    Impl& s = *impl_;
    int32_t width = v.width.value_or(s.composition->width());
    int32_t height = v.height.value_or(s.composition->height());
    if (width != s.composition->width() || height != s.composition->height()) {
        s.NewCompositionWindow(width, height);
    }
    minihost::View view = s.composition->view();
    if (v.zoom) view.zoom = *v.zoom;
    if (v.panX) view.panX = *v.panX;
    if (v.panY) view.panY = *v.panY;
    if (v.before) s.showBefore = *v.before;
    if (v.points) s.showPoints = *v.points;
    if (v.ghosts) s.showGhosts = *v.ghosts;
    if (v.playing) s.playing = *v.playing;
    if (v.contrastOverlay) s.contrastOverlay = *v.contrastOverlay;
    if (v.overlayOpacity) s.overlayOpacity = *v.overlayOpacity;
    s.composition->SetView(view);
    s.ViewChanged();
}

void Session::Keyframe(double time, bool set) {
    Impl& s = *impl_;
    double t = s.SnapTime(time);
    Snapshot before = s.Take();
    if (set) {
        MeshValue value = s.instance->MeshAt(t);
        s.instance->SetMeshKeyframe(s.KeyNear(t).value_or(t), value.get());
    } else {
        std::optional<double> key = s.KeyNear(t);
        if (!key) throw Refused("there is no mesh keyframe at that time");
        // The last keyframe's value stays as the constant mesh.
        if (s.instance->MeshKeyframeTimes().size() == 1) {
            MeshValue value = s.instance->MeshAt(*key);
            s.instance->ClearMeshKeyframes();
            s.instance->SetMesh(value.get(), 0);
        } else {
            s.instance->RemoveMeshKeyframe(*key);
        }
    }
    s.FrameChanged();
    s.Record(std::move(before));
}

void Session::Ease(double time, minihost::Easing easing) {
    Impl& s = *impl_;
    const std::optional<double> key = s.KeyNear(s.SnapTime(time));
    if (!key) throw Refused("there is no mesh keyframe at that time");
    Snapshot before = s.Take();
    s.instance->SetMeshKeyframeEasing(*key, easing);
    s.FrameChanged();
    s.Record(std::move(before));
}

void Session::MoveKeyframe(double from, double to) {
    Impl& s = *impl_;
    const std::optional<double> key = s.KeyNear(s.SnapTime(from));
    if (!key) throw Refused("there is no mesh keyframe at that time");
    const double target = s.SnapTime(to);
    const int32_t ticks = minihost::SecondsToTicks(target);
    for (double k : s.instance->MeshKeyframeTimes()) {
        if (k == *key) continue;
        // Keys keep their order: none may pass another or land on it.
        if ((k < *key) != (minihost::SecondsToTicks(k) < ticks) || minihost::SecondsToTicks(k) == ticks)
            throw Refused("a keyframe cannot pass or meet another");
    }
    Snapshot before = s.Take();
    s.instance->MoveMeshKeyframe(*key, target);
    s.FrameChanged();
    s.Record(std::move(before));
}

void Session::CopyKeyframe(double time) {
    Impl& s = *impl_;
    const double t = s.SnapTime(time);
    const std::optional<double> key = s.KeyNear(t);
    s.clipboard.emplace(s.instance->MeshAt(key.value_or(t)).Stored(),
                        key ? s.instance->MeshKeyframeEasing(*key) : minihost::Easing::Linear);
}

void Session::PasteKeyframe(double time) {
    Impl& s = *impl_;
    if (!s.clipboard) throw Refused("no keyframe has been copied");
    const double t = s.SnapTime(time);
    const double at = s.KeyNear(t).value_or(t);
    Snapshot before = s.Take();
    const MeshValue value(s.effect, s.effect->UnflattenValue(s.clipboard->first));
    s.instance->SetMeshKeyframe(at, value.get());
    s.instance->SetMeshKeyframeEasing(at, s.clipboard->second);
    s.FrameChanged();
    s.Record(std::move(before));
}

void Session::SetTimeline(const TimelineRequest& request) {
    Impl& s = *impl_;
    const double rate = request.frameRate.value_or(s.info.frameRate);
    const minihost::FrameRange shown = s.Range();
    const minihost::FrameRange range{request.first.value_or(shown.first), request.last.value_or(shown.last)};
    if (range.last < range.first) throw Refused("the last frame comes before the first");
    if (range.last / rate > kMaxTime) throw Refused("the range ends past the timeline's 3600 seconds");
    s.info.frameRate = rate;
    s.info.range = range;
    const double t = s.SnapTime(s.time);
    if (t != s.time) {
        s.time = t;
        s.FrameChanged();
    }
    s.WindowChanged();
    s.UpdateDirty(s.last);
}

namespace {

// Vertex (r, c) of the undistorted lattice of rows x columns cells: handles a
// third of the way along each edge, so every edge is a straight line.
MeshFileData::Vertex LatticeVertex(int32_t r, int32_t c, int32_t rows, int32_t columns) {
    const float cellX = 1.0f / static_cast<float>(columns), cellY = 1.0f / static_cast<float>(rows);
    const float x = static_cast<float>(c) / static_cast<float>(columns);
    const float y = static_cast<float>(r) / static_cast<float>(rows);
    const float up = r == 0 ? y : y - cellY / 3, down = r == rows ? y : y + cellY / 3;
    const float left = c == 0 ? x : x - cellX / 3, right = c == columns ? x : x + cellX / 3;
    return {x, y, x, up, right, y, x, down, left, y};
}

} // namespace

void Session::Reset() {
    Impl& s = *impl_;
    MeshFileData mesh = s.GridMesh();
    for (int32_t r = 0; r < mesh.rows; ++r) {
        for (int32_t c = 0; c < mesh.columns; ++c) {
            mesh.vertices[static_cast<size_t>(r * mesh.columns + c)] =
                LatticeVertex(r, c, mesh.rows - 1, mesh.columns - 1);
        }
    }
    Snapshot before = s.Take();
    s.WriteMesh(mesh);
    s.Record(std::move(before));
}

void Session::ResetSelected() {
    Impl& s = *impl_;
    const std::vector<GridVertex> selected = s.mirror.selection();
    if (selected.empty()) throw Refused("no vertex is selected");
    MeshFileData mesh = s.GridMesh();
    for (const GridVertex& v : selected) {
        if (!Impl::OnGrid(mesh, v)) continue;
        mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)] =
            LatticeVertex(v.row, v.column, mesh.rows - 1, mesh.columns - 1);
    }
    Snapshot before = s.Take();
    if (s.WriteMesh(mesh)) s.Reselect(selected);
    s.Record(std::move(before));
}

void Session::SelectBox(double x0, double y0, double x1, double y1, BoxMode mode) {
    Impl& s = *impl_;
    if (s.pointer->dragging()) throw Refused("a gesture is in progress");
    const MeshFileData mesh = s.GridMesh();
    const double left = std::min(x0, x1), right = std::max(x0, x1), top = std::min(y0, y1), bottom = std::max(y0, y1);
    // What the selection was before the press that began the box: a press on
    // nothing drops it (no modifier, option) or keeps it (shift).
    std::vector<GridVertex> wanted = mode == BoxMode::Replace ? std::vector<GridVertex>{} : s.selectedBeforeDown;
    for (int32_t r = 0; r < mesh.rows; ++r) {
        for (int32_t c = 0; c < mesh.columns; ++c) {
            const auto& p = mesh.vertices[static_cast<size_t>(r * mesh.columns + c)];
            double x = static_cast<float>(p[0] * static_cast<float>(s.layer.width()));
            double y = static_cast<float>(p[1] * static_cast<float>(s.layer.height()));
            s.composition->LayerToWindow(x, y);
            if (x < left || x > right || y < top || y > bottom) continue;
            const GridVertex v{r, c};
            const auto found = std::find(wanted.begin(), wanted.end(), v);
            if (mode == BoxMode::Remove && found != wanted.end()) wanted.erase(found);
            if (mode != BoxMode::Remove && found == wanted.end()) wanted.push_back(v);
        }
    }
    Snapshot before = s.Take();
    // A shift-click takes a selected vertex out and puts another in.
    std::vector<GridVertex> toggle;
    for (const GridVertex& v : s.mirror.selection()) {
        if (std::find(wanted.begin(), wanted.end(), v) == wanted.end()) toggle.push_back(v);
    }
    for (const GridVertex& v : wanted) {
        if (!s.mirror.Selected(v)) toggle.push_back(v);
    }
    for (const GridVertex& v : toggle)
        s.ClickVertex(mesh, v, true);
    s.Record(std::move(before));
}

void Session::SetVertex(const VertexRequest& request) {
    Impl& s = *impl_;
    if (!s.mirror.active()) throw Refused("no vertex is selected");
    const GridVertex v = s.mirror.activeVertex();
    const std::vector<GridVertex> selected = s.mirror.selection();
    MeshFileData mesh = s.GridMesh();
    if (!Impl::OnGrid(mesh, v)) throw Refused("no vertex is selected");
    auto& vertex = mesh.vertices[static_cast<size_t>(v.row * mesh.columns + v.column)];
    if (request.points[0]) {
        // The handles the request leaves out keep their offsets from the point.
        const float dx = static_cast<float>((*request.points[0])[0] / s.layer.width()) - vertex[0];
        const float dy = static_cast<float>((*request.points[0])[1] / s.layer.height()) - vertex[1];
        for (int k = 1; k < 5; ++k) {
            if (request.points[k]) continue;
            vertex[size_t(2 * k)] += dx;
            vertex[size_t(2 * k + 1)] += dy;
        }
    }
    for (int k = 0; k < 5; ++k) {
        if (!request.points[k]) continue;
        vertex[size_t(2 * k)] = static_cast<float>((*request.points[k])[0] / s.layer.width());
        vertex[size_t(2 * k + 1)] = static_cast<float>((*request.points[k])[1] / s.layer.height());
    }
    s.WriteChecked(mesh, selected);
}

void Session::TransformSelection(const TransformRequest& request) {
    Impl& s = *impl_;
    const std::vector<GridVertex> selected = s.mirror.selection();
    MeshFileData mesh = s.GridMesh();
    std::vector<size_t> at;
    for (const GridVertex& v : selected) {
        if (Impl::OnGrid(mesh, v)) at.push_back(static_cast<size_t>(v.row * mesh.columns + v.column));
    }
    if (at.empty()) throw Refused("no vertex is selected");
    // In layer pixels, where a turn keeps its angles whatever the layer's shape.
    const double w = s.layer.width(), h = s.layer.height();
    double cx = 0, cy = 0;
    for (const size_t i : at) {
        cx += mesh.vertices[i][0] * w;
        cy += mesh.vertices[i][1] * h;
    }
    cx /= double(at.size());
    cy /= double(at.size());
    const double zoom = s.composition->view().zoom;
    const double a = request.degrees * std::numbers::pi / 180, c = std::cos(a) * request.scale,
                 sn = std::sin(a) * request.scale;
    for (const size_t i : at) {
        auto& vertex = mesh.vertices[i];
        for (size_t k = 0; k < 5; ++k) {
            const double x = vertex[2 * k] * w - cx, y = vertex[2 * k + 1] * h - cy;
            vertex[2 * k] = static_cast<float>((cx + c * x - sn * y + request.dx / zoom) / w);
            vertex[2 * k + 1] = static_cast<float>((cy + sn * x + c * y + request.dy / zoom) / h);
        }
    }
    s.WriteChecked(mesh, selected);
}

void Session::Undo() {
    Impl& s = *impl_;
    if (s.undo.empty()) return;
    s.redo.push_back(s.Take());
    Snapshot back = std::move(s.undo.back());
    s.undo.pop_back();
    s.UpdateDirty(back);
    s.Restore(back);
}

void Session::Redo() {
    Impl& s = *impl_;
    if (s.redo.empty()) return;
    s.undo.push_back(s.Take());
    Snapshot forward = std::move(s.redo.back());
    s.redo.pop_back();
    s.UpdateDirty(forward);
    s.Restore(forward);
}

HistoryUse Session::History() const {
    const Impl& s = *impl_;
    HistoryUse use;
    std::set<const std::vector<uint8_t>*> buffers;
    auto count = [&](const StoredMesh& mesh) {
        if (mesh && buffers.insert(mesh.get()).second) use.meshBytes += mesh->size();
    };
    for (const auto* steps : {&s.undo, &s.redo}) {
        use.steps += steps->size();
        for (const Snapshot& step : *steps) {
            count(step.mesh);
            for (const auto& [t, mesh] : step.meshKeys)
                count(mesh);
        }
    }
    use.meshBuffers = buffers.size();
    return use;
}

fs::path Session::Save() {
    Impl& s = *impl_;
    if (s.options.project.empty()) throw Refused("no project file: start the editor with --project FILE");
    s.info.best = s.best;
    s.info.softSelection = s.soft;
    minihost::SaveProject(s.options.project, *s.instance, s.info);
    s.saved = s.Take();
    s.savedSoft = s.soft;
    s.savedBest = s.best;
    s.savedRate = s.info.frameRate;
    s.savedRange = s.info.range;
    s.dirty = false;
    return s.options.project;
}

fs::path Session::Export() {
    Impl& s = *impl_;
    char frame[32];
    // A float layer exports float: OpenEXR, half where the input was.
    std::snprintf(frame, sizeof frame, s.layer.floating() ? "%04ld.exr" : "%04ld.png",
                  std::lround(s.time * s.info.frameRate));
    fs::path file = s.exportBase;
    file += frame;
    std::error_code ec;
    if (fs::equivalent(file, s.options.input, ec) || fs::equivalent(file, s.shown->name, ec) ||
        (!s.options.project.empty() && fs::equivalent(file, s.options.project, ec))) {
        throw Refused("the export would overwrite " + file.filename().string());
    }
    s.Render();
    ::Placement placement{s.frame.offsetX,  s.frame.offsetY,  s.layer.width(),
                          s.layer.height(), s.layerInfo.half, s.layerInfo.bits};
    WritePicture(file.string(), s.frame.image, placement);
    return file;
}

const fs::path& Session::ProjectFile() const { return impl_->options.project; }

void Session::SetRenderWatch(std::function<void(const nlohmann::json*)> watch) {
    impl_->renderWatch = std::move(watch);
}

uint64_t Session::Version() const { return impl_->PageVersion(); }

uint64_t Session::ProjectVersion() const { return impl_->projectVersion; }

void Session::UsePage(const std::string& page) {
    if (!page.empty()) impl_->SwitchTo(page);
}

const std::string& Session::Page() const { return impl_->page; }

int32_t Session::FrameScale() const { return minihost::Factor(impl_->frameResolution); }

DrawTiming Session::LastDrawTiming() const { return impl_->drawTiming; }

RgbImage Session::WindowPicture() {
    Impl& s = *impl_;
    s.DrawComposition();
    const auto start = std::chrono::steady_clock::now();
    RgbImage picture = ToRgb(*s.composition);
    s.drawTiming.pictureMs = MsSince(start);
    return picture;
}

RgbImage Session::WindowPixels() {
    Impl& s = *impl_;
    s.DrawComposition();
    const auto start = std::chrono::steady_clock::now();
    const Window& window = *s.composition;
    RgbImage picture;
    picture.width = window.width();
    picture.height = window.height();
    picture.channels = 4;
    picture.alphaFirst = true;
    const size_t rowBytes = size_t(picture.width) * 4;
    picture.rgb.resize(rowBytes * size_t(picture.height));
    for (int32_t y = 0; y < picture.height; ++y) {
        std::memcpy(picture.rgb.data() + size_t(y) * rowBytes, window.pixels() + size_t(y) * size_t(window.rowBytes()),
                    rowBytes);
    }
    s.drawTiming.pictureMs = MsSince(start);
    return picture;
}

RgbImage Session::ControlsPicture() {
    Impl& s = *impl_;
    if (s.controlsDrawn != s.projectVersion) {
        s.controls.Clear();
        HostRect16 frame{0, 0, kControlHeight, kControlWidth};
        s.Deliver([&](const minihost::EventTarget& t) {
            return s.controlsPointer.DrawControl(t, ParamMesh, AreaMeshInfo, frame);
        });
        s.controlsDrawn = s.projectVersion;
    }
    return ToRgb(s.controls);
}

std::string Session::MeshJson() const {
    const Impl& s = *impl_;
    std::vector<uint8_t> stored = s.instance->MeshAt(s.time).Stored();
    MeshFileData mesh = FromStoredForm(stored.data(), stored.size(), "the mesh");
    return ToMeshJson(mesh, "the mesh");
}

} // namespace lattifold::editor
