/* The module's one exported symbol. Neither C++ nor every C compiler accepts a
   `main` of this shape, so the function carries the symbol name through an
   assembler label and forwards. */
#include "host/host.h"

HostError EffectMain(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                     void* extra);

__attribute__((visibility("default"))) HostError ModuleEntry(int32_t command, HostInput* input, HostOutput* output,
                                                             HostParam* params, HostImage* outputImage,
                                                             void* extra) __asm__("main");

HostError ModuleEntry(int32_t command, HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                      void* extra) {
    return EffectMain(command, input, output, params, outputImage, extra);
}
