// The manager's updates as a mounting node serves them: each waits until
// this node's own join of the file system has finished (the token domain
// set up), takes only what comes from the node it knows as the manager
// (231 otherwise), reads its record field by field, and answers success
// once the record is sound: a local step that fails panics the file
// system here, not on the manager.  The remote unmount forces the kernel
// mount here off, which leaves the mount point stale.
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"

#include <errno.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SgmUpdateRecords.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/log/LogFile.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

SGUpdateCalls sgUpdateCalls;

namespace {

Errno updateNotSupported()
{
  return KovaErrno(ENOSYS);
}

const SGUpdateCalls defaultCalls = {
  [](StripeGroup *, int64_t, const SGPoolIdList *) { return updateNotSupported(); },
  [](StripeGroup *, int64_t, const SGPoolIdList *) { return updateNotSupported(); },
  [](StripeGroup *, int32_t, int) { return updateNotSupported(); },
  [](StripeGroup *, int32_t, int) { return updateNotSupported(); },
  [](StripeGroup *, int) { return updateNotSupported(); },
  [](StripeGroup *, const char *, int) { return updateNotSupported(); },
};

const bool defaultsSet = (sgUpdateCalls = defaultCalls, true);

const int SyncFirstPass = 1;
const int MsgMigrateLogs = 24;

bool updateSwapped(const RpcContext *rctxP)
{
  return rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder != 0;
}

// Type 17: this node's copy of the map, when the file system is mounted
// here; nothing for any other map.
Errno reinitAllocMap(StripeGroup *sgP, const char *recP, uint32_t len, bool swap, Errno *localErrP)
{
  SgmReinitAllocMapRec rec;
  Errno err = decodeReinitAllocMap(recP, len, swap, &rec);
  if (err != E_OK)
    return err;
  if ((rec.inodeNum != 1 && rec.inodeNum != 2) || sgP->fsP.get() == nullptr)
    return E_OK;
  SGPoolIdList pools;
  for (uint32_t i = 0; i < rec.nPools && err == E_OK; i++)
    err = pools.addToList(rec.pools[i]);
  *localErrP = err != E_OK ? err : sgUpdateCalls.reinitMapHere(sgP, rec.inodeNum, &pools);
  return E_OK;
}

// Type 20: the replicated writes done and new inodes flushed: the log
// wrapped twice, when this node has one.
Errno wrapLogTwice(StripeGroup *sgP)
{
  LogFile *logP = sgP->logFileP.get();
  if (logP == nullptr)
    return E_OK;
  Errno err = E_OK;
  for (int i = 0; i < 2 && err == E_OK; i++)
  {
    logP->mutex.acquire();
    err = logP->wrapLogInternal(LogFile::wrapWaiter, 0);
    logP->mutex.release();
  }
  return err;
}

Errno quiesceOps(StripeGroup *sgP, const char *recP, uint32_t len, bool swap, bool resume, Errno *localErrP)
{
  SgmQuiesceRec rec;
  Errno err = decodeQuiesceOps(recP, len, swap, &rec);
  if (err != E_OK)
    return err;
  if (resume)
  {
    *localErrP = sgUpdateCalls.resumeHere(sgP, rec.snapId, static_cast<int>(rec.flags));
    return E_OK;
  }
  // Flags this node cannot act on are refused before anything is held.
  if ((rec.flags & ~SgmQuiesceKnownFlags) != 0)
    return E_INVAL;
  *localErrP = sgUpdateCalls.quiesceHere(sgP, rec.snapId, static_cast<int>(rec.flags));
  return E_OK;
}

Errno descUpdate(StripeGroup *sgP, char *recP, uint32_t len, bool swap, Errno *localErrP)
{
  SgmDescUpdateRec rec;
  Errno err = decodeDescUpdate(recP, len, swap, &rec);
  if (err != E_OK)
    return err;
  int consumed = 0;
  sgP->descMutex.acquire();
  sgP->descUpdateFlags |= rec.flags;
  *localErrP = sgdesc_update(sgP, const_cast<char *>(rec.descP), static_cast<int>(rec.descLen), &consumed);
  sgP->descMutex.release();
  return E_OK;
}

Errno descCommit(StripeGroup *sgP, const char *recP, uint32_t len, bool swap)
{
  uint32_t flags = 0;
  Errno err = decodeWord(recP, len, swap, &flags);
  if (err == E_OK && flags != 0)
  {
    sgP->descMutex.acquire();
    sgP->descUpdateFlags &= ~flags;
    sgP->descUpdateCond.broadcast(E_OK);
    sgP->descMutex.release();
  }
  return err;
}

// Type 18: one token phase of the manager's recovery on this node's
// domain.  Its failure is the manager's to judge: it goes back as the
// reply, nothing panics here.
Errno tmPhase(RpcContext *rctxP, StripeGroup *sgP, const char *recP, uint32_t len, bool swap)
{
  SgmExeTMPhaseRec rec;
  Errno err = decodeExeTMPhase(recP, len, swap, &rec);
  if (err != E_OK)
    return err;
  auto *nodesP = new (std::nothrow) NodeAddr[rec.nNodes + rec.nServers + 1];
  if (nodesP == nullptr)
    return E_NOMEM;
  NodeAddr *serversP = nodesP + rec.nNodes;
  for (uint32_t i = 0; i < rec.nNodes; i++)
    nodesP[i] = sgmPhaseNode(rec, i, rctxP->ncP);
  for (uint32_t i = 0; i < rec.nServers; i++)
    serversP[i] = sgmPhaseServer(rec, i, rctxP->ncP);
  err = ExecuteTMRecPhase(rctxP, sgP, sgP->tokenDomainP.get(), rec.phase, static_cast<int>(rec.nNodes), nodesP,
                          static_cast<int>(rec.nServers), serversP);
  delete[] nodesP;
  return err;
}

// One update whose stripe group and sender are known good: the record's
// error (nothing done, the manager told), or 0 with *localErrP the
// error of this node's step.
Errno applyUpdate(RpcContext *rctxP, StripeGroup *sgP, char *recP, uint32_t len, Errno *localErrP)
{
  const bool swap = updateSwapped(rctxP);
  SgmBytesRec bytes;
  uint32_t word = 0;
  Errno err = E_OK;
  switch (rctxP->msgP->msg_type)
  {
    case 16:
      return descUpdate(sgP, recP, len, swap, localErrP);
    case 17:
      return reinitAllocMap(sgP, recP, len, swap, localErrP);
    case 18:
      return tmPhase(rctxP, sgP, recP, len, swap);
    case 19:
      err = decodeLengthBytes(recP, len, swap, false, &bytes);
      if (err == E_OK)
        *localErrP = NsdDiskConfig::mergeRemoteNsdConfig(sgP->homeClusterP.get(), swap, bytes.bytesP,
                                                         static_cast<int>(bytes.len));
      return err;
    case 20:
      // Nothing but the file system's id.
      if (len != 0)
        return E_INVAL;
      *localErrP = wrapLogTwice(sgP);
      return E_OK;
    case 21:
    case 22:
      return quiesceOps(sgP, recP, len, swap, rctxP->msgP->msg_type == 22, localErrP);
    case 23:
      err = decodeWord(recP, len, swap, &word);
      if (err == E_OK)
        *localErrP = sgUpdateCalls.syncHere(sgP, word != 0 ? SyncFirstPass : 0);
      return err;
    case MsgMigrateLogs:
      // A failed move is the manager's to hear; nothing panics here.
      return sgP->migrateLog();
    case 30:
      return descCommit(sgP, recP, len, swap);
    case 31:
      err = decodeLengthBytes(recP, len, swap, true, &bytes);
      if (err == E_OK)
        *localErrP = sgUpdateCalls.installPolicy(sgP, bytes.bytesP, static_cast<int>(bytes.len));
      return err;
    default:
      return E_BAD_MSG_TYPE;
  }
}

// Type 24 finding this node's log open without its file system: the
// last use's close has taken the file system down and is about to close
// the log (and mark it available to the manager); a migration now would
// move the log while it is closed under it.  The update lets go of its
// use, waits until the close is past the log and starts again: the log
// is gone by then and there is nothing to move, unless an open came in
// between, which brings its file system back.
bool logOutlivesFS(const RpcContext *rctxP, const StripeGroup *sgP)
{
  return rctxP->msgP->msg_type == MsgMigrateLogs && sgP->logFileP.get() != nullptr && sgP->fsP.get() == nullptr;
}

// Only the node this node knows as the file system's manager sends the
// updates and the remote unmount: any other member could otherwise
// change this node's copy or take the file system away from its users.
// 231 for another sender, the stripe group's use then ended.
Errno fromManager(const RpcContext *rctxP, StripeGroup *sgP)
{
  if (sgServices.getMgrAddr(sgP) == rctxP->sender.addr)
    return E_OK;
  sgP->EndUse();
  return E_NOT_MANAGER;
}

}  // namespace

