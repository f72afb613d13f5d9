#include <dlfcn.h>
#include <link.h>

#include "minihost/module.h"
#include "minihost/services.h"

namespace minihost {

std::shared_ptr<Module> Module::Load(const std::string& path) {
    // Everything the record says is checked before any of the module's code runs.
    std::shared_ptr<Module> module(new Module());
    module->path_ = path;
    module->resources_ = ReadResources(path);
    module->registration_ = ReadRegistration(module->resources_, path);
    const std::string& entry = module->registration_.entryPoint;

    // A path without a slash would make dlopen search the library path.
    const std::string openPath = path.find('/') == std::string::npos ? "./" + path : path;
    dlerror();
    module->library_ = dlopen(openPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module->library_) {
        const char* why = dlerror();
        throw ModuleError(path + ": cannot be loaded: " + (why ? why : "unknown error"));
    }
    dlerror();
    void* symbol = dlsym(module->library_, entry.c_str());
    if (!symbol)
        throw ModuleError(path + ": the entry point '" + entry + "' named by the registration record is not defined");

    // dlsym also searches the module's dependencies: the symbol must come from
    // the module's own file, not a library it links (nor the host's own main).
    link_map* own = nullptr;
    link_map* holder = nullptr;
    Dl_info info{};
    if (dlinfo(module->library_, RTLD_DI_LINKMAP, &own) != 0 ||
        dladdr1(symbol, &info, reinterpret_cast<void**>(&holder), RTLD_DL_LINKMAP) == 0 || !own || holder != own)
        throw ModuleError(path + ": the entry point '" + entry + "' is not defined in the module itself" +
                          (info.dli_fname ? std::string(" but in ") + info.dli_fname : std::string()));
    module->entry_ = reinterpret_cast<EffectEntryPoint>(symbol);
    return module;
}

Module::~Module() {
    if (library_) dlclose(library_);
}

const Resource* Module::FindResource(std::string_view type, int32_t id, int32_t language) const {
    return minihost::FindResource(resources_, type, id, language);
}

HostError Module::Call(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                       void* extra) const {
    const ModuleScope scope(this);
    return entry_(command, input, output, params, outputImage, extra);
}

} // namespace minihost
