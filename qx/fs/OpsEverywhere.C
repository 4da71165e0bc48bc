#include "qx/fs/OpsEverywhere.h"

#include <errno.h>

#include <new>

#include "qx/cfgmgr/SGMgrUpdates.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/SyncFS.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/sgServicesStandIn.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const unsigned HOOK_OPS_EVERYWHERE = 0x4F500001;
const int MaxMountDests = 4096;
const int SyncFirstPassFlags = 0x60000;
const int SyncSecondPassFlags = 0x100000;

enum class Kind
{
  quiesce,
  resume,
  sync
};

const char *kindName(Kind k)
{
  return k == Kind::quiesce ? "quiesce" : k == Kind::resume ? "resume" : "sync";
}

// Whether this node is among the mounting nodes; 46 when another node is
// too (its part goes by message, whose receiver is not built yet).
Errno mountingHere(StripeGroup *sgP, Kind k, bool *hereP)
{
  *hereP = false;
  NodeAddr *dests = new (std::nothrow) NodeAddr[MaxMountDests];
  if (dests == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getAllMountDests(sgP, dests, MaxMountDests, &n);
  for (int i = 0; err == E_OK && i < n; i++)
  {
    if (dests[i] == sgP->myAddr)
      *hereP = true;
    else
    {
      TRACE_X(TRACE_fs, 1, HOOK_OPS_EVERYWHERE, "%s of %s: node %d mounts it too, not reachable yet\n",
              kindName(k), sgP->getName(), static_cast<int>(dests[i].value()));
      err = KovaErrno(ENODEV);
    }
  }
  delete[] dests;
  // "Device not ready": a mounting node could not take part.
  if (err != E_OK && err != E_NOMEM)
    err = 46;
  return err;
}

kxKernAddr_t kernelForm(StripeGroup *sgP)
{
  return toKernelForm(sgP);
}

}  // namespace

Errno quiesceOperationsHere(StripeGroup *sgP, int32_t snapId, int flags)
{
  if ((flags & ~QuiesceKnownFlags) != 0)
    return E_INVAL;
  int rc = kxQuiesceOperations(kernelForm(sgP));
  if (rc != 0)
    return rc;
  if (flags & QuiesceInvalSnapMount)
    sgP->invalidateSnapMount(snapId);
  if (flags & QuiesceInvalSnapLatest)
  {
    sgP->descMutex.acquire();
    sgP->invalidateSnapDirLatest();
    sgP->descMutex.release();
  }
  return E_OK;
}

Errno resumeOperationsHere(StripeGroup *sgP, int32_t, int)
{
  return kxResumeOperations(kernelForm(sgP));
}

Errno syncFsHere(StripeGroup *sgP, int firstPass)
{
  return syncFSWait(sgP, firstPass != 0 ? SyncFirstPassFlags : SyncSecondPassFlags);
}

Errno quiesceOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags)
{
  if ((flags & ~QuiesceKnownFlags) != 0)
    return E_INVAL;
  bool here = false;
  Errno err = mountingHere(sgP, Kind::quiesce, &here);
  if (err == E_OK && here && quiesceOperationsHere(sgP, snapId, flags) != E_OK)
    err = 46;
  return err;
}

Errno resumeOperationsEverywhere(StripeGroup *sgP, int32_t snapId, int flags)
{
  bool here = false;
  Errno err = mountingHere(sgP, Kind::resume, &here);
  // Whatever the others, this node goes on.
  if (here || err != E_OK)
  {
    Errno rerr = resumeOperationsHere(sgP, snapId, flags);
    if (err == E_OK && rerr != E_OK && here)
      err = 46;
  }
  if (err == 46)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  return err;
}

Errno syncFsEverywhere(StripeGroup *sgP, int firstPass)
{
  bool here = false;
  Errno err = mountingHere(sgP, Kind::sync, &here);
  if (err == E_OK && here)
    err = syncFsHere(sgP, firstPass);
  return err;
}

void installOpsEverywhere()
{
  sgServices.quiesceOperationsEverywhere = quiesceOperationsEverywhere;
  sgServices.resumeOperationsEverywhere = resumeOperationsEverywhere;
  sgServices.syncFsEverywhere = syncFsEverywhere;
  // The manager's messages do the same on each mounting node.
  sgUpdateCalls.quiesceHere = quiesceOperationsHere;
  sgUpdateCalls.resumeHere = resumeOperationsHere;
  sgUpdateCalls.syncHere = syncFsHere;
}
