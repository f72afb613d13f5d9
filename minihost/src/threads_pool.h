#pragma once

#include "shell/host/host.h"

namespace minihost {

// The IterateOnThreads service.
HostError IterateOnThreads(int32_t count, void* context, HostThreadCallback callback);

} // namespace minihost
