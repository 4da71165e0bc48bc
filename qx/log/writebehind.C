// The log's buffers on their way to disk.  A buffer that filled up is
// written behind: nothing waits for it, so it goes without a flush of its
// own.  Every disk with other writes not yet flushed is flushed before it
// (the host may make the buffer durable at any moment, and a record in it
// may name what they wrote, a done record say that a block is written),
// but the log's own buffers written behind before it: no record names
// them, and a force makes them durable before it returns.
// What makes it durable is the next flush point (every one flushes each
// written disk first), or a force that needs its records: the force
// flushes the buffer's disks through the counts of writes they had done
// once it was written.  With two replicas a replica whose flush fails
// takes its disk down and leaves the log, as when its write fails: the
// records are durable on the other.
//
// A buffer a force closed early is written as a flush point, durable
// before the force goes on.  So is one whose first sector a force wrote
// in place before (a log of two replicas): the records forced into that
// sector are on disk there and nowhere else, so one replica is made
// durable before the other is written, and a write torn by a crash leaves
// a good copy.
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskSched.h"
#include "qx/log/LogCodes.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

Errno LogFile::writeBuffer(BufferWrite *wP)
{
  Errno err = E_OK;
  if (!wP->partial)
  {
    err = sgP->writeRepDA(wP->target, wP->nSectors, wP->bufP, wP->behind ? RIO_WRITE_LOG_BEHIND : 0);
  }
  else
  {
    LOGASSERT_TEXT(wP->nSectors > 0, "nSectors > 0");
    LOGASSERT_TEXT(!wP->behind, "!behind");
    if (wP->nSectors > 1)
      err = sgP->writeRepDA(wP->target, wP->nSectors - 1, wP->bufP, 0);
    if (err == E_OK)
      err = sgP->writeRepDAExt(wP->slot, 1, wP->bufP, 0, (wP->nSectors - 1) * sectorSize, -1, 0);
  }
  // The counts are read once the write's call returned: each replica's
  // write is counted among them.
  wP->nReplicas = 0;
  if (!wP->behind)
    return err;
  for (int r = 0; r < wP->target.nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    Disk *dP = sgP->getDisk(wP->target.extract(r).getDiskNum() - 1);
    DiskSched *sP = dP != nullptr ? dP->getSched() : nullptr;
    if (sP == nullptr)
      continue;
    wP->scheds[wP->nReplicas] = sP;
    wP->upTo[wP->nReplicas++] = sP->writesDoneCount();
  }
  return err;
}

void LogFile::noteBufferWritten(const LogBufDesc *d, const BufferWrite &w)
{
  if (!w.behind)
  {
    // A flush point: every disk written before it (the buffers written
    // behind among them) was flushed first, and it after.
    behindLowLsn = behindEndLsn = 0;
    nBehindReplicas = 0;
    return;
  }
  if (behindEndLsn == 0)
    behindLowLsn = d->lowDataLsn < d->lowLsn ? d->lowDataLsn : d->lowLsn;
  behindEndLsn = d->lowLsn + static_cast<int64_t>(w.nSectors) * sectorSize;
  // The replicas of the newest buffer: an older one's replica left the
  // log since (its disk failed), or stays in it with this count.
  nBehindReplicas = w.nReplicas;
  for (int r = 0; r < w.nReplicas; r++)
  {
    behindScheds[r] = w.scheds[r];
    behindUpTo[r] = w.upTo[r];
  }
}

Errno LogFile::flushWrittenBehind(int64_t target)
{
  LOGASSERT_TEXT(mutex.isLockedByCaller(), "mutex.isLockedByCaller()");
  if (behindEndLsn == 0 || target < behindLowLsn)
    return E_OK;
  const int64_t end = behindEndLsn;
  const int n = nBehindReplicas;
  DiskSched *scheds[RepDiskAddr::MAX_REPLICAS];
  uint64_t upTo[RepDiskAddr::MAX_REPLICAS];
  for (int r = 0; r < n; r++)
  {
    scheds[r] = behindScheds[r];
    upTo[r] = behindUpTo[r];
  }
  // The flush waits for the device: appends, write-behind and other
  // forces go on meanwhile.
  Errno errs[RepDiskAddr::MAX_REPLICAS];
  mutex.release();
  (void)DiskSched::flushDisksThrough(scheds, upTo, n, errs);  // each disk's result is in errs
  mutex.acquire();
  Errno err = dropFailedFlushes(scheds, errs, n);
  if (err != E_OK)
  {
    // The host may have dropped what it could not make durable, on every
    // replica: records acknowledged as forced would be lost.
    sgP->SGPanic(__FILE__, __LINE__, err, REASON_LOG_IO_FAILED, 0);
    return E_PANIC;
  }
  // Buffers written behind since the flush began lie past end.
  if (behindEndLsn == end)
    behindLowLsn = behindEndLsn = 0;
  else if (behindEndLsn != 0 && behindLowLsn < end)
    behindLowLsn = end;
  return E_OK;
}

Errno LogFile::dropFailedFlushes(DiskSched *const *scheds, const Errno *errs, int n)
{
  int good = 0;
  for (int r = 0; r < n; r++)
    if (errs[r] == E_OK)
      good++;
  if (good == n)
    return E_OK;
  if (good == 0)
    return errs[0];
  // The records are durable on the replicas whose flush succeeded: a
  // replica whose flush failed takes its disk down and leaves the log, as
  // when its write fails, and the log goes on with the others.
  for (int r = 0; r < n; r++)
  {
    if (errs[r] == E_OK)
      continue;
    int replica = -1;
    for (int i = 0; i < inodeAddr.nValidDiskAddrs && replica < 0; i++)
    {
      Disk *dP = sgP->getDisk(inodeAddr.extract(i).getDiskNum() - 1);
      if (dP != nullptr && dP->getSched() == scheds[r])
        replica = i;
    }
    // Not found: the replica left the log already (its disk failed).
    if (replica >= 0)
    {
      Errno err = handleIOError(replica, errs[r], errLogWrite);
      if (err != E_OK)
        return err;
    }
    // Buffers written behind meanwhile may name it: their force leaves it
    // alone.
    int k = 0;
    for (int b = 0; b < nBehindReplicas; b++)
      if (behindScheds[b] != scheds[r])
      {
        behindScheds[k] = behindScheds[b];
        behindUpTo[k++] = behindUpTo[b];
      }
    nBehindReplicas = k;
  }
  return E_OK;
}
