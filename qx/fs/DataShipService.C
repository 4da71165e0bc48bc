// The data-shipping service (service 4): its registration and the
// handlers of the mode changes on every node concerned, with their common
// prologue.  The start and stop hints are DataShipHints.C's, the shipped
// reads and writes DataShipXfer.C's, the shipped prefetch request
// DataShipPrefetch.C's.
#include <stddef.h>

#include <memory>
#include <string.h>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/DataShipHints.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/DataShipPrefetch.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/DataShipXfer.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/mbTables.h"

namespace {

// What the prologue hands its handler: the file system in use, the file
// locked through the operation, an agent instance handed out.
struct DSUpdate
{
  FSOperation op;
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  OpenInstance *agentP = nullptr;

  DSUpdate() = default;
  DSUpdate(const DSUpdate &) = delete;
  DSUpdate &operator=(const DSUpdate &) = delete;
  // The file lock and the use given back, then the agent closed.
  ~DSUpdate()
  {
    op.relAllLocks();
    if (sgP != nullptr)
      sgP->EndUse();
    dsCloseAgent(agentP);
  }
};

// Every open instance of the file told the run's end: the run's clients
// its result, and with markStale every instance stale.
void markInstances(OpenFile *ofP, const dsChgModeInfo &m)
{
  ofP->mutex.acquire();
  for (OpenInstance *oiP = ofP->firstoiP.get(); oiP != nullptr; oiP = oiP->nextoiP.get())
  {
    DataShipOpenInstState &s = oiP->dsOIState;
    const bool zero = s.localDataShipID.word[0] == 0 && s.localDataShipID.word[1] == 0;
    const bool same = s.localDataShipID.word[0] == m.dataShipID.word[0] &&
                      s.localDataShipID.word[1] == m.dataShipID.word[1];
    if (s.dsInstanceType == dsClient && (zero || same))
      s.dsResultRC = m.resultRC;
    if (m.markStale != 0)
      s.dsStale = 1;
  }
  ofP->inodeLk.cond.broadcast(E_OK);
  ofP->mutex.release();
}

// The change the message asks for applied to this node's state of the
// file (prologue steps 4 to 6).  Outside input: a mode out of range is
// refused, and only the node this one knows as the run's holder changes
// its modes or tells its instances the run's end.
Errno applyChange(RpcContext *rctxP, DSUpdate *u, const dsChgModeInfo &m, const DataShipMapping *mapP,
                  bool participant)
{
  OpenFile *ofP = u->ofP;
  if (rctxP->sender.hasFailed(u->sgP->homeClusterP.get()))
    return E_DS_SENDER_FAILED;
  // The clients' result is in place before the mode changes: a process
  // waiting for the change reads it as soon as it wakes.
  const bool mark = m.markStale != 0 || m.dsMode == notDataShipping;
  if (ofP->inodeLk.get_obj_status() != LkObj::valid)
  {
    if (mark)
      markInstances(ofP, m);
    return E_OK;
  }
  if (m.dsMode < notDataShipping || m.dsMode > exitingDataShipping)
    return E_INVAL;
  DataShipOpenFileState &s = ofP->dsOFState;
  const NodeAddr sender = rctxP->sender.addr;
  // A token holder outside the run that learns a run it had not heard of
  // takes the run's id with the mode.  A participant always has the run
  // (its hint read the inode from the run's node): a vote, begin or flush
  // of a run it does not have is refused, never joined.
  const bool fileHasNone = s.dataShipID.word[0] == 0 && s.dataShipID.word[1] == 0;
  if (!participant && fileHasNone && s.dsMode == notDataShipping && m.dsMode != notDataShipping)
  {
    s.dataShipID = m.dataShipID;
    s.dsMNodeAddr = sender;
    s.dsMNodeFailCount = u->sgP->getNodeFailurePlusSGPanicCount(sender);
  }
  const bool sameRun = s.dataShipID.word[0] == m.dataShipID.word[0] && s.dataShipID.word[1] == m.dataShipID.word[1];
  const bool knownHolder = s.dsMNodeAddr == sender;
  if (!sameRun)
  {
    // The end of a run this node lost track of still reaches the run's
    // instances, when it comes from the node it knew as the holder.
    if (mark && knownHolder)
      markInstances(ofP, m);
    return E_STALE;
  }
  if (s.dsMNodeAddr != NodeAddr(-1) && !knownHolder)
    return E_INVAL;
  if (m.dsMode == inDataShipping && mapP == nullptr)
    return E_INVAL;
  if (mark)
    markInstances(ofP, m);
  if (m.dsMode != notDataShipping && m.dsMode < s.dsMode)
    return E_OK;
  return ofP->processDSChangeMode(m.dsMode, mapP, &u->agentP);
}

// The common start of the mode-change handlers.
Errno dsUpdateMHProlog(RpcContext *rctxP, const dsChgModeInfo &m, const char *listP, DSUpdate *u, bool participant)
{
  std::unique_ptr<DataShipMapping> mapP;
  if (m.nDSAgentSlots >= 1 && listP != nullptr)
  {
    if (m.dsPartitionSize <= 0)
      return E_INVAL;
    mapP.reset(new DataShipMapping(static_cast<uint32_t>(m.dsPartitionSize), static_cast<uint32_t>(m.nDSAgentSlots),
                                   nullptr));
    if (!mapP || mapP->dsAgentListP.isNull())
      return E_NOMEM;
    for (int32_t i = 0; i < m.nDSAgentSlots; i++)
      mapP->dsAgentListP.get()[i] = dsListEntry(listP, i);
  }
  Errno err = StripeGroupCfg::useStripeGroup(&u->sgP, nullptr, &m.id.fsId, 0, 0, -1);
  if (err != E_OK || u->sgP == nullptr)
  {
    u->sgP = nullptr;
    return err != E_OK ? err : E_NOENT;
  }
  if (u->sgP->fsP.get() == nullptr)
    return E_DS_NOT_MOUNTED;
  if (m.id.inodeNum < 0 || m.id.inodeNum > INT32_MAX)
    return E_INVAL;
  FileUID id = FileUID::anyGeneration(static_cast<int32_t>(m.id.inodeNum), static_cast<int32_t>(m.id.snapId),
                                      static_cast<int32_t>(m.id.filesetId));
  err = u->op.createLockedFile(u->sgP, id, 0, participant ? lm_ro : lm_xw, &u->ofP, nullptr,
                               participant ? LK_LOCAL_XW : LK_NO_TOKEN_CHANGE);
  // The end of a run needs no inode: a node that cannot read it now still
  // leaves the run, so that no process waits on it for ever.
  if (err == E_OK && participant && m.dsMode != notDataShipping)
    err = u->ofP->metadata.getInode(GenNum(m.id.genNum), 34, nullptr);
  if (err != E_OK)
    return err;
  return applyChange(rctxP, u, m, mapP.get(), participant);
}

Errno replied(RpcContext *rctxP)
{
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// The mode-change message of type `type`, converted and its prologue run.
Errno prologOf(RpcContext *rctxP, char *dataP, int type, DSUpdate *u, dsChgModeInfo *mP)
{
  Errno err = dsReadMsg(type, dataP, rctxP->msgP->msg_len, rctxP->ncP);
  if (err != E_OK)
    return err;
  *mP = recordAt<dsChgModeInfo>(dataP);
  const bool withList = type == dsMsgBegin || type == dsMsgUpdateMode;
  const bool participant = type != dsMsgQueryWriters && type != dsMsgUpdateMode;
  return dsUpdateMHProlog(rctxP, *mP, withList ? dsAgentListOf(type, dataP) : nullptr, u, participant);
}

Errno mhDSVote(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgVoteHint, &u, &m);
  if (err != E_OK)
    return err;
  OpenFile *ofP = u.ofP;
  if (ofP->dsOFState.dsMode != enteringP2DataShipping)
    return E_INVAL;
  if (ofP->dsOFState.dsInterrupted != 0)
    return E_INTR;
  ofP->dsOFState.openFlags = recordAt<int32_t>(dataP + sizeof(dsChgModeInfo));
  return replied(rctxP);
}

// Once armed, a Begin waits in its handler, before it takes anything,
// until the point is disarmed (count -1), so that a test can send the node
// pieces of a run it has not begun yet.
TriggerPoint holdDSBegin("holdDSBegin", "Hold data-shipping Begin messages in their handler until disarmed");

Errno mhBeginDS(RpcContext *rctxP, char *dataP)
{
  if (holdDSBegin.goesOffStanding())
    while (holdDSBegin.isEnabled())
      Thread::delayFor(HiResTime(0u, 10000000u), 0, "holdDSBegin trigger");
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgBegin, &u, &m);
  if (err != E_OK)
    return err;
  if (u.ofP->dsOFState.dsMode != inDataShipping)
    return E_INVAL;
  return replied(rctxP);
}

