// Declarations shared by every part of the effect module: commands, error
// codes, the global record, the string table and error reporting.
#pragma once

#include "host/host.h"

enum Command : int32_t {
    CmdAbout = 0,
    CmdGlobalSetup = 1,
    CmdGlobalSetdown = 3,
    CmdParamsSetup = 4,
    CmdFrameSetup = 10,
    CmdRender = 11,
    CmdEvent = 15,
    CmdArbitraryData = 22
};

enum : HostError {
    ErrNone = 0,
    ErrCopyFailed = 3,
    ErrOutOfMemory = 4,
    ErrBadParameter = 516
};

constexpr uint32_t EffectVersion = 0x00100000;
constexpr uint32_t GlobalOutFlags = 0x02008240;
constexpr uint32_t FlagShowMessage = 0x100;
constexpr uint32_t FlagForceRerender = 0x20000; // output flag: a drag step changed nothing or failed

enum ParamIndex : int32_t {
    ParamLayer = 0,
    ParamRows = 1,
    ParamColumns = 2,
    ParamQuality = 3,
    ParamMesh = 4,
    ParamCount = 5
};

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
