// Declarations of the effect module as a whole (the protocol itself is in
// host/protocol.h, the string table and error reporting in report.h).
#pragma once

#include <new>

#include "report.h"

constexpr uint32_t EffectVersion = 0x00100000;
constexpr uint32_t GlobalOutFlags = 0x02008240;

// The dispatcher behind the exported entry point.
extern "C" HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                                HostImage* outputImage, void* extra) noexcept;

// Runs `body`, which returns a code, so that no exception leaves it: an
// allocation that fails becomes ErrOutOfMemory and any other exception
// ErrBadParameter, and `failed` is given that code before it is returned. The
// one guard of the entry point and of the work run on the host's threads.
template <class Body, class Failed> HostError CodeOfExceptions(Body&& body, Failed&& failed) noexcept {
    HostError code;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        code = ErrOutOfMemory;
    } catch (...) {
        code = ErrBadParameter;
    }
    failed(code);
    return code;
}
template <class Body> HostError CodeOfExceptions(Body&& body) noexcept {
    return CodeOfExceptions(body, [](HostError) {});
}
