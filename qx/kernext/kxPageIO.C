// Page-in and page-out of memory-mapped files (see kxPageIO.h).
#include "qx/kernext/kxPageIO.h"

#include <errno.h>
#include <string.h>

#include "qx/fs/OpenFile.h"
#include "qx/kernext/BRV.h"
#include "qx/kernext/brix.h"
#include "qx/kernext/brixnode.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDirectIO.h"
#include "qx/kernext/kxOpen.h"
#include "qx/kernext/kxPager.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxSGHold.h"
#ifdef KOVA_TEST_HOOKS
#include "qx/kernext/kxTestHooks.h"
#endif
#include "qx/kernext/kxWrite.h"
#include "qx/tasking/MBXVFSParms.h"

namespace {

// What a buffer carries back when it could not be served: no open for the
// page, a purge, a page crossing its block, a cancel (6); a stale mount.
const Errno E_PAGE_NOT_SERVED = 6;
const Errno E_PAGE_STALE = 52;
// A direct transfer's unit.
const int64_t kSector = 512;
// The most buffers, and bytes, one write of a page-out run carries.
const int kRunBuffers = 256;
const int64_t kRunBytes = int64_t{1} << 20;


// `bufdone` with the host's error number (0: done).
void bufdoneHost(int hostErr, cxibuf_t *bP)
{
  if (hostErr != 0)
  {
    bP->b_flags |= CXIBUF_ERROR;
    bP->b_error = hostErr;
  }
  pagerCount(&MmapCounts::buffers);
  if (cxibufIsPageIn(bP))
    pagerCount(&MmapCounts::reads);
  if ((bP->b_flags & CXIBUF_STORE) != 0)
    pagerCount(&MmapCounts::stores);
  if ((bP->b_flags & CXIBUF_PROTFAULT) != 0)
    pagerCount(&MmapCounts::protFaults);
  if (hostErr != 0)
    pagerCount(&MmapCounts::errors);
  IoDone(bP);
}

// `bufdone`.
void bufdone(Errno err, cxibuf_t *bP)
{
  if (err == E_PAST_EOF)
    pagerCount(&MmapCounts::eofErrors);
  bufdoneHost(err == E_OK ? 0 : PelixToVorixErrno(err), bP);
}

// The open and mount a page of the node is served through: the node's
// mapping's own, else the buffer's.  6 without one, 52 for a record cut
// loose or of an older mount.
Errno pageOpen(kovaNode_t *nodeP, const cxibuf_t *bP, BRIXVInfo **vinfoPP, kovaVfsData_t **vfsPP)
{
  BRIXVInfo *vinfoP = nodeP->mmapVinfoP;
  kovaVfsData_t *vfsP = nodeP->mmapVfsP;
  if (vinfoP == nullptr)
  {
    vinfoP = static_cast<BRIXVInfo *>(bP->b_vinfoP);
    vfsP = static_cast<kovaVfsData_t *>(bP->b_vfsP);
  }
  if (vinfoP == nullptr || vfsP == nullptr)
    return E_PAGE_NOT_SERVED;
  if (vinfoP->disconnected != 0 || isStaleMountVersion(vfsP, vinfoP))
    return E_PAGE_STALE;
  *vinfoPP = vinfoP;
  *vfsPP = vfsP;
  return E_OK;
}

const ext_cred_t *pageCred(const kovaNode_t *nodeP, const cxibuf_t *bP)
{
  return bP->b_credP != nullptr ? static_cast<const ext_cred_t *>(bP->b_credP) : nodeP->mmapCredP;
}

// `PagerKproc::processRead`: the page read through the read path, the
// bytes past the end of the file zeros.
void processRead(PagerKproc *pkP, kovaNode_t *nodeP, cxibuf_t *bP)
{
  if (bP->b_bcount == 0)
  {
    bufdone(E_OK, bP);
    return;
  }
  // No page-in or page-out of the file runs meanwhile; a purge ends the
  // wait.
  if (nodeP->mmapLock(MMAP_LOCK_PAGE_IN | MMAP_LOCK_PAGE_OUT, MMAP_LOCK_PAGE_IN, &pkP->purge) != 0)
  {
    bufdone(E_PAGE_NOT_SERVED, bP);
    return;
  }
  BRIXVInfo *vinfoP = nullptr;
  kovaVfsData_t *vfsP = nullptr;
  Errno err = pageOpen(nodeP, bP, &vinfoP, &vfsP);
  const ext_cred_t *credP = pageCred(nodeP, bP);
  if (err == E_OK && credP == nullptr)
    err = E_INVAL;
  int rc = err != E_OK ? PelixToVorixErrno(err) : 0;
  if (rc == 0)
  {
    cxiIovec_t iov{bP->b_baddr, static_cast<unsigned long>(bP->b_bcount)};
    cxiUio_t uio = {};
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = bP->b_bcount;
    uio.uio_offset = getFilePos(bP);
    rc = kovaRead(vfsP, nullptr, nodeP, KOPEN_READ, &uio, vinfoP, nullptr, nullptr, credP, 1, 0);
    // The page reaches past the end of the file: the rest reads as zeros.
    if (rc == 0 && uio.uio_resid > 0 && uio.uio_resid <= bP->b_bcount)
      memset(bP->b_baddr + (bP->b_bcount - uio.uio_resid), 0, static_cast<size_t>(uio.uio_resid));
  }
  nodeP->mmapUnlock(MMAP_LOCK_PAGE_IN);
  bufdoneHost(rc, bP);
}

// One write of contiguous page-outs inside the run [0, n).
void writeRun(kovaNode_t *nodeP, kovaVfsData_t *vfsP, BRIXVInfo *vinfoP, OpenFile *ofP, cxibuf_t **runPP, int n)
{
  cxiIovec_t iov[kRunBuffers];
  int64_t total = 0;
  bool aligned = true;
  for (int i = 0; i < n; i++)
  {
    iov[i].iov_base = runPP[i]->b_baddr;
    iov[i].iov_len = static_cast<unsigned long>(runPP[i]->b_bcount);
    total += runPP[i]->b_bcount;
    aligned = aligned && reinterpret_cast<uintptr_t>(runPP[i]->b_baddr) % kSector == 0 &&
              runPP[i]->b_bcount % kSector == 0;
  }
  const int64_t first = getFilePos(runPP[0]);
  // A block this node caches takes the pages into its buffer, to be
  // written behind; the others go to the disks directly.
  bool pastCache = false;
#ifdef KOVA_TEST_HOOKS
  pastCache = __atomic_load_n(&dioTestPageOutPastCache, __ATOMIC_SEQ_CST) != 0;
#endif
  bool direct = aligned && first % kSector == 0 &&
                      (pastCache || !dioRangeCached(ofP, ofP->sgP.get(), MBByteRange{first, first + total - 1}));
  cxiUio_t uio = {};
  uio.uio_iov = iov;
  uio.uio_iovcnt = n;
  uio.uio_resid = static_cast<int32_t>(total);
  uio.uio_offset = first;
  const ext_cred_t *credP = pageCred(nodeP, runPP[0]);
  int rc = credP == nullptr ? PelixToVorixErrno(E_INVAL) : kovaPageOutWrite(vfsP, nodeP, &uio, vinfoP, credP, &direct);
  const int64_t written = total - uio.uio_resid;
  // The open's close cancels what is still queued of its pages.
  vinfoP->rwPageDone = 1;
  int64_t at = 0;
  for (int i = 0; i < n; i++)
  {
    at += runPP[i]->b_bcount;
    const bool done = at <= written;
    if (done && direct)
      pagerCount(&MmapCounts::directWrites);
    bufdoneHost(done ? 0 : rc != 0 ? rc : EIO, runPP[i]);
  }
}

// `PagerKproc::processWrite` for a clump: under one hold of the node's
// page-out bit, each page checked and the contiguous ones written
// together.
void processWrites(PagerKproc *pkP, kovaNode_t *nodeP, cxibuf_t *chainP)
{
  if (nodeP->mmapLock(MMAP_LOCK_PAGE_OUT, MMAP_LOCK_PAGE_OUT, &pkP->purge) != 0)
  {
    cancelBufs(chainP);
    return;
  }
  BRIXVInfo *vinfoP = nullptr;
  kovaVfsData_t *vfsP = nullptr;
  Errno err = pageOpen(nodeP, chainP, &vinfoP, &vfsP);
  DaemonSegHold hold;
  if (err == E_OK && hold.err != E_OK)
    err = hold.err;
  OpenFile *ofP = err == E_OK ? fileOfRecord(vinfoP) : nullptr;
  const int64_t bs = ofP != nullptr ? ofP->metadata.dataBytesPerFileBlock : 0;
  if (err == E_OK && (ofP == nullptr || bs <= 0))
    err = E_PAGE_NOT_SERVED;
  cxibuf_t *runP[kRunBuffers];
  int n = 0;
  int64_t runBytes = 0;
  for (cxibuf_t *bP = chainP; bP != nullptr || n > 0;)
  {
    cxibuf_t *nextP = bP != nullptr ? bP->av_forw : nullptr;
    const int64_t pos = bP != nullptr ? getFilePos(bP) : 0;
    const bool joins = bP != nullptr && err == E_OK && bP->b_bcount > 0 && pos % bs + bP->b_bcount <= bs &&
                       (n == 0 || (pos == getFilePos(runP[n - 1]) + runP[n - 1]->b_bcount && n < kRunBuffers &&
                                   runBytes + bP->b_bcount <= kRunBytes));
    if (!joins && n > 0)
    {
      writeRun(nodeP, vfsP, vinfoP, ofP, runP, n);
      n = 0;
      runBytes = 0;
      continue;
    }
    if (bP == nullptr)
      break;
    bP->av_forw = nullptr;
    if (joins)
    {
      runP[n++] = bP;
      runBytes += bP->b_bcount;
    }
    else if (err != E_OK)
      bufdone(err, bP);
    else if (bP->b_bcount == 0)
      bufdone(E_OK, bP);
    else
    {
      // A page crossing the end of its block.
      pagerCount(&MmapCounts::overlapErrors);
      bufdone(E_PAGE_NOT_SERVED, bP);
    }
    bP = nextP;
  }
  nodeP->mmapUnlock(MMAP_LOCK_PAGE_OUT);
}

}  // namespace

