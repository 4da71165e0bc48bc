// The shipped prefetch of a data-shipping run (DataShipPrefetch.h).
#include "qx/fs/DataShipPrefetch.h"

#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

void countPrefetch(uint64_t *p)
{
  __atomic_add_fetch(p, 1, __ATOMIC_RELAXED);
}

bool prefetchRunIs(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

// The node serving block b of the file's run, read under the file mutex
// (a mode change drops the mapping under it); -1 when there is none.
NodeAddr agentOfBlock(OpenFile *ofP, int64_t b)
{
  NodeAddr a(-1);
  const int32_t bpb = ofP->metadata.getDataBytesPerFileBlock();
  ofP->mutex.acquire();
  const DataShipMapping *mapP = ofP->dsOFState.dsAgentMapP.get();
  if (ofP->dsOFState.dsMode == inDataShipping && mapP != nullptr && mapP->nDSMapSlots != 0 && bpb > 0 && b >= 0)
  {
    const int64_t perPartition = mapP->dsPartitionSize / static_cast<uint32_t>(bpb);
    if (perPartition > 0)
      a = mapP->dsAgentListP.get()[(b / perPartition) % mapP->nDSMapSlots];
  }
  ofP->mutex.release();
  return a;
}

// What the request's handler holds, given back when it goes.
struct PrefetchHold
{
  FSOperation op;
  StripeGroup *sgP = nullptr;
  OpenInstance *agentP = nullptr;

  PrefetchHold() = default;
  PrefetchHold(const PrefetchHold &) = delete;
  PrefetchHold &operator=(const PrefetchHold &) = delete;
  ~PrefetchHold()
  {
    if (agentP != nullptr)
      agentP->releaseInst();
    op.relAllLocks();
    if (sgP != nullptr)
      sgP->EndUse();
  }
};

// The agent instance of the run the request names, held; null when the
// file system, the file or the run is not (or no longer) here.
OpenInstance *agentForRequest(const dsPrefetchRequestInfo &r, PrefetchHold *hP)
{
  if (StripeGroupCfg::useStripeGroup(&hP->sgP, nullptr, &r.fileId.fsId, 0, 0, -1) != E_OK || hP->sgP == nullptr)
  {
    hP->sgP = nullptr;
    return nullptr;
  }
  if (hP->sgP->fsP.get() == nullptr || r.fileId.inodeNum < 0 || r.fileId.inodeNum > INT32_MAX)
    return nullptr;
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(r.fileId.inodeNum),
                                            static_cast<int32_t>(r.fileId.snapId),
                                            static_cast<int32_t>(r.fileId.filesetId));
  OpenFile *ofP = nullptr;
  if (hP->op.createLockedFile(hP->sgP, id, 0, lm_ro, &ofP, nullptr, 0) != E_OK ||
      ofP->metadata.getInode(GenNum(r.fileId.genNum), 34, nullptr) != E_OK)
    return nullptr;
  ofP->mutex.acquire();
  OpenInstance *agentP = ofP->dsOFState.dsMode == inDataShipping ? ofP->dsOFState.dsAgentOiP.get() : nullptr;
  if (agentP != nullptr && agentP->holdInst() != E_OK)
    agentP = nullptr;
  ofP->mutex.release();
  hP->agentP = agentP;
  if (agentP == nullptr || agentP->dsOIState.dsInstanceType != dsAgent ||
      !prefetchRunIs(agentP->dsOIState.localDataShipID, r.dataShipID))
    return nullptr;
  return agentP;
}

void releaseIfHeld(GlobalFS *gP)
{
  if (gP->prefetchListMutex.isLockedByCaller())
    gP->prefetchListMutex.release();
}

}  // namespace

