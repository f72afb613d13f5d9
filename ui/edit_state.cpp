// Placeholder until the editing interface lands: no state, no events handled.
#include "ui/edit.h"

void ResetEditState() {}
void ClearEditState(HostInput*, HostOutput*) {}
HostError HandleEvent(HostInput*, HostOutput*, HostParam*, HostImage*, EventRecord*) { return 0; }
