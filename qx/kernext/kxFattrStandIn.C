// STAND-INS: the file-control commands of subsystems not built yet (see
// kxFattrStandIn.h).
#include "qx/kernext/kxFattrStandIn.h"

#include <stdint.h>

Errno multAccessRangeHint(KernelOperation *, kovaNode_t *, OpenInstance *, kovaMultipleAccessRange_t *)
{
  return KovaNotSupported();
}
Errno inodeScanCommand(KernelOperation *, kovaNode_t *, int, void *) { return KovaNotSupported(); }
