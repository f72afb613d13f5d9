// Stands in for the editor's server while app/editor/ is not part of the build.
#include <cstdio>

#include "edit.h"

int RunEdit(const EditOptions&) {
    std::fprintf(stderr, "lattifold: edit: this build has no editor\n");
    return 1;
}
