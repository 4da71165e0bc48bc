// Keeping the open log's replica set sound while disks fail, recover, are
// emptied or replaced: dropping replicas on unavailable disks after an I/O
// error, taking a replica out or putting one in (as an exact copy of the
// log as it is now), and migrating the log group to suitable disks with
// spare log files from the file system manager.
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/log/LogFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const int WaitMigrateStarted = 25 * 1024 + 2;  // "wait for migrate in progress"
const int WaitMigrateLogIO = 25 * 1024 + 3;    // "wait for physical log I/O done for migrate"

// Codes of the disk layer this file classifies.
const Errno E_NEW_REPLICA_FAILED = 229;
const Errno E_NO_DEVICE = 19;

// What is copied is the log's own bytes, checked when the log was opened.
Errno acceptLogBytes(char *, void *)
{
  return E_OK;
}

bool isRealAddr(const DiskAddr96 &a)
{
  return !a.isMarker() && !(a == *DiskAddr96::invalidDiskAddrP);
}

// A disk a log replica may stay on: in use or a replacement, and it holds
// metadata.
bool suitableForLog(const SGDiskData *d)
{
  return d != nullptr && (d->status == InUse || d->status == Replacement) && d->holdsMetadata != 0;
}

}  // namespace

Errno LogFile::handleIOError(int replica, Errno err, ErrorDetectedWhere where)
{
  int d = -1;
  if (replica >= 0)
    d = inodeAddr.extract(replica).getDiskNum() - 1;
  if (sgP->isPanicked() || err == E_SG_MOUNT_LOST)
    err = E_PANIC;
  else if (replica >= 0 && sgP->getDiskAvailability(d) != DiskUnavailable)
  {
    Errno answer = sgP->SGDiskFailed(1, &d, &err);
    err = E_DISK_UNAVAIL;
    if (answer != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, answer, E_DISK_UNAVAIL, 0);
      err = E_PANIC;
    }
  }
  if (err != E_DISK_UNAVAIL && err != E_DISK_NOT_OPEN)
    return err;
  for (;;)
  {
    int unavail = -1, avail = -1;
    for (int r = 0; r < inodeAddr.nValidDiskAddrs; r++)
      if (sgP->getDiskAvailability(inodeAddr.extract(r).getDiskNum() - 1) == DiskUnavailable)
        unavail = r;
      else
        avail = r;
    if (avail < 0)
      return E_DISK_UNAVAIL;
    if (unavail < 0)
      return E_OK;
    Errno rerr = removeReplica(inodeAddr.extract(unavail), where == errInodeRead ? updateInodeAddr : updateAllAddrs, 0);
    if (rerr != E_OK)
      return E_DISK_UNAVAIL;
  }
}

Errno LogFile::removeReplica(DiskAddr96 addr, UpdateWhat what, unsigned changeLogGroup)
{
  int i = -1;
  for (int r = inodeAddr.nValidDiskAddrs - 1; r >= 0 && i < 0; r--)
    if (inodeAddr.extract(r) == addr)
      i = r;
  if (changeLogGroup)
  {
    Errno err = sgP->SGChangeLogGroup(addr, *DiskAddr96::invalidDiskAddrP);
    if (err != E_OK)
      return err;
  }
  if (i >= 0)
  {
    nReplicas--;
    inodeAddr.remove(i);
    if (what != updateInodeAddr)
    {
      lfd0Addr.remove(i);
      partialAddr[0].remove(i);
      partialAddr[1].remove(i);
      for (int r = i; r + 1 < RepDiskAddr::MAX_REPLICAS; r++)
        replicaDataSectors[r] = replicaDataSectors[r + 1];
      for (int e = 0; e < nExtents; e++)
        extentTab[e].addr.remove(i);
    }
  }
  return E_OK;
}

Errno LogFile::newReplicaIOError(DiskAddr96 newAddr, Errno err)
{
  if (err != E_DISK_UNAVAIL && err != E_DISK_NOT_OPEN && err != E_NO_DEVICE && err != E_IO)
    return err;
  int d = newAddr.getDiskNum() - 1;
  if (sgP->getDiskAvailability(d) != DiskUnavailable)
  {
    Errno answer = sgP->SGDiskFailed(1, &d, &err);
    if (answer != E_OK)
    {
      sgP->SGPanic(__FILE__, __LINE__, answer, E_DISK_UNAVAIL, 0);
      return E_PANIC;
    }
  }
  return E_NEW_REPLICA_FAILED;
}

