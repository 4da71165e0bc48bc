// The module's read and write path of a file whose data is shipped
// (kxDataShipRdWr.h).
//
// A piece goes to the daemon's transfer request, which sends it to the
// agent serving its partition; a read of a partition this node serves is
// done here through this node's agent instance (kxDataShipLocal.h), and
// so is a write of one, so that all of a run's bytes move through the
// agents' buffers and never through a client instance's.  A write while a
// snapshot copy of the file's data is due still goes to the daemon's
// agent, which copies the blocks it changes into the snapshot first, and
// so does an append whose run has more than one agent (the daemon's agent
// places it).  The file lock is given up while a piece is in
// flight, so that the agent and the other nodes can move the file's
// tokens, and taken again in ro after it.
#include "qx/kernext/kxDataShipRdWr.h"

#include <errno.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/DataShipState.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/base/kTrace.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDataShipLocal.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/cxiUXfer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/dsBufferQ.h"

namespace {

const Errno E_DS_AGENT_RETRY = 250;  // the agent does not ship this run
const uint32_t kTraceDSRdWrFailed = 0x310;  // result, diagnostic code, read
const int32_t kRecordBytes = static_cast<int32_t>(sizeof(dsXferRecord));
const int32_t kShrinkStep = 4096;

bool isZero(const DiskUID &u)
{
  return u.word[0] == 0 && u.word[1] == 0;
}

// The request's next n bytes copied out without moving the request: a
// piece the agent refuses is sent again, or done by the normal path, from
// where it began.
int peekFromCaller(char *dstP, int32_t n, const cxiUio_t *uioP)
{
  const cxiIovec_t *iovP = uioP->uio_iov;
  int32_t cnt = uioP->uio_iovcnt;
  if (n > uioP->uio_resid)
    return EINVAL;
  while (n > 0)
  {
    if (cnt <= 0 || iovP == nullptr)
      return EINVAL;
    if (iovP->iov_len > 0)
    {
      const int32_t chunk = iovP->iov_len < static_cast<unsigned long>(n) ? static_cast<int32_t>(iovP->iov_len) : n;
      const int rc = cxiCopyIn(iovP->iov_base, dstP, static_cast<unsigned long>(chunk));
      if (rc != 0)
        return rc;
      dstP += chunk;
      n -= chunk;
    }
    iovP++;
    cnt--;
  }
  return 0;
}

// The request moved on by n bytes that peekFromCaller has read.
void skipInCaller(cxiUio_t *uioP, int32_t n)
{
  while (n > 0 && uioP->uio_iovcnt > 0)
  {
    cxiIovec_t *iovP = uioP->uio_iov;
    if (iovP->iov_len == 0)
    {
      uioP->uio_iov++;
      uioP->uio_iovcnt--;
      continue;
    }
    const int32_t chunk = iovP->iov_len < static_cast<unsigned long>(n) ? static_cast<int32_t>(iovP->iov_len) : n;
    iovP->iov_base = static_cast<char *>(iovP->iov_base) + chunk;
    iovP->iov_len -= static_cast<unsigned long>(chunk);
    uioP->uio_offset += chunk;
    uioP->uio_resid -= chunk;
    n -= chunk;
  }
}

void dropFileLock(OpenFile *ofP, int *lmP)
{
  if (*lmP == lm_nl)
    return;
  if (ofP->mutex.kAcquire() == E_OK)
  {
    unlockFileHeld(ofP, *lmP);
    ofP->mutex.release();
  }
  *lmP = lm_nl;
}

Errno retakeFileLock(KernelOperation *kopP, OpenFile *ofP, const FileUID &fileId, int lm, int *lmP)
{
  if (lm == lm_nl)
    return E_OK;
  Errno err = lockFileHeld(kopP, ofP, fileId, lm, 0);
  *lmP = err == E_OK ? lm : lm_nl;
  return err;
}

// ---- The requesting instance's prefetches: its own strategy names the
// blocks it will want next; they travel to the agents with the pieces.

int blockShift(int64_t bs)
{
  return (bs & (bs - 1)) == 0 ? __builtin_ctzll(static_cast<unsigned long long>(bs)) : 0;
}

int64_t lastBlockOf(int64_t size, int64_t bs)
{
  return size <= 0 ? 0 : (size - 1) / bs;
}

// What the call's start told of its access: a large random call, and for
// a strided one the blocks of the next access expected.
struct CallAccess
{
  bool large = false;
  int64_t nextFirst = 0;
  int64_t nextCount = 0;
};

// The call recorded in the instance's access history; a changed pattern
// (or a large random call) sets the strategy again and queues the blocks
// it names.  The mutex is never held across anything else.
Errno dsNoteCall(OpenInstance *oiP, bool isRead, int64_t off, int64_t resid, int64_t bs, int64_t size,
                 CallAccess *aP)
{
  // The history takes only positions in the file.
  if (off < 0 || resid < 0 || bs > INT32_MAX)
    return E_OK;
  GlobalFS *gP = gblFS();
  if (gP == nullptr)
    return E_DAEMON_DEATH;
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  PrefetchState &pre = oiP->pre;
  int32_t predicted = 0;
  const bool changed = pre.updateAccessHistoryM(isRead, off, off / bs, resid, static_cast<int32_t>(bs), &predicted);
  const bool large = pre.getAccessPattern() == accRandom && resid >= 3 * bs;
  aP->large = large;
  if (changed || large)
  {
    if (pre.getAccessPattern() == accRandom)
      oiP->clearDSPrefetchesM();
    pre.initPrefetchStrategyM(static_cast<int32_t>(bs), blockShift(bs));
    oiP->queueDSPrefetchesM(lastBlockOf(size, bs));
  }
  if (pre.getAccessPattern() == accStrided)
    pre.findBlocksOfNextAccess(&aP->nextFirst, &aP->nextCount, static_cast<int32_t>(bs), blockShift(bs));
  gP->prefetchListMutex.release();
  return E_OK;
}

// Up to four pending blocks moved to the in-flight list and named in the
// piece's header; the full piece is a shipped access in the instance's
// word of block changes (only local ones would let the application's
// hints use the agent's buffers).
void dsTakePrefetches(OpenInstance *oiP, dsPrefetchList *lP)
{
  lP->nBlocks = 0;
  GlobalFS *gP = gblFS();
  if (gP == nullptr || gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  oiP->pre.dsRemoteAccess();
  while (lP->nBlocks < DS_MAX_PREFETCH_BLOCKS)
  {
    PrefetchSpec *specP = oiP->pendingPrefetchList.preDequeueM();
    if (specP == nullptr)
      break;
    lP->blocks[lP->nBlocks++] = specP->blk;
    oiP->pendingReleaseList.preEnqueueM(specP);
  }
  gP->prefetchListMutex.release();
}

// After a whole piece of block b (atEnd: it reached the block's end), by
// the access pattern: what the access has gone past is dropped, the
// access cursor moves on and the strategy's next blocks are queued, for
// a large random call, a sequential one at a block's end, a strided one
// outside the access expected next, a fuzzy one two blocks past its
// window (which moves on).  The application's own hints name blocks in
// any order: only the one done goes.  With the buffer of a piece read
// here (bdP, locked) what is queued is handled at once
// (kProcessDSPrefetchesM); a shipped piece carries it instead.
void dsPieceDone(KernelOperation *kopP, OpenInstance *oiP, int64_t b, bool atEnd, const CallAccess &a, int64_t size,
                 int64_t bs, BufferDesc *bdP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr || gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  PrefetchState &pre = oiP->pre;
  int64_t through = b;
  bool queue = false, moreBuffers = false;
  switch (pre.getAccessPattern())
  {
    case accRandom:
      queue = a.large;
      break;
    case accSequential:
      queue = moreBuffers = atEnd;
      break;
    case accStrided:
      queue = moreBuffers = b < a.nextFirst || b >= a.nextFirst + a.nextCount;
      break;
    case accFuzzySeq:
      queue = moreBuffers = b >= pre.accData + 2;
      through = pre.accData;
      break;
    case accUserDefined:
      oiP->dequeueDSPrefetchesM(b);
      break;
    default:
      break;
  }
  if (queue)
  {
    oiP->dequeueDSPrefetchesThroughM(through);
    pre.incrementAccessCursorM();
    if (pre.getAccessPattern() == accFuzzySeq)
      pre.advanceWindowM();
    if (moreBuffers)
      pre.incrNBuffersCouldUse();
    oiP->queueDSPrefetchesM(lastBlockOf(size, bs));
  }
  if (bdP != nullptr && (queue || pre.getAccessPattern() == accUserDefined))
    oiP->kProcessDSPrefetchesM(kopP, bdP);
  else
    gP->prefetchListMutex.release();
}

// Nothing stays queued once the file left the run.
void dsDropPrefetches(OpenInstance *oiP)
{
  GlobalFS *gP = gblFS();
  if (gP == nullptr || gP->prefetchListMutex.kAcquire() != E_OK)
    return;
  if (oiP->pre.getAccessPattern() != accUserDefined)
    oiP->clearDSPrefetchesM();
  gP->prefetchListMutex.release();
}

// One piece of the request as the agent is to see it.
struct Piece
{
  NodeAddr agent;
  int64_t unit;   // the partition
  int32_t len;
  int32_t opType;
  bool appendAtEnd;
  uint32_t appendLen;
  bool carryPrefetches;  // a full piece names the blocks wanted next
  uint8_t quotaFlags;    // the writer's, for the agent's allocations
};

void fillHeader(dsRWRequestHeader *hP, const OpenFile *ofP, const OpenInstance *oiP, const cxiUio_t *uioP,
                const Piece &pc)
{
  __builtin_memset(hP, 0, sizeof *hP);
  hP->fileId.fsId.word[0] = ofP->key.w[0];
  hP->fileId.fsId.word[1] = ofP->key.w[1];
  hP->fileId.inodeNum = static_cast<int32_t>(ofP->key.w[2]);
  hP->fileId.genNum = ofP->metadata.inode.generation.get();
  hP->fileId.snapId = ofP->key.w[3];
  hP->fileId.filesetId = static_cast<uint32_t>(ofP->getFilesetId());
  const DiskUID own = oiP->dsOIState.localDataShipID;
  hP->dataShipID = isZero(own) ? ofP->dsOFState.dataShipID : own;
  hP->opType = pc.opType;
  hP->appendAtEnd = pc.appendAtEnd ? 1 : 0;
  hP->offset = uioP->uio_offset;
  hP->bufLen = static_cast<uint32_t>(pc.len);
  hP->appendLen = pc.appendAtEnd ? pc.appendLen : 0;
  hP->partitionNum = pc.unit;
  hP->prefetchList.nBlocks = 0;
  hP->prefetchList.writerQuotaFlags = pc.quotaFlags;
}

// The outcome of one shipped piece.
struct Shipped
{
  int32_t asked = 0;  // the piece as sent, after the cuts
  int32_t moved = 0;
  int64_t appendOffset = -1;
};

// One piece sent to its agent through the daemon and waited for; the
// file lock given up meanwhile (then ro held, or nothing after a failure
// to take it).  A read's bytes go to the caller; a write's come from it.
// A piece cut by the pool or by a short allocation moves fewer bytes.
Errno shipPiece(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, cxiUio_t *uioP, const FileUID &fileId,
                int *lmP, Piece pc, Shipped *outP, int *diagP)
{
  const bool isRead = pc.opType == DS_OP_READ;
  const int32_t pool = dsPoolSize();
  *diagP = dsDiagBytes;
  if (pool <= kRecordBytes)
    return E_DAEMON_DEATH;
  if (pc.len + kRecordBytes > pool)
  {
    pc.len = pool - kRecordBytes;
    pc.carryPrefetches = false;
  }
  outP->asked = pc.len;
  const int heldBefore = *lmP;
  dropFileLock(ofP, lmP);
  KernelRequest req(kopP, MBDataShipXfer);
  if (req.err != E_OK)
    return req.err;
  dsXferRecord *recP = nullptr;
  int32_t bytes = pc.len + kRecordBytes;
  for (;;)
  {
    Errno err = requestDSBytes(bytes);
    if (err != E_OK)
      return err;
    recP = static_cast<dsXferRecord *>(req.allocBuffer(bytes, "DataShipBuffer", &err));
    if (recP != nullptr)
      break;
    (void)relinquishDSBytes(bytes);
    if (err == E_DAEMON_DEATH)
      return err;
    // Smaller pieces until one fits; at one page nothing more is moved.
    if (bytes <= kShrinkStep || pc.len <= kShrinkStep)
    {
      *diagP = dsDiagLock;
      return retakeFileLock(kopP, ofP, fileId, lm_ro, lmP);
    }
    bytes -= kShrinkStep;
    pc.len -= kShrinkStep;
    pc.carryPrefetches = false;
    outP->asked = pc.len;
  }
  recP->rsvd = 0;
  recP->dataLen = static_cast<uint32_t>(pc.len);
  fillHeader(&recP->hdr, ofP, oiP, uioP, pc);
  if (pc.carryPrefetches)
    dsTakePrefetches(oiP, &recP->hdr.prefetchList);
  Errno err = E_OK;
  if (!isRead)
  {
    __atomic_or_fetch(&oiP->flags, OI_HAS_WRITTEN, __ATOMIC_SEQ_CST);
    const int rc = peekFromCaller(recP->data(), pc.len, uioP);
    if (rc != 0)
    {
      err = KovaErrno(rc);
      *diagP = dsDiagCopyIn;
    }
  }
  auto *p = req.parms<MBDataShipXferParms>();
  if (err == E_OK)
  {
    p->sgP = kopP->getSGP();
    p->agent = pc.agent;
    p->xferP = recP;
    __builtin_memset(p->reply, 0, sizeof p->reply);
    err = req.sendWithReply(p->rc);
    *diagP = req.failPoint() == kReqFailSend ? dsDiagSend : dsDiagAgent;
  }
  if (err == E_DS_AGENT_RETRY)
  {
    (void)relinquishDSBytes(bytes);
    *diagP = isRead ? dsDiagRefusedRead : dsDiagRefusedWrite;
    if (oiP->dsOIState.dsStale != 0)
      return E_STALE;
    *diagP = dsDiagLock;
    Errno lerr = retakeFileLock(kopP, ofP, fileId, heldBefore, lmP);
    if (lerr == E_OK)
      *diagP = dsDiagNone;
    return lerr != E_OK ? lerr : E_DS_RESTART;
  }
  if (err == E_OK)
  {
    *diagP = dsDiagLock;
    err = retakeFileLock(kopP, ofP, fileId, lm_ro, lmP);
  }
  if (err == E_OK)
  {
    const dsRWReplyHeader r = p->replyHeader();
    // Never more than asked: the daemon checked the agent's reply.
    outP->moved = r.nBytesXfered <= static_cast<uint32_t>(pc.len) ? static_cast<int32_t>(r.nBytesXfered) : pc.len;
    outP->appendOffset = r.appendOffset;
    if (isRead && outP->moved > 0)
    {
      const int rc = cxiUXfer(recP->data(), outP->moved, CXI_UIO_TO_CALLER, uioP);
      if (rc != 0)
      {
        err = KovaErrno(rc);
        *diagP = dsDiagCopyOut;
      }
    }
  }
  (void)relinquishDSBytes(bytes);
  if (err == E_OK)
    *diagP = dsDiagNone;
  return err;
}

}  // namespace

Errno dsRetakeCallerLock(KernelOperation *kopP, OpenFile *ofP, const FileUID &fileId, int lm, int *heldP)
{
  if (*heldP == lm)
    return E_OK;
  dropFileLock(ofP, heldP);
  return retakeFileLock(kopP, ofP, fileId, lm, heldP);
}

bool dsShipsCall(const KernelOperation *kopP, const OpenFile *ofP)
{
  return __atomic_load_n(&ofP->dsOFState.dsMode, __ATOMIC_ACQUIRE) == inDataShipping && kopP->getOpContext() < 4;
}

void dsTraceRdWrFailure(Errno err, int diag, bool isRead)
{
  const uint32_t w[3] = {static_cast<uint32_t>(err), static_cast<uint32_t>(diag), isRead ? 1u : 0u};
  kTraceWords(kTrcKxvfs, 1, kTraceDSRdWrFailed, 3, w);
}

namespace {

// One piece done here through this node's agent instance: the bytes
// moved and the piece's offset (an append's first piece sets it) in
// *doneP, *atP.
Errno localPiece(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP, cxiUio_t *uioP,
                 const FileUID &fileId, int *lockModeP, const Piece &pc, const DSLocalWriteCall &call,
                 Shipped *doneP, int64_t *atP, DSLocalBuffer *localP, int *diagP)
{
  doneP->asked = pc.len;
  if (pc.opType == DS_OP_READ)
    return dsLocalRead(kopP, ofP, oiP, agentP, uioP, fileId, lockModeP, pc.len, &doneP->moved, localP, diagP);
  // The run and the piece agree on appending, as the daemon's agent checks.
  if (((ofP->dsOFState.openFlags & DS_APPEND_FLAG) != 0) != (pc.opType == DS_OP_APPEND))
  {
    *diagP = dsDiagRefusedWrite;
    return E_INVAL;
  }
  Errno err = dsLocalWrite(kopP, ofP, oiP, agentP, uioP, fileId, lockModeP, pc.len, call, &doneP->moved,
                           &doneP->appendOffset, localP, diagP);
  if (err == E_OK && doneP->appendOffset >= 0)
    *atP = doneP->appendOffset;
  // Cut by the block where an append's end lay: the request goes on.
  doneP->asked = doneP->moved;
  return err;
}

// dsRdWr's pieces, after the call was noted in the instance's history.
Errno dsRdWrPieces(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP, cxiUio_t *uioP,
                   const FileUID &fileId, int *lockModeP, bool isRead, bool append, const CallAccess &access,
                   DSLocalWriteCall call, int *diagP)
{
  const NodeAddr me = kopP->getSGP()->myAddr;
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  const int64_t maxSize = cxiGetMaxFileSize();
  bool appendBegun = false, appendPending = false;
  while (uioP->uio_resid > 0)
  {
    // Every piece looks at the mode again: a file that left the run goes
    // back to the normal path with the rest of the request.
    const DataShipOpenFileState &s = ofP->dsOFState;
    const DataShipMapping *mapP = s.dsAgentMapP.get();
    if (s.dsMode != inDataShipping || mapP == nullptr || mapP->nDSMapSlots == 0 || mapP->dsPartitionSize == 0)
    {
      dsDropPrefetches(oiP);
      return E_DS_RESTART;
    }
    const int64_t size = fileSizeOf(ofP);
    const uint32_t appendLen = static_cast<uint32_t>(uioP->uio_resid);
    if (append && !appendBegun)
    {
      uioP->uio_offset = size;
      appendBegun = appendPending = true;
    }
    const int64_t off = uioP->uio_offset;
    if (isRead && off >= size)
      return E_OK;
    if (!isRead && off >= maxSize)
    {
      (void)cxiSendSigThread(SIGXFSZ_NUMBER);
      *diagP = dsDiagRefusedWrite;
      return E_FBIG;
    }
    const int64_t ps = mapP->dsPartitionSize;
    int64_t len = bs - off % bs;
    if (len > uioP->uio_resid)
      len = uioP->uio_resid;
    if (len > ps - off % ps)
      len = ps - off % ps;
    if (!isRead && len > maxSize - off)
      len = maxSize - off;
    Piece pc;
    pc.unit = off / ps;
    pc.agent = mapP->dsAgentListP.get()[pc.unit % mapP->nDSMapSlots];
    pc.len = static_cast<int32_t>(len);
    pc.opType = isRead ? DS_OP_READ : append ? DS_OP_APPEND : DS_OP_WRITE;
    pc.appendAtEnd = appendPending;
    pc.appendLen = appendLen;
    pc.carryPrefetches = true;
    pc.quotaFlags = isRead ? 0 : static_cast<uint8_t>(credRootFlags(call.credP) & DS_WRITER_QUOTA_FLAGS);
    Shipped done;
    Errno err;
    DSLocalBuffer local;
    int64_t at = off;
    call.appendPending = appendPending;
    call.appendLen = appendLen;
    const bool here = pc.agent == me && dsAgentServesHere(ofP, oiP, agentP) &&
                      (isRead || dsLocalWriteFits(kopP, ofP, call));
    if (here)
    {
      // This node's own partition: done here through its agent instance.
      err = localPiece(kopP, ofP, oiP, agentP, uioP, fileId, lockModeP, pc, call, &done, &at, &local, diagP);
      // The inode lock was given up on the way: the file is looked at again.
      if (err == E_LOCK_DROPPED)
        continue;
    }
    else
      err = shipPiece(kopP, ofP, oiP, uioP, fileId, lockModeP, pc, &done, diagP);
    if (err != E_OK)
      return err;
    // A piece cut by the budget or a short allocation does no prefetch work.
    if (done.moved > 0 && done.asked == pc.len && done.moved == done.asked)
      dsPieceDone(kopP, oiP, at / bs, (at + done.moved) % bs == 0, access, fileSizeOf(ofP), bs, local.bdP);
    dsLocalRelease(&local);
    if (!isRead && here)
      appendPending = false;
    else if (!isRead)
    {
      if (appendPending)
      {
        // The agent placed the whole append; the rest follows it.
        uioP->uio_offset = done.appendOffset;
        appendPending = false;
      }
      skipInCaller(uioP, done.moved);
    }
    // A piece the agent cut short (the end of the file) ends the request.
    if (done.moved < done.asked)
      return E_OK;
  }
  return E_OK;
}

}  // namespace

Errno dsRdWr(KernelOperation *kopP, BRIXVInfo *vinfoP, OpenFile *ofP, OpenInstance *oiP, int rwflag,
             cxiUio_t *uioP, const FileUID &fileId, int *lockModeP, bool isRead, kovaNode_t *nodeP,
             const ext_cred_t *credP, int *diagP)
{
  *diagP = isRead ? dsDiagRefusedRead : dsDiagRefusedWrite;
  if (!isRead && vinfoP->viIsNFS != 0)
    return 26;
  if (oiP->dsOIState.dsStale != 0)
    return E_STALE;
  const bool append = !isRead && (rwflag & KOVA_FAPPEND) != 0;
  if (!isRead && append != ((oiP->dsOIState.openFlags & DS_APPEND_FLAG) != 0))
    return E_INVAL;
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  if (bs <= 0)
    return E_INVAL;
  *diagP = dsDiagPrefetchMutex;
  CallAccess access;
  Errno err = dsNoteCall(oiP, isRead, uioP->uio_offset, uioP->uio_resid, bs, fileSizeOf(ofP), &access);
  if (err != E_OK)
    return err;
  *diagP = dsDiagNone;
  // Pieces of this node's own partitions go through its agent instance,
  // held for the whole call; without it they go to the daemon's agent.
  OpenInstance *agentP = dsHoldLocalAgent(ofP);
  DSLocalWriteCall call;
  call.vinfoP = vinfoP;
  call.nodeP = nodeP;
  call.credP = credP;
  call.rwflag = rwflag;
  err = dsRdWrPieces(kopP, ofP, oiP, agentP, uioP, fileId, lockModeP, isRead, append, access, call, diagP);
  if (agentP != nullptr)
    agentP->releaseInst();
  // What a large random call queued is its own: the next call must not
  // carry it, however this one ended.
  if (access.large)
    dsDropPrefetches(oiP);
  return err;
}
