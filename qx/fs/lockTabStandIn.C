// STAND-INS: snapshot copy and SMB oplock checks of the lock table.
#include "qx/fs/lockTabStandIn.h"

#include <errno.h>

#ifdef KOVA_TEST_HOOKS
Errno (*oplockCheckTestHookP)(OpenFile *ofP) = nullptr;
Errno (*oplockBreakTestHookP)(OpenFile *ofP) = nullptr;
Errno (*copyDataOnWriteTestHookP)(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start,
                                  int64_t end) = nullptr;
#endif

Errno PVXCopyDataOnWrite(StripeGroup *sgP, const FileUID &fileId, int flags, int64_t start, int64_t end)
{
#ifdef KOVA_TEST_HOOKS
  if (copyDataOnWriteTestHookP != nullptr)
    return copyDataOnWriteTestHookP(sgP, fileId, flags, start, end);
#endif
  (void)sgP;
  (void)fileId;
  (void)flags;
  (void)start;
  (void)end;
  return KovaErrno(ENOSYS);
}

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