void resetSGUpdateCalls()
{
  sgUpdateCalls = defaultCalls;
}

Errno SGHandleUpdate(RpcContext *rctxP, char *dataP)
{
  const uint32_t len = rctxP->msgP->msg_len;
  if (dataP == nullptr || len < sizeof(DiskUID))
    return E_INVAL;
  DiskUID uid;
  memcpy(&uid, dataP, sizeof uid);
  StripeGroup *sgP = nullptr;
  Errno err = E_OK;
  for (;;)
  {
    err = SGMountRPCWait(&sgP, uid);
    if (err != E_OK)
      return err;
    // Nothing is applied before this node's own join has set the file
    // system up.
    SGMountTokenWait(sgP);
    err = fromManager(rctxP, sgP);
    if (err != E_OK)
      return err;
    // While this use is held the file system cannot go; without it the
    // log can.
    if (!logOutlivesFS(rctxP, sgP))
      break;
    sgP->EndUse();
    StripeGroupCfg::waitWhileLogOutlivesFS(uid, HiResTime(1u, 0u));
  }
  Errno localErr = E_OK;
  err = applyUpdate(rctxP, sgP, dataP + sizeof(DiskUID), len - static_cast<uint32_t>(sizeof(DiskUID)), &localErr);
  if (err == E_OK && localErr != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, localErr, 0, 0);
  // The answer goes before the use ends: the last use of a file system
  // this node no longer mounts or manages closes it, and that close tells
  // the manager, which may hold its mutex while it waits for this very
  // answer (the token phases of a takeover).
  const bool answered = err != E_NO_REPLY && err != E_REPLY_LATER;
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  else if (answered)
    qxcErrorReply(rctxP, err, 0);
  sgP->EndUse();
  return err == E_OK || !answered ? err : E_REPLY_LATER;
}

Errno SGHandleRmtUnmount(RpcContext *rctxP, char *dataP)
{
  const char *nameP = nullptr;
  Errno err = decodeNameRecord(dataP, rctxP->msgP->msg_len, &nameP);
  if (err != E_OK)
    return err;
  StripeGroup *sgP = nullptr;
  err = StripeGroupCfg::useStripeGroupByName(&sgP, nameP, 0, rctxP->ccP, -1);
  if (err != E_OK)
    return err;
  err = fromManager(rctxP, sgP);
  if (err != E_OK)
    return err;
  if (sgP->mountedHere)
  {
    const char *senderP = rctxP->ccP != nullptr ? rctxP->ccP->getNodeName(rctxP->sender.addr) : nullptr;
    TRACE_X(TRACE_fs, 1, 0x4B2D0001, "SGHandleRmtUnmount: sg %s is being unmounted due to request from %s\n",
            sgP->getName(), senderP != nullptr ? senderP : "?");
    handleForceUnmount(sgP);
  }
  sgP->EndUse();
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}
