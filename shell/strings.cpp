// The effect's string table as the module carries it: the English texts as
// key texts, in code page 1252 like the English registration record; the
// localized tables are resources.
#include "shell/handlers.h"

namespace {

#define LATTIFOLD_KEY(n) "$$$/HV/Lattifold/LStr/" n "="

const HostStringEntry kStringEntries[StrCount + 1] = {
    {LATTIFOLD_KEY("00") "Lattifold, v%ld.%ld#{cr}#{cr}\xA9"
                         " 2026 Lattifold developers#{cr}#{cr}"
                         "Apply an n x m Coons warp to the image",
     0, 0, 0},
    {LATTIFOLD_KEY("01") "Rows", 0, 0, 0},
    {LATTIFOLD_KEY("02") "Columns", 0, 0, 0},
    {LATTIFOLD_KEY("03") "Elasticity", 0, 0, 0},
    {LATTIFOLD_KEY("04") "Stiff|Normal|Loose|Liquid", 0, 0, 0},
    {LATTIFOLD_KEY("05") "Distortion Mesh", 0, 0, 0},
    {LATTIFOLD_KEY("06") "Geneva{{*MSWindows*}}Arial", 0, 0, 0},
    {LATTIFOLD_KEY("07") "9", 0, 0, 0},
    {LATTIFOLD_KEY("08") "Rows: %1d  Columns: %1d", 0, 0, 0},
    {LATTIFOLD_KEY("09") "Allocation error", 0, 0, 0},
    {LATTIFOLD_KEY("10") "Bad parameter", 0, 0, 0},
    {LATTIFOLD_KEY("11") "Quality", 0, 0, 0},
    {nullptr, -1, -1, 0},
};

#undef LATTIFOLD_KEY

} // namespace

const HostStringTableDescriptor StringTableDescriptor = {"FX", StrCount + 1, kStringEntries};