Errno mhFlushEndDS(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgFlushEnd, &u, &m);
  if (err != E_OK)
    return err;
  if (u.ofP->dsOFState.dsMode != exitingDataShipping)
    return E_INVAL;
  // What this node cached of the file goes to disk and leaves the cache.
  err = u.ofP->metadata.flushFile(6, ByteRange{0, INT64_MAX}, nullptr, nullptr, nullptr);
  return err != E_OK ? err : replied(rctxP);
}

Errno mhEndDS(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgEnd, &u, &m);
  return err != E_OK ? err : replied(rctxP);
}

Errno mhAbortDS(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgAbort, &u, &m);
  // Nothing to abort here.
  if (err == E_NOENT || err == E_DS_NOT_MOUNTED || err == E_STALE)
    err = E_OK;
  return err != E_OK ? err : replied(rctxP);
}

Errno mhDSQueryWriters(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  Errno err = prologOf(rctxP, dataP, dsMsgQueryWriters, &u, &m);
  if (err == E_NOENT || err == E_DS_NOT_MOUNTED)
    return replied(rctxP);
  if (err != E_OK)
    return err;
  bool writer = false;
  u.ofP->mutex.acquire();
  for (OpenInstance *oiP = u.ofP->firstoiP.get(); oiP != nullptr && !writer; oiP = oiP->nextoiP.get())
    writer = oiP->dsOIState.dsInstanceType == nonDS && !oiP->isNFS() &&
             ((oiP->dsOIState.openFlags & KOPEN_WRITE) != 0 || (oiP->flags & OI_HAS_WRITTEN) != 0);
  u.ofP->mutex.release();
  return writer ? 1 : replied(rctxP);
}

