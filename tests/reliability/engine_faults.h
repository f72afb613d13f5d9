// Engine allocation faults: the global operator new of this test program
// throws std::bad_alloc at the n-th allocation made from the module's own code
// (its engine objects), on any thread. Allocations of the host and of the test
// itself are never failed, so each fault lands inside the module.
#pragma once

#include <cstdint>
#include <string>

namespace enginefaults {

// Only allocations whose caller lies in the module file at `path` count.
void WatchModule(const std::string& path);
// The n-th counted allocation from now throws (n = 1: the next one), once.
void FailNth(uint32_t n);
void Clear();
// Whether the armed fault fired since the last FailNth.
bool Fired();

} // namespace enginefaults
