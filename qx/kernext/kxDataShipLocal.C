// The module's local transfer of a data-shipping run (kxDataShipLocal.h).
//
// Only this node's agent serves its partitions, so their blocks stay in
// this node's buffer cache from piece to piece: a read of a piece locks
// the block's byte range ro (the daemon's agent does the same for a
// shipped piece, and a lock over the whole file would take the other
// agents' ranges away on every piece), tells the agent's window about the
// block and reads it through the agent instance, which owns the buffer.
// The blocks the reader wants next, which a shipped piece would carry to
// its agent, are handled with the buffer still locked: queued to this
// node's agent, or sent by the daemon to the agent serving them (46).
// A write of a piece is the same under xw, its buffer fetched for the
// agent instance with the caller's quota flags, as the daemon's agent
// writes a shipped piece: a fragment it grows made a whole block first,
// and an append placed at the end of the file with the size raised over
// the whole append at once, so that the other appenders, whose pieces
// the daemon's agent places, follow it.
#include "qx/kernext/kxDataShipLocal.h"

#include "qx/fs/BufferDesc.h"
#include "qx/fs/DSPrefetchBufState.h"
#include "qx/fs/DataShipState.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxDataShipRdWr.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MBDataShipParms.h"
#include "qx/tasking/SharedSeg.h"

namespace {

bool sameRun(const DiskUID &a, const DiskUID &b)
{
  return a.word[0] == b.word[0] && a.word[1] == b.word[1];
}

// The inode lock raised to want unless the mode held covers it; 11 when
// it had to be given up first (want held).
Errno raiseFileLock(KernelOperation *kopP, OpenFile *ofP, const FileUID &fileId, int *lockModeP, int want,
                    int *diagP)
{
  if ((want & ~*lockModeP & 0x3F) == 0)
    return E_OK;
  *diagP = dsDiagLock;
  return upgradeFileLock(kopP, ofP, fileId, lockModeP, want, 0);
}

// The access in the agent's history and window, and a local access in
// both instances' block-change words.  diag 77 for the mutex, 92 for the
// window.
Errno noteLocalAccess(OpenInstance *oiP, OpenInstance *agentP, bool isRead, int64_t off, int64_t block, int32_t n,
                      int *diagP)
{
  GlobalFS *gP = gblFS();
  *diagP = dsDiagPrefetchMutex;
  if (gP == nullptr)
    return E_DAEMON_DEATH;
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  PrefetchState &pre = agentP->pre;
  int32_t predicted = 0;
  (void)pre.updateAccessHistoryM(isRead, off, block, n, agentP->ofP->metadata.dataBytesPerFileBlock, &predicted);
  if (pre.prev1Block != pre.prev2Block)
  {
    pre.dsLocalAccess();
    oiP->pre.dsLocalAccess();
  }
  bool found = false;
  err = agentP->dsBufCacheUpdateM(block, false, &found);
  // A retirement may have lost the mutex for good (the daemon going away).
  if (gP->prefetchListMutex.isLockedByCaller())
    gP->prefetchListMutex.release();
  else if (err == E_OK)
    err = E_DAEMON_DEATH;
  if (err != E_OK)
    *diagP = dsDiagBufCache;
  return err;
}

// The locked buffer becomes the active agent's own, as a buffer its
// daemon side fetches does, so that its window gives it up in time.
Errno claimForAgent(OpenInstance *agentP, BufferDesc *bdP)
{
  if (bdP->ownerInstP.get() == agentP)
    return E_OK;
  GlobalFS *gP = gblFS();
  Errno err = gP->prefetchListMutex.kAcquire();
  if (err != E_OK)
    return err;
  if (agentP->active && bdP->ownerInstP.get() != agentP)
    agentP->claimBufferM(bdP);
  gP->prefetchListMutex.release();
  return E_OK;
}

// The block's bytes [inBlock, + n) to the caller, counted as the normal
// path counts them; the buffer left locked in *bufP.
Errno readBlock(KernelOperation *kopP, OpenFile *ofP, OpenInstance *agentP, cxiUio_t *uioP, int64_t block,
                int32_t inBlock, int32_t n, DSLocalBuffer *bufP, int *diagP)
{
  StripeGroup *sgP = kopP->getSGP();
  BufferReq req;
  fillReadRequest(&req, brFileBlockRead, kAddr(agentP), 0, block, uioP->uio_offset, n);
  bool hit = false;
  *diagP = dsDiagLock;
  Errno err = lockBufferForFullRead(kopP, ofP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), block),
                                    0, &req, inBlock, &bufP->bdP, &bufP->att, &hit);
  if (err != E_OK)
  {
    bufP->bdP = nullptr;
    return err;
  }
  BufferDesc *bdP = bufP->bdP;
  err = claimForAgent(agentP, bdP);
  if (err == E_OK)
  {
    *diagP = dsDiagCopyOut;
    err = copyBlockToCaller(bdP, bufP->att, inBlock, n, uioP);
  }
  if (err != E_OK)
  {
    dsLocalRelease(bufP);
    return err;
  }
  noteBlockRead(sgP, hit, n);
  cxiTimeStruc_t now;
  cxiGetTOD(&now);
  bdP->accessTime = HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
  return E_OK;
}

