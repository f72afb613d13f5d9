// Placeholder dispatcher until the entry point lands.
#include "shell/effect.h"
extern "C" HostError EffectMain(int32_t, HostInput*, HostOutput*, HostParam*, HostImage*, void*) noexcept { return 0; }
