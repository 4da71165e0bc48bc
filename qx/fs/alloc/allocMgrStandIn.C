// STAND-IN: see allocMgrStandIn.h.
#include "qx/fs/alloc/allocMgrStandIn.h"

#include <errno.h>

#include "qx/fs/alloc/AllocManager.h"
#include "qx/stripe/StripeGroup.h"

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

Errno sgm_rpc_mh_check(StripeGroup *, NodeIncarnation)
{
  return E_OK;
}

#ifdef KOVA_TEST_HOOKS
MountDestsTestList mountDestsTestList;
#endif

Errno getAllMountDests(StripeGroup *sgP, NodeAddr *destsP, int maxDests, int *countP)
{
  *countP = 0;
#ifdef KOVA_TEST_HOOKS
  if (mountDestsTestList.count >= 0)
  {
    if (mountDestsTestList.count > maxDests)
      return E_INVAL;
    for (int i = 0; i < mountDestsTestList.count; i++)
      destsP[i] = mountDestsTestList.dests[i];
    *countP = mountDestsTestList.count;
    return E_OK;
  }
#endif
  if (maxDests < 1)
    return E_INVAL;
  destsP[0] = sgP->myAddr;
  *countP = 1;
  return E_OK;
}

