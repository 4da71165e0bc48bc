// Whether an inode is still being created somewhere in the cluster: this
// node's own segments, then the other nodes that mount the file system
// through message 8 ("queryBeingCreated") of service 6 (SGInodeMap.h).
#include <string.h>

#include <new>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int IAllocQueryNodes = 4096;

}  // namespace

Errno IAllocDecodeQueryBeingCreated(const char *dataP, uint32_t len, const NodeChar *ncP, DiskUID *uidP,
                                    int64_t *inodeP)
{
  if (dataP == nullptr || len != IAllocQueryBeingCreatedLen)
    return E_INVAL;
  memcpy(uidP, dataP, sizeof(DiskUID));
  uint64_t v = 0;
  memcpy(&v, dataP + sizeof(DiskUID), sizeof v);
  if (ncP != nullptr && ncP->otherByteOrder)
    v = ByteSwap64(v);
  *inodeP = static_cast<int64_t>(v);
  return E_OK;
}

Errno SGInodeMap::CheckIntransitInode(int64_t inodeNum)
{
  if (inodeNum < 0 || inodeNum > INT32_MAX)
    return E_INVAL;
  auto *dests = new (std::nothrow) NodeAddr[IAllocQueryNodes];
  auto *replies = new (std::nothrow) QxcReply[IAllocQueryNodes];
  Errno err = dests == nullptr || replies == nullptr ? E_NOMEM : IsInTransit(static_cast<int32_t>(inodeNum));
  int n = 0;
  // Without manager data no other node has the file system mounted.
  if (err == E_OK && sgP->sgMgrDataP != nullptr && StripeGroup::mgrMountDestsP != nullptr)
    err = StripeGroup::mgrMountDestsP(sgP->sgMgrDataP, dests, IAllocQueryNodes, &n, false);
  if (err == E_OK && n > 0)
  {
    const DiskUID uid = sgP->sgDesc.uid;
    const int64_t ino = inodeNum;
    int failed = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(IAllocQueryService, IAllocQueryVersion),
                           IAllocQueryBeingCreated, n, dests, replies, nullptr, static_cast<int>(sizeof uid), &uid,
                           static_cast<int>(sizeof ino), &ino, QXC_PL_END, nullptr);
    // Failed nodes are creating nothing any more; any other failure may
    // hide a node that is.
    if (failed != 0)
      for (int i = 0; i < n && err == E_OK; i++)
      {
        const QxcReply &r = replies[i];
        if (r.status == QxcReply::success || r.status == QxcReply::node_failed || r.err == 233)
          continue;
        err = E_BUSY;
      }
    qxcFreeReplyData(n, replies);
  }
  delete[] dests;
  delete[] replies;
  return err;
}

Errno FixIntransitMH(RpcContext *rctxP, char *dataP)
{
  DiskUID uid;
  int64_t inodeNum = 0;
  Errno err = IAllocDecodeQueryBeingCreated(dataP, rctxP->msgP->msg_len, rctxP->ncP, &uid, &inodeNum);
  if (err != E_OK)
    return err;
  // Only a node of this cluster asks.
  if (rctxP->ccP == nullptr || !rctxP->ccP->isMemberNode(rctxP->sender.addr))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroup(&sgP, nullptr, &uid, 0, 0, -1) == E_OK && sgP != nullptr)
  {
    FileSystem *fsP = sgP->fsP.get();
    SGInodeMap *mapP = fsP != nullptr ? fsP->inodeMapP : nullptr;
    if (!sgP->isPanicked() && mapP != nullptr)
      err = inodeNum > INT32_MAX ? E_INVAL : mapP->IsInTransit(static_cast<int32_t>(inodeNum));
    sgP->EndUse();
  }
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END, nullptr);
  return E_OK;
}
