// Declarations of the effect module as a whole (the protocol itself is in
// host/protocol.h, the string table and error reporting in report.h).
#pragma once

#include "report.h"

constexpr uint32_t EffectVersion = 0x00100000;
constexpr uint32_t GlobalOutFlags = 0x02008240;

// The dispatcher behind the exported entry point.
extern "C" HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                                HostImage* outputImage, void* extra) noexcept;
