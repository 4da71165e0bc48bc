// A data-shipping run's mode changes (OpenFile.h): the run state's busy
// mark, a node's change of its own state of the file, and on the node
// holding the run state the vote, begin, stop, abort and the broadcast
// to the token holders outside the run.
#include <memory>
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/TokenClass.h"

namespace {

const int kWaitDSMNState = (8 << 10) | 69;  // "waiting to lock DataShipMetaNodeState"

// The destination and reply arrays of one send to every participant or
// token holder.
struct DSDests
{
  std::unique_ptr<NodeAddr[]> addrs{new (std::nothrow) NodeAddr[DS_MAX_PARTICIPANTS]};
  std::unique_ptr<QxcReply[]> replies{new (std::nothrow) QxcReply[DS_MAX_PARTICIPANTS]};
  int n = 0;

  bool ok() const { return addrs && replies; }
  // A participant that failed since it joined is left out: a node of
  // clients only whose instances were taken off has nothing to flush or
  // end, and the run's end must not fail on it.
  void fromParticipants(const DataShipMetaNodeState *mnP, StripeGroup *sgP)
  {
    n = 0;
    for (int i = 0; i < mnP->nParticipants && i < DS_MAX_PARTICIPANTS; i++)
    {
      const DataShipParticipant &p = mnP->participants[i];
      if (p.nodeAddr != sgP->myAddr && sgP->getNodeFailurePlusSGPanicCount(p.nodeAddr) != p.failCount)
        continue;
      addrs[n++] = p.nodeAddr;
    }
  }
};

ClusterConfiguration *homeOf(OpenFile *ofP)
{
  return ofP->sgP.get()->homeClusterP.get();
}

dsChgModeInfo modeInfo(OpenFile *ofP, int mode, int markStale, Errno rc, const DataShipMapping *mapP)
{
  dsChgModeInfo m;
  memset(&m, 0, sizeof m);
  m.id = dsFileIdOf(ofP);
  m.dataShipID = ofP->dsMNStateP.get()->mnDataShipID;
  m.dsMode = mode;
  m.markStale = markStale != 0 ? 1 : 0;
  m.resultRC = rc;
  if (mapP != nullptr)
  {
    m.dsPartitionSize = static_cast<int32_t>(mapP->dsPartitionSize);
    m.nDSAgentSlots = static_cast<int32_t>(mapP->nDSMapSlots);
  }
  return m;
}

// One message to d's destinations with the object mutex released; the
// first reply that is not a success (in destination order) gives the
// result.  With replies false nothing is awaited.  *failuresP the
// send's failure count.
Errno sendMutexReleased(OpenFile *ofP, DSDests &d, int type, bool replies, const void *p1, int l1,
                        const void *p2, int l2, int *failuresP)
{
  *failuresP = 0;
  if (d.n == 0)
    return E_OK;
  for (int i = 0; i < d.n; i++)
    d.replies[i].clear();
  ofP->mutex.release();
  *failuresP = qxcSendVa(homeOf(ofP), QXC_SVC(DS_SERVICE, DS_VERSION), type, d.n, d.addrs.get(),
                         replies ? d.replies.get() : nullptr, nullptr, l1, p1, l2 > 0 ? l2 : 0, p2, QXC_PL_END);
  ofP->mutex.acquire();
  Errno err = E_OK;
  if (!replies)
    return err;
  for (int i = 0; i < d.n && err == E_OK; i++)
    if (d.replies[i].status != QxcReply::success)
      err = d.replies[i].err != E_OK ? d.replies[i].err : E_STALE;
  qxcFreeReplyData(d.n, d.replies.get());
  TRACE_X(TRACE_fs, 3, 0x44535201, "ds send type %d to %d nodes: err %d", type, d.n, err);
  return err;
}

// The mapping of a run without an explicit one: block-sized partitions,
// the participants in table order (each an agent), or for an appending
// run this node alone.
Errno decideMapping(OpenFile *ofP, DataShipMetaNodeState *mnP)
{
  StripeGroup *sgP = ofP->sgP.get();
  const uint32_t blockSize =
      static_cast<uint32_t>(sgP->sgDesc.subblockSize) * static_cast<uint32_t>(sgP->sgDesc.subblocksPerFullBlock);
  const bool append = (ofP->dsOFState.openFlags & DS_APPEND_FLAG) != 0;
  const uint32_t nSlots = append ? 1u : static_cast<uint32_t>(mnP->nParticipants);
  auto *mapP = new DataShipMapping(blockSize, nSlots, nullptr);
  if (mapP == nullptr)
    return E_NOMEM;
  NodeAddr *slotsP = mapP->dsAgentListP.get();
  if (slotsP == nullptr || nSlots == 0)
  {
    delete mapP;
    return E_NOMEM;
  }
  if (append)
    slotsP[0] = sgP->myAddr;
  for (uint32_t i = 0; !append && i < nSlots; i++)
  {
    slotsP[i] = mnP->participants[i].nodeAddr;
    mnP->participants[i].isAgent = 1;
  }
  mnP->mnDSAgentMappingP = mapP;
  return E_OK;
}

// The run state and its mapping freed; waiters re-check.  Mutex held.
void freeRunState(OpenFile *ofP)
{
  DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
  delete mnP->mnDSAgentMappingP;
  delete mnP;
  ofP->dsMNStateP = nullptr;
  ofP->inodeLk.cond.broadcast(E_OK);
}

// The nodes that may hold the file's token of objType, but for the
// participants (who hear from the run itself) and this node.
Errno holdersOutsideRun(OpenFile *ofP, const DataShipMetaNodeState *mnP, int objType, DSDests *dP)
{
  dP->n = 0;
  if (!dP->ok())
    return E_NOMEM;
  TokenClass *tcP = ofP->sgP.get()->tokenDomainP.get();
  Errno err = tcP != nullptr ? GetTokenDests(tcP, ofP->key, objType, dP->addrs.get(), DS_MAX_PARTICIPANTS, &dP->n, 0)
                             : E_OK;
  if (err != E_OK)
    return err;
  if (dP->n < 0 || dP->n > DS_MAX_PARTICIPANTS)
    dP->n = 0;
  for (int i = 0; i < dP->n;)
  {
    if (dsFindParticipant(mnP, dP->addrs[i]) >= 0 || dP->addrs[i] == ofP->sgP.get()->myAddr)
      dP->addrs[i] = dP->addrs[--dP->n];
    else
      i++;
  }
  return E_OK;
}

// The run state of a caller that holds its busy mark and the mutex.
DataShipMetaNodeState *runOwned(OpenFile *ofP)
{
  ASSERT_OBJ_MUTEX_HELD(ofP);
  DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
  LOGASSERT_TEXT(mnP != nullptr, "dsMNStateP != __null");
  LOGASSERT_TEXT(mnP->dsMNStateLocked != 0, "dsMNStateP->dsMNStateLocked");
  return mnP;
}

// The file's prefetching set up for the run or taken down after it; the
// "Prefetch list" mutex comes before the file mutex.  Nothing when the
// mode changed again meanwhile (the next change sees to it).
void dsPrefetchFollowsMode(OpenFile *ofP, int mode)
{
  GlobalFS *gP = gblFS();
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  ofP->mutex.acquire();
  if (ofP->dsOFState.dsMode == mode)
  {
    if (mode == inDataShipping)
      ofP->initPrefetchForDataShippingM();
    else
      ofP->termPrefetchForDataShippingM();
  }
  ofP->mutex.release();
  gP->prefetchListMutex.release();
}

}  // namespace

