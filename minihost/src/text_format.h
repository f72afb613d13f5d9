/*
 * Declares the va_list formatter that FormatText in text.cpp wraps.
 */
#pragma once

#include <cstdarg>

#include "shell/host/host.h"

namespace minihost {

HostError VFormatText(char* buffer, int32_t capacity, const char* format, va_list args);

} // namespace minihost
