// On the metanode, the handlers of the block addresses another node
// reads and writes: the fetch of a leaf indirect block's slots (type 2),
// the batch of address changes (type 3) and the paired change (type 9)
// (MNodeMgr.h; the senders are MNodeClientSend.C's).
#include <algorithm>
#include <memory>
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/alloc/SGAllocSet.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/IndirectUpdate.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int kHeaderLen = IndirectBlock::headerLen;

// The request's slots within a leaf block of this file: 22 otherwise.
Errno checkSub(OpenFile *ofP, const SubIndirectBlock &sub)
{
  const int D = ofP->metadata.dataBlocksPerIndirectBlock;
  if (sub.indBlockIndex < 0 || sub.firstDataBlock < 0 || sub.firstDataBlock > sub.lastDataBlock ||
      sub.lastDataBlock >= D)
    return E_INVAL;
  return E_OK;
}

// The reply of a fetch, its pieces in the locked block's buffer.
void replyFetch(RpcContext *rctxP, OpenFile *ofP, const SubIndirectBlock &sub, const char *blockP, int64_t fileSize,
                int lbs)
{
  FileMetadata &m = ofP->metadata;
  const int reps = m.getMaxDataReplicas();
  const int daSize = ofP->sgP.get()->getDiskAddrSize();
  GetDBDA g;
  g.fileSize = fileSize;
  g.synchedFileSize = m.synchedFileSize;
  g.flushVersion = m.flushVersion;
  g.lastBlockSubblocks = lbs;
  g.headerLen = kHeaderLen;
  g.diskAddrSize = daSize;
  g.nDiskAddrs = sub.numBlocks() * reps;
  const char *addrsP = blockP + kHeaderLen + static_cast<size_t>(sub.firstDataBlock) * reps * daSize;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof g), &g, kHeaderLen, blockP, g.nDiskAddrs * daSize, addrsP,
                 QXC_PL_END);
}

}  // namespace

Errno MNodeMgr::mhGetSubIndirectBlock(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgGetIndBlock msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  SubIndirectBlock sub = msg.record().sub;
  err = checkSub(ofP, sub);
  if (err == E_OK)
    err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
  {
    unlockMnode(ofP, lm);
    return err;
  }
  indBlockDesc *ibdP = nullptr;
  int64_t fileSize = 0;
  int lbs = 0;
  err = ofP->metadata.mhGetSubIndirectBlock(sub, &ibdP, &fileSize, &lbs);
  if (err == E_OK)
  {
    const char *blockP = dataOf(ibdP->bufferP.get());
    const IndirectBlock *ibP = reinterpret_cast<const IndirectBlock *>(blockP);
    LOGASSERT_TEXT(static_cast<int64_t>(ibP->ibBlockNum.get()) == sub.indBlockIndex,
                   "ibP->ibBlockNum == subIndBlock.indBlockIndex");
    LOGASSERT_TEXT(ibP->ibInodeNum.get() == ofP->getInodeNum(), "ibP->ibInodeNum == ofP->getInodeNum()");
    replyFetch(rctxP, ofP, sub, blockP, fileSize, lbs);
    LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
    ofP->metadata.releaseIndirectBlock(ibdP);
  }
  ofP->ReleaseFlushFlag(0);
  unlockMnode(ofP, lm);
  return err;
}

namespace {

// A record from the wire in memory form: 22 for one no sender makes.
Errno takeUpdate(const IndirectUpdate96 &w, int spb, IndirectUpdate *toP)
{
  if (w.blockNum < 0 || w.addr.broken > 1 || w.addr.nValidDiskAddrs > 2 || w.nSubblocks > spb)
    return E_INVAL;
  toP->blockNum = w.blockNum;
  static_cast<RepDiskAddr &>(toP->newAddr) = w.addr;
  toP->newAddr.nSubblocks = w.nSubblocks;
  return E_OK;
}

// The batch in memory form, its pointers sorted by block number, ties in
// message order (the later change of a block applied last); *allFullP:
// every record a full block at a valid address.
Errno sortedBatch(const rpc_mnMsgUpdateDataBlockDiskAddrs &msg, int count, int spb,
                  std::unique_ptr<IndirectUpdate[]> *recsP, std::unique_ptr<IndirectUpdate *[]> *sortedP,
                  unsigned *allFullP)
{
  *allFullP = 1;
  if (count == 0)
    return E_OK;
  recsP->reset(new (std::nothrow) IndirectUpdate[static_cast<size_t>(count)]);
  sortedP->reset(new (std::nothrow) IndirectUpdate *[static_cast<size_t>(count)]);
  if (!*recsP || !*sortedP)
    return E_NOMEM;
  const auto *wP = msg.updatesP();
  for (int i = 0; i < count; i++)
  {
    IndirectUpdate96 w;
    memcpy(static_cast<void *>(&w), static_cast<const void *>(wP + i), sizeof w);
    IndirectUpdate &r = (*recsP)[i];
    Errno err = takeUpdate(w, spb, &r);
    if (err != E_OK)
      return err;
    if (r.newAddr.nSubblocks != spb || r.newAddr.nValidDiskAddrs == 0 || r.newAddr.broken != 0)
      *allFullP = 0;
    (*sortedP)[i] = &r;
  }
  std::stable_sort(sortedP->get(), sortedP->get() + count,
                   [](const IndirectUpdate *a, const IndirectUpdate *b) { return a->blockNum < b->blockNum; });
  return E_OK;
}

}  // namespace