Errno LogFile::copyLogToReplica(const char *newInodeP, DiskAddr96 newAddr, int oldIndex)
{
  int S = sgP->sgDesc.dataBytesPerFullBlock / sectorSize;
  DiskAddr96 newLfd0, newPartial[2];
  calcLogFileDiskAddrs(newInodeP, &newLfd0, &newPartial[0], &newPartial[1]);
  DiskAddrContainer dac;
  dac.init(const_cast<Inode *>(reinterpret_cast<const Inode *>(newInodeP)), sgP);
  char *buf = dataOf(migBufferP);
  int bufSectors = migBufferP->getDataLen() / sectorSize;

  // The descriptors, unless the new replica already carries a later tail.
  Errno err = sgP->readDA(newLfd0, 1, migBufferP, 0);
  if (err != E_OK)
    return newReplicaIOError(newAddr, err);
  if (reinterpret_cast<const LogFileDescriptor *>(buf)->tailLsn.get() < descriptor.tailLsn.get())
  {
    err = sgP->readRepDA(lfd0Addr, 2, migBufferP, 0, acceptLogBytes, nullptr);
    if (err != E_OK)
      return err;
    err = sgP->writeDA(newLfd0, 2, migBufferP, 0);
    if (err != E_OK)
      return newReplicaIOError(newAddr, err);
  }
  for (int k = 0; k < 2; k++)
  {
    err = sgP->readRepDA(partialAddr[k], 1, migBufferP, 0, acceptLogBytes, nullptr);
    if (err != E_OK)
      return err;
    err = sgP->writeDA(newPartial[k], 1, migBufferP, 0);
    if (err != E_OK)
      return newReplicaIOError(newAddr, err);
  }
  for (int e = 0; e < nExtents; e++)
  {
    int n = extentTab[e].nSectors;
    if (n == 0)
      continue;
    RepDiskAddr from = extentTab[e].addr;
    DiskAddr96 to = dac[e];
    LOGASSERT_TEXT(isRealAddr(to), "da != NULL_DISKADDR");
    to.setSector(to.getSector() + static_cast<uint64_t>(S - n));
    while (n > 0)
    {
      int c = n < bufSectors ? n : bufSectors;
      err = sgP->readRepDA(from, c, migBufferP, 0, acceptLogBytes, nullptr);
      if (err != E_OK)
        return err;
      err = sgP->writeDA(to, c, migBufferP, 0);
      if (err != E_OK)
        return newReplicaIOError(newAddr, err);
      from.incSectorAddress(c);
      to.setSector(to.getSector() + static_cast<uint64_t>(c));
      n -= c;
    }
  }
  // The in-memory descriptor as both copies: the new descriptor address
  // stands in lfd0Addr for the write.
  int idx = oldIndex;
  DiskAddr96 saved;
  if (idx < 0)
  {
    lfd0Addr.append(newLfd0);
    idx = lfd0Addr.nValidDiskAddrs - 1;
  }
  else
  {
    saved = lfd0Addr.extract(idx);
    lfd0Addr.replace(idx, newLfd0);
  }
  for (int copy = 0; copy < 2 && err == E_OK; copy++)
    err = writeLogFileDescriptor(&descriptor, idx, copy);
  if (oldIndex < 0)
    lfd0Addr.remove(idx);
  else
    lfd0Addr.replace(idx, saved);
  return err == E_OK ? E_OK : newReplicaIOError(newAddr, err);
}

