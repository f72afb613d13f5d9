// Texts in a Windows code page: the module's strings are in its language's
// code page; the host converts them to UTF-8 where it shows them, and the
// text drawing reads them in the code page the host set.
#include <iconv.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "minihost/core.h"

namespace halvorsk {
namespace {

std::atomic<int32_t> gTextCodePage{1252};

// Converts what it can; a byte it cannot becomes U+FFFD when `lenient`, or
// ends the conversion with nothing.
std::optional<std::string> Convert(std::string_view bytes, int32_t codePage, bool lenient) {
    const char* from = codePage == 932 ? "CP932" : "CP1252";
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::vector<char> chunk(256);
    char* in = const_cast<char*>(bytes.data());
    size_t inLeft = bytes.size();
    bool ok = true;
    while (ok) {
        char* to = chunk.data();
        size_t toLeft = chunk.size();
        const size_t r = iconv(cd, inLeft ? &in : nullptr, &inLeft, &to, &toLeft);
        out.append(chunk.data(), chunk.size() - toLeft);
        if (r != static_cast<size_t>(-1)) {
            if (inLeft == 0 && in != nullptr) {
                in = nullptr; // one more pass to flush the shift state
                continue;
            }
            break;
        }
        if (errno == E2BIG) continue;
        ok = lenient && (errno == EILSEQ || errno == EINVAL) && inLeft > 0;
        if (ok) {
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
        }
    }
    iconv_close(cd);
    if (!ok) return std::nullopt;
    return out;
}

bool LeadByte932(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

} // namespace

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int32_t codePage) {
    return Convert(bytes, codePage, false);
}

std::string CodePageToUtf8Shown(std::string_view bytes, int32_t codePage) {
    return Convert(bytes, codePage, true).value_or(std::string());
}

size_t CodePagePrefix(std::string_view bytes, size_t limit, int32_t codePage) {
    if (limit >= bytes.size()) return bytes.size();
    if (codePage != 932) return limit;
    size_t end = 0;
    for (size_t at = 0; at < limit;) {
        const size_t width = LeadByte932(static_cast<unsigned char>(bytes[at])) ? 2 : 1;
        if (at + width > limit) break;
        at += width;
        end = at;
    }
    return end;
}

void SetTextCodePage(int32_t codePage) { gTextCodePage.store(codePage); }
int32_t TextCodePage() { return gTextCodePage.load(); }

} // namespace halvorsk
