// The senders of a node that is not a file's metanode, for what it reads
// and writes through the metanode: the fetch of a leaf indirect block's
// slots, the batch of address changes, the paired change, the file's
// flush, the sync relay, the forced flags and the stat attributes
// (MNodeMgr.h; the handlers are MNodeBlockAddrs.C's and MNodeFileSync.C's).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tm/Conflict.h"

namespace {

const uint32_t kSvc = QXC_SVC(MN_SERVICE, MN_VERSION);

ClusterConfiguration *homeOf(OpenFile *ofP)
{
  return ofP->sgP.get()->homeClusterP.get();
}

}  // namespace

MnodeClientAnswers mnodeClientAnswers = {};

namespace {

const int kHeaderLen = IndirectBlock::headerLen;

// The header of the metanode's copy taken into the target block; the
// copy is never checksummed.
void takeHeader(IndirectBlock *toP, const IndirectBlock &from)
{
  toP->magic = from.magic;
  toP->ibGeneration = from.ibGeneration;
  toP->ibInodeNum = from.ibInodeNum;
  toP->ibBlockNum = from.ibBlockNum;
  toP->ibLevel = from.ibLevel;
  toP->seal();
}

// The empty header of a block beyond the file.
void emptyHeader(IndirectBlock *toP, OpenFile *ofP, int64_t indBlockIndex)
{
  toP->magic.set(IndBlockMagic);
  toP->ibGeneration = ofP->metadata.getGeneration().gen;
  toP->ibBlockNum.set(static_cast<uint64_t>(indBlockIndex));
  toP->ibInodeNum.set(ofP->getInodeNum());
  toP->seal();
  toP->ibLevel = 0;
}

// The fetched slots into the target: those not received invalid.
void storeSlots(IndirectBlock *toP, const SubIndirectBlock &sub, const char *addrsP, int nReceived, int reps,
                int daSize)
{
  auto *toArrayP = reinterpret_cast<DiskAddr96 *>(toP->getVar());
  for (int i = 0; i < sub.numBlocks(); i++)
  {
    RepDiskAddr a;
    if (i < nReceived)
      a.getFromArray(reinterpret_cast<const DiskAddr96 *>(addrsP), i, reps, daSize);
    (void)a.putIntoArray(toArrayP, sub.firstDataBlock + i, reps, daSize);
  }
}

// The fetch reply checked against the request and taken: 22 for a reply
// whose addresses are not this file system's form, more slots than asked
// for or another block.
Errno takeFetchReply(OpenFile *ofP, const SubIndirectBlock &sub, QxcReply &reply, IndirectBlock *toP,
                     int64_t *fileSizeP, int *lbsP, uint64_t *fvP, int64_t *sizeP)
{
  rpc_mnReplyGetIndBlock r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
  Errno err = r.cnvmsg(reply.peer);
  if (err != E_OK)
    return err;
  const GetDBDA g = r.record();
  const int reps = ofP->metadata.getMaxDataReplicas();
  const int daSize = ofP->sgP.get()->getDiskAddrSize();
  if (reps <= 0 || g.diskAddrSize != daSize)
    return E_INVAL;
  const int nReceived = g.nDiskAddrs / reps;
  IndirectBlock hdr;
  memcpy(static_cast<void *>(&hdr), r.headerP(), sizeof hdr);
  if (nReceived > sub.numBlocks() || static_cast<int64_t>(hdr.ibBlockNum.get()) != sub.indBlockIndex)
    return E_INVAL;
  *fileSizeP = g.fileSize;
  *lbsP = g.lastBlockSubblocks;
  *fvP = g.flushVersion;
  *sizeP = g.synchedFileSize;
  takeHeader(toP, hdr);
  storeSlots(toP, sub, r.addrsP(), nReceived, reps, daSize);
  return E_OK;
}

}  // namespace

NodeAddr MNodeMgr::metanodeOf(OpenFile *ofP)
{
  ofP->mutex.acquire();
  NodeAddr a = ofP->mnodeLk.remoteMnodeAddr(ofP->sgP.get());
  ofP->mutex.release();
  return a;
}

