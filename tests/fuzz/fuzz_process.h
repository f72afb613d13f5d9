// What a fuzz target process sets up once, where the code it runs would
// otherwise get in the fuzzer's way.
#pragma once

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace fuzzprocess {

// The image reader points standard error at /dev/null while the image
// library runs; a sanitizer's report from inside it must still be seen, so
// reports go to a copy of standard error taken now.
inline void KeepReportsOnStderr() {
    if (!__sanitizer_set_report_fd) return; // no sanitizer
    const int copy = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (copy >= 0) __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(copy)));
}

// Our host unloads the module when its last session ends. The fuzzer counts
// coverage in the module's memory, so the module must stay mapped: one more
// reference, never released.
inline void KeepModuleLoaded(const char* path) {
    if (!dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
        std::fprintf(stderr, "%s: %s\n", path, dlerror());
        std::abort();
    }
}

} // namespace fuzzprocess
