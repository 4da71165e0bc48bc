// STAND-IN: the file-control command of a subsystem not built yet (see
// kxFattrStandIn.h).
#include "qx/kernext/kxFattrStandIn.h"

Errno inodeScanCommand(KernelOperation *, kovaNode_t *, int, void *) { return KovaNotSupported(); }
