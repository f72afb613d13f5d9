/*
 * Keeps growable arrays of equal-sized items, copied as raw bytes, behind a handle. The handle's
 * block carries the bookkeeping and a pointer to the current item buffer, so growth swaps the
 * buffer while the handle stays valid. LIST_Insert calls Reserve when the buffer is full, and
 * Reserve refuses to replace it while a lock taken through LIST_GetAddress is outstanding. A
 * caller therefore has to balance its locks with LIST_Unlock before the list can grow again.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "allocator.h"
#include "minihost/core.h"
#include "shell/host/corelib.h"

using halvorsk::kErrLocked;
using halvorsk::kErrMemory;
using halvorsk::kErrParam;

namespace {

// The handle's block holds the header and the address of the item storage. The
// storage is separate so that the header stays put while the list grows.
struct ListBlock {
    // Stays first, because BlockOf casts the pointer found through a LIST_Handle straight to the
    // whole block.
    LIST_Header header;
    void* items;
};

constexpr int64_t kMaxStorage = int64_t{1} << 31; // bytes of items a list may hold

ListBlock* BlockOf(LIST_Handle list) { return list && *list ? reinterpret_cast<ListBlock*>(*list) : nullptr; }

char* ItemAt(ListBlock* block, int32_t index) {
    return static_cast<char*>(block->items) + int64_t{index} * block->header.itemSize;
}

// Raises the capacity and never lowers it. The new buffer is filled before the old one is
// released, so a failure leaves the list as it was.
HostError Reserve(ListBlock* block, int64_t capacity) {
    LIST_Header& h = block->header;
    if (capacity <= h.capacity) return 0;
    if (h.locks > 0) return kErrLocked; // an item address handed out would dangle
    // Testing the int32 range first keeps the 64-bit product from overflowing. With 8-byte items
    // the storage limit is 268435456 items.
    if (capacity > std::numeric_limits<int32_t>::max() || capacity * h.itemSize > kMaxStorage) return kErrMemory;
    void* items = hvcore::Allocate(static_cast<size_t>(capacity * h.itemSize));
    if (!items) return kErrMemory;
    if (h.count > 0) std::memcpy(items, block->items, static_cast<size_t>(int64_t{h.count} * h.itemSize));
    hvcore::Release(block->items);
    block->items = items;
    h.capacity = static_cast<int32_t>(capacity);
    return 0;
}

} // namespace

extern "C" {

// initialCount only reserves room; the list starts empty. With 0, no item buffer exists until the
// first insert.
HostError LIST_New(int32_t, int32_t itemSize, int32_t initialCount, int32_t growBy, LIST_Handle* list) {
    if (!list) return kErrParam;
    *list = nullptr;
    if (itemSize <= 0 || initialCount < 0 || growBy < 0 || int64_t{itemSize} * initialCount > kMaxStorage)
        return kErrParam;
    HostHandle handle = halvorsk::NewHandle(sizeof(ListBlock));
    if (!handle) return kErrMemory;
    auto* block = static_cast<ListBlock*>(*handle);
    *block = ListBlock{{0, itemSize, 0, growBy > 0 ? growBy : 1, 0, 0}, nullptr};
    if (HostError err = Reserve(block, initialCount)) {
        halvorsk::DisposeHandle(handle);
        return err;
    }
    *list = reinterpret_cast<LIST_Handle>(handle);
    return 0;
}

HostError LIST_Insert(const void* item, int32_t index, LIST_Handle list) {
    ListBlock* block = BlockOf(list);
    if (!block || !item) return kErrParam;
    LIST_Header& h = block->header;
    if (index == -1) index = h.count;
    if (index < 0 || index > h.count) return kErrParam;
    if (h.count == h.capacity) {
        // Grow by the list's step, or geometrically once it is large.
        const int64_t step = std::max<int64_t>(h.growBy, h.capacity / 2);
        // With growBy 10 the capacity runs 0, 10, 20, 30, 45: from 30 on, half the capacity
        // exceeds the step.
        if (HostError err = Reserve(block, int64_t{h.capacity} + step)) return err;
    }
    char* at = ItemAt(block, index);
    // The ranges overlap, hence memmove; appending moves zero bytes.
    std::memmove(at + h.itemSize, at, static_cast<size_t>(int64_t{h.count - index} * h.itemSize));
    std::memcpy(at, item, static_cast<size_t>(h.itemSize));
    ++h.count;
    return 0;
}

HostError LIST_GetItem(LIST_Handle list, int32_t index, void* buffer) {
    ListBlock* block = BlockOf(list);
    if (!block || !buffer || index < 0 || index >= block->header.count) return kErrParam;
    std::memcpy(buffer, ItemAt(block, index), static_cast<size_t>(block->header.itemSize));
    return 0;
}

HostError LIST_GetAddress(LIST_Handle list, int32_t index, int32_t lock, void** pointer) {
    ListBlock* block = BlockOf(list);
    if (!pointer) return kErrParam;
    *pointer = nullptr;
    if (!block || index < 0 || index >= block->header.count) return kErrParam;
    // Counted only after the index check, so a failed call leaves no lock to undo.
    if (lock) ++block->header.locks;
    *pointer = ItemAt(block, index);
    return 0;
}

HostError LIST_Unlock(LIST_Handle list) {
    ListBlock* block = BlockOf(list);
    if (!block) return kErrParam;
    if (block->header.locks > 0) --block->header.locks;
    return 0;
}

HostError LIST_Remove(int32_t index, LIST_Handle list, int32_t, int32_t) {
    ListBlock* block = BlockOf(list);
    if (!block || index < 0 || index >= block->header.count) return kErrParam;
    LIST_Header& h = block->header;
    char* at = ItemAt(block, index);
    // Removing index 1 of 4 items moves two down; the capacity is kept.
    std::memmove(at, at + h.itemSize, static_cast<size_t>(int64_t{h.count - index - 1} * h.itemSize));
    --h.count;
    return 0;
}

HostError LIST_Dispose(LIST_Handle list, int32_t) {
    ListBlock* block = BlockOf(list);
    if (!block) return 0;
    // The buffer goes first, since its address is stored in the block that DisposeHandle frees.
    hvcore::Release(block->items);
    halvorsk::DisposeHandle(reinterpret_cast<HostHandle>(list));
    return 0;
}

} // extern "C"
