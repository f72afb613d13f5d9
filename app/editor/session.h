// One editing session: the effect instance, its composition and effect-controls
// windows, the view, the current time and the history of parameter changes.
//
// Not thread-safe: the effect's editing state is module-wide and expects one
// event at a time, so the server holds one lock around every call.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "minihost/instance.h"

namespace lattifold::editor {

struct SessionOptions {
    std::filesystem::path input;   // the plate: an image, a sequence or a movie
    long long plateOffset = 0;     // frame N shows plate frame N + the offset
    std::filesystem::path project; // empty: the session cannot save
    std::filesystem::path modulePath;
    std::string language;
};

enum class EventType { Down, Drag, Up, Move };

struct EventRequest {
    EventType type = EventType::Move;
    int32_t x = 0; // window pixels
    int32_t y = 0;
    bool shift = false, option = false, command = false;
};

struct EventAnswer {
    bool handled = false;
    int32_t cursor = 0;
    // Why the step was not kept (the mesh it would make is refused): the
    // mesh stays at the last step that was accepted. Empty when it was kept.
    std::string refused;
};

// Box selection: the vertices inside a window rectangle become the selection,
// join it or leave it.
enum class BoxMode { Replace, Add, Remove };

// New positions of points of the active vertex, in layer pixels.
struct VertexRequest {
    std::optional<std::array<double, 2>> points[5]; // point, up, right, down, left
};

// Moves the selected vertices, points and handles together, about their
// centre: shifted by (dx, dy) window pixels, scaled by `scale`, turned by
// `degrees` clockwise on screen.
struct TransformRequest {
    double dx = 0, dy = 0;
    double scale = 1;
    double degrees = 0;
};

struct ParamsRequest {
    std::optional<int32_t> rows, columns, quality;
    std::optional<bool> best;
    std::optional<double> time;
    // Soft selection: on or off, and its radius in layer pixels.
    std::optional<bool> soft;
    std::optional<double> softRadius;
};

struct ViewRequest {
    std::optional<double> zoom, panX, panY;
    std::optional<int32_t> width, height; // the window's size in pixels
    std::optional<bool> before;           // the layer unwarped, without the mesh
    std::optional<bool> points;           // a dot at every vertex
    std::optional<bool> ghosts;           // the previous and next keyframes' lattices, faintly
    std::optional<bool> playing;          // frames at the drag's reduced resolution
    // The mesh and marks drawn to show on any picture (true), or as the
    // effect draws them, inverted; and the opacity of the former, 0 to 1.
    std::optional<bool> contrastOverlay;
    std::optional<double> overlayOpacity;
};

// The shot's range in frames and its frame rate: the project's.
struct TimelineRequest {
    std::optional<double> frameRate;
    std::optional<int32_t> first, last;
};

// 8-bit RGB pixels (or 4 channels), rows tightly packed, ready for the PNG
// encoder or to be sent as they are.
struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    int channels = 3;
    // 4 channels in the window's own order, alpha first (WindowPixels).
    bool alphaFirst = false;
    std::vector<uint8_t> rgb;
};

// What undo and redo keep: their steps, and the distinct mesh buffers those
// hold with their bytes (steps share every keyframe an edit left unchanged).
struct HistoryUse {
    size_t steps = 0;
    size_t meshBuffers = 0;
    size_t meshBytes = 0;
};

// Where the last drawing of the composition window spent its time: the
// render (none when the frame was still valid), showing the frame at the
// view's zoom, the effect's drawing with the host's marks, and copying the
// window out as the picture sent.
struct DrawTiming {
    double renderMs = 0, viewMs = 0, marksMs = 0, pictureMs = 0;
};

// A request the session refuses as it stands (no project to save to, ...).
class Refused : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Session {
public:
    // Loads the module, the image and (when it exists) the project. Throws
    // std::runtime_error with a message for the user.
    explicit Session(const SessionOptions& options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    nlohmann::json State() const;
    EventAnswer Event(const EventRequest& event);
    void SetParams(const ParamsRequest& params);
    void SetView(const ViewRequest& view);
    void Keyframe(double time, bool set);
    // The easing of the mesh keyframe within half a frame of `time` (refused
    // when there is none); one undo step.
    void Ease(double time, minihost::Easing easing);
    // Retimes the mesh keyframe within half a frame of `from` to `to`
    // (snapped to a frame); refused when it would pass or meet another. One
    // undo step.
    void MoveKeyframe(double from, double to);
    // Keeps the mesh keyframe at `time` (its mesh and easing; the mesh there
    // when no keyframe is), for PasteKeyframe to set at another time.
    void CopyKeyframe(double time);
    void PasteKeyframe(double time);
    void SetTimeline(const TimelineRequest& request);
    // The mesh at the present time back to the undistorted lattice of the
    // present grid; one undo step.
    void Reset();
    // Only the selected vertices, the effect's selection kept.
    void ResetSelected();
    void SelectBox(double x0, double y0, double x1, double y1, BoxMode mode);
    // A point given without its handles takes them along by its own offset,
    // as a drag does.
    void SetVertex(const VertexRequest& request);
    // One undo step; refused when nothing is selected.
    void TransformSelection(const TransformRequest& request);
    void Undo();
    void Redo();
    HistoryUse History() const;
    // Each returns the file written.
    std::filesystem::path Save();
    std::filesystem::path Export();

    // The project that save writes; empty when there is none.
    const std::filesystem::path& ProjectFile() const;

    // Called as a render of the frame begins, with the state then (nothing
    // changes it until the render ends), and with null as it ends; on the
    // rendering thread.
    void SetRenderWatch(std::function<void(const nlohmann::json* state)> watch);

    // Each page (a tab of the editor) has a composition window of its own:
    // its size, zoom and pan, the view switches (before, points, ghosts,
    // playing) and its mouse gesture. The project (parameters, keyframes,
    // time, the effect's selection, soft selection, undo) is one for all.
    // Serves page `page` from now on (its window made on its first use); ""
    // stays with the page served until now.
    void UsePage(const std::string& page);
    const std::string& Page() const;

    // Counts every change that alters the present page's window image.
    uint64_t Version() const;
    // The version of the last change that alters every page's window.
    uint64_t ProjectVersion() const;
    // Layer pixels per pixel of the frame last rendered: above 1 for the
    // reduced frames of a drag on a large layer.
    int32_t FrameScale() const;
    DrawTiming LastDrawTiming() const;
    RgbImage WindowPicture();
    // The window's pixels as it holds them, alpha first: a plain copy, for
    // the raw picture to be cut from without converting all of it.
    RgbImage WindowPixels();
    RgbImage ControlsPicture();
    // The mesh at the current time, as mesh JSON.
    std::string MeshJson() const;

    // Longest time the timeline may reach, in seconds.
    static constexpr double kMaxTime = 3600;
    static constexpr int32_t kMaxWindowSide = 8192;
    static constexpr double kMinZoom = 1.0 / 64, kMaxZoom = 64;
    static constexpr double kMaxPan = 30000;
    static constexpr uint8_t kSurroundGrey = 48;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace lattifold::editor