// The daemon asked to send the prefetch of block b to the agent serving
// it; waited for, so that the record's words stay valid while it is read.
// A prefetch that cannot be asked for is only a later read.
void askAgentToPrefetch(KernelOperation *kopP, OpenInstance *oiP, BufferDesc *bdP, NodeAddr agent, int64_t b)
{
  KernelRequest req(kopP, MBDataShipPrefetch);
  if (req.err != E_OK)
    return;
  const OpenFile *ofP = oiP->ofP.get();
  auto *p = req.parms<MBDataShipPrefetchParms>();
  p->oiP = oiP;
  p->agentOiP = ofP->dsOFState.dsAgentOiP.get();
  p->bufferWord = kAddr(bdP);
  p->agent = agent;
  p->fsId.word[0] = ofP->key.w[0];
  p->fsId.word[1] = ofP->key.w[1];
  p->setInodeNum(static_cast<int32_t>(ofP->key.w[2]));
  p->genNum = static_cast<int32_t>(ofP->metadata.inode.generation.get());
  p->snapId = static_cast<int32_t>(ofP->key.w[3]);
  p->filesetId = static_cast<uint32_t>(ofP->getFilesetId());
  p->rsvd = 0;
  const DiskUID &own = oiP->dsOIState.localDataShipID;
  p->setDataShipID(own.word[0] == 0 && own.word[1] == 0 ? ofP->dsOFState.dataShipID : own);
  p->setBlock(b);
  // The daemon writes no result: nothing to wait for but the send.
  int32_t noResult = 0;
  (void)req.sendWithReply(noResult, E_OK);
}

// The node serving block b, read under the file's mutex (which comes after
// the prefetch list's); -1 when the file has no map.
NodeAddr agentOfBlock(OpenFile *ofP, int64_t b)
{
  NodeAddr a(-1);
  const int64_t bpb = ofP->metadata.dataBytesPerFileBlock;
  if (b < 0 || bpb <= 0 || ofP->mutex.kAcquire() != E_OK)
    return a;
  const DataShipMapping *mapP = ofP->dsOFState.dsAgentMapP.get();
  if (ofP->dsOFState.dsMode == inDataShipping && mapP != nullptr && mapP->nDSMapSlots != 0)
  {
    const int64_t perUnit = mapP->dsPartitionSize / bpb;
    if (perUnit > 0)
      a = mapP->dsAgentListP.get()[(b / perUnit) % mapP->nDSMapSlots];
  }
  ofP->mutex.release();
  return a;
}


// Where a write piece goes and what it needs, from the file as it is now.
struct WriteSpot
{
  int64_t off = 0;
  int64_t lastBlock = -1;
  bool growsFragment = false;
};

