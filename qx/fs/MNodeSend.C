// The senders of the metanode service and the inode exchange's client
// senders (MNodeMgr.h).
#include <memory>
#include <string.h>

#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno (*MNodeMgr::dsChangeModeHookP)(OpenFile *ofP, int mode, const DataShipMapping *mapP) = nullptr;

namespace {

// Without a reply record the send is done once sent; with one: a failed
// node and a panicked answerer are both "go elsewhere".
Errno sendOne(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type, QxcReply *replyP, int len1,
              const void *data1P, int len2, const void *data2P)
{
  if (dest.value() == MN_NODE_UNKNOWN)
    return E_MNODE_REDIRECT;
  (void)qxcSendVa(ccP, svcVer, type & 0xFF, 1, &dest, replyP, nullptr, len1, data1P, len2 > 0 ? len2 : 0, data2P,
                  QXC_PL_END);
  if (replyP == nullptr)
    return E_OK;
  if (replyP->status == QxcReply::node_failed)
    return E_MNODE_REDIRECT;
  if (replyP->status == QxcReply::success)
    return E_OK;
  Errno err = replyP->err != E_OK ? replyP->err : E_NODE_FAILED;
  return err == E_PANIC ? E_MNODE_REDIRECT : err;
}

// The metanode's data-shipping run of the file, as its get reply tells
// it, applied to this node's state of the file: its id, the node holding
// it, and the mode with its mapping.
Errno applyRunOfReply(OpenFile *ofP, const rpc_mnReplyGetInode &r)
{
  const AuxGetInodeData aux = r.auxData();
  std::unique_ptr<DataShipMapping> mapP;
  if (aux.dataShipMode < notDataShipping || aux.dataShipMode > exitingDataShipping)
    return E_INVAL;
  if (aux.mnDSNumServers > 0)
  {
    if (aux.dsPartitionSize <= 0)
      return E_INVAL;
    mapP.reset(new DataShipMapping(static_cast<uint32_t>(aux.dsPartitionSize),
                                   static_cast<uint32_t>(aux.mnDSNumServers), nullptr));
    if (!mapP || mapP->dsAgentListP.isNull())
      return E_NOMEM;
    for (int32_t i = 0; i < aux.mnDSNumServers; i++)
      mapP->dsAgentListP.get()[i] = r.dsAgent(i);
  }
  // A run in shipping always comes with its mapping.
  if (aux.dataShipMode == inDataShipping && !mapP)
    return E_INVAL;
  StripeGroup *sgP = ofP->sgP.get();
  ofP->mutex.acquire();
  ofP->dsOFState.dataShipID = aux.mnDataShipID;
  if (aux.dataShipMode != notDataShipping)
  {
    const NodeAddr mn = ofP->mnodeLk.MnodeAddr(sgP);
    ofP->dsOFState.dsMNodeAddr = mn;
    ofP->dsOFState.dsMNodeFailCount = sgP->getNodeFailurePlusSGPanicCount(mn);
  }
  ofP->mutex.release();
  if (MNodeMgr::dsChangeModeHookP == nullptr)
  {
    // Without the data-shipping layer there is no run to join.
    ofP->mutex.acquire();
    ofP->dsOFState.init();
    ofP->mutex.release();
    return E_OK;
  }
  return MNodeMgr::dsChangeModeHookP(ofP, aux.dataShipMode, mapP.get());
}

}  // namespace

Errno MNodeMgr::sendDSMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type, QxcReply *replyP,
                            int len1, const void *data1P, int len2, const void *data2P)
{
  Errno err = sendOne(ccP, dest, svcVer, type, replyP, len1, data1P, len2, data2P);
  TRACE_X(TRACE_mnode, 3, 0x4d4e5301, "sendDSMNMsg svc 0x%X type %d to 0x%X: err %d", svcVer, type, dest.value(),
          err);
  return err;
}

Errno MNodeMgr::sendSimpleDSMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type, int len1,
                                  const void *data1P, int len2, const void *data2P)
{
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(ccP, dest, svcVer, type, &reply, len1, data1P, len2, data2P);
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::sendSanMNMsg(ClusterConfiguration *ccP, NodeAddr dest, int svcVer, int type, QxcReply *replyP,
                             int len, const void *dataP)
{
  Errno err = sendOne(ccP, dest, svcVer, type, replyP, len, dataP, 0, nullptr);
  TRACE_X(TRACE_fluxar, 3, 0x4d4e5302, "sendSanMNMsg svc 0x%X type %d to 0x%X: err %d", svcVer, type, dest.value(),
          err);
  return err;
}

Errno MNodeMgr::GetInode(OpenFile *ofP, Inode *imageP, int imageLen, AuxGetInodeData *auxP)
{
  StripeGroup *sgP = ofP->sgP.get();
  const int used = Inode::getHeaderLen(sgP) + MN_IMAGE_ADDR_BYTES;
  if (imageLen < used)
    return E_INVAL;
  FileKey key(ofP);
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(sgP->homeClusterP.get(), metanodeOf(ofP), QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgGetInode,
                          &reply, sizeof key, &key);
  if (err == E_OK)
  {
    rpc_mnReplyGetInode r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      memcpy(static_cast<void *>(imageP), r.imageP(), static_cast<size_t>(used));
      *auxP = r.auxData();
      err = applyRunOfReply(ofP, r);
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::PutInode(OpenFile *ofP, const Inode96 &image, uint64_t *versionBeforeP, uint64_t *versionAfterP,
                         int64_t *synchedSizeP)
{
  StripeGroup *sgP = ofP->sgP.get();
  FileKey key(ofP);
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(sgP->homeClusterP.get(), metanodeOf(ofP), QXC_SVC(MN_SERVICE, MN_VERSION), mnMsgPutInode,
                          &reply, sizeof key, &key, sizeof image, &image);
  if (err == E_OK)
  {
    rpc_mnReplyPutInode r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      AuxPutInodeData aux = r.auxData();
      *versionBeforeP = aux.flushVersionBefore;
      *versionAfterP = aux.flushVersionAfter;
      *synchedSizeP = aux.synchedFSize;
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}
