// The file system manager's record-range and record-set locks of a
// metadata file: taken and released on this node and on every other node
// that mounts the file system (lock messages of service 5, type 3), and
// learned from the manager by a node that opens the file (type 4).  A
// range lock is arbitrated with the recovery of failed nodes
// (LLLockSync); a set lock is not.
#include <string.h>

#include <memory>
#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/metadata/LLBroadcast.h"
#include "qx/fs/metadata/LLMsgRecords.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

// Once armed, a range lock whose blocks move is held after it is taken
// here and before it goes to the other nodes, until disarmed, so that a
// test can kill a node in between.
TriggerPoint holdLockSetMigrate("holdLockSetMigrate",
                                "Hold a moving range lock before it goes to the other nodes until disarmed");

// Once armed, a moving range lock given up everywhere after a node
// failed is held before the manager waits for that node's recovery and
// takes it again, until disarmed.
TriggerPoint holdLockSetRelock("holdLockSetRelock",
                               "Hold a moving range lock given up after a node failure before it is taken again");

void holdWhileArmed(TriggerPoint &t, const char *reasonP)
{
  if (!t.goesOffStanding())
    return;
  while (t.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, reasonP);
}

bool isManagerHere(StripeGroup *sgP)
{
  return sgServices.getMgrAddr(sgP) == sgP->myAddr;
}

// Sends the lock or unlock to the destinations of *bP: 0, or 666 once a
// node answered otherwise than with success or a failure of its own
// (the file system is panicked here then).  *failedP: a node failed.
Errno sendLockMessage(LLOpenFile *fP, LLBroadcast *bP, int32_t op, int setSize, const uint32_t *setP, bool migrate,
                      bool outOfBandUpdates, bool *failedP)
{
  StripeGroup *sgP = fP->sgP;
  const size_t len = rpc_llMsgLockRangeOrSet::length(setSize);
  std::unique_ptr<char[]> msg(new (std::nothrow) char[len]);
  if (msg == nullptr)
    return E_NOMEM;
  rpc_llMsgLockRangeOrSet::build(msg.get(), sgP->sgUid, static_cast<uint64_t>(fP->inodeNum), fP->snapId, sgP->myAddr,
                                 op, setSize, migrate, outOfBandUpdates, setP);
  bP->send(sgP, llMsgLockRangeOrSet, len, msg.get());
  if (sgP->isPanicked())
    return E_PANIC;
  *failedP = bP->nodeFailed;
  if (bP->firstFault < 0)
    return E_OK;
  const int i = bP->firstFault;
  sgP->SGPanic(__FILE__, __LINE__, op == llLockOp ? bP->replies[i].err : bP->failures,
               static_cast<int>(bP->dests[i].value()), 0);
  return E_PANIC;
}

}  // namespace

Errno LLOpenFile::LockSet(int setSize, const uint32_t *setP, bool migrate)
{
  LOGASSERT_TEXT(!migrate || setSize < 0, "isRangeLock");
  const bool range = setSize < 0;
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  Errno err = E_OK;
  for (;;)
  {
    if (sgP->isPanicked())
    {
      err = E_PANIC;
      break;
    }
    LOGASSERT_TEXT(isManagerHere(sgP), "sgP->isSGMgr()");
    rangeLockMutex.acquire();
    if (migrate)
      err = prepareMigrate(sgP->myAddr, setP[0], setP[1]);
    if (err == E_OK)
      err = LocalLock(sgP->myAddr, setSize, setP, migrate);
    rangeLockMutex.release();
    if (err != E_OK)
      break;
    __atomic_add_fetch(&sgP->llLockMask, 1, __ATOMIC_SEQ_CST);
    int count = 0;
    if (range)
      sgP->llLockSync.llRepairPrepare(sgP, b.dests.get(), NODEADDR_MAX_NODES, &b.n, &count);
    else
      b.mountDests(sgP);
    if (b.n == 0)
      break;
    bool failed = false;
    if (migrate)
      holdWhileArmed(holdLockSetMigrate, "holdLockSetMigrate trigger");
    err = sendLockMessage(this, &b, llLockOp, setSize, setP, migrate, false, &failed);
    if (err != E_OK || !migrate || !failed)
      break;
    // A node failed while the blocks were to move: everywhere unlocked,
    // its recovery begun, the lock is taken again.
    err = UnlockSet(setSize, setP, false);
    if (err != E_OK)
      break;
    holdWhileArmed(holdLockSetRelock, "holdLockSetRelock trigger");
    sgP->llLockSync.llRepairWaitForRecovery(count);
  }
  if (range && err == E_OK)
    sgP->llLockSync.llRepairLockSet();
  else if (range)
    sgP->llLockSync.llRepairLockUnset();
  return err;
}

