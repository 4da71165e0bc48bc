// STAND-IN: whether another node has a file memory-mapped (see
// fileMappedStandIn.h).
#include "qx/fs/fileMappedStandIn.h"

#include <errno.h>

#ifdef KOVA_TEST_HOOKS
Errno (*fileMappedTestHookP)(OpenFile *ofP) = nullptr;
#endif

Errno PVXIsFileMapped(OpenFile *ofP)
{
#ifdef KOVA_TEST_HOOKS
  if (fileMappedTestHookP != nullptr)
    return fileMappedTestHookP(ofP);
#endif
  (void)ofP;
  return KovaErrno(ENOSYS);
}
