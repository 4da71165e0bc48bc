// The hand-back of a revoke request that waited for this node's local lock
// holders: when a kernel operation gives up the last mode in the way, the
// request goes back to its revoke table's ready queue and a revoke worker
// of the daemon takes it at once, rather than at the daemon's next release
// of a mode on the object.  The table and the request are the daemon's:
// each address is checked to lie in the segment, and a request that is not
// waiting is refused, never followed.
#include "qx/kernext/ShHashV.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/lockmgr/ShHash/RevokeQueue.h"
#include "qx/tasking/SharedSeg.h"

namespace {

// A record of the daemon's at a stored form: null unless all of it lies in
// the segment, aligned.
template <class T>
T *segRecord(uint32_t w)
{
  return w != 0 && w % alignof(T) == 0 && kInSegment(w, sizeof(T)) ? kPtr<T>(w) : nullptr;
}

// Queues the waiting request at the end of the ready queue; revoke mutex
// held.  22 when the queue or the request is not as a waiting request's.
Errno queueReady(RevokeQueue *qP, uint32_t reqAddr, RevokeRequestLink *rP)
{
  RevokeRequestLink *tailP = qP->tailW == 0 ? nullptr : segRecord<RevokeRequestLink>(qP->tailW);
  if (rP->state != rrLockWait || qP->nRevokeWaiting <= 0 || (qP->tailW != 0 && tailP == nullptr))
    return 22;
  qP->nRevokeWaiting--;
  qP->nRevokeReady++;
  qP->nKernelHandBacks++;
  rP->state = rrUnlocked;
  rP->nextW = 0;
  if (tailP == nullptr)
    qP->headW = reqAddr;
  else
    tailP->nextW = reqAddr;
  qP->tailW = reqAddr;
  qP->cond.signal();
  return E_OK;
}

}  // namespace

Errno RevokeTab::disposeRevokeRequest(int otype, uint32_t reqAddr, int state)
{
  // Only the hand-back of a waiting request is the module's.
  if (state != rrUnlocked || otype <= 0 || otype >= objTypeMax)
    return 22;
  DaemonSegHold hold;
  if (hold.err != E_OK)
    return hold.err;
  SharedSeg *segP = kSharedSeg();
  if (segP == nullptr)
    return E_DAEMON_DEATH;
  RevokeQueue *qP = segRecord<RevokeQueue>(segP->revokeAnchors[otype].kernelForm());
  RevokeRequestLink *rP = segRecord<RevokeRequestLink>(reqAddr);
  ThMutex *mP = segRecord<ThMutex>(revokeMutexP);
  if (qP == nullptr || rP == nullptr || mP == nullptr || qP->otype != otype)
    return 22;
  // When the mutex cannot be taken (the daemon is going) nothing changes.
  Errno err = mP->kAcquire();
  if (err != E_OK)
    return err;
  err = queueReady(qP, reqAddr, rP);
  mP->release();
  return err;
}