// The inode mode of a write piece of len bytes at off (an append's first
// piece at the end of the file, over the whole append): wa for an append
// or for growing a fragment, wf when it reaches the last block, else wo.
int writeModeOf(const OpenFile *ofP, int32_t sbs, const DSLocalWriteCall &c, int64_t off, int32_t len,
                WriteSpot *wP)
{
  const FileMetadata &md = ofP->metadata;
  const int64_t bs = md.dataBytesPerFileBlock;
  const int spb = md.subblocksPerFileBlock;
  const int64_t size = fileSizeOf(ofP);
  wP->lastBlock = size <= 0 ? -1 : (size - 1) / bs;
  wP->off = c.appendPending ? size : off;
  const int64_t span = c.appendPending ? int64_t{c.appendLen} : len;
  const int64_t lastByte = wP->off > INT64_MAX - span ? INT64_MAX : wP->off + span - 1;
  const int lbs = md.pendingLastBlockSubblocks();
  // The fragment holds the bytes below its subblocks' end.
  wP->growsFragment = lbs != 0 && lbs != spb && wP->lastBlock >= 0 &&
                      (lastByte / bs > wP->lastBlock ||
                       (lastByte / bs == wP->lastBlock && lastByte % bs >= int64_t{sbs} * lbs));
  if ((c.rwflag & KOVA_FAPPEND) != 0 || wP->growsFragment)
    return lm_wa;
  return lastByte / bs < wP->lastBlock ? lm_wo : lm_wf;
}

// The file's last block grown from a fragment to a whole block by the
// daemon for the agent instance, with no writer of this node inside it.
Errno growLastBlock(KernelOperation *kopP, OpenFile *ofP, OpenInstance *agentP, int64_t lastBlock,
                    const ext_cred_t *credP, int *diagP)
{
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  KBRLHold range;
  *diagP = dsDiagLock;
  Errno err = kBrLock(ofP, lastBlock * bs, lastBlock * bs + bs - 1, BRLock::xw, 0, &range);
  if (err != E_OK)
    return err;
  *diagP = dsDiagAgent;
  err = kPVXExpandLastBlockFor(kopP, agentP, lastBlock, credP);
  kBrUnlock(&range);
  return err;
}

// n bytes of the request into block `block` at inBlock through the agent
// instance's buffer, under the block's byte-range lock in xw; the buffer
// left locked in *bufP.
Errno writeBlock(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP, cxiUio_t *uioP,
                 const DSLocalWriteCall &c, int64_t block, int32_t inBlock, int32_t n, int32_t sbs,
                 DSLocalBuffer *bufP, int *diagP)
{
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  KBRLHold range;
  *diagP = dsDiagLock;
  Errno err = kBrLock(ofP, block * bs, block * bs + bs - 1, BRLock::xw, 0, &range);
  if (err != E_OK)
    return err;
  err = noteLocalAccess(oiP, agentP, false, uioP->uio_offset, block, n, diagP);
  BufferDesc *bdP = nullptr;
  if (err == E_OK)
  {
    *diagP = dsDiagLock;
    const int needed = static_cast<int>((int64_t{sbs} - 1 + inBlock + n) / sbs);
    err = lockBufferForAgentWrite(kopP, ofP, agentP, block, c.rwflag, inBlock, n, needed, c.credP, &bdP);
  }
  if (err == E_OK)
    err = claimForAgent(agentP, bdP);
  if (err == E_OK)
  {
    *diagP = dsDiagCopyIn;
    err = copyIntoBuffer(kopP, ofP, c.vinfoP, bdP, uioP, block, inBlock, n, c.rwflag);
  }
  kBrUnlock(&range);
  if (err != E_OK)
  {
    releaseBufferForWrite(bdP);
    return err;
  }
  bufP->bdP = bdP;
  bufP->written = true;
  return E_OK;
}
}  // namespace

// ---- The module's side of the agent's window (DSPrefetchBufState.h)

void *DSPrefetchBufState::operator new(size_t n) noexcept
{
  SharedSeg *segP = kSharedSeg();
  Errno err = E_OK;
  return segP == nullptr ? nullptr
                         : segP->unpinnedMallocPool.shAlloc(static_cast<int>(n), mdPermanent, muGeneral, &err,
                                                            "DSPrefetchBufState");
}

void DSPrefetchBufState::operator delete(void *p)
{
  SharedSeg *segP = kSharedSeg();
  if (p != nullptr && segP != nullptr)
    segP->unpinnedMallocPool.shFree(p, muGeneral);
}

