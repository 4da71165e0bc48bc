// Keeping the descriptor replicas where they belong: the write of one
// replica, the quorum write, migration of the counted replicas to a better
// set, propagation of the descriptor to every other disk, repair of
// Recovering disks, and the probe of a disk after an I/O error.
//
// The replica sets have two elements: element 0 is the previous set and
// element 1 the current one.  A migration stores the new set in element 1
// and writes both (flags 2); propagation makes the elements equal and
// writes every replica disk (flags 4), then writes the copy on every other
// disk and declares the migration complete (flags 0).
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint failPropagateSGDesc("failPropagateSGDesc", "Simulate I/O error in propagateSGDesc");

const ThreadName PropagateSGDescWorkerThread = 58;  // "Propagate sgDesc worker"
const ThreadName WriteSGDescWorkerThread = 246;     // "Write sgDesc worker"
const int DescWorkThreads = 8;

// Descriptor writes go through the error-path I/O records and the I/O
// history.
const int DescIOFlags = IOF_ERROR_PATH | IOF_HISTORY;

const Errno E_NO_ONLINE_DISK = 46;  // no online Disk object for the slot
const Errno E_AREA_TOO_SMALL = 28;

// "panicondiskfail" set to "meta".
const int PanicOnMetadataDisksOnly = 2;

bool isReplicaDisk(const SGDiskData *d)
{
  return d->quorumWeight[0] > 0 || d->quorumWeight[1] > 0;
}

}  // namespace

// The per-disk step of the parallel write of every disk.
class WriteSGDescWork : public MultiThreadWork
{
 public:
  WriteSGDescWork(StripeGroup *sgP, StripeGroupDesc *descP, Buffer *bufP, int len)
    : MultiThreadWork(sgP, -1), descP(descP), bufP(bufP), len(len)
  {
  }

 protected:
  Errno doOneStep(int slot) override
  {
    StripeGroup *sgP = getStripeGroup();
    Disk *diskP = sgP->getDisk(slot);
    if (diskP == nullptr || sgP->isDiskExcluded(diskP->getName()))
      return E_OK;
    return descP->writeToOneDisk(diskP, bufP, len);
  }

 private:
  StripeGroupDesc *descP;
  Buffer *bufP;
  int len;
};

// The per-disk step of propagation: every disk that holds no counted
// replica and is not Unavailable gets the descriptor; the slot's result
// goes into the work's array.
class PropagateSGDescWork : public MultiThreadWork
{
 public:
  PropagateSGDescWork(StripeGroup *sgP, StripeGroupDesc *descP, Buffer *bufP, int len, Errno *resultsP)
    : MultiThreadWork(sgP, -1), descP(descP), bufP(bufP), len(len), resultsP(resultsP)
  {
  }

 protected:
  Errno doOneStep(int slot) override
  {
    resultsP[slot] = E_OK;
    const SGDiskData *d = descP->diskDataPP[slot];
    if (d == nullptr || isReplicaDisk(d) || d->availability == DiskUnavailable)
      return E_OK;
    if (failPropagateSGDesc.goesOff())
    {
      resultsP[slot] = E_IO;
      return E_OK;
    }
    Disk *diskP = getStripeGroup()->getDisk(slot);
    resultsP[slot] = diskP != nullptr && diskP->isOnline() ? descP->writeToOneDisk(diskP, bufP, len)
                                                           : E_NO_ONLINE_DISK;
    return E_OK;
  }

 private:
  StripeGroupDesc *descP;
  Buffer *bufP;
  int len;
  Errno *resultsP;
};

Errno StripeGroupDesc::encodeForIO(Buffer *bufP, int *lenP) const
{
  int len = calcSize(0);
  int ss = sectorSizeOrDefault(sectorSize);
  int64_t rounded = (static_cast<int64_t>(len) + ss - 1) / ss * ss;
  if (bufP == nullptr)
    return E_NOMEM;
  if (len <= 0 || rounded > bufP->getDataLen())
    return E_AREA_TOO_SMALL;
  Errno err = writeToBuf(dataOf(bufP), static_cast<int>(rounded), static_cast<int>(rounded), 0);
  if (err != E_OK)
    return err;
  *lenP = static_cast<int>(rounded);
  return E_OK;
}

