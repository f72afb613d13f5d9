// Pieces of the string service, exposed for the service table and for tests.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/host/host.h"

namespace minihost {

// The English text of a key text: what follows the first "=".
std::string EnglishText(std::string_view key);
// "#{cr}" and carriage returns become "\n"; "{{*MSWindows*}}" and what follows it go.
std::string ApplyMarkup(std::string_view text);
// An "LSTR" resource: a big-endian count, then zero-terminated strings in the
// code page, kept in it. Nothing when it is damaged or not valid in the code page.
std::optional<std::vector<std::string>> ParseLocalizedStrings(std::span<const uint8_t> bytes, int32_t codePage);

void FillStringServices(HostInterfaceServices& services);

} // namespace minihost