void OpenFile::lockDSMNodeState()
{
  mutex.acquire();
  while (DataShipMetaNodeState *mnP = dsMNStateP.get())
  {
    if (mnP->dsMNStateLocked == 0)
    {
      mnP->dsMNStateLocked = 1;
      return;
    }
    (void)inodeLk.cond.wait(kWaitDSMNState, "waiting to lock DataShipMetaNodeState");
  }
}

void OpenFile::unlockDSMNodeState()
{
  if (DataShipMetaNodeState *mnP = dsMNStateP.get())
  {
    LOGASSERT_TEXT(mnP->dsMNStateLocked != 0, "dsMNStateP->dsMNStateLocked");
    mnP->dsMNStateLocked = 0;
  }
  inodeLk.cond.broadcast(E_OK);
  mutex.release();
}

void dsAbortStart(OpenFile *ofP, const DiskUID &id)
{
  ofP->lockDSMNodeState();
  const DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
  // Once the vote has begun the run goes its own way: a start that failed
  // after it has been answered by the vote already.
  if (mnP != nullptr && mnP->mnDSMode == enteringP1DataShipping && mnP->mnDataShipID.word[0] == id.word[0] &&
      mnP->mnDataShipID.word[1] == id.word[1])
    ofP->doDSAbortM(0, E_INTR);
  ofP->unlockDSMNodeState();
}

