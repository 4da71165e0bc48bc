// Direct I/O of the read and write paths (see kxDirectIO.h).
#include "qx/kernext/kxDirectIO.h"

#include "qx/fs/BufferDesc.h"
#include "qx/fs/BxpmonCount.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRead.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxShHash.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/disk/Disk.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MailboxState.h"

namespace {

const int kDioAlign = 512;
// The most bytes of one pass (at least one block): a FUSE request's.
const int64_t kDioPassBytes = 1 << 20;
const uint64_t kPinPage = 4096;
// The daemon's pass of a page-out: the page goes into the block's buffer
// when this node caches it valid.
const int32_t kDioOpRead = 0;
const int32_t kDioOpWrite = 1;
const int32_t kDioOpPageOut = 2;
const Errno E_DIO_CACHED = 697;

DioPageOutCounts pageOutCounts;

}  // namespace

#ifdef KOVA_TEST_HOOKS
int dioTestPageOutPastCache = 0;
#endif

DioPageOutCounts dioPageOutCounts()
{
  return DioPageOutCounts{__atomic_load_n(&pageOutCounts.daemonPasses, __ATOMIC_SEQ_CST),
                          __atomic_load_n(&pageOutCounts.cachedAnswers, __ATOMIC_SEQ_CST)};
}

void dioWaitForTermination()
{
  MailboxState *stateP = mailboxState();
  if (stateP == nullptr || __atomic_load_n(&stateP->wasInitialized, __ATOMIC_SEQ_CST) == 0)
    return;
  for (;;)
  {
    int64_t sum = 0;
    for (int32_t &n : stateP->nIOsInProgress)
      sum += __atomic_load_n(&n, __ATOMIC_SEQ_CST);
    if (sum == 0)
      return;
    cxiSleep(1000);
  }
}

namespace {

// One pass through the daemon (request 40).
Errno daemonPass(KernelOperation *kopP, OpenFile *ofP, int32_t op, int64_t offset, uint32_t n, uint32_t dataAddr,
                 const cxiXmem_t &xmem, int credWord, uint32_t *doneP)
{
  *doneP = 0;
  Errno err = kPVXDio(kopP, ofP, op, offset, n, dataAddr, xmem.handle, static_cast<uint32_t>(credWord), doneP);
  if (op == kDioOpPageOut)
  {
    __atomic_add_fetch(&pageOutCounts.daemonPasses, 1, __ATOMIC_SEQ_CST);
    if (err == E_DIO_CACHED)
      __atomic_add_fetch(&pageOutCounts.cachedAnswers, 1, __ATOMIC_SEQ_CST);
  }
  // The daemon reports no more than it was given.
  if (*doneP > n)
  {
    *doneP = 0;
    return E_VALIDATE;
  }
  return err;
}

}  // namespace

Errno dioRdWr(KernelOperation *kopP, OpenFile *ofP, int rdwrOptions, cxiUio_t *uioP, int64_t fslim, int credWord)
{
  const bool isRead = (rdwrOptions & 1) != 0;
  // A page-out's pass through the daemon is told apart: the daemon sends
  // back (697) a page whose block this node caches valid, and the caller
  // copies it into the buffer through the cache.
  const int32_t daemonOp = isRead ? kDioOpRead : (rdwrOptions & (RDWR_MMAP_PAGE | RDWR_PAGE_OUT)) != 0 ? kDioOpPageOut : kDioOpWrite;
  if (uioP->uio_iovcnt < 0 || uioP->uio_iovcnt > kDioMaxVectors || uioP->uio_resid < 0 ||
      uioP->uio_resid % kDioAlign != 0 || uioP->uio_offset % kDioAlign != 0 || uioP->uio_offset < 0)
    return E_INVAL;
  // Every vector is checked before any data moves.
  for (int i = 0; i < uioP->uio_iovcnt; i++)
  {
    const uintptr_t base = reinterpret_cast<uintptr_t>(uioP->uio_iov[i].iov_base);
    if (base % kDioAlign != 0 || uioP->uio_iov[i].iov_len % kDioAlign != 0)
      return E_INVAL;
  }
  int64_t nBytes;
  if (isRead)
  {
    const int64_t size = fileSizeOf(ofP);
    if (uioP->uio_offset >= size)
      return E_OK;
    nBytes = (uioP->uio_offset + uioP->uio_resid < size ? uioP->uio_offset + uioP->uio_resid : size) -
             uioP->uio_offset;
  }
  else
  {
    if (uioP->uio_offset >= fslim)
      return E_FBIG;
    nBytes = (uioP->uio_offset + uioP->uio_resid < fslim ? uioP->uio_offset + uioP->uio_resid : fslim) -
             uioP->uio_offset;
  }
  const int64_t blockSize = kopP->getSGP()->sgDesc.fullBlockSize;
  if (blockSize <= 0)
    return E_VALIDATE;
  while (nBytes > 0)
  {
    if (uioP->uio_iovcnt <= 0)
      return E_OK;
    cxiIovec_t *iov = uioP->uio_iov;
    int64_t share = static_cast<int64_t>(iov->iov_len) < nBytes ? static_cast<int64_t>(iov->iov_len) : nBytes;
    while (share > 0)
    {
      // A read that ends in the file's last partial sector moves whole
      // sectors into the buffer; the request counts only the file's bytes.
      // A pass covers up to a whole FUSE request, several blocks: one trip
      // to the daemon moves them all, whose disks write them at once.
      const int64_t passMax = blockSize > kDioPassBytes ? blockSize : kDioPassBytes;
      const int64_t want = share < passMax ? share : passMax;
      const uint32_t n = static_cast<uint32_t>((want + kDioAlign - 1) / kDioAlign * kDioAlign);
      const uintptr_t base = reinterpret_cast<uintptr_t>(iov->iov_base);
      const uintptr_t pinStart = base & ~(kPinPage - 1);
      const uintptr_t pinEnd = (base + n + kPinPage - 1) & ~(kPinPage - 1);
      if (pinEnd > UINT32_MAX)
        return E_NOMEM;
      cxiXmem_t xmem{static_cast<uint32_t>(pinStart), 0};
      if (cxiKibdPin(pinStart, pinEnd - pinStart, &xmem.handle) != 0)
        return E_NOMEM;
      // The blocks this node reaches itself move here; from the first
      // that it cannot move (a hole a whole block covers, a replicated
      // write, a disk reached through a server, a failed transfer) the
      // daemon's pass goes on with the rest.
      uint32_t done = 0;
      Errno err = E_PANIC;
      if (kopP->getSGP()->panicked == 0)
        err = ofP->kDoDirectio(kopP, isRead ? 1 : 0, uioP->uio_offset, n, static_cast<uint32_t>(base), &xmem, &done);
      if (err == E_DIRECT_NOT_HERE && done < n)
      {
        uint32_t more = 0;
        err = daemonPass(kopP, ofP, daemonOp, uioP->uio_offset + done, n - done, static_cast<uint32_t>(base) + done,
                         xmem, credWord, &more);
        done += more;
      }
      else if (err == E_DIRECT_NOT_HERE)
        err = E_OK;
      if (err == E_DAEMON_DEATH)
        dioWaitForTermination();
      (void)cxiKibdUnpin(xmem.handle);
      if (done > static_cast<uint64_t>(want))
        done = static_cast<uint32_t>(want);
      iov->iov_base = reinterpret_cast<char *>(iov->iov_base) + done;
      iov->iov_len -= done;
      uioP->uio_resid -= static_cast<int32_t>(done);
      uioP->uio_offset += done;
      nBytes -= done;
      share -= done;
      if (err != E_OK)
        return err;
      // Reads are counted here as the cache's block reads are; the write
      // path counts a direct write's bytes with its call.
      if (isRead)
      {
        bxpmonCount(kopP->getSGP(), &Bxpmon_FS_Statistics::reads, &Bxpmon_FS_Statistics::bytesRead, done);
        pmonCountBlockRead(kopP->getSGP(), false, done);
      }
      // A pass that moved nothing (a write at the end of a fragment): the
      // cache goes on from here.
      if (done == 0)
        return E_HOLE;
    }
    if (iov->iov_len == 0)
    {
      uioP->uio_iov++;
      uioP->uio_iovcnt--;
    }
    else if (nBytes != 0)
      return E_VALIDATE;
  }
  return E_OK;
}

