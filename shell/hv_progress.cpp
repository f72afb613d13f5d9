/*
 * Counts progress steps for the host and polls it for a stop code, shared through an atomic.
 */
#include "shell/hv_progress.h"

namespace Deform {

int THVProgress::Step() {
    ++current;
    if (host && total > 0) return host->inter->ShowProgress(host->effectReference, current, total);
    return 0;
}

int THVProgress::CheckAbort() {
    if (sharedStop) {
        if (const int32_t code = sharedStop->load(std::memory_order_acquire)) return code;
    }
    // Without a host, only a non-zero code already in sharedStop can report a stop.
    if (!host) return 0;
    const int32_t answer = host->inter->ShouldAbort(host->effectReference);
    if (sharedStop) sharedStop->store(answer, std::memory_order_release);
    return answer;
}

} // namespace Deform
