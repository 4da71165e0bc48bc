// STAND-INS: the file-control commands of subsystems not built yet (see
// kxFattrStandIn.h).
#include "qx/kernext/kxFattrStandIn.h"

#include <stdint.h>

Errno kPVXRemoteStat(KernelOperation *, OpenFile *, void *) { return KovaNotSupported(); }
Errno multAccessRangeHint(KernelOperation *, kovaNode_t *, OpenInstance *, kovaMultipleAccessRange_t *)
{
  return KovaNotSupported();
}
Errno kPVXGetAttrs(KernelOperation *, OpenFile *, uint32_t, uint32_t, uint32_t) { return KovaNotSupported(); }
Errno kPVXPutAttrs(KernelOperation *, OpenFile *, uint32_t) { return KovaNotSupported(); }
