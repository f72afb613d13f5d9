// The text services. Formats come from resources, so they are interpreted
// here, directive by directive, and never handed to printf.
#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <string>

#include "minihost/services.h"
#include "text_codepage.h"
#include "text_format.h"

namespace minihost {
namespace {

// Writes `text` into the buffer, cut between two characters of the host
// language's code page when it does not fit (module texts are in it).
void Store(char* buffer, int32_t capacity, std::string_view text) {
    const size_t length = CodePagePrefix(text, static_cast<size_t>(capacity) - 1, HostCodePage());
    if (length > 0) // an empty view may have no address
        std::memcpy(buffer, text.data(), length);
    buffer[length] = '\0';
}

} // namespace

HostError VFormatText(char* buffer, int32_t capacity, const char* format, va_list args) {
    if (!buffer || capacity <= 0) return kHostErrParam;
    if (!format) {
        buffer[0] = '\0';
        return kHostErrParam;
    }
    std::string out;
    for (const char* p = format; *p;) {
        if (*p != '%') {
            out += *p++;
            continue;
        }
        if (p[1] == '%') {
            out += '%';
            p += 2;
        } else if (p[1] == 'd') {
            out += std::to_string(va_arg(args, int));
            p += 2;
        } else if ((p[1] == 'l' || p[1] == '1') && p[2] == 'd') {
            out += std::to_string(va_arg(args, int));
            p += 3;
        } else {
            out += *p++; // not a directive: the text stands as it is
        }
        if (out.size() >= static_cast<size_t>(capacity)) break; // the rest cannot show
    }
    Store(buffer, capacity, out);
    return 0;
}

HostError FormatText(char* buffer, int32_t capacity, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const HostError result = VFormatText(buffer, capacity, format, args);
    va_end(args);
    return result;
}

HostError CopyText(char* buffer, int32_t capacity, const char* text) {
    if (!buffer || capacity <= 0) return kHostErrParam;
    Store(buffer, capacity, text ? std::string_view(text) : std::string_view());
    return text ? 0 : kHostErrParam;
}

} // namespace minihost
