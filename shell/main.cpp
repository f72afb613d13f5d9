// The dispatcher behind the exported `main`, and the global set-up and set-down.
#include <new>

#include "shell/handlers.h"
#include "ui/edit.h"

namespace {

// A command enters at EffectMain, is matched to its handler by Dispatch, and leaves as one result
// code, exceptions included. Global set-up loads the string table and keeps it in a GlobalData
// handle, which set-down uses to release the table before disposing of the handle itself. Set-down
// also drops state held outside that handle, such as the frame storage kept between renders.
constexpr int32_t kVersionMajor = 2;
constexpr int32_t kVersionMinor = 0;

// The one English text: no string table is available when it is needed.
constexpr const char* kInitializationFailed = "Lattifold could not be initialized.";

HostError Dispatch(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                   void* extra) {
    switch (command) {
    case CmdAbout: return HandleAbout(input, output, params, outputImage);
    case CmdGlobalSetup: return HandleGlobalSetup(input, output, params, outputImage);
    case CmdGlobalSetdown: return HandleGlobalSetdown(input, output, params, outputImage);
    case CmdParamsSetup: return HandleParamsSetup(input, output, params, outputImage);
    case CmdFrameSetup: return HandleFrameSetup(input, output, params, outputImage);
    case CmdRender: return HandleRender(input, output, params, outputImage);
    // The command alone tells what the extra record is, so this cast holds only under this case.
    case CmdEvent: return HandleEvent(input, output, params, outputImage, static_cast<EventRecord*>(extra));
    case CmdArbitraryData:
        return HandleArbitraryData(input, output, params, outputImage, static_cast<ArbitraryRecord*>(extra));
    // A code without a handler, such as 2, counts as success and leaves every record untouched.
    default: return ErrNone;
    }
}

} // namespace

extern "C" HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                                HostImage* outputImage, void* extra) noexcept {
    // Handlers release what they built before an exception reaches here; the
    // host only ever sees a code.
    return CodeOfExceptions([&] { return Dispatch(command, input, output, params, outputImage, extra); });
}

HostError HandleAbout(HostInput* input, HostOutput* output, HostParam*, HostImage*) {
    input->utils->FormatText(output->message, HostMessageLength, GetEffectString(input, StrAbout), kVersionMajor,
                             kVersionMinor);
    return ErrNone;
}

HostError HandleGlobalSetup(HostInput* input, HostOutput* output, HostParam*, HostImage*) {
    const HostInterfaceServices& inter = *input->inter;
    const HostUtilityServices& utils = *input->utils;
    void* const descriptor = const_cast<HostStringTableDescriptor*>(&StringTableDescriptor);
    // LoadStrings takes the descriptor from this variable and puts the loaded table in its place,
    // so the descriptor's own address is kept apart for the comparison on the failure path.
    void* table = descriptor;
    bool loaded = false;
    HostError result = inter.LoadStrings(&table, StringResourceId);
    if (result == ErrNone) {
        loaded = true;
        HostHandle global = utils.NewHandle(sizeof(GlobalData));
        if (global) {
            auto* data = static_cast<GlobalData*>(*global);
            *data = GlobalData{table};
            // Set in both records, because set-down looks in the output first and falls back on
            // the input.
            output->globalData = global;
            input->globalData = global;
            output->flags |= GlobalOutFlags | HostOutFlagFloatPixels;
            ResetEditState();
            output->version = EffectVersion;
            return ErrNone;
        }
        // The table is loaded here but has no handle to live in; `loaded` is true, so it is
        // released below.
        result = ErrOutOfMemory;
    }
    // A failed load may leave our own descriptor in the variable: that is not
    // the host's to release.
    if (loaded || (table && table != descriptor)) inter.ReleaseStrings(&table);
    output->flags |= FlagShowMessage;
    utils.CopyText(output->message, HostMessageLength, kInitializationFailed);
    return result;
}

HostError HandleGlobalSetdown(HostInput* input, HostOutput* output, HostParam*, HostImage*) {
    HostHandle global = output->globalData ? output->globalData : input->globalData;
    if (global && *global) {
        auto* data = static_cast<GlobalData*>(*global);
        void* table = data->strings;
        if (table) input->inter->ReleaseStrings(&table);
        data->strings = nullptr;
        input->utils->DisposeHandle(global);
    }
    // With both fields null, a repeated set-down on these records finds no handle and releases
    // nothing twice.
    output->globalData = nullptr;
    input->globalData = nullptr;
    // Runs even when there was no global handle, since this state does not depend on one.
    ClearEditState(input, output);
    ReleaseFrameStore();
    return ErrNone;
}
