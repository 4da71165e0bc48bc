// The shipped reads and writes of a data-shipping run (DataShipXfer.h).
//
// Client node: the module hands each piece of a read or write whose
// partition another node serves, or this node's agent instance, to the
// transfer request; the daemon sends it to the agent named in the request
// and copies the reply back.  Agent node: the piece is checked, the file
// locked in the piece's mode and its run waited for, then read or written
// block by block through the agent instance under a byte-range lock of
// the piece's blocks, exactly as a local process would, and answered.
#include "qx/fs/DataShipXfer.h"

#include <memory>
#include <new>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DataShipMsgs.h"
#include "qx/fs/DataShipPrefetch.h"
#include "qx/fs/DataShipRun.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/KernelObjects.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/xvfsFrame.h"

namespace {

const int kWaitDSBegin = (8 << 10) | 70;  // "DS agent waiting for begin msg"

bool pieceRunIs(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

void countXfer(uint64_t *p, uint64_t n)
{
  __atomic_add_fetch(p, n, __ATOMIC_RELAXED);
}

// ---- Client side: the module's transfer request

// The transfer record the request names, whole inside the segment with
// the data it announces; null otherwise.
dsXferRecord *xferRecordOf(uint32_t w)
{
  dsXferRecord *xP = segmentObject<dsXferRecord>(w);
  if (xP == nullptr)
    return nullptr;
  const uint64_t end = uint64_t{w} + sizeof(dsXferRecord) + xP->dataLen;
  if (SharedSegmentSwizzledSize != 0 && end > uint64_t{SharedSegmentKernelMax} + 1)
    return nullptr;
  const dsRWRequestHeader &h = xP->hdr;
  if (h.bufLen > xP->dataLen || h.opType < DS_OP_READ || h.opType > DS_OP_APPEND)
    return nullptr;
  return xP;
}

void HandleMBDataShipXfer(MailboxHeader *mbP)
{
  auto *p = mbRecord<MBDataShipXferParms>(mbP);
  if (!xvfsDaemonActive())
  {
    p->rc = E_XVFS_STALE;
    return;
  }
  StripeGroup *sgP = kernelStripeGroup(p->sgP.kernelForm());
  dsXferRecord *xP = xferRecordOf(p->xferP.kernelForm());
  ClusterConfiguration *ccP = sgP != nullptr ? sgP->homeClusterP.get() : nullptr;
  if (xP == nullptr || ccP == nullptr || p->agent == NodeAddr(-1) || p->agent.isReserved())
  {
    p->rc = E_INVAL;
    return;
  }
  const bool isRead = xP->hdr.opType == DS_OP_READ;
  NodeAddr dest = p->agent;
  QxcReply reply;
  reply.clear();
  countXfer(&dsXferCounters.piecesSent, 1);
  if (isRead)
    (void)qxcSendVa(ccP, QXC_SVC(DS_SERVICE, DS_VERSION), dsMsgReadData, 1, &dest, &reply, nullptr,
                    static_cast<int>(sizeof(dsRWRequestHeader)), &xP->hdr, QXC_PL_END);
  else
    (void)qxcSendVa(ccP, QXC_SVC(DS_SERVICE, DS_VERSION), dsMsgWriteData, 1, &dest, &reply, nullptr,
                    static_cast<int>(sizeof(dsRWRequestHeader)), &xP->hdr, static_cast<int>(xP->hdr.bufLen),
                    xP->data(), QXC_PL_END);
  Errno err;
  if (reply.status == QxcReply::node_failed)
    err = E_XVFS_STALE;
  else if (reply.status != QxcReply::success)
    err = reply.err != E_OK ? reply.err : E_NODE_FAILED;
  else
  {
    // A peer's reply is checked before its words are used: never more than
    // asked, and a read's data all there.
    err = dsReadXferReply(isRead, reply.reply_data, static_cast<uint32_t>(reply.reply_len), xP->hdr.bufLen,
                          reply.peer);
    if (err == E_OK)
    {
      const dsRWReplyHeader r = recordAt<dsRWReplyHeader>(reply.reply_data);
      p->setReplyHeader(r);
      if (isRead && r.nBytesXfered > 0)
        memcpy(xP->data(), reply.reply_data + sizeof(dsRWReplyHeader), r.nBytesXfered);
    }
  }
  if (reply.status != QxcReply::prepared)
    qxcFreeReplyData(1, &reply);
  p->rc = err;
  TRACE_X(TRACE_fs, 3, 0x44535802, "ds xfer op %d off %lld len %u to 0x%X: err %d", xP->hdr.opType,
          static_cast<long long>(xP->hdr.offset), xP->hdr.bufLen, dest.value(), err);
}

// ---- Agent side

// What the prologue hands its handler: the file system in use and the
// file locked through the operation; both given back when it goes.
struct DSXfer
{
  FSOperation op;
  StripeGroup *sgP = nullptr;
  OpenFile *ofP = nullptr;
  OpenInstance *agentP = nullptr;  // held

  DSXfer() = default;
  DSXfer(const DSXfer &) = delete;
  DSXfer &operator=(const DSXfer &) = delete;
  ~DSXfer()
  {
    if (agentP != nullptr)
      agentP->releaseInst();
    op.relAllLocks();
    if (sgP != nullptr)
      sgP->EndUse();
  }
};

// The byte-range lock of a piece: its blocks, ro for a read and xw for a
// write.  Only this agent serves the partition, so the blocks' tokens
// stay here from piece to piece.
class PieceRange
{
 public:
  explicit PieceRange(OpenFile *ofP) : ofP(ofP) {}
  ~PieceRange()
  {
    if (lockP != nullptr)
      ofP->brl.brUnlock(range, mode, lockP);
  }
  PieceRange(const PieceRange &) = delete;
  PieceRange &operator=(const PieceRange &) = delete;
  Errno lock(int64_t offset, uint32_t len, int64_t blockSize, int brMode)
  {
    const int64_t first = offset / blockSize, last = (offset + len - 1) / blockSize;
    range = ByteRange{static_cast<uint64_t>(first * blockSize), static_cast<uint64_t>(last * blockSize + blockSize - 1)};
    mode = brMode;
    return ofP->brl.brLock(range, mode, &lockP, 0, 0, nullptr);
  }

 private:
  OpenFile *ofP;
  ByteRange range{0, 0};
  int mode = br_nl;
  BRLock *lockP = nullptr;
};

int fileLockModeOf(int32_t opType)
{
  return opType == DS_OP_READ ? lm_rf : opType == DS_OP_WRITE ? lm_wf : lm_wa;
}

// The file locked in the piece's mode, its inode valid for the piece's
// generation, and the run the piece names shipping here; a piece that
// comes before its run's Begin waits for it without the inode lock.
Errno dsRdWrMHProlog(const dsRWRequestHeader &h, DSXfer *x)
{
  Errno err = StripeGroupCfg::useStripeGroup(&x->sgP, nullptr, &h.fileId.fsId, 0, 0, -1);
  if (err != E_OK || x->sgP == nullptr)
  {
    x->sgP = nullptr;
    return E_DS_RETRY;
  }
  if (x->sgP->fsP.get() == nullptr)
    return E_DS_RETRY;
  if (h.fileId.inodeNum < 0 || h.fileId.inodeNum > INT32_MAX)
    return E_INVAL;
  const FileUID id = FileUID::anyGeneration(static_cast<int32_t>(h.fileId.inodeNum),
                                            static_cast<int32_t>(h.fileId.snapId),
                                            static_cast<int32_t>(h.fileId.filesetId));
  const int mode = fileLockModeOf(h.opType);
  err = x->op.createLockedFile(x->sgP, id, 0, mode, &x->ofP, nullptr, 0);
  if (err == E_OK)
    err = x->ofP->metadata.getInode(GenNum(h.fileId.genNum), 34, nullptr);
  if (err != E_OK)
    return err;
  OpenFile *ofP = x->ofP;
  const DataShipOpenFileState &s = ofP->dsOFState;
  ofP->mutex.acquire();
  while (s.dsMode == enteringP2DataShipping && pieceRunIs(s.dataShipID, h.dataShipID))
  {
    // The Begin handler needs the inode lock this piece holds.
    ofP->mutex.release();
    x->op.relFileLock();
    ofP->mutex.acquire();
    if (s.dsMode == enteringP2DataShipping && pieceRunIs(s.dataShipID, h.dataShipID))
      (void)ofP->inodeLk.cond.wait(kWaitDSBegin, "DS agent waiting for begin msg");
    ofP->mutex.release();
    err = x->op.getFileLock(ofP, mode, 0, 0);
    if (err == E_OK)
      err = ofP->metadata.getInode(GenNum(h.fileId.genNum), 34, nullptr);
    if (err != E_OK)
      return err;
    ofP->mutex.acquire();
  }
  err = s.dsMode == inDataShipping && pieceRunIs(s.dataShipID, h.dataShipID) ? E_OK : E_DS_RETRY;
  if (err == E_OK)
  {
    OpenInstance *agentP = s.dsAgentOiP.get();
    if (agentP == nullptr || agentP->dsOIState.dsInstanceType != dsAgent || agentP->holdInst() != E_OK)
      err = E_DS_RETRY;
    else
      x->agentP = agentP;
  }
  ofP->mutex.release();
  return err;
}

// Whether the piece lies in one partition that this node serves.  The
// header comes from a peer: a piece sent to the wrong agent is refused.
Errno checkPiece(const DSXfer &x, const dsRWRequestHeader &h)
{
  const DataShipMapping *mapP = x.ofP->dsOFState.dsAgentMapP.get();
  if (mapP == nullptr || mapP->nDSMapSlots == 0 || mapP->dsPartitionSize == 0)
    return E_DS_RETRY;
  const int64_t ps = mapP->dsPartitionSize;
  if (h.partitionNum != h.offset / ps || (h.offset % ps) + int64_t{h.bufLen} - 1 >= ps)
    return E_INVAL;
  const NodeAddr server = mapP->dsAgentListP.get()[h.partitionNum % mapP->nDSMapSlots];
  return server == x.sgP->myAddr ? E_OK : E_INVAL;
}

// Block `block` fetched through the agent instance for the byte range,
// locked in mode; the access recorded in the agent's history and its
// window of prefetched and shipped blocks first.
Errno fetchBlock(OpenInstance *agentP, FSOperation *fopP, int64_t block, int mode, int64_t offset, int32_t n,
                 bool isRead, BufferDesc **bdPP)
{
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  PrefetchState &pre = agentP->pre;
  int32_t predicted = 0;
  (void)pre.updateAccessHistoryM(isRead, offset, block, n, agentP->ofP->metadata.getDataBytesPerFileBlock(),
                                 &predicted);
  if (pre.prev1Block != pre.prev2Block)
    pre.dsAccessHistory = (pre.dsAccessHistory << 1) | 1u | 0x80000000u;
  bool found = false;
  err = agentP->dsBufCacheUpdateM(block, false, &found);
  if (err != E_OK)
  {
    if (gP->prefetchListMutex.isLockedByCaller())
      gP->prefetchListMutex.release();
    return err;
  }
  return agentP->fetchBufferM(block, mode, offset, n, isRead, fopP, bdPP);
}

Errno doDSReadData(DSXfer *x, const dsRWRequestHeader &h, dsRWReplyHeader *rP, char *dataP)
{
  OpenFile *ofP = x->ofP;
  FileMetadata &m = ofP->metadata;
  rP->nBytesXfered = 0;
  int64_t size = 0, lastBlock = -1;
  m.getFileSizeAndLDB(&size, &lastBlock);
  const int64_t b = m.getDataBytesPerFileBlock();
  if (b <= 0)
    return E_VALIDATE;
  PieceRange range(ofP);
  Errno err = range.lock(h.offset, h.bufLen, b, br_ro);
  if (err != E_OK)
    return err;
  FSOperation fop;
  err = fop.CheckSGUse(x->sgP);
  int64_t off = h.offset;
  uint32_t left = h.bufLen;
  while (err == E_OK && off < size && left > 0)
  {
    const int64_t block = off / b;
    const int32_t inBlock = static_cast<int32_t>(off % b);
    int32_t n = static_cast<int32_t>(b - inBlock < left ? b - inBlock : left);
    // Nothing past the end of the file.
    if (block == (size - 1) / b)
    {
      const int32_t eofIn = static_cast<int32_t>((size - 1) % b) + 1 - inBlock;
      n = n < eofIn ? n : eofIn;
    }
    BufferDesc *bdP = nullptr;
    err = fetchBlock(x->agentP, &fop, block, lm_ro, off, n, true, &bdP);
    if (err != E_OK)
      break;
    if (rP->nBytesXfered == 0)
      dProcessDSPrefetches(x->agentP, h, bdP);
    const int32_t from = bdP->blockOffset + bdP->bufferOffset;
    if (bdP->dataBufP.isNull() || inBlock < from || inBlock + n > from + bdP->validBufferLength)
      err = E_VALIDATE;
    else
      memcpy(dataP + rP->nBytesXfered, bdP->bufAddr() + (inBlock - bdP->blockOffset), static_cast<size_t>(n));
    bdP->bufLk.unlock_pelix(bdP, lm_ro);
    if (err != E_OK)
      break;
    rP->nBytesXfered += static_cast<uint32_t>(n);
    off += n;
    left -= static_cast<uint32_t>(n);
  }
  (void)lastBlock;
  return err;
}

// A last block that is a fragment grows to a full block before the piece
// writes beyond its end.
Errno expandForPiece(DSXfer *x, int64_t offset, uint32_t len)
{
  FileMetadata &m = x->ofP->metadata;
  const int64_t b = m.getDataBytesPerFileBlock();
  const int spb = m.getSubblocksPerFileBlock();
  const int lbs = m.pendingLastBlockSubblocks();
  int64_t size = 0, lastBlock = -1;
  m.getFileSizeAndLDB(&size, &lastBlock);
  if (b <= 0 || lbs == 0 || lbs == spb || lastBlock < 0)
    return E_OK;
  const int64_t lastByte = offset + len - 1;
  const int64_t sbs = b / spb;
  if (lastByte / b < lastBlock || (lastByte / b == lastBlock && lastByte % b < sbs * lbs))
    return E_OK;
  FSOperation eop;
  Errno err = eop.CheckSGUse(x->sgP);
  return err != E_OK ? err : eop.expandLastBlock(x->ofP, lastBlock, 0);
}

Errno doDSWriteData(DSXfer *x, const dsRWRequestHeader &h, dsRWReplyHeader *rP, const char *srcP)
{
  OpenFile *ofP = x->ofP;
  FileMetadata &m = ofP->metadata;
  rP->nBytesXfered = 0;
  const int64_t b = m.getDataBytesPerFileBlock();
  if (b <= 0)
    return E_VALIDATE;
  int64_t off = h.offset;
  if (h.appendAtEnd != 0)
  {
    // The whole appending write takes its place at once; the client writes
    // the later pieces at explicit offsets.
    if (h.appendLen < h.bufLen)
      return E_INVAL;
    int64_t size = 0, lastBlock = -1;
    m.getFileSizeAndLDB(&size, &lastBlock);
    if (size > INT64_MAX - h.appendLen)
      return E_FBIG;
    rP->appendOffset = size;
    off = size;
  }
  Errno err = expandForPiece(x, off, h.appendAtEnd != 0 ? h.appendLen : h.bufLen);
  if (err == E_OK && h.appendAtEnd != 0)
    (void)m.setFileSizeIfBigger(off + h.appendLen, (off + h.appendLen - 1) / b, 1);
  PieceRange range(ofP);
  if (err == E_OK)
    err = range.lock(off, h.bufLen, b, br_xw);
  FSOperation fop;
  if (err == E_OK)
    err = fop.CheckSGUse(x->sgP);
  uint32_t left = h.bufLen;
  while (err == E_OK && left > 0)
  {
    const int64_t block = off / b;
    const int32_t inBlock = static_cast<int32_t>(off % b);
    const int32_t n = static_cast<int32_t>(b - inBlock < left ? b - inBlock : left);
    BufferDesc *bdP = nullptr;
    err = fetchBlock(x->agentP, &fop, block, lm_xw, off, n, false, &bdP);
    if (err != E_OK)
      break;
    if (rP->nBytesXfered == 0)
      dProcessDSPrefetches(x->agentP, h, bdP);
    FilePosition pos{off, block, inBlock};
    err = bdP->modifyBuffer(&fop, srcP + rP->nBytesXfered, n, &pos, 0);
    bdP->bufLk.unlock_pelix(bdP, lm_xw);
    if (err != E_OK)
      break;
    rP->nBytesXfered += static_cast<uint32_t>(n);
    off += n;
    left -= static_cast<uint32_t>(n);
  }
  return err;
}

// A read or write message checked, its header into *hP and its file's
// transfer state into *xP, the piece it names checked against the run.
Errno startXfer(int type, RpcContext *rctxP, char *dataP, dsRWRequestHeader *hP, DSXfer *xP)
{
  Errno err = dsReadXferMsg(type, dataP, rctxP->msgP->msg_len, rctxP->ncP);
  if (err != E_OK)
    return err;
  *hP = recordAt<dsRWRequestHeader>(dataP);
  err = dsRdWrMHProlog(*hP, xP);
  if (err == E_OK)
    err = checkPiece(*xP, *hP);
  return err;
}

// The quota flags a shipped write runs under at the agent: what its writer
// claimed (root's exemptions, as on a local write) when the sender is a
// node of the file system's own cluster; every limit for any other node.
uint32_t writerQuotaFlags(const RpcContext *rctxP, const DSXfer &x, const dsRWRequestHeader &h)
{
  const ClusterConfiguration *ccP = x.sgP->homeClusterP.get();
  const NodeAddr from = rctxP->sender.addr;
  if (ccP == nullptr || from.isReserved() || from.getClusterIdx() != ccP->clusterIdx)
    return 0;
  return h.prefetchList.writerQuotaFlags & DS_WRITER_QUOTA_FLAGS;
}

// The thread's quota flags for one piece, its own given back on every
// return.
class PieceQuotaFlags
{
 public:
  explicit PieceQuotaFlags(uint32_t flags) : saved(currentQuotaFlags()) { setQuotaFlags(flags); }
  ~PieceQuotaFlags() { setQuotaFlags(saved); }
  PieceQuotaFlags(const PieceQuotaFlags &) = delete;
  PieceQuotaFlags &operator=(const PieceQuotaFlags &) = delete;

 private:
  uint32_t saved;
};

}  // namespace

Errno mhReadData(RpcContext *rctxP, char *dataP)
{
  dsRWRequestHeader h{};
  DSXfer x;
  Errno err = startXfer(dsMsgReadData, rctxP, dataP, &h, &x);
  if (err != E_OK)
    return err;
  std::unique_ptr<char[]> bufP(new (std::nothrow) char[sizeof(dsRWReplyHeader) + h.bufLen]);
  if (!bufP)
    return E_NOMEM;
  dsRWReplyHeader r;
  memset(&r, 0, sizeof r);
  err = doDSReadData(&x, h, &r, bufP.get() + sizeof r);
  if (err != E_OK)
    return err;
  memcpy(bufP.get(), &r, sizeof r);
  x.op.relAllLocks();
  countXfer(&dsXferCounters.agentReads, 1);
  countXfer(&dsXferCounters.agentReadBytes, r.nBytesXfered);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r + r.nBytesXfered), bufP.get(), QXC_PL_END);
  return E_OK;
}

