// Project files (.lattifold): an instance's parameters and keyframes with the
// layer image's path and the frame rate, as JSON (docs/formats.md):
//
//   {"format": "lattifold-project", "version": 2,
//    "layer": "shot.png",                  // relative to the project file
//    "frameRate": 24,
//    "best": true,                         // optional, the editor's Best switch (default true)
//    "softSelection": {"on": true, "radius": 80}, // optional, the editor's soft selection
//    "range": {"first": 0, "last": 239},   // optional, the shot's frames
//    "parameters": {
//      "rows":    {"value": 7},
//      "columns": {"keyframes": [{"time": 0, "value": 7}, {"time": 1.5, "value": 9}]},
//      "quality": {"value": 8}},
//    "mesh": {"value": <mesh JSON>,
//             "keyframes": [{"time": 0, "value": <mesh JSON>},
//                           {"time": 2, "easing": "ease-in", "value": ...}, ...]}}
//
// Times are in seconds; a mesh keyframe's "easing" (minihost::Easing's names)
// is written only when it is not linear. Mesh values are mesh JSON (minihost/mesh_json.h), whose
// numbers read back to the same bits; a mesh holding NaN or infinity is kept
// as a string, base64 of its stored form, which is also how version 1 kept
// every mesh. Both versions load.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "shell/host/host.h"

namespace minihost {

class Instance;

// A project that cannot be read or written. what() names the file and what is
// wrong with it.
class ProjectError : public std::runtime_error {
public:
    ProjectError(const std::filesystem::path& file, const std::string& problem, HostError code = 0);
    const std::filesystem::path& file() const { return file_; }
    // The module's code when the module refused a value (a mesh it could not
    // read or copy), else 0.
    HostError code() const { return code_; }

private:
    std::filesystem::path file_;
    HostError code_;
};

// The editor's soft selection: when on, dragging a vertex takes the unselected
// vertices within `radius` layer pixels along, less the further they are.
struct SoftSelection {
    bool on = false;
    double radius = 100;
    static constexpr double kMaxRadius = 30000;
    friend bool operator==(const SoftSelection&, const SoftSelection&) = default;
};

// The shot's frames, first to last inclusive, at the project's rate; a
// plate's frames when one sets them.
struct FrameRange {
    int32_t first = 0;
    int32_t last = 0;
    friend bool operator==(const FrameRange&, const FrameRange&) = default;
};

struct ProjectInfo {
    // As stored: relative to the project file's folder (or absolute).
    std::filesystem::path layer;
    double frameRate = 24;
    // The editor's Best switch (the host's best quality); "best" in the file.
    // On unless the file says otherwise: a final render is filtered.
    bool best = true;
    // The editor's soft selection; "softSelection" in the file, written only
    // when it differs from the defaults.
    SoftSelection softSelection = SoftSelection();
    // The shot's range; "range": {"first": F, "last": L} in the file, written
    // only when there is one (0 <= F <= L, L / frameRate within host time).
    std::optional<FrameRange> range = std::nullopt;
    // The layer resolved against the project file's folder.
    std::filesystem::path ResolvedLayer(const std::filesystem::path& projectFile) const;
};

// Writes the instance's parameters and keyframes. `info.layer` is stored as
// given; use RelativeLayerPath to make one relative. Atomic: a temporary file
// in the same folder, flushed to disk, then renamed over `file`. Throws
// ProjectError; the existing file is untouched on failure. What LoadProject
// would refuse is refused here too: an empty layer name or one holding NUL,
// a frame rate that is not in (0, 10000], a range load would refuse.
void SaveProject(const std::filesystem::path& file, const Instance& instance, const ProjectInfo& info);

// Reads a project into the instance. All or nothing: on any failure
// (unreadable, not JSON, wrong format or version, missing or mistyped fields,
// values out of range, bad base64, a mesh the module refuses) ProjectError is
// thrown and the instance keeps its previous values. The file is only read.
ProjectInfo LoadProject(const std::filesystem::path& file, Instance& instance);

// `layer` relative to the folder of `projectFile` (for ProjectInfo::layer).
std::filesystem::path RelativeLayerPath(const std::filesystem::path& layer, const std::filesystem::path& projectFile);

// Writes bytes to `file` atomically (temporary in the same folder, fsync,
// rename). Throws std::runtime_error naming the file.
void WriteFileAtomically(const std::filesystem::path& file, std::span<const uint8_t> bytes);

std::string EncodeBase64(std::span<const uint8_t> bytes);
// Throws std::invalid_argument on characters outside the alphabet or bad padding.
std::vector<uint8_t> DecodeBase64(const std::string& text);

} // namespace minihost
