#include "frame_marker.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "atomic_file.h"
#include "failure.h"

namespace {

// What the marker holds for the frame as it is now; nothing when it is not a regular file.
std::optional<std::string> MarkerText(const std::string& frame) {
    struct stat info {};
    if (stat(frame.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return "lattifold frame " + std::to_string(info.st_ino) + " " + std::to_string(info.st_size) + " " +
           std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + "\n";
}

} // namespace

std::string FrameMarkerPath(const std::string& frame) {
    // For "out/f1.png" this gives "out/.f1.png.done"; a bare "f1.png" has an empty parent path, so
    // its marker stays relative too.
    const std::filesystem::path path(frame);
    std::string name = ".";
    name += path.filename().string();
    name += ".done";
    return (path.parent_path() / name).string();
}

bool FrameIsDone(const std::string& frame) {
    const std::optional<std::string> expected = MarkerText(frame);
    if (!expected) return false;
    std::ifstream marker(FrameMarkerPath(frame), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(marker), std::istreambuf_iterator<char>()};
    return text == *expected; // empty when there is no marker
}

void MarkFrameDone(const std::string& frame) {
    const std::optional<std::string> text = MarkerText(frame);
    struct stat info {};
    // A device or FIFO keeps nothing to skip next time: it has no marker.
    if (!text && stat(frame.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return;
    if (!text) Fail(frame + ": the frame written is not there");
    WriteFileAtomically(FrameMarkerPath(frame), std::vector<unsigned char>(text->begin(), text->end()));
}