Errno mhWriteData(RpcContext *rctxP, char *dataP)
{
  dsRWRequestHeader h{};
  DSXfer x;
  Errno err = startXfer(dsMsgWriteData, rctxP, dataP, &h, &x);
  if (err != E_OK)
    return err;
  // An appending write only in a run opened for appending, and there only.
  const bool runAppends = (x.ofP->dsOFState.openFlags & DS_APPEND_FLAG) != 0;
  if (runAppends != (h.opType == DS_OP_APPEND) || (h.appendAtEnd != 0 && h.opType != DS_OP_APPEND))
    return E_INVAL;
  dsRWReplyHeader r;
  memset(&r, 0, sizeof r);
  {
    PieceQuotaFlags scope(writerQuotaFlags(rctxP, x, h));
    err = doDSWriteData(&x, h, &r, dataP + sizeof(dsRWRequestHeader));
  }
  if (err != E_OK)
    return err;
  x.op.relAllLocks();
  countXfer(&dsXferCounters.agentWrites, 1);
  countXfer(&dsXferCounters.agentWriteBytes, r.nBytesXfered);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof r), &r, QXC_PL_END);
  return E_OK;
}

void registerDataShipXferHandler()
{
  setXVFSHandler(MBDataShipXfer, HandleMBDataShipXfer);
}