SharedHashTab *dsWindowBufferTable()
{
  return kSharedHashTable(objClassData);
}

int64_t dsWindowDiscardSize()
{
  SharedSeg *segP = kSharedSeg();
  return segP == nullptr ? 1 : int64_t{segP->seqDiscardThreshhold} + 1;
}

void OpenInstance::kProcessDSPrefetchesM(KernelOperation *kopP, BufferDesc *bdP)
{
  GlobalFS *gP = gblFS();
  OpenFile *fileP = ofP.get();
  const NodeAddr me = fileP->sgP.get()->myAddr;
  while (PrefetchSpec *specP = pendingPrefetchList.preDequeueM())
  {
    pendingReleaseList.preEnqueueM(specP);
    const int64_t b = specP->blk;
    if (b < 0 || bdP->lookupAndAddDSBlockM(b))
      continue;
    const NodeAddr agent = agentOfBlock(fileP, b);
    if (agent == NodeAddr(-1))
      continue;
    if (agent == me)
    {
      OpenInstance *agentP = fileP->dsOFState.dsAgentOiP.get();
      if (agentP != nullptr)
        (void)agentP->doLocalDSPrefetchM(b);
      // A retirement may have lost the mutex for good.
      if (!gP->prefetchListMutex.isLockedByCaller())
        return;
      continue;
    }
    // Never a request with the mutex held; the rest waits for a later piece.
    gP->prefetchListMutex.release();
    askAgentToPrefetch(kopP, this, bdP, agent, b);
    return;
  }
  gP->prefetchListMutex.release();
}

void dsLocalRelease(DSLocalBuffer *bufP)
{
  if (bufP->bdP == nullptr)
    return;
  if (bufP->written)
    releaseBufferForWrite(bufP->bdP);
  else
    releaseReadBuffer(bufP->bdP, &bufP->att);
  bufP->bdP = nullptr;
  bufP->written = false;
}

OpenInstance *dsHoldLocalAgent(OpenFile *ofP)
{
  if (ofP->mutex.kAcquire() != E_OK)
    return nullptr;
  OpenInstance *agentP = ofP->dsOFState.dsAgentOiP.get();
  if (agentP != nullptr && (agentP->dsOIState.dsInstanceType != dsAgent || agentP->holdInst() != E_OK))
    agentP = nullptr;
  ofP->mutex.release();
  return agentP;
}

bool dsAgentServesHere(const OpenFile *ofP, const OpenInstance *oiP, const OpenInstance *agentP)
{
  const DataShipOpenFileState &s = ofP->dsOFState;
  if (agentP == nullptr || s.dsAgentOiP.get() != agentP || agentP->dsOIState.dsInstanceType != dsAgent)
    return false;
  const DiskUID &own = oiP->dsOIState.localDataShipID;
  return (own.word[0] == 0 && own.word[1] == 0) || sameRun(own, s.dataShipID);
}

Errno dsLocalRead(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP, cxiUio_t *uioP,
                  const FileUID &fileId, int *lockModeP, int32_t len, int32_t *movedP, DSLocalBuffer *bufP,
                  int *diagP)
{
  *movedP = 0;
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  const int64_t off = uioP->uio_offset;
  if (bs <= 0 || off < 0 || len <= 0 || off % bs + len > bs)
  {
    *diagP = dsDiagRefusedRead;
    return E_INVAL;
  }
  const int64_t block = off / bs;
  const int32_t inBlock = static_cast<int32_t>(off % bs);
  // The file's last block is read under rf, so that its size holds.
  int64_t size = fileSizeOf(ofP);
  const int want = size > 0 && block < (size - 1) / bs ? lm_ro : lm_rf;
  Errno err = raiseFileLock(kopP, ofP, fileId, lockModeP, want, diagP);
  if (err != E_OK)
    return err;
  size = fileSizeOf(ofP);
  if (off >= size)
    return E_OK;
  const int32_t n = size - off < len ? static_cast<int32_t>(size - off) : len;
  KBRLHold range;
  *diagP = dsDiagLock;
  err = kBrLock(ofP, block * bs, block * bs + bs - 1, BRLock::ro, 0, &range);
  if (err != E_OK)
    return err;
  err = noteLocalAccess(oiP, agentP, true, off, block, n, diagP);
  if (err == E_OK)
    err = readBlock(kopP, ofP, agentP, uioP, block, inBlock, n, bufP, diagP);
  kBrUnlock(&range);
  if (err != E_OK)
    return err;
  *diagP = dsDiagNone;
  *movedP = n;
  return E_OK;
}

