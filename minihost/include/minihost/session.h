// A loaded module with the services and a host language, wired for calls:
// what a command or test needs to drive a module without setting up records
// by hand.
#pragma once

#include <memory>
#include <string>

#include "minihost/module.h"
#include "minihost/services.h"

namespace minihost {

class HostSession {
public:
    // Loads the module (throws ModuleError) and sets the host language.
    HostSession(const std::string& modulePath, Language language);
    explicit HostSession(std::shared_ptr<Module> module, Language language);

    const std::shared_ptr<Module>& module() const { return module_; }
    Language language() const { return language_; }

    // An input record with the services filled in, everything else zero.
    HostInput MakeInput(HostEffectRef effect = nullptr, HostHandle globalData = nullptr) const;
    // Calls the entry point in the session's language with the module current.
    HostError Call(int32_t command, HostInput* input, HostOutput* output, HostParam* params = nullptr,
                   HostImage* outputImage = nullptr, void* extra = nullptr) const;

private:
    std::shared_ptr<Module> module_;
    Language language_;
};

} // namespace minihost
