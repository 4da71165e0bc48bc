// STAND-IN: the snapshot copy of the lock table.
#include "qx/fs/lockTabStandIn.h"

#include <errno.h>

#ifdef KOVA_TEST_HOOKS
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