bool dsLocalWriteFits(KernelOperation *kopP, const OpenFile *ofP, const DSLocalWriteCall &c)
{
  StripeGroup *sgP = kopP->getSGP();
  if (sgP == nullptr || dataCopyDue(ofP->metadata.inode.dataCopiedSnapId, sgP))
    return false;
  const DataShipMapping *mapP = ofP->dsOFState.dsAgentMapP.get();
  return !c.appendPending || (mapP != nullptr && mapP->nDSMapSlots == 1);
}

Errno dsLocalWrite(KernelOperation *kopP, OpenFile *ofP, OpenInstance *oiP, OpenInstance *agentP, cxiUio_t *uioP,
                   const FileUID &fileId, int *lockModeP, int32_t len, const DSLocalWriteCall &c, int32_t *movedP,
                   int64_t *appendOffsetP, DSLocalBuffer *bufP, int *diagP)
{
  *movedP = 0;
  *appendOffsetP = -1;
  StripeGroup *sgP = kopP->getSGP();
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  const int32_t sbs = sgP != nullptr ? sgP->sgDesc.subblockSize : 0;
  const DataShipMapping *mapP = ofP->dsOFState.dsAgentMapP.get();
  *diagP = dsDiagRefusedWrite;
  if (bs <= 0 || sbs <= 0 || ofP->metadata.subblocksPerFileBlock <= 0 || mapP == nullptr ||
      mapP->dsPartitionSize <= 0 || uioP->uio_offset < 0 || len <= 0)
    return E_INVAL;
  WriteSpot w;
  for (;;)
  {
    const int want = writeModeOf(ofP, sbs, c, uioP->uio_offset, len, &w);
    if ((want & ~*lockModeP & 0x3F) == 0)
      break;
    // On 11 the caller looks at the file again.
    Errno err = raiseFileLock(kopP, ofP, fileId, lockModeP, want, diagP);
    if (err != E_OK)
      return err;
  }
  const int64_t maxSize = cxiGetMaxFileSize();
  const int64_t off = w.off;
  if (off >= maxSize)
  {
    (void)cxiSendSigThread(SIGXFSZ_NUMBER);
    *diagP = dsDiagRefusedWrite;
    return E_FBIG;
  }
  // An append's first piece may start elsewhere than the caller thought.
  const int64_t ps = mapP->dsPartitionSize;
  int64_t n = len;
  n = n < bs - off % bs ? n : bs - off % bs;
  n = n < ps - off % ps ? n : ps - off % ps;
  n = n < maxSize - off ? n : maxSize - off;
  Errno err = w.growsFragment ? growLastBlock(kopP, ofP, agentP, w.lastBlock, c.credP, diagP) : E_OK;
  if (err != E_OK)
    return err;
  const int64_t sizeBefore = fileSizeOf(ofP);
  if (c.appendPending)
  {
    // The whole append's place, taken at once under wa.
    const int64_t end = int64_t{c.appendLen} > maxSize - off ? maxSize : off + c.appendLen;
    (void)kSetFileSizeIfBigger(ofP, sgP, end, (end - 1) / bs);
    uioP->uio_offset = off;
    *appendOffsetP = off;
  }
  err = writeBlock(kopP, ofP, oiP, agentP, uioP, c, off / bs, static_cast<int32_t>(off % bs),
                   static_cast<int32_t>(n), sbs, bufP, diagP);
  if (err != E_OK)
    return err;
  if (c.nodeP != nullptr)
    (void)statUpdateOSNode(ofP, c.nodeP, fileSizeOf(ofP) != sizeBefore || c.appendPending ? 0x30 : 0x20);
  *diagP = dsDiagNone;
  *movedP = static_cast<int32_t>(n);
  return E_OK;
}
