// Clean-up of a file's record locks and fcntl token at this node: the
// removal of every record lock of the file, owner by owner (also of every
// file of a file system that goes), and the give-back of token ranges
// that no record lock of this node uses.
#include <unistd.h>

#include <vector>

#include "qx/cxi/cxiRecords.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/OpenFile.h"
#include "qx/lockmgr/RecLock/RecLock.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/tmrpc/TokenRequest.h"
#include "qx/tm/token/BRTree.h"

namespace {

const int kMaxReclaimRanges = 100;
const int kReclaimPauseEvery = 100;
const uint64_t kReclaimPauseUsec = 10000;

// The lock of another owner that conflicts with a write lock of the daemon
// over [start, end]: false when there is none or the module cannot tell.
bool lockedBy(OpenFile *ofP, uint64_t start, uint64_t end, cxiFlock_t *foundP)
{
  cxiFlock_t l = {};
  l.l_type = 1;
  l.l_pid = static_cast<int32_t>(getpid());
  l.l_start = static_cast<int64_t>(start);
  l.l_len = end == BR_INF ? 0 : static_cast<int64_t>(end - start + 1);
  int blocker = 0;
  int rc = kxCommonReclock(ofP->getInodeNum(), static_cast<unsigned long>(ofP->recLockObj), &l, ReclockCmdGet, &blocker);
  if (rc != 0)
  {
    foundP->l_type = -1;
    return false;
  }
  *foundP = l;
  return l.l_type != 2;
}

struct Collect
{
  OpenFile *ofP;
  int16_t me;
  ByteRange keep;
  std::vector<ByteRange> ranges;
  int visited = 0;
};

void collectUnused(BRTreeNode *nP, void *argP, int)
{
  auto *c = static_cast<Collect *>(argP);
  if (static_cast<int>(c->ranges.size()) >= kMaxReclaimRanges || nP->btnGetMode(c->me) == br_nl)
    return;
  if (nP->btnStart <= c->keep.start && nP->btnEnd >= c->keep.end)
    return;
  // Each range is a call into the module: a walk over very many ranges
  // is paced, so that it does not keep the module's call path busy in
  // one stretch (the file's mutex and the revoke lock stay held).
  if (++c->visited % kReclaimPauseEvery == 0)
    (void)Thread::platform.sleepUsec(kReclaimPauseUsec);
  cxiFlock_t found;
  // A lock there, or a module that cannot tell: the range stays.
  if (!lockedBy(c->ofP, nP->btnStart, nP->btnEnd, &found) && found.l_type == 2)
    c->ranges.push_back(ByteRange{nP->btnStart, nP->btnEnd});
}

}  // namespace

namespace {

// RecLockReset under the revoke lock, which the caller holds.
int resetHeld(OpenFile *ofP)
{
  int removed = 0;
  cxiFlock_t prev = {};
  for (;;)
  {
    cxiFlock_t l;
    if (!lockedBy(ofP, 0, BR_INF, &l))
      break;
    // A lock the removal left in place would bring it back here forever.
    if (removed > 0 && l.l_owner == prev.l_owner && l.l_pid == prev.l_pid)
      break;
    prev = l;
    cxiFlock_t u = {};
    u.l_type = 2;
    u.l_pid = l.l_pid;
    u.l_owner = l.l_owner;
    u.l_word4 = l.l_word4;
    int blocker = 0;
    if (kxCommonReclock(ofP->getInodeNum(), static_cast<unsigned long>(ofP->recLockObj), &u, ReclockCmdSet, &blocker) != 0)
      break;
    removed++;
  }
  return removed;
}

}  // namespace

int RecLockReset(OpenFile *ofP)
{
  if (ofP == nullptr || ofP->recLockObj == 0)
    return 0;
  if (kxRLlockRevoke(0) != 0)
    return -1;
  int removed = resetHeld(ofP);
  (void)kxRLunLockRevoke(0);
  return removed;
}

void RecLockLastClose(OpenFile *ofP)
{
  if (ofP->recLockObj == 0)
    return;
  // Without the revoke lock the module serves no daemon: nothing to ask.
  if (kxRLlockRevoke(0) != 0)
    return;
  // The file keeps naming its lock list (the host's lasts as long as the
  // mount): an open and a lock that come meanwhile wait for the revoke
  // lock, and a revoke must still see their lock.
  ofP->mutex.acquire();
  const bool last = ofP->openInstCount == 0 || (ofP->openInstCount == 1 && ofP->destroyOnLastClose != 0);
  ofP->mutex.release();
  if (last)
    (void)resetHeld(ofP);
  (void)kxRLunLockRevoke(0);
}

void RecLockResetFileSystem(StripeGroup *sgP)
{
  FileSystem *fsP = sgP != nullptr ? sgP->fsP.get() : nullptr;
  if (fsP == nullptr)
    return;
  // An NFS server's clients reclaim their locks from another node: they
  // stay in the lock lists.
  const bool keep = shSeg() != nullptr && shSeg()->enableNFSCluster != 0;
  FileListIterator it(fsP);
  while (OpenFile *ofP = it.getNextAndHold())
  {
    if (ofP->recLockObj != 0 && !keep)
      (void)RecLockReset(ofP);
    ofP->mutex.acquire();
    ofP->cacheObjReleM();
  }
  // Requests waiting in the module for a token or for another node are
  // let go to try again (and fail on this file system).
  (void)StripeGroupCfg::kernel.retryRecover(1);
}

void RecLockReclaim(OpenFile *ofP, ByteRange keep, int *countP)
{
  if (countP != nullptr)
    *countP = 0;
  if (ofP == nullptr || kxRLlockRevoke(0) != 0)
    return;
  ofP->mutex.acquire();
  Collect c{ofP, ofP->sgP.get() != nullptr && !ofP->sgP.get()->tokenDomainP.isNull()
                     ? ofP->sgP.get()->tokenDomainP.get()->getnodeid()
                     : static_cast<int16_t>(-1),
            keep, {}};
  if (ofP->recLockObj == 0)
    c.ranges.push_back(ByteRange{0, BR_INF});
  else if (!ofP->fcntlLk.treeP.isNull() && c.me >= 0)
    (void)ofP->fcntlLk.treeP.get()->btTraverse(0, BR_INF, collectUnused, &c, 0);
  for (const ByteRange &r : c.ranges)
  {
    int got = br_nl;
    if (tokenClient().rangeAcquire(&ofP->fcntlLk, ofP, br_nl, &got, static_cast<int>(CTM_A_RELEASE), r, r, nullptr,
                                   nullptr, 0, nullptr) == E_OK &&
        countP != nullptr)
      (*countP)++;
  }
  ofP->mutex.release();
  (void)kxRLunLockRevoke(0);
}
