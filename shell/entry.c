/* The module's one exported symbol. C++ may not declare a `main` of its own
   shape, so this C translation unit carries the name and forwards. */
#include "host/host.h"

HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params,
                     HostImage* outputImage, void* extra);

__attribute__((visibility("default"))) HostError main(int32_t command, HostInput* input, HostOutput* output,
                                                      HostParam* params, HostImage* outputImage, void* extra) {
    return EffectMain(command, input, output, params, outputImage, extra);
}
