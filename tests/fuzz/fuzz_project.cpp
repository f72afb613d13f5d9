// Project files: anything on disk is read, refused with a ProjectError naming
// the file, and never changed.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "fuzz_host.h"
#include "minihost/project.h"

namespace {
// One scratch project a process, removed when the process ends.
struct ScratchFile {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("lattifold-fuzz-" + std::to_string(getpid()) + ".lattifold");
    ~ScratchFile() {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const ScratchFile scratch;
    const std::filesystem::path& file = scratch.path;
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    fuzzhost::Loaded& m = fuzzhost::Module();
    minihost::Instance instance(m.effect);
    bool loaded = false;
    try {
        minihost::LoadProject(file, instance);
        loaded = true;
    } catch (const minihost::ProjectError& e) {
        if (std::strstr(e.what(), file.c_str()) == nullptr) __builtin_trap(); // the error must name the file
    }
    std::ifstream in(file, std::ios::binary);
    const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (after.size() != size || std::memcmp(after.data(), data, size) != 0)
        __builtin_trap(); // loading wrote to the file
    if (loaded) {
        // What loads saves and loads again.
        minihost::SaveProject(file, instance, minihost::ProjectInfo{"layer.png", 24});
        minihost::Instance again(m.effect);
        minihost::LoadProject(file, again);
    }
    return 0;
}
