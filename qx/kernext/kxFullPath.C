// The full path of a read: block by block between the caller and the
// node's buffer cache, the inode lock raised as the request needs it,
// blocks fetched through the daemon (message 18), and the instance's
// access history kept for the daemon's prefetching.
#include <stddef.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/fetch-vfs/BufferReq.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/catalog.h"
#include "qx/kernext/base/kaddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxPrefetchAcct.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// What one call works with (kept on the operation's auxiliary stack).
struct rdwri_lcl_t
{
  OpenInstance *_loiP;
  int _flockHave;
  int _flockNeed;
  int64_t blockSize;
  int shift;
  int64_t offset;
  int64_t lastByte;
  int64_t reqLastBlock;
  int64_t fileSize;
  int64_t fileLastBlock;
  int64_t bytesInLastBlock;
  int32_t readAheadHint;
  int lockFlags;
  bool parallelRandom;
  bool bufferLocked;
  BufferDesc *bdP;
  cxiIOBufferAttachment_t att;
  cxiTimeStruc_t start;
  KxPrefetchAcct acct;
};
constexpr int32_t kLclBytes = (static_cast<int32_t>(sizeof(rdwri_lcl_t)) + 7) & ~7;

// Block number and offset in it, by shift when the block size is a power
// of two.
int64_t blockOf(const rdwri_lcl_t &l, int64_t off)
{
  return l.shift != 0 ? off >> l.shift : off / l.blockSize;
}

int32_t offsetInBlock(const rdwri_lcl_t &l, int64_t off)
{
  return static_cast<int32_t>(l.shift != 0 ? off & (l.blockSize - 1) : off % l.blockSize);
}

// The file size and what follows from it, read under the held inode lock.
void readFileSize(rdwri_lcl_t &l, const OpenFile *ofP)
{
  l.fileSize = ofP->metadata.inode.fileSize;
  l.fileLastBlock = l.fileSize > 0 ? blockOf(l, l.fileSize - 1) : 0;
  l.bytesInLastBlock = l.fileSize > 0 ? (l.fileSize - 1) % l.blockSize + 1 : 0;
}

// The instance's access history, the prefetch decision that follows and
// the instance's activation.  Returns the prefetch mutex's error.
Errno recordAccess(rdwri_lcl_t &l, int rdwrOptions, int32_t count, int keepRecordLock)
{
  l.acct.oiP = l._loiP;
  l.acct.blockSize = static_cast<int32_t>(l.blockSize);
  l.acct.shift = l.shift;
  l.acct.start = HiResTime(static_cast<uint32_t>(l.start.tv_sec), static_cast<uint32_t>(l.start.tv_nsec));
  int32_t hint = 0;
  Errno err = kxPrefetchAccess(&l.acct, true, (rdwrOptions & RDWR_NO_HISTORY) == 0, l.offset, count,
                               l.fileLastBlock, &hint);
  if (err != E_OK)
    return err;
  l.readAheadHint = hint;
  l.parallelRandom = l.acct.pattern == accRandom && !l.acct.large && keepRecordLock == 0;
  return E_OK;
}

}  // namespace

