/*
 * Serves handle-based memory and a raw allocate and release pair, both on top of malloc and free.
 * NewHandle takes its memory through hvcore::Allocate, so a single fault plan can make handle and
 * raw allocations alike fail on request. Functions given a handle get back to its record through
 * MasterOf, which turns away null and a wrong magic. An atomic counter tracks the handles created
 * and not yet disposed.
 */
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "allocator.h"
#include "minihost/core.h"

namespace halvorsk {
namespace {

// A handle points at `block`, the first word of its master record; the data
// follows the record in the same allocation, so it never moves.
struct alignas(16) Master {
    // Must stay first: a handle is the address of this field, and MasterOf casts it back to the
    // record.
    void* block;
    uint32_t size;
    uint32_t magic;
    std::atomic<int32_t> locks;
};
constexpr uint32_t kMagic = 0x48564844; // "HVHD"
constexpr uint32_t kDead = 0xDEADDEAD;

std::atomic<int64_t> gLiveHandles{0};

struct FaultPlan {
    std::mutex lock;
    bool active = false;
    bool sticky = false;    // fail every allocation once the countdown ends
    uint64_t countdown = 0; // allocations left before the failing one
} gFaults;

// FailNthAllocation(3) sets the countdown to 2, so two calls pass, the third fails and the plan
// switches off. FailAllocationsAfter(2) also lets two pass, but then fails each later call until
// the plan is changed.
bool NextAllocationFails() {
    std::lock_guard guard(gFaults.lock);
    if (!gFaults.active) return false;
    if (gFaults.countdown > 0) {
        --gFaults.countdown;
        return false;
    }
    if (!gFaults.sticky) gFaults.active = false;
    return true;
}

Master* MasterOf(HostHandle handle) {
    auto* master = reinterpret_cast<Master*>(handle);
    return master && master->magic == kMagic ? master : nullptr;
}

} // namespace

} // namespace halvorsk

namespace hvcore {

void* Allocate(size_t size) noexcept {
    if (halvorsk::NextAllocationFails()) return nullptr;
    // malloc(0) may return null, which callers would take for a failure.
    return std::malloc(size ? size : 1);
}

void Release(void* block) noexcept { std::free(block); }

} // namespace hvcore

namespace halvorsk {

HostHandle NewHandle(uint32_t size) {
    void* memory = hvcore::Allocate(sizeof(Master) + size_t{size});
    if (!memory) return nullptr;
    auto* master = new (memory) Master{nullptr, size, kMagic, {0}};
    master->block = static_cast<char*>(memory) + sizeof(Master);
    gLiveHandles.fetch_add(1, std::memory_order_relaxed);
    return &master->block;
}

void* LockHandle(HostHandle handle) {
    Master* master = MasterOf(handle);
    if (!master) return nullptr;
    master->locks.fetch_add(1, std::memory_order_relaxed);
    return master->block;
}

void UnlockHandle(HostHandle handle) {
    if (Master* master = MasterOf(handle)) master->locks.fetch_sub(1, std::memory_order_relaxed);
}

void DisposeHandle(HostHandle handle) {
    Master* master = MasterOf(handle);
    if (!master) return;
    master->magic = kDead;
    // Placement new built the record in malloc memory, so its destructor is called by hand.
    master->~Master();
    hvcore::Release(master);
    gLiveHandles.fetch_sub(1, std::memory_order_relaxed);
}

uint32_t GetHandleSize(HostHandle handle) {
    const Master* master = MasterOf(handle);
    return master ? master->size : 0;
}

// Counts handles only; buffers taken directly from hvcore::Allocate, such as list items, are not
// included.
int64_t LiveHandleCount() { return gLiveHandles.load(std::memory_order_relaxed); }

void FailNthAllocation(uint32_t n) {
    std::lock_guard guard(gFaults.lock);
    gFaults.active = n > 0;
    gFaults.sticky = false;
    gFaults.countdown = n > 0 ? n - 1 : 0;
}

void FailAllocationsAfter(uint32_t n) {
    std::lock_guard guard(gFaults.lock);
    gFaults.active = true;
    gFaults.sticky = true;
    gFaults.countdown = n;
}

void ClearAllocationFaults() {
    std::lock_guard guard(gFaults.lock);
    gFaults.active = false;
    gFaults.sticky = false;
    gFaults.countdown = 0;
}

} // namespace halvorsk
