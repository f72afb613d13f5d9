// The library's one allocator, shared by handles and list storage so that
// fault injection and leak counts see every allocation.
#pragma once

#include <cstddef>

namespace hvcore {

// Like malloc, but fails when the fault plan says so. Never throws.
void* Allocate(size_t size) noexcept;
void Release(void* block) noexcept;

} // namespace hvcore
