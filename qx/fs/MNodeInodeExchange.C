// The inode exchange on the metanode: the get and put handlers of the
// metanode service and the merge of another node's changes (MNodeMgr.h,
// FileMetadata.h).  Both run under the ro lock of the file's metanode
// token and its flush flag, so no flush of the file runs meanwhile.
#include <memory>
#include <new>
#include <string.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A whole inode record's worth of zeroed bytes for an image.
char *newImageBuffer(StripeGroup *sgP)
{
  const int inodeSize = sgP->getSGDescP()->inodeSize;
  const size_t len = static_cast<size_t>(inodeSize) > sizeof(Inode96) ? static_cast<size_t>(inodeSize)
                                                                        : sizeof(Inode96);
  char *p = new (std::nothrow) char[len];
  if (p != nullptr)
    memset(p, 0, len);
  return p;
}

// What the get replies, read under the object mutex and the flush flag:
// the image carries the synched size and modified-snapshot id.
// The data-shipping part of a get reply: the run this node holds the
// state of (mode, id and mapping with its agents into agentsP, which
// gets as many slots as the mapping has), else zeros.  Mutex held.
void fillRunOfReply(OpenFile *ofP, AuxGetInodeData *auxP, std::unique_ptr<NodeAddr[]> *agentsP)
{
  const DataShipMetaNodeState *mnP = ofP->dsMNStateP.get();
  if (mnP == nullptr)
    return;
  auxP->dataShipMode = mnP->mnDSMode;
  auxP->mnDataShipID = mnP->mnDataShipID;
  const DataShipMapping *mapP = mnP->mnDSAgentMappingP;
  if (mapP == nullptr || mapP->dsAgentListP.isNull())
    return;
  agentsP->reset(new (std::nothrow) NodeAddr[mapP->nDSMapSlots]);
  if (!*agentsP)
    return;
  memcpy(static_cast<void *>(agentsP->get()), mapP->dsAgentListP.get(), mapP->nDSMapSlots * sizeof(NodeAddr));
  auxP->dsPartitionSize = static_cast<int32_t>(mapP->dsPartitionSize);
  auxP->mnDSNumServers = static_cast<int32_t>(mapP->nDSMapSlots);
}

Errno buildGetReply(OpenFile *ofP, AuxGetInodeData *auxP, Inode96 *imageP, std::unique_ptr<NodeAddr[]> *agentsP)
{
  FileMetadata &m = ofP->metadata;
  char *bufP = newImageBuffer(ofP->sgP.get());
  if (bufP == nullptr)
    return E_NOMEM;
  ofP->mutex.acquire();
  Errno err = ofP->AcquireFlushFlag(1, 0);
  if (err == E_OK)
  {
    memset(static_cast<void *>(auxP), 0, sizeof *auxP);
    auxP->synchedFSize = m.synchedFileSize;
    auxP->flushVersion = m.flushVersion;
    auxP->synchedModifiedSnapId = m.committedFileModifiedSnapId;
    auxP->assignedInodeFlags = m.assignedInodeFlags;
    fillRunOfReply(ofP, auxP, agentsP);
    LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == valid");
    auto *inodeP = reinterpret_cast<Inode *>(bufP);
    m.copyInodeHeader(inodeP, 0);
    inodeP->fileSize.set(static_cast<uint64_t>(m.synchedFileSize));
    inodeP->fileModifiedSnapId.set(m.committedFileModifiedSnapId);
    memcpy(imageP->bytes, bufP, sizeof imageP->bytes);
    ofP->ReleaseFlushFlag(1);
  }
  ofP->mutex.release();
  delete[] bufP;
  return err;
}

}  // namespace

Errno FileMetadata::mhGetInode()
{
  OpenFile *fP = ofP.get();
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  Errno err = getInode(inode.generation, 6, nullptr);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  return E_OK;
}

