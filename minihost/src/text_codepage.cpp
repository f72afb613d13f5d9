/*
 * Converts module text to UTF-8 through iconv, reading code page 932 as CP932 and every other
 * number as CP1252. The result is empty when iconv has no such converter or the text is malformed.
 */
#include <iconv.h>

#include <cerrno>
#include <vector>

#include "text_codepage.h"

namespace minihost {

std::optional<std::string> CodePageToUtf8(std::string_view bytes, int32_t codePage) {
    const char* from = codePage == 932 ? "CP932" : "CP1252";
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return std::nullopt;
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
        // A full chunk (E2BIG) just means another pass; a bad or cut-short sequence ends the loop
        // and rejects the whole text.
        ok = errno == E2BIG;
    }
    iconv_close(cd);
    if (!ok)
        return std::nullopt;
    return out;
}

} // namespace minihost