// The cache holds something of the range that a direct transfer must not
// pass by when a descriptor of one of its blocks has data (valid, dirty
// or mapped) or an address not yet committed (dirty or assigned and
// stale); only then is the daemon asked to toss.  A descriptor that only
// remembers a committed address (each block a direct write allocated
// leaves one) is no matter: the direct path asks the block map, and a
// toss for it would walk every buffer of the file.  The file's list of
// buffers changes only under the open file's mutex.
namespace {

// Whether a descriptor holds what the toss is for; read under its mutex
// or the open file's.
bool holdsForToss(const BufferDesc *bdP)
{
  return __atomic_load_n(&bdP->dataValid, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&bdP->mapped, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&bdP->addrDirty, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&bdP->synchedStale, __ATOMIC_SEQ_CST) != 0 ||
         __atomic_load_n(&bdP->dataDirty, __ATOMIC_SEQ_CST) != 0;
}

// The most blocks looked up one by one in the cache's hash table; a longer
// range walks the file's list of buffers.
const int64_t kTossLookups = 16;

}  // namespace

bool dioRangeCached(OpenFile *ofP, StripeGroup *sgP, const MBByteRange &range)
{
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  SharedHashTab *htP = kSharedHashTable(objClassData);
  if (bs <= 0 || range.start < 0 || range.end < range.start || sgP == nullptr || htP == nullptr)
    return true;
  const int64_t first = range.start / bs, last = range.end / bs;
  bool cached = false;
  if (last - first < kTossLookups)
    for (int64_t b = first; b <= last && !cached; b++)
    {
      CacheObj *cP = nullptr;
      Errno err = htP->lookupAndHold(&cP, bufferDescKey(ofP->key, static_cast<uint16_t>(sgP->localSGId), b), sgP,
                                     LO_NO_DAEMON);
      // Not cached; a lookup that fails otherwise cannot tell.
      if (err == E_TOKEN_NEEDED)
        continue;
      if (err != E_OK)
        return true;
      // Anything but a buffer descriptor under this key counts too.
      cached = cP->getObjClass() != objClassData || holdsForToss(static_cast<BufferDesc *>(cP));
      cP->cacheObjReleM();
    }
  else
  {
    if (ofP->mutex.kAcquire() != E_OK)
      return true;
    for (BufferDesc *bdP = ofP->firstBufferP.get(); bdP != nullptr && !cached; bdP = bdP->nextBgOnOpenFileP.get())
    {
      const int64_t blk = __atomic_load_n(&bdP->bufferdataBlockNum, __ATOMIC_SEQ_CST);
      cached = blk >= first && blk <= last && holdsForToss(bdP);
    }
    ofP->mutex.release();
  }
  return cached;
}

Errno dioTossCached(KernelOperation *kopP, OpenFile *ofP, const MBByteRange &range)
{
  return dioRangeCached(ofP, kopP->getSGP(), range) ? kPVXTossBuffers(kopP, ofP, range) : E_OK;
}
