// The checking node's side of the online check's allocation reports
// (Fsck.h): for one pass the reporting begun here and on every node that
// mounts the file system, each of them told to send what it allocates in
// the pass's regions to this node, and ended again after the pass's map
// compare.  The reporting itself is the allocation message service's
// (qx/fs/alloc/AllocMsgQueues.h).
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/fs/alloc/OnlineAllocMsgs.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckSubblockMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// Room for every node that can mount a file system.
const int MaxBcastDests = 4096;

struct BcastArrays
{
  std::unique_ptr<NodeAddr[]> dests{new (std::nothrow) NodeAddr[MaxBcastDests]};
  std::unique_ptr<QxcReply[]> replies{new (std::nothrow) QxcReply[MaxBcastDests]};
  bool ok() const { return dests != nullptr && replies != nullptr; }
};

// Sends one service-6 message to every other node that mounts the file
// system: 0 (also with none, or when the ones that did not take it have
// failed), 79 when a node that is up did not take it (one that cannot be
// reached too), or the error of listing them.
Errno sendToMountNodes(StripeGroup *sgP, BcastArrays &a, int msgType, const void *dataP, size_t len)
{
  int n = 0;
  Errno err = sgP->sgMgrDataP != nullptr ? sgP->sgMgrDataP->getMountDests(a.dests.get(), MaxBcastDests, &n, false)
                                         : E_INVAL;
  if (err != E_OK || n <= 0)
    return err;
  const int failures =
      qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(OnlineAllocService, OnlineAllocVersion), msgType, n, a.dests.get(),
                a.replies.get(), nullptr, static_cast<int>(len), dataP, QXC_PL_END, nullptr);
  qxcFreeReplyData(n, a.replies.get());
  return failures != 0 && AllocMsgQueues::missedByNodeUp(sgP, n, a.dests.get(), a.replies.get())
             ? E_ALLOC_BCAST_FAILED
             : E_OK;
}

}  // namespace

Errno Fsck::bcastAllocCheckBegin(int poolId, int lowRegion, int highRegion)
{
  BcastArrays a;
  if (!a.ok())
    return E_NOMEM;
  fspart part{lowRegion, highRegion, static_cast<int32_t>(sgP->myAddr.value()), poolId};
  // This node first: its routing table and its allocation set's watch of
  // the pass's regions, and what its cached files hold in memory.
  Errno err = AllocMsgQueues::startReporting(sgP, part);
  if (err == E_OK)
  {
    char msg[sizeof(FSCKStartMsgHeader) + sizeof(fspart)];
    FSCKStartMsgHeader h{sgP->sgUid, 1};
    memcpy(msg, &h, sizeof h);
    memcpy(msg + sizeof h, &part, sizeof part);
    err = sendToMountNodes(sgP, a, FSCKMsgStartMsg, msg, sizeof msg);
  }
  if (err != E_OK)
    TRACE_X(TRACE_fs, 1, 0x33205001, "bcastAllocCheckBegin %s pool %d regions %d-%d: %d\n", sgP->getName(), poolId,
            lowRegion, highRegion, err);
  return err;
}

Errno Fsck::bcastAllocCheckStop(int msgType, uint32_t reason)
{
  BcastArrays a;
  if (!a.ok())
    return E_NOMEM;
  // Nothing is recorded here after this; the reports still queued on the
  // other nodes are dropped with their reporting.
  (void)AllocMsgQueues::endReporting(sgP, false);
  LOGASSERT_TEXT(AllocMsgQueues::queueOf(sgP) == nullptr, "sgP->getAllocMsgQueues() == __null");
  LOGASSERT_TEXT(!AllocMsgQueues::stopped(sgP), "sgP->getStopAllocMsg() == 0");
  Errno err = E_OK;
  if (msgType == FSCKMsgTerminate)
  {
    FSCKTerminateMsg m{sgP->sgUid, reason};
    err = sendToMountNodes(sgP, a, msgType, &m, sizeof m);
  }
  else
    err = sendToMountNodes(sgP, a, msgType, &sgP->sgUid, sizeof sgP->sgUid);
  if (err != E_OK)
    TRACE_X(TRACE_fs, 1, 0x33205002, "bcastAllocCheck %d %s: %d\n", msgType, sgP->getName(), err);
  return err;
}

Errno Fsck::bcastAllocCheckEnd()
{
  return bcastAllocCheckStop(FSCKMsgEndMsg, 0);
}

Errno Fsck::bcastAllocCheckTerminate(uint32_t reason)
{
  return bcastAllocCheckStop(FSCKMsgTerminate, reason);
}

int Fsck::onlineAlloc(int disk, int region, int subblock, int nSubblocks)
{
  return subblockMapP->markFrag(disk, region, subblock, nSubblocks);
}
