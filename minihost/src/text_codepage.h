// Conversion of a module's resource texts to UTF-8.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace minihost {

// Converts bytes in a Windows code page (1252, 932) to UTF-8; nothing when
// they are not valid in it.
std::optional<std::string> CodePageToUtf8(std::string_view bytes, int32_t codePage);

} // namespace minihost
