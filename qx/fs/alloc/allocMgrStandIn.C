// STAND-IN: see allocMgrStandIn.h.
#include "qx/fs/alloc/allocMgrStandIn.h"

#include <errno.h>

FsMgrGateStandInRecord fsMgrGateStandInRecord;

Errno sgm_op_start(StripeGroup *, int level)
{
  if (level != 6 && level != 7)
    return KovaErrno(ENOSYS);
  __atomic_add_fetch(&fsMgrGateStandInRecord.started[level], 1, __ATOMIC_RELAXED);
  __atomic_add_fetch(&fsMgrGateStandInRecord.inside[level], 1, __ATOMIC_RELAXED);
  return E_OK;
}

void sgm_op_end(StripeGroup *, int level)
{
  if (level == 6 || level == 7)
    __atomic_sub_fetch(&fsMgrGateStandInRecord.inside[level], 1, __ATOMIC_RELAXED);
}

Errno getAllMountDests(StripeGroup *, NodeAddr *, int, int *countP)
{
  *countP = 0;
  return KovaErrno(ENOSYS);
}

Errno AllocSummaryFile::writeAllocSumFile()
{
  return KovaErrno(ENOSYS);
}
