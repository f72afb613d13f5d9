/*
 * Ties a loaded module to one host language: the constructor records the pair, and Call passes the
 * module each command under that language.
 */
#include "minihost/session.h"

namespace minihost {

HostSession::HostSession(const std::string& modulePath, Language language)
    : HostSession(Module::Load(modulePath), language) {}

HostSession::HostSession(std::shared_ptr<Module> module, Language language)
    : module_(std::move(module)), language_(language) {
    SetHostLanguage(language);
}

HostInput HostSession::MakeInput(HostEffectRef effect, HostHandle globalData) const {
    HostInput input{};
    input.effectReference = effect;
    input.globalData = globalData;
    input.inter = InterfaceServices();
    input.utils = UtilityServices();
    return input;
}

HostError HostSession::Call(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                            HostImage* outputImage, void* extra) const {
    // Set before each call, since another session may have set its own language meanwhile;
    // LoadStrings reads it to choose a table.
    SetHostLanguage(language_);
    return module_->Call(command, input, output, params, outputImage, extra);
}

} // namespace minihost