Errno OpenFile::addDataShipInst(NodeAddr sender, const dsHintRequestInfo &hint, const char *listP)
{
  DataShipMetaNodeState *mnP = dsMNStateP.get();
  const DataShipMapping *mapP = mnP->mnDSAgentMappingP;
  if ((dsOFState.openFlags & DS_APPEND_FLAG) != (hint.openFlags & DS_APPEND_FLAG) ||
      hint.nInstances != mnP->dsNumInstances)
    return E_INVAL;
  if (mapP != nullptr && static_cast<uint32_t>(hint.dsPartitionSize) != mapP->dsPartitionSize)
    return E_INVAL;
  const int32_t slots = mapP != nullptr ? static_cast<int32_t>(mapP->nDSMapSlots) : 0;
  if (hint.nDSAgentSlots != slots)
    return E_INVAL;
  for (int32_t i = 0; i < slots; i++)
    if (dsListEntry(listP, i) != mapP->dsAgentListP.get()[i])
      return E_INVAL;
  return dsAddParticipant(mnP, sender, sgP.get()->getNodeFailurePlusSGPanicCount(sender));
}

Errno OpenFile::processDSChangeMode(int mode, const DataShipMapping *mapP, OpenInstance **agentPP)
{
  if (agentPP != nullptr)
    *agentPP = nullptr;
  mutex.acquire();
  DataShipOpenFileState &s = dsOFState;
  auto dropMapping = [&s]() {
    delete s.dsAgentMapP.get();
    s.dsAgentMapP = nullptr;
  };
  auto handOutAgent = [&s, agentPP]() {
    if (!s.dsAgentOiP.isNull() && agentPP != nullptr)
    {
      *agentPP = s.dsAgentOiP.get();
      s.dsAgentOiP = nullptr;
    }
  };
  Errno err = E_OK;
  switch (mode)
  {
    case notDataShipping:
    {
      handOutAgent();
      dropMapping();
      // An agent instance nobody took stays with the file until it closes.
      KPtr<OpenInstance> keep = s.dsAgentOiP;
      s.init();
      s.dsAgentOiP = keep;
      break;
    }
    case enteringP1DataShipping:
    case exitingDataShipping:
      dropMapping();
      s.dsMode = static_cast<DataShippingMode>(mode);
      break;
    case enteringP2DataShipping:
      dropMapping();
      handOutAgent();
      s.dsMode = enteringP2DataShipping;
      break;
    case inDataShipping:
      err = dsEnterShipping(this, mapP);
      break;
    default:
      LOGASSERT_TEXT(false, "!\"unexpected data shipping mode in processDSChangeMode\"");
  }
  inodeLk.cond.broadcast(E_OK);
  mutex.release();
  if (err == E_OK && (mode == inDataShipping || mode == notDataShipping))
    dsPrefetchFollowsMode(this, mode);
  return err;
}

Errno OpenFile::initiateDS()
{
  DataShipMetaNodeState *mnP = runOwned(this);
  DSDests d;
  if (!d.ok())
    return E_NOMEM;
  d.fromParticipants(mnP, sgP.get());
  int failures = 0;
  mnP->mnDSMode = enteringP2DataShipping;
  const dsChgModeInfo vote = modeInfo(this, enteringP2DataShipping, 0, E_OK, nullptr);
  const int32_t flags = dsOFState.openFlags;
  Errno err = sendMutexReleased(this, d, dsMsgVoteHint, true, &vote, sizeof vote, &flags, sizeof flags, &failures);
  if (err == E_OK)
  {
    mutex.release();
    err = dsLookForWriters();
    mutex.acquire();
  }
  if (err == E_OK && mnP->mnDSAgentMappingP == nullptr)
    err = decideMapping(this, mnP);
  if (err == E_OK)
  {
    mnP->mnDSMode = inDataShipping;
    const DataShipMapping *mapP = mnP->mnDSAgentMappingP;
    dsChgModeInfo begin = modeInfo(this, inDataShipping, 0, E_OK, mapP);
    err = sendMutexReleased(this, d, dsMsgBegin, true, &begin, sizeof begin, mapP->dsAgentListP.get(),
                            static_cast<int>(mapP->nDSMapSlots * sizeof(NodeAddr)), &failures);
  }
  if (err == E_OK)
    bcastDSModeChange(0, E_OK);
  else
    doDSAbortM(0, err);
  return err;
}

