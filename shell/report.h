// The string table and the one way the effect shows an error: below mesh/, ui/
// and the rest of shell/, so every layer can report without reaching upward.
#pragma once

#include "host/host.h"
#include "host/protocol.h"

enum StringIndex : int32_t {
    StrAbout = 0,
    StrRows = 1,
    StrColumns = 2,
    StrElasticity = 3,
    StrElasticityChoices = 4,
    StrDistortionMesh = 5,
    StrInfoFont = 6,
    StrInfoFontSize = 7,
    StrInfoFormat = 8,
    StrAllocationError = 9,
    StrBadParameter = 10,
    StrQuality = 11,
    StrCount = 12
};

constexpr int32_t StringResourceId = 4127;

struct GlobalData {
    void* strings; // the table LoadStrings gave
};

// Shows string `index` of the table through the host's message buffer.
void ReportError(HostInput* input, HostOutput* output, StringIndex index);

// The string `index` of the loaded table, or "" when none is loaded.
const char* GetEffectString(const HostInput* input, StringIndex index);
