// The module's gate of a file system on this node (ModuleGate.h).
#include "qx/fs/ModuleGate.h"

#include "qx/classes/basic/Errno.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const unsigned HOOK_MODULE_GATE = 0x4F500011;

}  // namespace

// A file system without a kernel mount on this node, which a command or
// the manager's recovery opened, has no operations in the module to stop:
// the module does not know it and answers 22, which is then no failure.
// A mount on its way into the module (from its open at the manager to
// the module's mount information) is not known there either, but its
// operations must not start behind the quiesce: the mount closes the gate
// as it enters.  Under the gate's mutex, so that the mount enters either
// before the module's answer or after the mark.
int closeModuleGate(StripeGroup *sgP)
{
  sgP->kernelGateMutex.acquire();
  int rc = kxQuiesceOperations(toKernelForm(sgP));
  if (rc == E_INVAL)
  {
    if (__atomic_load_n(&sgP->mountInProgress, __ATOMIC_ACQUIRE) != 0 ||
        __atomic_load_n(&sgP->mountedHere, __ATOMIC_ACQUIRE) != 0)
      sgP->quiesceAtModuleEntry = 1;
    rc = 0;
  }
  sgP->kernelGateMutex.release();
  return rc;
}

// A file system the module does not know holds nothing there to let go,
// whatever its mount: a mount on its way in then enters with the gate
// open.
int openModuleGate(StripeGroup *sgP)
{
  sgP->kernelGateMutex.acquire();
  sgP->quiesceAtModuleEntry = 0;
  int rc = kxResumeOperations(toKernelForm(sgP));
  sgP->kernelGateMutex.release();
  return rc == E_INVAL ? 0 : rc;
}

int enterModule(StripeGroup *sgP, int (*tellModule)(StripeGroup *, unsigned, uint32_t), unsigned mountId,
                uint32_t kernelFlags)
{
  sgP->kernelGateMutex.acquire();
  int rc = tellModule(sgP, mountId, kernelFlags);
  // Nothing of the mount can be inside the module yet: the mount ends
  // after this, so the gate closes at once.
  if (rc == 0 && sgP->quiesceAtModuleEntry != 0)
    rc = kxQuiesceOperations(toKernelForm(sgP));
  sgP->quiesceAtModuleEntry = 0;
  sgP->kernelGateMutex.release();
  TRACE_X(TRACE_fs, 1, HOOK_MODULE_GATE, "mount of %s enters the module: %d\n", sgP->getName(), rc);
  return rc;
}