Errno OpenFile::stopDS()
{
  DataShipMetaNodeState *mnP = runOwned(this);
  DSDests d;
  if (!d.ok())
    return E_NOMEM;
  d.fromParticipants(mnP, sgP.get());
  int failures = 0;
  mnP->mnDSMode = exitingDataShipping;
  dsChgModeInfo flush = modeInfo(this, exitingDataShipping, 0, E_OK, nullptr);
  Errno err = sendMutexReleased(this, d, dsMsgFlushEnd, true, &flush, sizeof flush, nullptr, 0, &failures);
  // This node's own cached data of the file goes to disk too.
  int lm = lm_nl;
  Errno lockErr = inodeLk.lock_pelix_m(this, lm_ro, &lm, 0, 0);
  if (lockErr == E_OK)
  {
    mutex.release();
    lockErr = metadata.flushFile(0, ByteRange{0, INT64_MAX}, nullptr, nullptr, nullptr);
    mutex.acquire();
    inodeLk.unlock_pelix_m(this, lm);
  }
  if (err == E_OK)
    err = lockErr;
  mnP->mnDSMode = notDataShipping;
  dsChgModeInfo end = modeInfo(this, notDataShipping, err != E_OK ? 1 : 0, err, nullptr);
  (void)sendMutexReleased(this, d, dsMsgEnd, true, &end, sizeof end, nullptr, 0, &failures);
  bcastDSModeChange(err != E_OK ? 1 : 0, err);
  freeRunState(this);
  return E_OK;
}

void OpenFile::doDSAbortM(int markStale, Errno err)
{
  DataShipMetaNodeState *mnP = runOwned(this);
  Errno failure = E_OK;
  DSDests d;
  if (!d.ok())
    failure = E_NOMEM;
  mnP->mnDSMode = notDataShipping;
  if (failure == E_OK)
  {
    d.fromParticipants(mnP, sgP.get());
    int failures = 0;
    dsChgModeInfo abort = modeInfo(this, notDataShipping, markStale, err, nullptr);
    (void)sendMutexReleased(this, d, dsMsgAbort, true, &abort, sizeof abort, nullptr, 0, &failures);
    if (failures >= QXC_FAILED_OTHER)
      failure = E_DS_SEND_FAILED;
  }
  bcastDSModeChange(markStale, err);
  freeRunState(this);
  TRACE_X(TRACE_fs, 1, 0x44535202, "ds run of inode %u aborted: err %d, failure %d", key.w[2], err, failure);
  if (failure != E_OK)
    sgP.get()->SGPanic(__FILE__, __LINE__, failure, err, 0);
}

void OpenFile::bcastDSModeChange(int markStale, Errno err)
{
  ASSERT_OBJ_MUTEX_HELD(this);
  DataShipMetaNodeState *mnP = dsMNStateP.get();
  LOGASSERT_TEXT(mnP != nullptr, "dsMNStateP != NULL");
  DSDests d;
  Errno failure = holdersOutsideRun(this, mnP, markStale != 0 ? objTypeMnode : objTypeInode, &d);
  if (failure == E_OK)
  {
    const DataShipMapping *mapP = mnP->mnDSMode == inDataShipping ? mnP->mnDSAgentMappingP : nullptr;
    LOGASSERT_TEXT(mnP->mnDSMode != inDataShipping || mapP != nullptr, "dsMapP != __null");
    dsChgModeInfo upd = modeInfo(this, mnP->mnDSMode, markStale, err, mapP);
    int failures = 0;
    (void)sendMutexReleased(this, d, dsMsgUpdateMode, markStale != 0, &upd, sizeof upd,
                            mapP != nullptr ? mapP->dsAgentListP.get() : nullptr,
                            mapP != nullptr ? static_cast<int>(mapP->nDSMapSlots * sizeof(NodeAddr)) : 0, &failures);
    if (failures >= QXC_FAILED_OTHER)
      failure = E_DS_SEND_FAILED;
  }
  if (failure != E_OK)
    sgP.get()->SGPanic(__FILE__, __LINE__, failure, err, 0);
}

Errno OpenFile::dsLookForWriters()
{
  // The other holders of the file's metanode token are asked whether
  // they have it open for writing outside the run; nothing of their
  // tokens changes.  Not the inode token's: the run's set-up took that in
  // xw, so a node with the file open keeps only its metanode token.
  mutex.acquire();
  DataShipMetaNodeState *mnP = dsMNStateP.get();
  DSDests d;
  Errno err = holdersOutsideRun(this, mnP, objTypeMnode, &d);
  if (err == E_OK)
  {
    const dsChgModeInfo q = modeInfo(this, mnP->mnDSMode, 0, E_OK, nullptr);
    int failures = 0;
    err = sendMutexReleased(this, d, dsMsgQueryWriters, true, &q, sizeof q, nullptr, 0, &failures);
  }
  mutex.release();
  return err;
}