void cancelBufs(cxibuf_t *chainP)
{
  for (cxibuf_t *bP = chainP; bP != nullptr;)
  {
    cxibuf_t *nextP = bP->av_forw;
    bP->av_forw = nullptr;
    bP->b_flags |= CXIBUF_ERROR;
    bP->b_error = ENXIO;
    pagerCount(&MmapCounts::cancelled);
    IoDone(bP);
    bP = nextP;
  }
}

void processClump(PagerKproc *pkP, cxibuf_t *clumpP, bool pageIn)
{
  auto *nodeP = static_cast<kovaNode_t *>(clumpP->b_vp);
#ifdef KOVA_TEST_HOOKS
  const bool async = (clumpP->b_flags & CXIBUF_ASYNC) != 0;
#endif
  // Each buffer of the clump is of its node and its direction, with as
  // many bytes as it says.
  cxibuf_t *keptP = nullptr, **tailPP = &keptP;
  for (cxibuf_t *bP = clumpP; bP != nullptr;)
  {
    cxibuf_t *nextP = bP->av_forw;
    bP->av_forw = nullptr;
    if (bP->b_vp != nodeP || cxibufIsPageIn(bP) != pageIn || bP->b_bcount < 0 ||
        (bP->b_bcount > 0 && bP->b_baddr == nullptr) || getFilePos(bP) < 0)
      bufdone(E_INVAL, bP);
    else
    {
      *tailPP = bP;
      tailPP = &bP->av_forw;
    }
    bP = nextP;
  }
  if (keptP != nullptr && nodeP == nullptr)
    cancelBufs(keptP);
  else if (keptP != nullptr && pageIn)
    for (cxibuf_t *bP = keptP; bP != nullptr;)
    {
      cxibuf_t *nextP = bP->av_forw;
      bP->av_forw = nullptr;
      processRead(pkP, nodeP, bP);
      bP = nextP;
    }
  else if (keptP != nullptr)
  {
    const bool marked = cxiSetPageoutThread() == 0;
    processWrites(pkP, nodeP, keptP);
    if (marked)
      (void)cxiClearPageoutThread();
  }
#ifdef KOVA_TEST_HOOKS
  // Tests: a pager done with its buffers still works at the file.
  if (async)
    kxPagerStallPoint();
#endif
  pagerClumpDone(pkP);
}

int kovaQueueBufs(cxibuf_t *chainP)
{
  if (chainP == nullptr)
    return 0;
  if ((chainP->b_flags & CXIBUF_ASYNC) != 0)
  {
    if (!pagerEnqueue(chainP))
      cancelBufs(chainP);
    return 0;
  }
  // A synchronous chain runs in the calling thread, under a record of its
  // own: no purge reaches it.
  PagerKproc *pkP = pagerTempRecord(static_cast<kovaNode_t *>(chainP->b_vp));
  if (pkP == nullptr)
  {
    cancelBufs(chainP);
    return 0;
  }
  processClump(pkP, chainP, cxibufIsPageIn(chainP));
  pagerFreeTempRecord(pkP);
  return 0;
}
