// Conversion of a module's texts, which are in its language's code page, to
// UTF-8 where the host shows them (the core library holds the conversions).
#pragma once

#include "minihost/core.h"

namespace minihost {

using halvorsk::CodePagePrefix;
using halvorsk::CodePageToUtf8;
using halvorsk::CodePageToUtf8Shown;

} // namespace minihost