Errno mhDSPrefetch(RpcContext *rctxP, char *dataP)
{
  if (dsReadXferMsg(dsMsgPrefetch, dataP, rctxP->msgP->msg_len, rctxP->ncP) != E_OK)
    return E_NO_REPLY;
  const dsPrefetchRequestInfo r = recordAt<dsPrefetchRequestInfo>(dataP);
  countPrefetch(&dsXferCounters.prefetchRequestsIn);
  PrefetchHold hold;
  OpenInstance *agentP = agentForRequest(r, &hold);
  if (agentP == nullptr)
  {
    countPrefetch(&dsXferCounters.prefetchRequestsDropped);
    return E_NO_REPLY;
  }
  GlobalFS *gP = gblFS();
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return E_NO_REPLY;
  if (agentP->doLocalDSPrefetchM(r.block))
    countPrefetch(&dsXferCounters.prefetchesQueued);
  releaseIfHeld(gP);
  TRACE_X(TRACE_fs, 3, 0x44535003, "ds prefetch of block %lld from 0x%X", static_cast<long long>(r.block),
          rctxP->sender.addr.value());
  return E_NO_REPLY;
}

namespace {

// One block of the run asked of the agent dest, one-way.
void sendPrefetchRequest(StripeGroup *sgP, NodeAddr dest, const dsFileId &fileId, const DiskUID &run, int64_t b)
{
  dsPrefetchRequestInfo r;
  memset(&r, 0, sizeof r);
  r.fileId = fileId;
  r.dataShipID = run;
  r.block = b;
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(DS_SERVICE, DS_VERSION), dsMsgPrefetch, 1, &dest, nullptr,
                  nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  countPrefetch(&dsXferCounters.prefetchRequestsOut);
}

// The module's prefetch of a block at another node's agent (46): the
// request goes there as the daemon's agent would send it.  Only a node of
// the file system's cluster other than this one is sent to; anything else
// the module named is dropped, as a lost prefetch only costs a later read.
void HandleMBDataShipPrefetch(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDataShipPrefetchParms>(mbP);
  if (!xvfsDaemonActive())
    return;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &p->fsId, 0, 0, -1) != E_OK || sgP == nullptr)
    return;
  const NodeAddr dest = p->agent;
  const int64_t ino = p->getInodeNum(), b = p->getBlock();
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (ccP != nullptr && dest != NodeAddr(-1) && !dest.isReserved() && dest != sgP->myAddr &&
      ccP->findNodeInfo(dest) != nullptr && ino >= 0 && ino <= INT32_MAX && b >= 0)
  {
    dsFileId f;
    memset(&f, 0, sizeof f);
    f.fsId = p->fsId;
    f.inodeNum = ino;
    f.genNum = static_cast<uint32_t>(p->genNum);
    f.snapId = static_cast<uint32_t>(p->snapId);
    f.filesetId = p->filesetId;
    sendPrefetchRequest(sgP, dest, f, p->getDataShipID(), b);
  }
  else
    countPrefetch(&dsXferCounters.prefetchRequestsDropped);
  sgP->EndUse();
}

}  // namespace

void registerDataShipPrefetchHandler()
{
  setXVFSHandler(MBDataShipPrefetch, HandleMBDataShipPrefetch);
}

void dProcessDSPrefetches(OpenInstance *agentP, const dsRWRequestHeader &h, BufferDesc *bdP)
{
  const int32_t n = h.prefetchList.nBlocks;
  if (bdP == nullptr || n <= 0 || n > DS_MAX_PREFETCH_BLOCKS)
    return;
  OpenFile *ofP = agentP->ofP.get();
  StripeGroup *sgP = ofP->sgP.get();
  GlobalFS *gP = gblFS();
  if (gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  for (int32_t i = 0; i < n; i++)
  {
    const int64_t b = h.prefetchList.blocks[i];
    if (b < 0 || bdP->lookupAndAddDSBlockM(b))
      continue;
    NodeAddr dest = agentOfBlock(ofP, b);
    if (dest == NodeAddr(-1))
      continue;
    if (dest == sgP->myAddr)
    {
      if (agentP->doLocalDSPrefetchM(b))
        countPrefetch(&dsXferCounters.prefetchesQueued);
      if (!gP->prefetchListMutex.isLockedByCaller())
        return;
      continue;
    }
    // Never a send with the mutex held.
    gP->prefetchListMutex.release();
    sendPrefetchRequest(sgP, dest, h.fileId, agentP->dsOIState.localDataShipID, b);
    if (gP->prefetchListMutex.kAcquire() != E_OK)
      return;
  }
  releaseIfHeld(gP);
}
