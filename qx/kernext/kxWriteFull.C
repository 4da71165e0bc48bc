// The full path of a write (see kxWrite.h): the file's inode mode raised
// to what the bytes need, the last block expanded when a fragment must
// grow, then block by block through the buffer lock of a write, which
// has the daemon allocate.
#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxBRL.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxFileLock.h"
#include "qx/kernext/kxGetattr.h"
#include "qx/kernext/kxInodeChange.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxPrefetchAcct.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxWrite.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/stripe/StripeGroup.h"

namespace {

bool covers(int held, int need)
{
  return (need & ~held & 0x3F) == 0;
}

// The xw lock of a write's range.  A page-out's may be granted under a
// revoke that has the kernel write the range back (BRF_PAGE_OUT), and
// flushes no pages; one refused there (the node held only the read
// token) fails and is counted.  So does a page-out of pages the kernel
// kept past a revoke of their token that went on before the kernel was
// told to drop them: they hold bytes from before the token left, which
// would undo what another node wrote since.  It is asked under the lock,
// which keeps the token here while the page is written.  A page-out
// granted under a revoke's flush is written under the token the revoke
// still holds, and the revoke waits for it before the token leaves.
Errno writeRangeLock(OpenFile *ofP, kovaNode_t *nodeP, int64_t start, int64_t end, int flags, bool pageOut,
                     KBRLHold *hP)
{
  Errno err = kBrLock(ofP, start, end, BRLock::xw, flags | (pageOut ? BRF_PAGE_OUT | BRF_NO_MMAP_FLUSH : 0), hP);
  if (err == E_OK && pageOut && hP->lockP->flushGrant != BRLock::FLUSH_GRANT_UNDER && nodeP->osNodeP != nullptr &&
      cxiPageOutStale(nodeP->osNodeP, static_cast<uint64_t>(start), static_cast<uint64_t>(end)) != 0)
  {
    kBrUnlock(hP);
    err = E_WOULDBLOCK;
  }
  if (err == E_WOULDBLOCK && pageOut)
  {
    pagerCount(&MmapCounts::tokenMissing);
    err = E_IO;
  }
  return err;
}

}  // namespace