Errno StripeGroupDesc::writeToOneDisk(Disk *diskP, Buffer *bufP, int len)
{
  if (!diskP->isOnline())
    return E_DISK_NOT_OPEN;
  if (diskP->notFormatted)
    return E_SGDESC_NOTFMT;
  int ss = diskP->getSectorSize();
  int64_t n = (static_cast<int64_t>(len) + ss - 1) / ss;
  int64_t start = diskP->descAreaStart;
  if (start <= 0)
    return E_INVAL;
  if (len <= 0 || n > diskP->descAreaSectors || static_cast<int64_t>(n) * ss > bufP->getDataLen())
    return E_AREA_TOO_SMALL;
  const SGDiskData *d = diskP->diskIndex >= 0 && diskP->diskIndex < nDiskDataItems &&
                                diskP->diskIndex < MAX_DISKS_PER_SG
                          ? diskDataPP[diskP->diskIndex]
                          : nullptr;
  if (d != nullptr && start <= static_cast<int64_t>(d->inode0Sector) &&
      start + n >= static_cast<int64_t>(d->inode0Sector))
    return E_AREA_TOO_SMALL;
  return diskP->doIO(DiskWrite, diskP->diskIndex + 1, start, static_cast<int>(n), bufP,
                     static_cast<int>(bufP->getBufferType()), nullptr, nullptr, 0, DescIOFlags, 0, 0, -1, 0);
}

Errno StripeGroupDesc::writeToSomeDisks(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int requester)
{
  DescIoMutex.acquire();
  int len = 0;
  Errno err = encodeForIO(DescIoBufferP, &len);
  if (err != E_OK)
  {
    DescIoMutex.release();
    (void)printErrnoMsg(requester, err, sgP);
    return err;
  }
  for (int i = 0; i < listP->count && err == E_OK; i++)
  {
    const ParsedDiskDescEntry *e = listP->entries[i];
    Disk *diskP = sgP->getDisk(e->diskIndex);
    err = diskP != nullptr ? writeToOneDisk(diskP, DescIoBufferP, len) : E_DISK_NOT_OPEN;
    if (err != E_OK)
    {
      (void)eprintf(requester, 28, 94, "Failed to write the file system descriptor to disk %s.\n", e->diskName);
      (void)printErrnoMsg(requester, err, sgP);
    }
  }
  DescIoMutex.release();
  return err;
}

Errno StripeGroupDesc::writeSome(StripeGroup *sgP, int flags)
{
  DescIoMutex.acquire();
  int len = 0;
  Errno err = encodeForIO(DescIoBufferP, &len);
  if (err != E_OK)
  {
    DescIoMutex.release();
    return err;
  }
  int nDisks = nDiskDataItems < MAX_DISKS_PER_SG ? nDiskDataItems : MAX_DISKS_PER_SG;
  if (flags & SGDescWriteAll)
  {
    WriteSGDescWork work(sgP, this, DescIoBufferP, len);
    work.init(0, nDisks, 0);
    err = work.doit(DescWorkThreads, WriteSGDescWorkerThread);
    DescIoMutex.release();
    return err;
  }

  Errno *results = static_cast<Errno *>(malloc(static_cast<size_t>(nDisks > 0 ? nDisks : 1) * sizeof(Errno)));
  if (results == nullptr)
  {
    DescIoMutex.release();
    return E_NOMEM;
  }
  for (int i = 0; i < nDisks; i++)
    results[i] = -1;  // not tried
  int written[2] = {0, 0}, attempted[2] = {0, 0}, excluded[2] = {0, 0};
  auto quorumMet = [&] { return written[0] >= writeQuorum[0] && written[1] >= writeQuorum[1]; };
  for (int pass = 0; pass < 2; pass++)
    for (int i = 0; i < nDisks; i++)
    {
      bool considered = !quorumMet() || (pass == 0 && (flags & SGDescWriteReplicas)) || writeAllDescReplicas;
      SGDiskData *d = diskDataPP[i];
      Disk *diskP = sgP->getDisk(i);
      if (!considered || d == nullptr || diskP == nullptr || !isReplicaDisk(d) || results[i] != -1)
        continue;
      if (pass == 0 && d->availability == DiskUnavailable)
        continue;
      if (sgP->isDiskExcluded(diskP->getName()))
      {
        for (int k = 0; k < 2; k++)
          excluded[k] += d->quorumWeight[k];
        results[i] = E_OK;
        continue;
      }
      for (int k = 0; k < 2; k++)
        attempted[k] += d->quorumWeight[k];
      if (diskP->isOnline())
        results[i] = writeToOneDisk(diskP, DescIoBufferP, len);
      else
      {
        // The open reads the disk descriptor through the same buffer.
        results[i] = diskP->devOpen(sgP, DOPEN_READ_DESC, DescIoBufferP, nullptr, nullptr);
        if (results[i] == E_OK)
        {
          Errno again = encodeForIO(DescIoBufferP, &len);
          LOGASSERT(again == E_OK);
          results[i] = writeToOneDisk(diskP, DescIoBufferP, len);
          (void)diskP->devClose(0, E_OK);
        }
      }
      if (results[i] == E_OK)
        for (int k = 0; k < 2; k++)
          written[k] += d->quorumWeight[k];
    }
  DescIoMutex.release();
  if (written[0] + written[1] > 0 && written[0] >= attempted[0] && written[1] >= attempted[1])
    for (int k = 0; k < 2; k++)
      written[k] += excluded[k];
  err = E_OK;
  if (!quorumMet())
  {
    err = E_NO_REPLICA;
    for (int i = 0; i < nDisks; i++)
      if (results[i] > 0 && results[i] != E_IO && results[i] != E_DISK_NOT_OPEN && results[i] != E_DISK_UNAVAIL)
      {
        err = results[i];
        break;
      }
  }
  free(results);
  return err;
}

