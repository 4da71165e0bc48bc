// STAND-INS: snapshot copy and SMB oplock checks of the lock table.
#include "qx/fs/lockTabStandIn.h"

#include <errno.h>

Errno PVXCopyDataOnWrite(StripeGroup *, const FileUID &, int, int64_t, int64_t)
{
  return KovaErrno(ENOSYS);
}

#ifdef KOVA_TEST_HOOKS
Errno (*oplockCheckTestHookP)(OpenFile *ofP) = nullptr;
Errno (*oplockBreakTestHookP)(OpenFile *ofP) = nullptr;
#endif

Errno SMBOpLkLkObj_oplockOpenNonBlockingM(OpenFile *ofP, OpenInstance *, int)
{
#ifdef KOVA_TEST_HOOKS
  if (oplockCheckTestHookP != nullptr)
    return oplockCheckTestHookP(ofP);
#endif
  (void)ofP;
  return E_OK;
}

Errno SMBOpLkLkObj_oplockOpenM(OpenFile *ofP, OpenInstance *, int)
{
#ifdef KOVA_TEST_HOOKS
  if (oplockBreakTestHookP != nullptr)
    return oplockBreakTestHookP(ofP);
#endif
  (void)ofP;
  return KovaErrno(ENOSYS);
}
