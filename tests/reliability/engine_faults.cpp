/*
 * Replaces the program's global operator new and delete so that one chosen allocation can be made
 * to throw. WatchModule records where a loaded module's code lies, FailNth arms a countdown, and
 * each replaced new hands its return address to ShouldFail, which counts it only inside that
 * range. WatchModule has to run once the module is loaded; if no match is found the range is empty
 * and no fault fires.
 */
#include "engine_faults.h"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace enginefaults {
namespace {

std::atomic<uintptr_t> gModuleStart{0}, gModuleEnd{0};
std::atomic<int64_t> gCountdown{0}; // > 0: armed
std::atomic<bool> gFired{false};

struct Range {
    const char* path;
    uintptr_t start, end;
};

int FindModule(dl_phdr_info* info, size_t, void* data) {
    auto* r = static_cast<Range*>(data);
    if (!info->dlpi_name || !std::strstr(info->dlpi_name, r->path)) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            r->start = info->dlpi_addr + ph.p_vaddr;
            r->end = r->start + ph.p_memsz;
            // A nonzero return ends dl_iterate_phdr, so the first match wins.
            return 1;
        }
    }
    return 0;
}

bool FromModule(const void* caller) {
    const auto a = reinterpret_cast<uintptr_t>(caller);
    return a >= gModuleStart.load(std::memory_order_relaxed) && a < gModuleEnd.load(std::memory_order_relaxed);
}

} // namespace

void WatchModule(const std::string& path) {
    // The module is loaded by its path; match on its file name.
    const std::string name = path.substr(path.find_last_of('/') + 1);
    Range r{name.c_str(), 0, 0};
    dl_iterate_phdr(&FindModule, &r);
    gModuleStart = r.start;
    gModuleEnd = r.end;
}

void FailNth(uint32_t n) {
    gFired = false;
    gCountdown = n;
}
void Clear() { gCountdown = 0; }
bool Fired() { return gFired; }

bool ShouldFail(const void* caller) {
    if (gCountdown.load(std::memory_order_relaxed) <= 0 || !FromModule(caller)) return false;
    // fetch_sub returns the old value, so among racing threads just one sees 1: after FailNth(3)
    // the old values run 3, 2, 1 and the third call fails.
    if (gCountdown.fetch_sub(1) == 1) {
        gFired = true;
        return true;
    }
    return false;
}

} // namespace enginefaults

namespace {

[[gnu::noinline]] void* Allocate(std::size_t size, const void* caller) {
    if (enginefaults::ShouldFail(caller)) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhaustion here.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

} // namespace

// The return address must be read here; inside Allocate it would point into this operator.
void* operator new(std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new[](std::size_t size) { return Allocate(size, __builtin_return_address(0)); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size, __builtin_return_address(0));
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
