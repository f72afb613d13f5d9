// Image files from outside through the command's reader. The first byte picks
// the file's extension and the working depth; the rest is the file. It reads
// into a picture of the depth asked for, or is refused with a message naming
// the file. Run with -rss_limit_mb: a header is never trusted for more memory
// than its file can hold.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "failure.h"
#include "fuzz_process.h"
#include "image_io.h"

namespace {

constexpr const char* kExtensions[] = {".png", ".jpg", ".tif", ".exr", ".dpx", ".bmp", ".ppm", ".img"};
constexpr const char* kDepths[] = {"", "8", "16", "half", "float"};

minihost::Depth Expected(const std::string& depth, minihost::Depth file) {
    if (depth == "8") return minihost::Depth::Bits8;
    if (depth == "16") return minihost::Depth::Bits16;
    if (depth == "half" || depth == "float") return minihost::Depth::Float;
    return file;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzprocess::KeepReportsOnStderr();
    // Every file on the calling thread: OpenEXR's and the library's own worker
    // pools hand each small file's blocks out to threads, which under the
    // sanitizers turns a 2 KB file into seconds of work and reads as a hang.
    UseImageLibraryThreads(1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string extension = kExtensions[data[0] % std::size(kExtensions)];
    const std::string depth = kDepths[(data[0] >> 3) % std::size(kDepths)];
    const std::string path =
        (std::filesystem::temp_directory_path() / ("lattifold-fuzz-" + std::to_string(getpid()) + extension)).string();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    }
    try {
        PictureInfo info;
        const minihost::Image picture = ReadPicture(path, depth, &info);
        if (picture.width() < 1 || picture.height() < 1 || picture.width() > kMaxLayerSide ||
            picture.height() > kMaxLayerSide)
            __builtin_trap(); // a picture the host cannot place
        if (!depth.empty() && picture.depth() != Expected(depth, picture.depth()))
            __builtin_trap(); // not the depth asked for
    } catch (const Failure& e) {
        if (std::strncmp(e.what(), path.c_str(), path.size()) != 0)
            __builtin_trap(); // the message must name the file first
    }
    std::remove(path.c_str());
    return 0;
}
