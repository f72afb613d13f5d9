/* Fixture modules for the host's loading tests, built in four forms:
   FIXTURE_DEPENDENCY: a plain library that defines `main`;
   FIXTURE_WITH_MAIN: a module with an entry point and a blank resource section;
   FIXTURE_INTEGER_ONLY: the real module behind an entry point that does not
   announce float pixels, as a module made before them;
   neither: a module without an entry point of its own (it links the dependency).
   The tests write a resource directory of their own over the blank section. */
#include "shell/host/host.h"

#ifndef FIXTURE_DEPENDENCY
__attribute__((section(".hvrsrc"), used)) const unsigned char fixtureResources[16384] = {'H', 'V', 'R', 'S', 1};
#endif

#if defined(FIXTURE_DEPENDENCY)
__attribute__((visibility("default"))) int main(void) { return 77; }
#elif defined(FIXTURE_WITH_MAIN)
static const HostStringEntry entries[] = {
    {"$$$/Fixture/00=Hello#{cr}World", 0, 0, 0},
    {"$$$/Fixture/01=Geneva{{*MSWindows*}}Arial", 0, 0, 0},
    {0, -1, -1, 0},
};
static const HostStringTableDescriptor table = {"FX", 3, entries};

/* Command 1 loads the string table and writes string 0 into the message;
   command 2 answers 42, so the tests can tell this entry point from others. */
__attribute__((visibility("default"))) HostError main(int32_t command, HostInput* input, HostOutput* output,
                                                      HostParam* params, HostImage* outputImage, void* extra) {
    (void)params;
    (void)outputImage;
    (void)extra;
    if (command == 2) return 42;
    if (command != 1) return 0;
    void* strings = (void*)&table;
    HostError err = input->inter->LoadStrings(&strings, 4127);
    if (err) return err;
    input->utils->CopyText(output->message, HostMessageLength, input->inter->GetString(strings, 0, 0, 0));
    return input->inter->ReleaseStrings(&strings);
}
#elif defined(FIXTURE_INTEGER_ONLY)
#include <dlfcn.h>

#include "shell/host/protocol.h"

typedef HostError (*Entry)(int32_t, HostInput*, HostOutput*, HostParam*, HostImage*, void*);

/* The flags of the layer and of the output image of the last render, for the
   test to read. */
__attribute__((visibility("default"))) int32_t fixtureImageFlags[2] = {-1, -1};

__attribute__((visibility("default"))) HostError main(int32_t command, HostInput* input, HostOutput* output,
                                                      HostParam* params, HostImage* outputImage, void* extra) {
    static Entry real;
    if (!real) {
        void* module = dlopen(LATTIFOLD_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        real = module ? (Entry)dlsym(module, "main") : 0;
        if (!real) return ErrBadParameter;
    }
    if (command == CmdRender) {
        __atomic_store_n(&fixtureImageFlags[0], params[ParamLayer].u.layer.flags, __ATOMIC_RELAXED);
        __atomic_store_n(&fixtureImageFlags[1], outputImage->flags, __ATOMIC_RELAXED);
    }
    const HostError result = real(command, input, output, params, outputImage, extra);
    if (command == CmdGlobalSetup) output->flags &= ~(int32_t)HostOutFlagFloatPixels;
    return result;
}
#endif