Errno FileMetadata::mhPutInode(NodeIncarnation sender, const Inode *imageP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  ClusterConfiguration *ccP = sg->homeClusterP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING | MN_ACTIVE), "ofP->mnodeStatusIs(BECOMING_MN | ACTIVE_MN)");
  // The sender's inode must be this one: a node that sends another
  // file's state has a broken cache, and both nodes stop.
  const int status = IB_status.get(imageP->statusLevel);
  if (status != inode.getStatus())
    RemoteLogAssert(ccP, sender.addr, "inode.status == inodeP->status", __FILE__, __LINE__, status,
                    inode.getStatus(), 0);
  if (!genSame(imageP->generation.get(), inode.generation.get()))
    RemoteLogAssert(ccP, sender.addr, "inode.generation == inodeP->generation", __FILE__, __LINE__,
                    static_cast<int>(imageP->generation.get()), static_cast<int>(inode.generation.get()), 0);
  if (inode.getStatus() == INODE_DELETED)
    RemoteLogAssert(ccP, sender.addr, "inode.status != INODE_DELETED", __FILE__, __LINE__, status, 0, 0);

  // Times, each only when later; the access time not on a file system
  // mounted without access times.
  if (sg->noAtime == 0)
  {
    HiResTime at(imageP->atimeSecs.get(), imageP->atimeNsecs.get());
    setTimes(ST_forwardOnly | ST_atime, &at);
  }
  HiResTime mt(imageP->mtimeSecs.get(), imageP->mtimeNsecs.get());
  setTimes(ST_forwardOnly | ST_mtime, &mt);
  HiResTime ct(imageP->ctimeSecs.get(), imageP->ctimeNsecs.get());
  setTimes(ST_forwardOnly | ST_ctime, &ct);

  const uint32_t modSnap = imageP->fileModifiedSnapId.get();
  if (modSnap > inode.fileModifiedSnapId)
  {
    if (modSnap != static_cast<uint32_t>(sg->getMaxSnapId()))
      RemoteLogAssert(ccP, sender.addr, "inodeP->fileModifiedSnapId == ofP->sgP->getMaxSnapId()", __FILE__,
                      __LINE__, static_cast<int>(modSnap), sg->getMaxSnapId(), 0);
    updateFileModifiedSnapId();
  }

  // The size only grows here; a size past what the indirection level
  // addresses first prepares the level's increase.
  const int64_t size = static_cast<int64_t>(imageP->fileSize.get());
  if (size > 0 && size > inode.fileSize)
  {
    LOGASSERT_TEXT(getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
    const int64_t lastBlock = (size - 1) / getDataBytesPerFileBlock();
    if (needIndirectionLevelIncrease(lastBlock))
    {
      Errno err = intendModifyIndirect(lastBlock, 1);
      if (err != E_OK)
        return err;
    }
    (void)setFileSizeIfBigger(size, lastBlock, 1);
  }
  return E_OK;
}

Errno MNodeMgr::mhGetInode(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgGetInode msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = MNodeMgr::lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  AuxGetInodeData aux;
  Inode96 image;
  err = ofP->metadata.mhGetInode();
  std::unique_ptr<NodeAddr[]> agents;
  if (err == E_OK)
    err = buildGetReply(ofP, &aux, &image, &agents);
  if (err == E_OK && aux.mnDSNumServers > 0)
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof aux), &aux,
                   static_cast<int>(static_cast<size_t>(aux.mnDSNumServers) * sizeof(NodeAddr)), agents.get(),
                   static_cast<int>(sizeof image), &image, QXC_PL_END);
  else if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof aux), &aux, static_cast<int>(sizeof image), &image,
                   QXC_PL_END);
  unlockMnode(ofP, lm);
  return err;
}

Errno MNodeMgr::mhPutInode(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgPutInode msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = MNodeMgr::lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  FileMetadata &m = ofP->metadata;
  char *bufP = newImageBuffer(ofP->sgP.get());
  err = bufP != nullptr ? ofP->AcquireFlushFlag(0, 0) : E_NOMEM;
  if (err == E_OK)
  {
    AuxPutInodeData aux;
    aux.flushVersionBefore = m.flushVersion;
    memcpy(bufP, msg.imageP(), sizeof(Inode96));
    err = m.mhPutInode(rctxP->sender, reinterpret_cast<const Inode *>(bufP));
    aux.flushVersionAfter = m.flushVersion;
    aux.synchedFSize = m.synchedFileSize;
    ofP->ReleaseFlushFlag(0);
    LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == valid");
    if (err == E_OK)
      qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof aux), &aux, QXC_PL_END);
  }
  delete[] bufP;
  unlockMnode(ofP, lm);
  return err;
}