Errno MNodeMgr::mhUpdateDataBlockDiskAddrs(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgUpdateDataBlockDiskAddrs msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  const UpdateDBDA u = msg.record();
  FileMetadata &m = ofP->metadata;
  std::unique_ptr<IndirectUpdate[]> recs;
  std::unique_ptr<IndirectUpdate *[]> sorted;
  unsigned allFull = 1;
  err = sortedBatch(msg, u.count, m.getSubblocksPerFileBlock(), &recs, &sorted, &allFull);
  if (err == E_OK)
    err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
  {
    unlockMnode(ofP, lm);
    return err;
  }
  MnBatchReply b;
  b.flushVersionBefore = m.flushVersion;
  err = m.mhUpdateDataBlockDiskAddrs(rctxP->sender, u.fileSize, u.lastBlockSubblocks, u.flags, u.count,
                                     sorted.get(), allFull);
  b.flushVersionAfter = m.flushVersion;
  b.synchedFileSize = m.synchedFileSize;
  ofP->ReleaseFlushFlag(0);
  if (err == E_OK)
  {
    LOGASSERT_TEXT(ofP->inodeLk.get_obj_status() == LkObj::valid, "ofP->inodeLk.get_obj_status() == LkObj::valid");
    qxcSendReplyVa(rctxP, nullptr, 8, &b.flushVersionBefore, 8, &b.flushVersionAfter, 8, &b.synchedFileSize,
                   QXC_PL_END);
  }
  unlockMnode(ofP, lm);
  return err;
}

namespace {

// An address of the paired update from the wire: 22 for one no sender
// makes.
bool pairedAddrSound(const fsDiskAddr &a, int spb)
{
  return a.broken <= 1 && a.nValidDiskAddrs <= 2 && a.nSubblocks <= spb;
}

// The paired update applied on the metanode and made durable: the flush
// flag held while the map changes, the log forced before the answer.
// The old places' frees end the change's own compound record, as they do
// where the changing node is the metanode: queued, they reached the log
// only when this node's queue was flushed, and a death before that left
// them allocated and owned by no file, whoever replayed this log.  What
// the record cannot take (a region another node owns, most often the
// asking node's own) is queued and settled before the answer: handed to
// its owner then, not at the queue's leisure.
Errno applyPaired(OpenFile *ofP, const DoubleUpdParms &p)
{
  FileMetadata &m = ofP->metadata;
  const int spb = m.getSubblocksPerFileBlock();
  const fsDiskAddr oldA = DoubleUpdParms::addrOf(p.oldA), newA = DoubleUpdParms::addrOf(p.newA);
  const fsDiskAddr oldB = DoubleUpdParms::addrOf(p.oldB), newB = DoubleUpdParms::addrOf(p.newB);
  if (p.blockNumA < 0 || p.blockNumB < 0 || p.fileSize < 0 || !pairedAddrSound(oldA, spb) ||
      !pairedAddrSound(newA, spb) || !pairedAddrSound(oldB, spb) || !pairedAddrSound(newB, spb))
    return E_INVAL;
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  if (p.fileSize > 0)
    (void)m.setFileSizeIfBigger(p.fileSize, (p.fileSize - 1) / m.getDataBytesPerFileBlock(), 1);
  int64_t lsn = 0;
  FreeWithChange oldFrees;
  err = FileMetadata::doubleUpdateDiskAddr(ofP, p.blockNumA, oldA, newA, ofP, p.blockNumB, oldB, newB, &lsn, nullptr,
                                           nullptr, &oldFrees);
  const bool left = err == E_OK && (oldFrees.leftToQueue(oldA, 0) || oldFrees.leftToQueue(oldB, 1));
  oldFrees.finish();
  ofP->ReleaseFlushFlag(0);
  if (err != E_OK || lsn == 0)
    return err;
  StripeGroup *sgP = ofP->sgP.get();
  LogFile *lfP = sgP->logFileP.get();
  err = lfP != nullptr ? lfP->force(lsn) : E_OK;
  // The change is on disk: a failed settle leaves the frees queued, as
  // before, and fails nothing.
  if (err == E_OK && left && sgP->allocSetP.get() != nullptr)
    (void)sgP->allocSetP->settleQueuedFrees();
  return err;
}

}  // namespace

Errno MNodeMgr::mhDoubleUpdateDiskAddr(RpcContext *rctxP, char *dataP)
{
  rpc_mnMsgDoubleUpdateDiskAddr msg(dataP, rctxP->msgP->msg_len);
  OpenFile *ofP = nullptr;
  int lm = lm_nl;
  Errno err = lockRequestFile(rctxP, &msg, &ofP, &lm);
  if (err != E_OK)
    return err;
  const DoubleUpdParms p = msg.record();
  err = ofP->metadata.mhCheckSnapshotCopy(rctxP->sender);
  if (err == E_OK)
    err = applyPaired(ofP, p);
  if (err == E_OK)
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  unlockMnode(ofP, lm);
  return err;
}