Errno StripeGroupDesc::writeSGDesc(StripeGroup *sgP, int flags)
{
  LOGASSERT(!sgP->beingFormatted);
  if (sgP->isPanicked())
    return E_PANIC;
  if ((flags & SGDescKeepBothSets) == 0)
  {
    bool changed = false;
    auto settle = [&changed](int16_t *pair) {
      if (pair[0] != pair[1])
      {
        pair[0] = pair[1];
        changed = true;
      }
    };
    settle(readQuorum);
    settle(writeQuorum);
    settle(catQuorumWeight);
    for (int i = 0; i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
      if (diskDataPP[i] != nullptr)
        settle(diskDataPP[i]->quorumWeight);
    if (changed)
    {
      LOGASSERT(configVersion != configVersionOnDisk);
      diskDataVersion++;
    }
  }
  Errno err = writeSome(sgP, flags);
  if (err == E_OK)
    configVersionOnDisk = configVersion;
  return err;
}

Errno StripeGroupDesc::migrate(StripeGroup *sgP)
{
  short *weights = static_cast<short *>(calloc(MAX_DISKS_PER_SG, sizeof(short)));
  if (weights == nullptr)
    return E_NOMEM;
  if (sgServices.isRestrictedMount(sgP))
  {
    free(weights);
    return E_OK;
  }
  short rq = 0, wq = 0, extra = 0;
  Errno err = assignQuorums(&rq, &wq, &extra, weights);
  if (err != E_OK)
  {
    free(weights);
    return err;
  }

  // The current set (element 1) and the new one.
  struct SetFigures
  {
    int size = 0, groups = 0, other = 0, unavailable = 0;
  } cur, nxt;
  int nDisks = nDiskDataItems < MAX_DISKS_PER_SG ? nDiskDataItems : MAX_DISKS_PER_SG;
  uint8_t *seen = static_cast<uint8_t *>(calloc(static_cast<size_t>(2 * MAX_DISKS_PER_SG), 1));
  if (seen == nullptr)
  {
    free(weights);
    return E_NOMEM;
  }
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr)
      continue;
    int w[2] = {d->quorumWeight[1], weights[i]};
    SetFigures *f[2] = {&cur, &nxt};
    for (int k = 0; k < 2; k++)
    {
      if (w[k] <= 0)
        continue;
      f[k]->size += w[k];
      if (d->status == InUse || d->status == Replacement)
      {
        int g = d->fgIndex;
        if (g >= 0 && g < MAX_DISKS_PER_SG && !seen[k * MAX_DISKS_PER_SG + g])
        {
          seen[k * MAX_DISKS_PER_SG + g] = 1;
          f[k]->groups++;
        }
      }
      else
        f[k]->other++;
      if (d->availability == DiskUnavailable)
        f[k]->unavailable++;
    }
  }
  free(seen);
  nxt.size += extra;
  cur.size += catQuorumWeight[1];
  LOGASSERT(rq <= nxt.size && wq <= nxt.size && (nxt.size == 0 || rq + wq > nxt.size));
  if (nxt.size == cur.size && rq == readQuorum[1] && wq == writeQuorum[1] && nxt.other >= cur.other &&
      nxt.unavailable >= cur.unavailable && nxt.groups <= cur.groups)
  {
    free(weights);
    return E_OK;
  }

  readQuorum[0] = readQuorum[1];
  readQuorum[1] = rq;
  writeQuorum[0] = writeQuorum[1];
  writeQuorum[1] = wq;
  catQuorumWeight[0] = catQuorumWeight[1];
  catQuorumWeight[1] = extra;
  for (int i = 0; i < nDisks; i++)
    if (SGDiskData *d = diskDataPP[i])
    {
      d->quorumWeight[0] = d->quorumWeight[1];
      d->quorumWeight[1] = weights[i];
    }
  free(weights);
  diskDataVersion++;
  configVersion++;
  descMigratePending = 1;
  err = writeSGDesc(sgP, SGDescKeepBothSets);
  if (err != E_OK)
    return err;
  return propagateSGDesc(sgP);
}

