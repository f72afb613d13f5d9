// Loading an effect module: its resources (read from the file, no code run),
// its registration record, and its entry point.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/registration.h"
#include "shell/host/host.h"

namespace minihost {

// A module that cannot be read or loaded; the message names the file and the fault.
class ModuleError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One resource of a module's ".hvrsrc" section.
struct Resource {
    std::string type; // "PIPL", "LSTR"
    int32_t id = 0;
    int32_t language = 0;
    std::vector<uint8_t> data;
};

// Reads the resources of the module file at `path` without loading it. Throws
// ModuleError when the file is not a 64-bit little-endian ELF file, has no
// ".hvrsrc" section, or any header, offset or size is out of bounds.
std::vector<Resource> ReadResources(const std::string& path);
// The same from the file's bytes; `path` only names the file in messages.
std::vector<Resource> ParseResources(std::span<const uint8_t> file, const std::string& path);

// Where the ".hvrsrc" section lies in the file's bytes. Throws as ReadResources.
struct FileRange {
    uint64_t offset = 0;
    uint64_t size = 0;
};
FileRange FindResourceSection(std::span<const uint8_t> file, const std::string& path);

// The first resource of that type, id and language; null when there is none.
const Resource* FindResource(const std::vector<Resource>& resources, std::string_view type, int32_t id,
                             int32_t language);

// A loaded module. Loading reads and checks the registration record first,
// then opens the file (RTLD_NOW | RTLD_LOCAL) and looks up the entry point the
// record names, which must be defined in the module's own file.
class Module {
public:
    static std::shared_ptr<Module> Load(const std::string& path);
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const std::string& path() const { return path_; }
    const Registration& registration() const { return registration_; }
    const std::vector<Resource>& resources() const { return resources_; }
    const Resource* FindResource(std::string_view type, int32_t id, int32_t language) const;
    EffectEntryPoint entryPoint() const { return entry_; }

    // Calls the entry point with this module as the current module of the
    // calling thread (the string service reads its tables) and the host
    // language of the services. Exceptions do not cross the call: the module's
    // code is C.
    HostError Call(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                   void* extra) const;

private:
    Module() = default;
    std::string path_;
    Registration registration_;
    std::vector<Resource> resources_;
    void* library_ = nullptr;
    EffectEntryPoint entry_ = nullptr;
};

} // namespace minihost
