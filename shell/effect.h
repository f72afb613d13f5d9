// Declarations shared by every part of the effect module (the protocol
// itself is in host/protocol.h): the global record, the string table and error reporting.
#pragma once

#include "host/host.h"
#include "host/protocol.h"

constexpr uint32_t EffectVersion = 0x00100000;
constexpr uint32_t GlobalOutFlags = 0x02008240;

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

// The dispatcher behind the exported entry point.
extern "C" HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                                HostImage* outputImage, void* extra) noexcept;

// Shows string `index` of the table through the host's message buffer.
void ReportError(HostInput* input, HostOutput* output, StringIndex index);

// The string `index` of the loaded table, or "" when none is loaded.
const char* GetEffectString(const HostInput* input, StringIndex index);