Errno StripeGroupDesc::propagateSGDesc(StripeGroup *sgP)
{
  if (descMigratePending == 0)
    return E_OK;
  configVersion++;
  Errno err = writeSGDesc(sgP, SGDescWriteReplicas);
  if (err != E_OK)
    return err;

  int nDisks = nDiskDataItems < MAX_DISKS_PER_SG ? nDiskDataItems : MAX_DISKS_PER_SG;
  DescIoMutex.acquire();
  int len = 0;
  err = encodeForIO(DescIoBufferP, &len);
  Errno *results =
    err == E_OK ? static_cast<Errno *>(calloc(static_cast<size_t>(nDisks > 0 ? nDisks : 1), sizeof(Errno))) : nullptr;
  if (err == E_OK && results == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    PropagateSGDescWork work(sgP, this, DescIoBufferP, len, results);
    work.init(0, nDisks, 0);
    (void)work.doit(DescWorkThreads, PropagateSGDescWorkerThread);  // the steps report through results
  }
  DescIoMutex.release();
  if (err != E_OK)
    return err;

  int firstBad = -1;
  for (int i = 0; i < nDisks && firstBad < 0; i++)
    if (results[i] != E_OK)
      firstBad = i;
  if (firstBad < 0)
  {
    free(results);
    configVersion++;
    descMigratePending = 0;
    return writeSGDesc(sgP, 0);
  }

  // Can the file system carry on without the disks that failed?
  uint8_t *marked = static_cast<uint8_t *>(calloc(MAX_DISKS_PER_SG, 1));
  if (marked == nullptr)
  {
    free(results);
    return E_NOMEM;
  }
  int nMarked = 0;
  for (int i = 0; i < nDisks; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr || (results[i] == E_OK && d->availability != DiskUnavailable) || d->status == NotInUse)
      continue;
    if (!(d->holdsMetadata || (d->holdsData && panicOnDiskFail != PanicOnMetadataDisksOnly)))
      continue;
    int g = d->fgIndex;
    if (g >= 0 && g < MAX_DISKS_PER_SG && !marked[g])
    {
      marked[g] = 1;
      nMarked++;
    }
  }
  free(marked);
  int limit = maxAllowedReplicas != 0 ? maxAllowedReplicas : inode0Addr.nValidDiskAddrs;
  if (panicOnDiskFail == 1 || nMarked >= limit)
  {
    err = results[firstBad];
    free(results);
    return err;
  }
  for (int i = 0; i < nDisks; i++)
  {
    SGDiskData *d = diskDataPP[i];
    if (d == nullptr || results[i] == E_OK)
      continue;
    if (d->availability == DiskAvailable)
      d->failureConfigVersion = configVersion;
    d->availability = DiskUnavailable;
    Disk *diskP = sgP->getDisk(i);
    if (diskP != nullptr && diskP->isOnline())
      (void)diskP->devClose(1, results[i]);  // the disk is down either way
  }
  free(results);
  diskDataVersion++;
  configVersion++;
  descMigratePending = 0;
  return writeSGDesc(sgP, 0);
}

Errno StripeGroupDesc::repairSGDesc(StripeGroup *sgP)
{
  sgP->descMutex.acquire();
  DescIoMutex.acquire();
  int len = 0;
  Errno first = encodeForIO(DescIoBufferP, &len);
  bool encoded = first == E_OK;
  for (int i = 0; encoded && i < nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    const SGDiskData *d = diskDataPP[i];
    if (d == nullptr || d->availability != DiskRecovering)
      continue;
    Disk *diskP = sgP->getDisk(i);
    Errno err = diskP != nullptr && diskP->isOnline() ? writeToOneDisk(diskP, DescIoBufferP, len) : E_NO_ONLINE_DISK;
    if (err != E_OK && first == E_OK)
      first = err;
  }
  DescIoMutex.release();
  sgP->descMutex.release();
  return first;
}

Errno StripeGroupDesc::ReadDiskDescForEio(Disk *diskP)
{
  errIoMutex.acquire();
  Errno err = errIoBufferP == nullptr
                ? E_NOMEM
                : diskP->doIO(DiskRead, diskP->diskIndex + 1, 1, 1, errIoBufferP,
                              static_cast<int>(errIoBufferP->getBufferType()), nullptr, nullptr, 0, DescIOFlags, 0, 1,
                              -1, 0);
  errIoMutex.release();
  return err;
}

Errno StripeGroupDesc::ReadDiskDesc(Disk *diskP)
{
  DescIoMutex.acquire();
  Errno err = DescIoBufferP == nullptr
                ? E_NOMEM
                : diskP->doIO(DiskRead, diskP->diskIndex + 1, 1, 1, DescIoBufferP,
                              static_cast<int>(DescIoBufferP->getBufferType()), nullptr, nullptr, 0, DescIOFlags, 0, 1,
                              -1, 0);
  DescIoMutex.release();
  return err;
}
