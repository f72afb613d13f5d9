// Progress and stop requests of the render workers, forwarded to the host.
// The class keeps the engine's namespace, with the interface it implements,
// but lives here in the shell because it calls the host: nothing in deform/
// includes this header, and the engine sees only TProgress.
#pragma once

#include <atomic>

#include "deform/progress.h"
#include "shell/host/host.h"

namespace Deform {

// One per worker iteration, on that worker's stack. Only the object with a
// host calls the host's services; every worker of one pass shares the stop code.
class THVProgress : public TProgress {
public:
    THVProgress(HostInput* host, std::atomic<int32_t>* sharedStop) : host(host), sharedStop(sharedStop) {}

    int Step() override;
    int CheckAbort() override;

    HostInput* host;
    std::atomic<int32_t>* sharedStop;
};

} // namespace Deform
