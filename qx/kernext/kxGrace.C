// The layer's start of an NFS grace period (kova_ops slot 61): the value
// goes into the grace word of the node's GlobalFS record, and one other
// than 0 wakes the daemon's sync watchdog with 82, which then has the
// record-lock recoveries queued here retried.
#include "qx/kernext/nfs.h"

#include "qx/fs/GlobalFS.h"
#include "qx/kernext/kernOp.h"

namespace {

// The wake code the watchdog takes for a grace period's start (the host's
// ERESTART).
const Errno kGraceWake = 82;

}  // namespace

void kovaGrace(int value)
{
  // The record lives in the daemon's segment: without a daemon there is
  // nobody to wake and nowhere to keep the value.
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return;
  GlobalFS *g = gblFS();
  if (g == nullptr)
    return;
  __atomic_store_n(&g->graceWord, static_cast<int32_t>(value), __ATOMIC_RELEASE);
  if (value == 0 || g->globalMutex.kAcquire() != E_OK)
    return;
  g->syncWatchdogCond.broadcast(kGraceWake);
  g->globalMutex.release();
}
