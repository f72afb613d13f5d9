// The string table lookup and the one way the effect shows an error.
#include "shell/report.h"

const char* GetEffectString(const HostInput* input, StringIndex index) {
    if (!input || !input->globalData || !*input->globalData || !input->inter) return "";
    const auto* global = static_cast<const GlobalData*>(*input->globalData);
    if (!global->strings) return "";
    const char* text = input->inter->GetString(global->strings, index, 0, 0);
    return text ? text : "";
}

void ReportError(HostInput* input, HostOutput* output, StringIndex index) {
    if (!output) return;
    output->flags |= FlagShowMessage;
    // The text is the format, with no arguments: the table's messages hold no
    // conversions.
    input->utils->FormatText(output->message, HostMessageLength, GetEffectString(input, index));
}