Errno LogFile::repairReplica(DiskAddr96 oldAddr, DiskAddr96 newAddr, UpdateWhat what, unsigned changeLogGroup)
{
  LOGASSERT_TEXT((state == lfOpenForAppend && migrateInProgress &&
                  !(setTailInProgress || writebehindLogIOInProgress)) ||
                   state == lfInTransition,
                 "(state == lfOpenForAppend && migrateInProgress && !(setTailInProgress || "
                 "writebehindLogIOInProgress)) || state == lfInTransition");
  int oldIndex = -1;
  bool replace = isRealAddr(oldAddr);
  sgP->descMutex.acquire();
  if (replace)
  {
    LOGASSERT_TEXT(changeLogGroup, "changeLogGroup");
    for (int r = inodeAddr.nValidDiskAddrs - 1; r >= 0 && oldIndex < 0; r--)
      if (inodeAddr.extract(r) == oldAddr)
        oldIndex = r;
  }
  sgP->descMutex.release();
  if (replace && oldIndex < 0)
    return E_CONFIGCHANGE;
  if (!replace && inodeAddr.nValidDiskAddrs >= RepDiskAddr::MAX_REPLICAS)
    return E_CONFIGCHANGE;

  int S = sgP->sgDesc.dataBytesPerFullBlock / sectorSize;
  int I = sgP->sgDesc.inodeSize / sectorSize;
  char *inodeCopyP = nullptr;
  int64_t nBlocks = 0;
  if (what != updateInodeAddr)
  {
    LOGASSERT_TEXT(migBufferP != nullptr, "migBufferP != __null");
    Errno err = sgP->readDA(newAddr, I, migBufferP, 0);
    if (err != E_OK)
      return newReplicaIOError(newAddr, err);
    inodeCopyP = static_cast<char *>(malloc(static_cast<size_t>(sgP->sgDesc.inodeSize)));
    if (inodeCopyP == nullptr)
      return E_NOMEM;
    memcpy(inodeCopyP, dataOf(migBufferP), static_cast<size_t>(sgP->sgDesc.inodeSize));
    if (!logInodeAcceptable(inodeCopyP, newAddr, &nBlocks) || nBlocks < nExtents)
    {
      free(inodeCopyP);
      return E_INVAL;
    }
    if (what == updateAndCopy)
    {
      err = copyLogToReplica(inodeCopyP, newAddr, oldIndex);
      if (err != E_OK)
      {
        free(inodeCopyP);
        return err;
      }
    }
  }
  if (changeLogGroup)
  {
    Errno err = sgP->SGChangeLogGroup(oldAddr, newAddr);
    if (err != E_OK)
    {
      free(inodeCopyP);
      return err;
    }
  }
  if (oldIndex < 0)
    inodeAddr.append(newAddr);
  else
    inodeAddr.replace(oldIndex, newAddr);
  if (what != updateInodeAddr)
  {
    DiskAddr96 d0, p0, p1;
    calcLogFileDiskAddrs(inodeCopyP, &d0, &p0, &p1);
    int dataSectors = static_cast<int>(nBlocks) * S - I - 4;
    DiskAddrContainer dac;
    dac.init(reinterpret_cast<Inode *>(inodeCopyP), sgP);
    if (oldIndex < 0)
    {
      lfd0Addr.append(d0);
      partialAddr[0].append(p0);
      partialAddr[1].append(p1);
      replicaDataSectors[nReplicas] = dataSectors;
      nReplicas++;
    }
    else
    {
      lfd0Addr.replace(oldIndex, d0);
      partialAddr[0].replace(oldIndex, p0);
      partialAddr[1].replace(oldIndex, p1);
      replicaDataSectors[oldIndex] = dataSectors;
    }
    for (int e = 0; e < nExtents; e++)
    {
      DiskAddr96 da = dac[e];
      LOGASSERT_TEXT(isRealAddr(da), "da != NULL_DISKADDR");
      da.setSector(da.getSector() + static_cast<uint64_t>(S - extentTab[e].nSectors));
      if (oldIndex < 0)
        extentTab[e].addr.append(da);
      else
        extentTab[e].addr.replace(oldIndex, da);
    }
  }
  else if (oldIndex < 0)
    nReplicas++;
  free(inodeCopyP);
  return E_OK;
}