Errno mhDSUpdateMode(RpcContext *rctxP, char *dataP)
{
  DSUpdate u;
  dsChgModeInfo m;
  memset(&m, 0, sizeof m);
  Errno err = prologOf(rctxP, dataP, dsMsgUpdateMode, &u, &m);
  // A record refused as a whole still says whether its sender waits for
  // the answer: the Boolean reads the same in either byte order.
  if (err == E_INVAL && dataP != nullptr && rctxP->msgP->msg_len >= sizeof(dsChgModeInfo))
    m.markStale = recordAt<int32_t>(dataP + offsetof(dsChgModeInfo, markStale)) != 0 ? 1 : 0;
  if (err == E_NOENT || err == E_DS_NOT_MOUNTED)
    err = E_OK;
  else if (err != E_OK && err != E_STALE && err != E_DS_SENDER_FAILED && err != E_INVAL)
  {
    // An update this node cannot apply leaves its state of the file wrong.
    if (u.sgP != nullptr)
      u.sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    err = E_OK;
  }
  if (m.markStale == 0)
    return E_NO_REPLY;
  return err != E_OK ? err : replied(rctxP);
}

const QxcMsgDesc dsMsgHandlers[DS_NTYPES] = {
  {mhReadData, "dsMsgReadData", 0},
  {mhWriteData, "dsMsgWriteData", 0},
  {mhMNStartDSHint, "dsMsgStartHint", 0},
  {mhMNStopDSHint, "dsMsgStopHint", 0},
  {mhDSVote, "dsMsgVoteHint", 0},
  {mhBeginDS, "dsMsgBegin", 0},
  {mhEndDS, "dsMsgEnd", 0},
  {mhFlushEndDS, "dsMsgFlushEnd", 0},
  {mhAbortDS, "dsMsgAbort", 0},
  {mhDSQueryWriters, "dsMsgQueryWriters", 0},
  {mhDSUpdateMode, "dsMsgUpdateMode", 0},
  {mhDSPrefetch, "dsMsgPrefetch", 0},
};

}  // namespace

void DataShipBuffer::classInit()
{
  Errno rc = qxcRegisterService(DS_SERVICE, DS_VERSION, DS_NTYPES, dsMsgHandlers);
  LOGASSERT_TEXT(rc == 0, "rc == 0");
  registerDataShipHintHandlers();
  registerDataShipXferHandler();
  registerDataShipPrefetchHandler();
  dsNodeFailureOrPanicHookP = dsNodeFailureOrPanic;
  MNodeMgr::dsChangeModeHookP = [](OpenFile *ofP, int mode, const DataShipMapping *mapP) {
    return ofP->processDSChangeMode(mode, mapP, nullptr);
  };
}
