// Direct I/O of the read and write paths (see kxDirectIO.h).
#include "qx/kernext/kxDirectIO.h"

#include "qx/fs/BxpmonCount.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/fsDiskAddr.h"
#include "qx/kernext/kernOp.h"
#include "qx/kernext/kxDataRequests.h"
#include "qx/kernext/kxRequests.h"
#include "qx/kernext/kxWriteInternal.h"
#include "qx/kernext/linux/kx-plat.h"
#include "qx/kernext/mbKernel.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MailboxState.h"

namespace {

const int kDioAlign = 512;
const uint64_t kPinPage = 4096;

// The address of one data block, from the daemon (request 121), with the
// number of its subblocks that are allocated.
Errno retrieveDataBlockDiskAddr(KernelOperation *kopP, OpenFile *ofP, int64_t blockNum, fsDiskAddr *daP)
{
  uint8_t raw[32] = {};
  static_assert(sizeof(fsDiskAddr) <= sizeof raw);
  Errno err = kPVXRetrieveDiskAddr(kopP, ofP, blockNum, raw);
  if (err != E_OK)
    return err;
  __builtin_memcpy(static_cast<void *>(daP), raw, sizeof(fsDiskAddr));
  // What comes back is checked as anything from outside is.
  if (daP->nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS)
    return E_VALIDATE;
  return E_OK;
}

}  // namespace

// The disk objects (device, availability, scheduler) are the daemon's,
// in its own layout: the module reaches none of them, so every disk
// transfer is the daemon's.  It moves the data on the same pinned pages
// through the host's disk I/O, never through the cache.
Errno kDirectioFSDA(StripeGroup *sgP, const RepDiskAddr &rda, int nSectors, int, uint32_t, cxiXmem_t *)
{
  if (rda.isBroken() || rda.isDITTO())
    return E_DATA_LOST;
  if (sgP->panicked != 0)
    return E_PANIC;
  if (rda.nValidDiskAddrs <= 0 || rda.nValidDiskAddrs > RepDiskAddr::MAX_REPLICAS || nSectors <= 0)
    return E_VALIDATE;
  return E_DIO_DAEMON;
}

Errno kDoDirectio(KernelOperation *kopP, OpenFile *ofP, unsigned isRead, int64_t offset, uint32_t length,
                  uint32_t dataAddr, cxiXmem_t *xmemP, uint32_t *bytesDoneP)
{
  *bytesDoneP = 0;
  StripeGroup *sgP = kopP->getSGP();
  const int ss = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
  if (length % static_cast<uint32_t>(ss) != 0)
    return E_INVAL;
  const int64_t bs = ofP->metadata.dataBytesPerFileBlock;
  const int64_t sbs = sgP->sgDesc.subblockSize;
  if (bs <= 0 || sbs <= 0)
    return E_VALIDATE;
  while (length > 0)
  {
    const int64_t blockNum = offset / bs;
    const int64_t inBlock = offset % bs;
    fsDiskAddr fsda;
    if (retrieveDataBlockDiskAddr(kopP, ofP, blockNum, &fsda) != E_OK)
      return E_DIO_DAEMON;
    // A whole block into a hole: the daemon allocates it.
    if (!isRead && fsda.isNULL() && inBlock == 0 && length >= bs)
      return E_DIO_DAEMON;
    if (fsda.isNULL() || (!fsda.isBroken() && !fsda.isDITTO() && fsda.da[0].isPhantom()))
      return E_HOLE;
    const int64_t allocated = int64_t{fsda.nSubblocks} * sbs;
    if (inBlock >= allocated)
      return E_OK;
    const uint32_t pass = static_cast<uint32_t>(allocated - inBlock < length ? allocated - inBlock : length);
    RepDiskAddr rda = fsda;
    rda.incSectorAddress(inBlock / ss);
    Errno err = kDirectioFSDA(sgP, rda, static_cast<int>(pass / static_cast<uint32_t>(ss)), isRead != 0, dataAddr,
                              xmemP);
    if (err != E_OK)
      return err;
    *bytesDoneP += pass;
    // A write does not grow a partly allocated block: the cache does.
    if (!isRead && allocated < bs)
      return E_OK;
    offset += pass;
    dataAddr += pass;
    length -= pass;
  }
  return E_OK;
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
Errno daemonPass(KernelOperation *kopP, OpenFile *ofP, bool isRead, int64_t offset, uint32_t n, uint32_t dataAddr,
                 const cxiXmem_t &xmem, int credWord, uint32_t *doneP)
{
  *doneP = 0;
  Errno err = kPVXDio(kopP, ofP, isRead ? 0 : 1, offset, n, dataAddr, xmem.handle, static_cast<uint32_t>(credWord),
                      doneP);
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
      const int64_t want = share < blockSize ? share : blockSize;
      const uint32_t n = static_cast<uint32_t>((want + kDioAlign - 1) / kDioAlign * kDioAlign);
      const uintptr_t base = reinterpret_cast<uintptr_t>(iov->iov_base);
      const uintptr_t pinStart = base & ~(kPinPage - 1);
      const uintptr_t pinEnd = (base + n + kPinPage - 1) & ~(kPinPage - 1);
      if (pinEnd > UINT32_MAX)
        return E_NOMEM;
      cxiXmem_t xmem{static_cast<uint32_t>(pinStart), 0};
      if (cxiKibdPin(pinStart, pinEnd - pinStart, &xmem.handle) != 0)
        return E_NOMEM;
      uint32_t done = 0;
      Errno err = kDoDirectio(kopP, ofP, isRead ? 1 : 0, uioP->uio_offset, n, static_cast<uint32_t>(base), &xmem,
                              &done);
      if (err == E_DIO_DAEMON)
      {
        uint32_t before = done;
        err = daemonPass(kopP, ofP, isRead, uioP->uio_offset + before, n - before,
                         static_cast<uint32_t>(base) + before, xmem, credWord, &done);
        done += before;
      }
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
        bxpmonCount(kopP->getSGP(), &Bxpmon_FS_Statistics::reads, &Bxpmon_FS_Statistics::bytesRead, done);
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