Errno LogFile::migrate()
{
  LOGASSERT_TEXT(state == lfOpenForAppend, "state == lfOpenForAppend");
  mutex.acquire();
  while (migrateStarted)
    (void)migrateCond.wait(WaitMigrateStarted, "wait for migrate in progress");
  migrateStarted = true;
  LOGASSERT_TEXT(migrateInProgress == false, "migrateInProgress == false");
  while (setTailInProgress || writebehindLogIOInProgress)
    (void)noLogIOInProgressCond.wait(WaitMigrateLogIO, "wait for physical log I/O done for migrate");
  migrateInProgress = true;
  bool noSpare = false;
  int target = sgP->sgDesc.defaultMetadataReplicas;
  Errno result = E_OK;
  auto inOpenLog = [this](const DiskAddr96 &a) {
    for (int i = 0; i < inodeAddr.nValidDiskAddrs; i++)
      if (inodeAddr.extract(i) == a)
        return true;
    return false;
  };
  for (;;)
  {
    RepDiskAddr assigned = sgP->assignedLogGroupAddr();
    DiskAddr96 keep[RepDiskAddr::MAX_REPLICAS], move[RepDiskAddr::MAX_REPLICAS], rebuild[RepDiskAddr::MAX_REPLICAS];
    int nKeep = 0, nMove = 0, nRebuild = 0, nReachable = 0;
    int keptGroups[RepDiskAddr::MAX_REPLICAS];
    sgP->descMutex.acquire();
    uint32_t version = sgP->getLatestFailureConfigVersionM(assigned);
    for (int r = 0; r < assigned.nValidDiskAddrs; r++)
    {
      DiskAddr96 a = assigned.extract(r);
      const SGDiskData *d = a.isMarker() ? nullptr : sgP->sgDesc.getDiskData(a.getDiskNum());
      bool newGroup = true;
      for (int k = 0; d != nullptr && k < nKeep; k++)
        newGroup = newGroup && keptGroups[k] != d->failureGroupId;
      if (suitableForLog(d) && newGroup && nKeep < target)
      {
        keptGroups[nKeep] = d->failureGroupId;
        keep[nKeep++] = a;
        if (d->availability != DiskUnavailable)
          nReachable++;
        if (d->availability == DiskRecovering &&
            (static_cast<uint32_t>(d->failureConfigVersion) != version || version == 0) && !inOpenLog(a))
          rebuild[nRebuild++] = a;
      }
      else
        move[nMove++] = a;
    }
    sgP->descMutex.release();

    bool finish = false;
    if (nRebuild > 0)
      result = repairReplica(*DiskAddr96::invalidDiskAddrP, rebuild[0], updateAndCopy, 0);
    else if (nKeep >= target && nMove > 0)
      result = removeReplica(move[0], updateAndCopy, 1);
    else if (noSpare)
    {
      if (nKeep == 0)
      {
        result = E_NO_LOG_AVAIL;
        finish = true;
      }
      else if (nMove == 0)
        finish = true;
      else
        result = removeReplica(move[0], updateAndCopy, 1);
    }
    else if (nMove == 0 && nKeep >= target)
      finish = true;
    else if (nMove > 0 && !inOpenLog(move[0]))
    {
      // The replica to move already left the open log (an I/O error
      // dropped it): it cannot be copied, so it only leaves the group, and
      // the next cycle adds a replica in its place.  Replacing it would
      // fail the same way in every cycle.
      result = removeReplica(move[0], updateAndCopy, 1);
    }
    else
    {
      DiskAddr96 old = nMove > 0 ? move[0] : *DiskAddr96::invalidDiskAddrP;
      migrateInProgress = false;
      migrateCond.broadcast(E_OK);
      mutex.release();
      DiskAddr96 spare = *DiskAddr96::invalidDiskAddrP;
      Errno err = sgP->SGGetSpareLogFile(SpareMayCreate | (nReachable > 0 ? SpareMayBeUnavailable : 0), old, &spare);
      mutex.acquire();
      LOGASSERT_TEXT(migrateInProgress == false, "migrateInProgress == false");
      while (setTailInProgress || writebehindLogIOInProgress)
        (void)noLogIOInProgressCond.wait(WaitMigrateLogIO, "wait for physical log I/O done for migrate");
      migrateInProgress = true;
      // The manager no longer counts old in the group: a disk deleted as
      // lost took its file away.  It leaves this log too (the manager finds
      // that change made), and the next cycle adds a spare in its place.
      if (err == E_CONFIGCHANGE)
        result = isRealAddr(old) ? removeReplica(old, updateAndCopy, 1) : E_CONFIGCHANGE;
      // The manager answers a spare it does not have with no address.
      else if (err == E_NO_LOG_AVAIL || (err == E_OK && !isRealAddr(spare)))
      {
        noSpare = true;
        result = E_OK;
      }
      else if (err != E_OK)
        result = err;
      else
      {
        if (sgP->getDiskAvailability(spare.getDiskNum() - 1) == DiskUnavailable)
        {
          // The spare joins the group uncopied; a later cycle rebuilds it
          // once its disk recovers.
          if (isRealAddr(old))
          {
            err = removeReplica(old, updateAndCopy, 0);
            LOGASSERT_TEXT(err == E_OK, "err == E_OK");
          }
          result = sgP->SGChangeLogGroup(old, spare);
        }
        else
          result = repairReplica(old, spare, updateAndCopy, 1);
        if (result != E_OK)
          (void)sgP->SGReleaseSpareLogFile(spare);
      }
    }
    if (finish)
      break;
    if (result != E_OK && result != E_CONFIGCHANGE && result != E_NEW_REPLICA_FAILED)
      break;
  }
  migrateStarted = migrateInProgress = false;
  migrateCond.broadcast(E_OK);
  mutex.release();
  return result;
}

Errno StripeGroup::migrateLog()
{
  LogFile *lfP = logFileP.get();
  if (lfP == nullptr || lfP->state != LogFile::lfOpenForAppend)
    return E_OK;
  return lfP->migrate();
}