Errno kPVXRead(KernelOperation *kopP, kovaVfsData_t *, kovaNode_t *, BRIXVInfo *vinfoP, int rdwrOptions,
               cxiUio_t *uioP, int, const FileUID &fileId, OpenFile *ofP, const ext_cred_t *, WhatLocked *wlP,
               int *holeReadP, int keepRecordLock, int *recordLockedP)
{
  // Only reads of user memory come here; an exclusive one fills pages a
  // mapping may store into, under the write token of its range.
  if ((rdwrOptions & RDWR_READ) == 0 || (rdwrOptions & (RDWR_MMAP_PAGE | RDWR_ZERO)) != 0)
    return E_INVAL;
  const bool exclusive = (rdwrOptions & RDWR_EXCLUSIVE) != 0;
  const int rangeMode = exclusive ? BRLock::xw : BRLock::ro;
  // Its lock flushes no mapped pages: it changes no bytes.  It is a
  // page-in, which may go under a revoke's flush, as may one of a mapping
  // read under the read token.
  const int rangeFlags = exclusive                            ? BRF_NO_MMAP_FLUSH | BRF_PAGE_IN
                         : (rdwrOptions & RDWR_PAGE_IN) != 0 ? BRF_PAGE_IN
                                                             : 0;
  StripeGroup *sgP = kopP->getSGP();
  Errno err = checkSpecialCaller(kopP, sgP, ofP);
  if (err != E_OK)
    return err;
  *holeReadP = 0;
  const int32_t index = vinfoP->openMountIndex;
  if (index < 0 || index >= MOUNT_VERSIONS || vinfoP->oiP == 0 || vinfoP->oiP == VINFO_OI_DISCONNECTED ||
      !kInSegment(vinfoP->oiP, sizeof(OpenInstance)))
    return E_INVAL;

  auto *lclP = static_cast<rdwri_lcl_t *>(kopP->auxStackAlloc(kLclBytes));
  if (lclP == nullptr)
    return E_NOMEM;
  rdwri_lcl_t &l = *lclP;
  l = {};
  l._loiP = kPtr<OpenInstance>(vinfoP->oiP);
  l._flockHave = wlP->inodeLockMode;
  l._flockNeed = lm_ro;
  l.lockFlags = LF_READDIR;
  l.blockSize = ofP->metadata.dataBytesPerFileBlock;
  const int log2 = ofP->metadata.log2DataBytesPerFileBlock;
  l.shift = log2 > 0 && log2 < 31 && (int64_t{1} << log2) == l.blockSize ? log2 : 0;
  if (l.blockSize <= 0)
    err = E_VALIDATE;
  l.offset = uioP->uio_offset;
  int32_t count = uioP->uio_resid;
  cxiGetTOD(&l.start);

  // Raise the inode lock until it covers what the request needs; a lock
  // dropped on the way (11) means everything is read again.
  while (err == E_OK)
  {
    if (ofP->inodeLk.get_obj_status() != LkObj::valid)
    {
      err = E_VALIDATE;
      break;
    }
    l.lastByte = l.offset + count - 1;
    l.reqLastBlock = blockOf(l, l.lastByte);
    readFileSize(l, ofP);
    l._flockNeed = lm_ro;
    if (l.reqLastBlock >= l.fileLastBlock)
    {
      l.reqLastBlock = l.fileLastBlock;
      l._flockNeed = lm_rf;
    }
    if ((l._flockNeed & ~l._flockHave & 0x3F) == 0)
      break;
    err = upgradeFileLock(kopP, ofP, fileId, &l._flockHave, l._flockNeed, l.lockFlags);
    if (err == E_LOCK_DROPPED)
      err = E_OK;
    else if (err == E_OK)
      break;
  }
  if (err == E_OK && l.offset >= l.fileSize && (rdwrOptions & RDWR_NOT_PAST_EOF) != 0)
    err = E_PAST_EOF;
  if (err == E_OK)
    err = setReadAccessTime(l._loiP, ofP, l.start);

  if (err == E_OK && l.offset < l.fileSize && (l._loiP->flags & OI_OPEND_DIRECT) != 0)
  {
    // Direct I/O, under the read token of the range, after this node's
    // cached buffers of it were written and dropped.  An offset or length
    // not a multiple of 512 bytes is refused before anything moves; any
    // other failure sends the rest of the read, from the byte the direct
    // transfer reached, through the buffer cache as a buffered read goes,
    // with the instance's access history: a sequential direct reader is
    // read ahead, which covers the disks' latency, and a random one
    // fetches its blocks in parallel without an owner.
    const int64_t dioStart = uioP->uio_offset;
    KBRLHold dioRange;
    Errno derr = kBrLock(ofP, dioStart, l.lastByte, rangeMode, rangeFlags, &dioRange);
    if (derr == E_OK)
      derr = dioTossCached(kopP, ofP, MBByteRange{dioStart, l.lastByte});
    if (derr == E_OK)
      derr = dioRdWr(kopP, ofP, rdwrOptions | 1, uioP, 0, 7);
    kBrUnlock(&dioRange);
    if (derr == E_OK || (derr == E_INVAL && uioP->uio_offset == dioStart))
    {
      wlP->inodeLockMode = static_cast<uint8_t>(l._flockHave);
      kopP->auxStackFree(kLclBytes);
      return derr;
    }
    l.offset = uioP->uio_offset;
    count = uioP->uio_resid;
  }
  if (err == E_OK && l.offset < l.fileSize)
    err = recordAccess(l, rdwrOptions, count, keepRecordLock);

  // The byte range of the read, over the read-ahead hint so that one
  // token covers what is prefetched.  A read within one block first tries
  // the cached buffer alone, with no range lock; only a miss takes the
  // lock and lets the daemon fetch.
  KBRLHold range;
  const int brFlags = l._loiP->pre.computeBRLFlag();
  auto lockRange = [&]() -> Errno {
    int64_t end = l.lastByte;
    if (l.readAheadHint > 0 && l.offset + l.readAheadHint - 1 > end)
      end = l.offset + l.readAheadHint - 1;
    return kBrLock(ofP, l.offset, end, rangeMode, brFlags | rangeFlags, &range);
  };
  int bufFlags = blockOf(l, l.offset) == l.reqLastBlock && !exclusive ? LBR_NO_FETCH : 0;
  if (err == E_OK && l.offset < l.fileSize && bufFlags == 0)
    err = lockRange();
  if (err == E_OK && l.parallelRandom && *recordLockedP != 0)
  {
    vinfoUnlock(vinfoP);
    *recordLockedP = 0;
  }

  const uint16_t sgLocalId = static_cast<uint16_t>(sgP->localSGId);
  int64_t remaining = count;
  while (err == E_OK && remaining > 0 && l.offset < l.fileSize)
  {
    const int64_t block = blockOf(l, l.offset);
    const int32_t offInBlock = offsetInBlock(l, l.offset);
    int64_t n = l.blockSize - offInBlock < remaining ? l.blockSize - offInBlock : remaining;
    const bool lastBlock = block == l.fileLastBlock;
    if (lastBlock && offInBlock + n > l.bytesInLastBlock)
      n = l.bytesInLastBlock - offInBlock;
    if (n <= 0)
      break;
    // What the daemon reads: the read-ahead hint widens it within the
    // block, never past the file's last block.
    int64_t reqLen = n;
    if (l.readAheadHint > 0 && !lastBlock)
      reqLen = l.readAheadHint + offInBlock > l.blockSize ? l.blockSize - offInBlock
                                                           : (n > l.readAheadHint ? n : l.readAheadHint);
    BufferReq req;
    fillReadRequest(&req, l.parallelRandom ? brFileBlockRandomRead : brFileBlockRead,
                    l.parallelRandom ? 0 : vinfoP->oiP, l.parallelRandom ? kAddr(ofP) : 0, block, l.offset,
                    static_cast<int32_t>(reqLen));
    bool hit = false;
    err = lockBufferForFullRead(kopP, ofP, bufferDescKey(ofP->key, sgLocalId, block), bufFlags, &req, offInBlock, &l.bdP,
                                &l.att, &hit);
    if (err == E_TOKEN_NEEDED && bufFlags == LBR_NO_FETCH)
    {
      // Not cached: from now on the range is locked and the daemon may
      // fetch.
      bufFlags = 0;
      err = lockRange();
      continue;
    }
    if (err != E_OK)
      break;
    l.bufferLocked = true;
    if (!l.parallelRandom)
      err = kxPrefetchClaim(&l.acct, l.bdP);
    if (err == E_OK && (l.bdP->assigned.isNULL() || l.bdP->assigned.isBroken()))
      *holeReadP = 1;
    if (err == E_OK)
      err = copyBlockToCaller(l.bdP, l.att, offInBlock, static_cast<int32_t>(n), uioP);
    if (err == E_OK)
    {
      noteBlockRead(sgP, hit, static_cast<int32_t>(n));
      l.bdP->accessTime = HiResTime(static_cast<uint32_t>(l.start.tv_sec), static_cast<uint32_t>(l.start.tv_nsec));
      if (l.acct.oiP != nullptr)
        err = kxPrefetchBlockDone(&l.acct, l.bdP, block, offInBlock + n == l.blockSize, l.fileSize);
    }
    releaseReadBuffer(l.bdP, &l.att);
    l.bufferLocked = false;
    l.bdP = nullptr;
    kxPrefetchWake(&l.acct);
    if (err != E_OK)
      break;
    l.offset += n;
    remaining -= n;
    // Read up to the file's last byte: nothing is left to ask for.
    if (lastBlock && offInBlock + n >= l.bytesInLastBlock)
      break;
  }

  if (l.bufferLocked)
    releaseReadBuffer(l.bdP, &l.att);
  kBrUnlock(&range);
  kxPrefetchEnd(&l.acct);
  wlP->inodeLockMode = static_cast<uint8_t>(l._flockHave);
  kopP->auxStackFree(kLclBytes);
  return err;
}