Errno kPVXWrite(KernelOperation *kopP, kovaVfsData_t *, kovaNode_t *nodeP, BRIXVInfo *vinfoP, int rdwrOptions,
                cxiUio_t *uioP, int openFlags, const FileUID &fileId, OpenFile *ofP, const ext_cred_t *credP,
                WhatLocked *wlP, int checkFileSize, int64_t dmFileSize, int *syncNeededP, MBByteRange *writtenP,
                int *)
{
  *syncNeededP = 0;
  *writtenP = MBByteRange{0x7FFFFFFFFFFFFFFFll, 0};
  StripeGroup *sgP = kopP->getSGP();
  Errno err = checkWritableFile(kopP, ofP, sgP);
  if (err != E_OK)
    return err;
  if (vinfoP->openMountIndex < 0 || vinfoP->openMountIndex > 31 || vinfoP->oiP == 0)
    return E_INVAL;
  OpenInstance *oiP = kPtr<OpenInstance>(vinfoP->oiP);
  const bool append = (openFlags & KOVA_FAPPEND) != 0;
  const FileMetadata &md = ofP->metadata;
  const int32_t bs = md.dataBytesPerFileBlock;
  const int32_t sbs = sgP->sgDesc.subblockSize;
  const int spb = md.subblocksPerFileBlock;
  if (bs <= 0 || sbs <= 0 || spb <= 0)
    return E_VALIDATE;
  const int64_t maxSize = cxiGetMaxFileSize();
  int have = wlP->inodeLockMode;
  int need = append ? lm_wa : lm_wo;
  const bool pageOut = (rdwrOptions & RDWR_PAGE_OUT) != 0;
  auto rangeLock = [&](int64_t start, int64_t end, int flags, KBRLHold *hP) {
    return writeRangeLock(ofP, nodeP, start, end, flags, pageOut, hP);
  };
  int64_t fileSize = 0;
  int64_t fileLastBlock = -1;
  int64_t lastByte = 0;
  int64_t reqLastBlock = 0;
  int lbs = 0;
  for (;;)
  {
    if (checkFileSize != 0 && fileSizeOf(ofP) != dmFileSize)
      return 681;
    fileSize = fileSizeOf(ofP);
    fileLastBlock = fileSize == 0 ? -1 : (fileSize - 1) / bs;
    lbs = md.pendingLastBlockSubblocks();
    if (append)
      uioP->uio_offset = fileSize;
    if (uioP->uio_offset >= maxSize)
    {
      (void)cxiSendSigThread(SIGXFSZ_NUMBER);
      wlP->inodeLockMode = static_cast<uint8_t>(have);
      return E_FBIG;
    }
    lastByte = uioP->uio_offset + uioP->uio_resid - 1;
    if (lastByte >= maxSize)
      lastByte = maxSize - 1;
    reqLastBlock = lastByte / bs;
    // A page-out inside the size and the last block's fragment changes
    // bytes only, as a write of an inner block does: it needs no mode
    // another node's writer of the last block may hold, so a revoke that
    // has the kernel write its pages back never waits for that writer.
    const bool inPlace = pageOut && lastByte < fileSize &&
                         (lbs == 0 || lbs == spb || lastByte % bs < int64_t{sbs} * lbs);
    if (!append && reqLastBlock >= fileLastBlock && !inPlace)
      need = (lbs == 0 || lbs == spb) ? lm_wf : lm_wa;
    if (covers(have, need))
      break;
    err = upgradeFileLock(kopP, ofP, fileId, &have, need, 0);
    wlP->inodeLockMode = static_cast<uint8_t>(have);
    if (err == E_LOCK_DROPPED)
      continue;
    if (err != E_OK)
      return err;
    break;
  }
  // A fragment that the write grows is made a whole block first.
  if ((need == lm_wf || need == lm_wa) && lbs != 0 && lbs != spb && fileLastBlock >= 0)
  {
    if (!covers(have, lm_wa))
    {
      err = upgradeFileLock(kopP, ofP, fileId, &have, lm_wa, 0);
      wlP->inodeLockMode = static_cast<uint8_t>(have);
      if (err != E_OK && err != E_LOCK_DROPPED)
        return err;
      // The size may have moved while the lock was away.
      fileSize = fileSizeOf(ofP);
      fileLastBlock = fileSize == 0 ? -1 : (fileSize - 1) / bs;
      lbs = md.pendingLastBlockSubblocks();
    }
    const bool expand = lbs != 0 && lbs != spb && fileLastBlock >= 0 &&
                        (reqLastBlock > fileLastBlock ||
                         (reqLastBlock == fileLastBlock && lastByte % bs >= int64_t{sbs} * lbs));
    if (expand)
    {
      // No other writer of this node is inside the block while it grows.
      KBRLHold lastBlockRange;
      err = rangeLock(fileLastBlock * bs, fileLastBlock * bs + bs - 1, 0, &lastBlockRange);
      if (err == E_OK)
        err = kPVXExpandLastBlock(kopP, vinfoP, fileLastBlock, credP);
      kBrUnlock(&lastBlockRange);
      if (err != E_OK)
        return err;
    }
  }
  // A direct write: under the write token of its range, with this node's
  // cached buffers of the range written and dropped first, so that no
  // reader here or elsewhere sees what the cache held before.  What the
  // disks do not take directly moves through the cache from the byte the
  // direct transfer reached, and that range is flushed before the write
  // returns.  An offset or length that is not a multiple of 512 bytes is
  // refused before anything moves.
  // A page-out goes to the disks only when the pager found none of its
  // blocks cached here (RDWR_MMAP_PAGE), also for an open made direct: a
  // cached block takes the pages into its buffer, to be written behind,
  // and is never dropped for them.
  const bool direct = pageOut ? (rdwrOptions & RDWR_MMAP_PAGE) != 0 : (oiP->flags & OI_OPEND_DIRECT) != 0;
  if (direct && uioP->uio_resid > 0 && uioP->uio_offset < maxSize)
  {
    const int64_t dioStart = uioP->uio_offset;
    const int64_t end = uioP->uio_resid > maxSize - dioStart ? maxSize - 1 : dioStart + uioP->uio_resid - 1;
    KBRLHold dioRange;
    err = rangeLock(dioStart, end, 0, &dioRange);
    bool keepCache = false;
#ifdef KOVA_TEST_HOOKS
    keepCache = pageOut && __atomic_load_n(&dioTestPageOutPastCache, __ATOMIC_SEQ_CST) != 0;
#endif
    // A block cached since the pager looked takes a page-out as a 697
    // from the daemon sends it: through the cache, flushed before the
    // page-out returns.
    const bool cachedNow =
      err == E_OK && pageOut && !keepCache && dioRangeCached(ofP, sgP, MBByteRange{dioStart, end});
    if (err == E_OK && !keepCache && !cachedNow)
      err = dioTossCached(kopP, ofP, MBByteRange{dioStart, end});
    if (err == E_OK && !cachedNow)
      err = dioRdWr(kopP, ofP, rdwrOptions, uioP, maxSize, static_cast<int>(credRootFlags(credP)));
    kBrUnlock(&dioRange);
    const bool moved = uioP->uio_offset > dioStart;
    if (moved)
    {
      __atomic_or_fetch(&oiP->flags, OI_HAS_WRITTEN, __ATOMIC_SEQ_CST);
      if (kopP->getOpContext() <= 3)
        kSetModifyTimes(kopP, ofP);
      bool dioGrew = kSetFileSizeIfBigger(ofP, sgP, uioP->uio_offset, (uioP->uio_offset - 1) / bs);
      (void)statUpdateOSNode(ofP, nodeP, dioGrew ? 0x30 : 0x20);
    }
    if (!cachedNow && (err == E_OK || (err == E_INVAL && !moved)))
    {
      if (moved)
        *writtenP = MBByteRange{dioStart, uioP->uio_offset - 1};
      wlP->inodeLockMode = static_cast<uint8_t>(have);
      return err;
    }
    err = E_OK;
    *syncNeededP = 1;
  }
  const int64_t first = uioP->uio_offset;
  bool grew = false;
  // The access history and activation, so that the buffers this write is
  // done with are written behind.
  KxPrefetchAcct acct;
  acct.oiP = oiP;
  acct.blockSize = bs;
  acct.shift = md.log2DataBytesPerFileBlock > 0 && md.log2DataBytesPerFileBlock < 31 &&
                       (int32_t{1} << md.log2DataBytesPerFileBlock) == bs
                   ? md.log2DataBytesPerFileBlock
                   : 0;
  {
    cxiTimeStruc_t now;
    cxiGetTOD(&now);
    acct.start = HiResTime(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_nsec));
  }
  int32_t hint = 0;
  // A direct write that fell back to the cache takes no part in prefetching.
  err = *syncNeededP != 0 ? E_OK
                          : kxPrefetchAccess(&acct, false, (rdwrOptions & RDWR_NO_HISTORY) == 0, uioP->uio_offset,
                                             uioP->uio_resid, fileLastBlock < 0 ? 0 : fileLastBlock, &hint);
  if (err != E_OK)
  {
    wlP->inodeLockMode = static_cast<uint8_t>(have);
    return err;
  }
  // The bytes the write reaches, locked for the whole loop; a direct
  // write that fell back to the cache gives no direction hint.
  KBRLHold range;
  if (uioP->uio_resid > 0 && uioP->uio_offset < maxSize)
  {
    const int64_t end = uioP->uio_resid > maxSize - uioP->uio_offset ? maxSize - 1
                                                                      : uioP->uio_offset + uioP->uio_resid - 1;
    err = rangeLock(uioP->uio_offset, end, *syncNeededP != 0 ? 0 : oiP->pre.computeBRLFlag(), &range);
  }
  if (err != E_OK)
  {
    kxPrefetchEnd(&acct);
    wlP->inodeLockMode = static_cast<uint8_t>(have);
    return err;
  }
  while (uioP->uio_resid > 0 && uioP->uio_offset < maxSize)
  {
    const int64_t block = uioP->uio_offset / bs;
    const int offInBlock = static_cast<int>(uioP->uio_offset % bs);
    int64_t n = bs - offInBlock;
    if (n > uioP->uio_resid)
      n = uioP->uio_resid;
    if (n > maxSize - uioP->uio_offset)
      n = maxSize - uioP->uio_offset;
    const int needed = static_cast<int>((sbs - 1 + offInBlock + n) / sbs);
    BufferDesc *bdP = nullptr;
    err = lockBufferForWrite(kopP, ofP, vinfoP, block, openFlags, offInBlock, static_cast<int>(n), needed, credP,
                             false, &bdP);
    if (err != E_OK)
      break;
    err = kxPrefetchClaim(&acct, bdP);
    const int64_t before = fileSizeOf(ofP);
    if (err == E_OK)
      err = copyIntoBuffer(kopP, ofP, vinfoP, bdP, uioP, block, offInBlock, static_cast<int>(n), openFlags);
    grew = grew || fileSizeOf(ofP) != before;
    if (err == E_OK)
      err = kxPrefetchBlockDone(&acct, bdP, block, offInBlock + n == bs, fileSizeOf(ofP));
    releaseBufferForWrite(bdP);
    kxPrefetchWake(&acct);
    if (err != E_OK)
      break;
  }
  kBrUnlock(&range);
  kxPrefetchEnd(&acct);
  if (uioP->uio_offset > first)
    *writtenP = MBByteRange{first, uioP->uio_offset - 1};
  (void)statUpdateOSNode(ofP, nodeP, grew ? 0x30 : 0x20);
  wlP->inodeLockMode = static_cast<uint8_t>(have);
  return err;
}
