// Garbage collection of the ACL data file on the file system manager: a
// request starts one collector thread per file system, which collects
// inside a manager operation of priority 1 and is answered at once.
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrRecovery.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName AclGCThreadName = 103;  // "SG ACL garbage collector"
const unsigned HOOK_ACL_GC_START = 0x4B2C0010;

}  // namespace

Errno SGMgrData::garbageCollectAcl()
{
  sgP->BeginUse();
  aclMutex.acquire();
  Errno err = acquireMgrMutex();
  bool started = false;
  if (err == E_OK && !aclGarbageCollectInProgress)
  {
    if (sgMgrFSCalls.aclFileOpen == nullptr || !sgMgrFSCalls.aclFileOpen(sgP))
      err = E_NOENT;
    else if (newThread(AclGCThreadName, aclGarbageCollectorThread, sgP) == nullptr)
      err = E_NOMEM;
    else
    {
      aclGarbageCollectInProgress = 1;
      started = true;
      // The thread ends this use.
      sgP->xferUseCount(AclGCThreadName);
    }
  }
  TRACE_X(TRACE_fs, 3, HOOK_ACL_GC_START, "garbageCollectAcl: %s err %d started %d", sgP->getFullName(), err,
          started ? 1 : 0);
  releaseMgrMutex();
  aclMutex.release();
  if (!started)
    sgP->EndUse();
  return err;
}

void SGMgrData::aclGarbageCollectorThread(void *sgArgP)
{
  auto *sgP = static_cast<StripeGroup *>(sgArgP);
  SGMgrData *mgrP = of(sgP);
  mgrP->mgrMutex.acquire();
  Errno err = mgrP->sgm_op_start(1, 0);
  mgrP->mgrMutex.release();
  if (err == E_OK)
  {
    // Its result is traced by the collection itself.
    (void)sgMgrFSCalls.aclGarbageCollector(sgP);
    // The flag goes before the operation ends: a resignation that finds
    // no operation pending must find no collector either.
    mgrP->endAclGarbageCollection();
    mgrP->mgrMutex.acquire();
    mgrP->sgm_op_end(1, 0);
    mgrP->mgrMutex.release();
  }
  else
    mgrP->endAclGarbageCollection();
  sgP->EndUse();
}

void SGMgrData::endAclGarbageCollection()
{
  aclMutex.acquire();
  aclGarbageCollectInProgress = 0;
  aclMutex.release();
}
