// The editing interface's entry points that the rest of the module calls.
#pragma once

#include "shell/host/host.h"

// Global set-up: every field of the editing state to zero or none, nothing released.
void ResetEditState();
// Releases the working mesh and the selection, then clears the state.
void ClearEditState(HostInput* input, HostOutput* output);

HostError HandleEvent(HostInput* input, HostOutput* output, HostParam* params, HostImage* outputImage,
                      EventRecord* event);
