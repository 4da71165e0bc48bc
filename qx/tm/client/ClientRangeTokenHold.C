// An fcntl token grant the server made is held before this node records
// it while the trigger point FcntlGrantHold is armed, until FcntlGrantGo
// is, so that a revoke of the grant arrives while it is on its way (the
// revoke waits for it, ClientRangeToken::crtWaitSeqNo).  Unarmed, a grant
// is recorded at once.
#include <stdio.h>

#include "qx/classes/basic/Console.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/ClientToken.h"
#include "qx/tm/tmrpc/TokenRequest.h"

namespace {

TriggerPoint fcntlGrantHold("FcntlGrantHold", "Hold the next fcntl token grant before it is recorded");
TriggerPoint fcntlGrantGo("FcntlGrantGo", "Let a held fcntl token grant be recorded");

}  // namespace

void ClientRangeToken::holdGrantAtTrigger(CacheObj *cP, int tmFlags)
{
  if (objType != objTypeFcntl || (tmFlags & static_cast<int>(CTM_A_RECLOCK_GETLK)) != 0 ||
      !fcntlGrantHold.goesOff())
    return;
  consprintf(stdout, "FcntlGrantHold trigger at: inode %u seq %lld\n", cP->key.w[2], static_cast<long long>(seqNo));
  cP->mutex.release();
  while (!fcntlGrantGo.goesOff())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "FcntlGrantHold trigger");
  (void)cP->mutex.kAcquire();
}