Errno LLOpenFile::UnlockSet(int setSize, const uint32_t *setP, bool outOfBandUpdates)
{
  const bool range = setSize < 0;
  LLBroadcast b;
  if (!b.ok())
    return E_NOMEM;
  rangeLockMutex.acquire();
  if (range)
  {
    LOGASSERT_TEXT(lockRangeNode == sgP->myAddr, "lockRangeNode == sgP->getMyAddr()");
    LOGASSERT_TEXT(lockFrom == setP[0] && lockTo == setP[1], "lockFrom == setP[0] && lockTo == setP[1]");
    LOGASSERT_TEXT(!outOfBandUpdates, "!outOfBandUpdates");
  }
  else
    LOGASSERT_TEXT(lockSetNode == sgP->myAddr, "lockSetNode == sgP->getMyAddr()");
  LocalUnlock(sgP->myAddr, setSize, setP, outOfBandUpdates);
  const bool noneHeld = lockRangeNode == NodeAddr() && lockSetNode == NodeAddr();
  rangeLockMutex.release();
  LOGASSERT_TEXT(__atomic_load_n(&sgP->llLockMask, __ATOMIC_SEQ_CST) != 0, "sgP->getLlLockMask() != 0");
  if (noneHeld)
    __atomic_sub_fetch(&sgP->llLockMask, 1, __ATOMIC_SEQ_CST);
  b.mountDests(sgP);
  Errno err = E_OK;
  bool failed = false;
  if (b.n > 0)
    err = sendLockMessage(this, &b, llUnlockOp, setSize, setP, false, outOfBandUpdates, &failed);
  if (range)
    sgP->llLockSync.llRepairLockUnset();
  return err;
}

Errno LLOpenFile::queryLockState()
{
  if (sgP == nullptr || __atomic_load_n(&sgP->llLockMask, __ATOMIC_SEQ_CST) == 0 || isManagerHere(sgP))
    return E_OK;
  char msg[sizeof(LLQueryLlLockLayout)];
  const LLQueryLlLockLayout q = {sgP->sgUid, static_cast<uint64_t>(inodeNum), snapId};
  memcpy(msg, &q, sizeof q);
  NodeAddr mgr = sgServices.getMgrAddr(sgP);
  QxcReply r;
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(LLMsgService, LLMsgVersion), llMsgQueryLlLock, 1, &mgr, &r,
                  nullptr, static_cast<int>(sizeof msg), msg, QXC_PL_END);
  Errno err = E_OK;
  if (r.status == QxcReply::node_failed)
    __atomic_store_n(&sgP->llLockMask, 0, __ATOMIC_SEQ_CST);
  else if (r.status != QxcReply::success)
    err = r.err != E_OK ? r.err : E_IO;
  else
  {
    rpc_llReplyQueryLlLock reply(r.reply_data, static_cast<size_t>(r.reply_len));
    err = reply.cnvmsg(r.peer);
    const bool set = err == E_OK && reply.lockSetNode() != NodeAddr();
    const bool range = err == E_OK && reply.lockRangeNode() != NodeAddr();
    const int32_t n = set ? reply.lockSetSize() : 0;
    uint32_t *setP = n > 0 ? new (std::nothrow) uint32_t[static_cast<size_t>(n)] : nullptr;
    if (n > 0 && setP == nullptr)
      err = E_NOMEM;
    for (int32_t i = 0; setP != nullptr && i < n; i++)
      setP[i] = reply.record(i);
    if (err != E_OK)
      delete[] setP;
    else
    {
      rangeLockMutex.acquire();
      lockRangeNode = reply.lockRangeNode();
      lockFrom = range ? reply.lockFrom() : 0;
      lockTo = range ? reply.lockTo() : 0;
      lockSetNode = reply.lockSetNode();
      lockSetSize = n;
      delete[] lockSetP;
      lockSetP = setP;
      rangeLockMutex.release();
    }
  }
  qxcFreeReplyData(1, &r);
  return err;
}