Errno MNodeMgr::GetSubIndirectBlock(OpenFile *ofP, const SubIndirectBlock &sub, IndirectBlock *indBlockP,
                                    int64_t *fileSizeP, int *lastBlockSubblocksP, uint64_t *flushVersionP,
                                    int64_t *synchedFileSizeP)
{
  LOGASSERT_TEXT(indBlockP != nullptr, "indBlockP != NULL");
  StripeGroup *sgP = ofP->sgP.get();
  MnGetIndBlockMsg msg = {FileKey(ofP), sub};
  if (mnodeClientAnswers.getSubIndirectBlock != nullptr)
    return mnodeClientAnswers.getSubIndirectBlock(&ofP->metadata, sub.indBlockIndex, sub.firstDataBlock,
                                                    sub.lastDataBlock, reinterpret_cast<char *>(indBlockP));
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(sgP->homeClusterP.get(), metanodeOf(ofP), QXC_SVC(MN_SERVICE, MN_VERSION),
                          mnMsgGetIndBlock, &reply, sizeof msg.key, &msg.key, sizeof msg.sub, &msg.sub);
  if (err == E_OK)
    err = takeFetchReply(ofP, sub, reply, indBlockP, fileSizeP, lastBlockSubblocksP, flushVersionP,
                         synchedFileSizeP);
  else if (err == E_RANGE)
  {
    emptyHeader(indBlockP, ofP, sub.indBlockIndex);
    storeSlots(indBlockP, sub, nullptr, 0, ofP->metadata.getMaxDataReplicas(), sgP->getDiskAddrSize());
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::UpdateDataBlockDiskAddrs(OpenFile *ofP, int64_t fileSize, int lastBlockSubblocks, int flags,
                                         const ByteRange &range, int count, const IndirectUpdate96 *updatesP,
                                         uint64_t *stampP, uint64_t *flushVersionP, int64_t *synchedFileSizeP)
{
  StripeGroup *sgP = ofP->sgP.get();
  UpdateDBDA u;
  memset(static_cast<void *>(&u), 0, sizeof u);
  u.key = FileKey(ofP);
  u.fileSize = fileSize;
  u.lastBlockSubblocks = lastBlockSubblocks;
  u.rangeStart = range.start;
  u.rangeEnd = range.end;
  u.flags = flags;
  u.count = count;
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(sgP->homeClusterP.get(), metanodeOf(ofP), QXC_SVC(MN_SERVICE, MN_VERSION),
                          mnMsgUpdateDataBlockDiskAddrs, &reply, sizeof u, &u,
                          count * static_cast<int>(sizeof(IndirectUpdate96)), updatesP);
  if (err == E_OK)
  {
    rpc_mnReplyUpdateDataBlockDiskAddrs r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      const MnBatchReply b = r.record();
      *stampP = b.flushVersionBefore;
      *flushVersionP = b.flushVersionAfter;
      *synchedFileSizeP = b.synchedFileSize;
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::DoubleUpdateDiskAddr(OpenFile *ofP, int64_t fileSize, int64_t blockA, const fsDiskAddr &oldA,
                                     const fsDiskAddr &newA, int64_t blockB, const fsDiskAddr &oldB,
                                     const fsDiskAddr &newB)
{
  DoubleUpdParms p;
  memset(static_cast<void *>(&p), 0, sizeof p);
  p.key = FileKey(ofP);
  p.fileSize = fileSize;
  p.blockNumA = blockA;
  p.blockNumB = blockB;
  DoubleUpdParms::put(p.oldA, oldA);
  DoubleUpdParms::put(p.newA, newA);
  DoubleUpdParms::put(p.oldB, oldB);
  DoubleUpdParms::put(p.newB, newB);
  return sendSimpleDSMNMsg(ofP->sgP.get()->homeClusterP.get(), metanodeOf(ofP), QXC_SVC(MN_SERVICE, MN_VERSION),
                           mnMsgDoubleUpdateDiskAddr, sizeof p, &p);
}

Errno MNodeMgr::FileSync(OpenFile *ofP, int lockMode, uint64_t *flushVersionP, int64_t *synchedFileSizeP,
                         uint32_t *syncedSnapIdP)
{
  MnFileSyncMsg msg;
  memset(static_cast<void *>(&msg), 0, sizeof msg);
  msg.lockMode = lockMode;
  msg.key = FileKey(ofP);
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(homeOf(ofP), metanodeOf(ofP), kSvc, mnMsgFileSync, &reply, sizeof msg, &msg);
  if (err == E_OK)
  {
    rpc_mnReplyFileSync r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      const MnFileSyncReply f = r.record();
      *flushVersionP = f.flushVersion;
      *synchedFileSizeP = f.synchedFileSize;
      *syncedSnapIdP = f.syncedFileModifiedSnapId;
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

Errno MNodeMgr::RelaySyncMsg(OpenFile *ofP, int flushFlags)
{
  if (mnodeClientAnswers.relaySyncMsg != nullptr)
    return mnodeClientAnswers.relaySyncMsg(ofP, flushFlags);
  FileKey key(ofP);
  int32_t w = flushFlags;
  return sendSimpleDSMNMsg(homeOf(ofP), metanodeOf(ofP), kSvc, mnMsgRelaySyncMsg, sizeof key, &key, sizeof w, &w);
}

Errno MNodeMgr::ForceInodeFlags(OpenFile *ofP, int flags, unsigned skipBeginRecord)
{
  MnForceInodeFlagsMsg m;
  m.key = FileKey(ofP);
  m.flags = flags;
  m.skipBeginRecord = skipBeginRecord != 0 ? 1 : 0;
  return sendSimpleDSMNMsg(homeOf(ofP), metanodeOf(ofP), kSvc, mnMsgForceInodeFlags, sizeof m, &m);
}

Errno MNodeMgr::GetMtime(OpenFile *ofP, MtimeAttrs *attrsP, int *fullAttrsP)
{
  if (mnodeClientAnswers.getMtime != nullptr)
  {
    const NodeAddr a = metanodeOf(ofP);
    if (a.value() == MN_NODE_UNKNOWN)
      return E_MNODE_REDIRECT;
    Errno err = mnodeClientAnswers.getMtime(&ofP->metadata, a.value(), attrsP, fullAttrsP);
    return err == E_PANIC ? E_MNODE_REDIRECT : err;
  }
  FileKey key(ofP);
  QxcReply reply;
  reply.clear();
  Errno err = sendDSMNMsg(homeOf(ofP), metanodeOf(ofP), kSvc, mnMsgGetMtime, &reply, sizeof key, &key);
  if (err == E_OK && reply.reply_len == sizeof(MtimeAttrs))
  {
    rpc_mnReplyGetMtime r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
      *attrsP = r.record();
    *fullAttrsP = 1;
  }
  else if (err == E_OK)
  {
    rpc_mnReplyGetMtimeOld r(reply.reply_data, static_cast<uint32_t>(reply.reply_len));
    err = r.cnvmsg(reply.peer);
    if (err == E_OK)
    {
      attrsP->mtimeSecs = r.record().mtimeSecs;
      attrsP->mtimeNsecs = r.record().mtimeNsecs;
    }
    *fullAttrsP = 0;
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  return err;
}

