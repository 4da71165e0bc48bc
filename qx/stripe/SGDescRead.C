// Reading the file system descriptor by quorum: one replica from the
// descriptor area of one disk, the per-name records of one quorum read
// (each disk is fenced once and read once per evaluation pass), and the
// evaluation of the replica set that a candidate descriptor describes.
//
// Every replica weight exists for the replica set in force (element 0)
// and for the set a migration introduces (element 1); a quorum is met only
// when it is met in both.
#include <new>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/diskdescr.h"
#include "qx/disk/Fencing.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/SGDescRead.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

const char *const CatalogReplicaName = "catalog";
const char *const CatalogReplicaDriverType = "Pseudo DriverType for Desc in Catalog Dir";

namespace {

const Errno E_CONFIG_INCONSISTENT = 215;
const Errno E_BLOCK_TOO_LARGE = 323;
const Errno E_NO_REMOTE_SERVICE = 671;
const Errno E_DISK_UNAVAILABLE = 217;
const int ReadDescIOFlags = IOF_ERROR_PATH | IOF_HISTORY;

void notADescriptor(int requester)
{
  (void)eprintf(requester, SGMsgSet, 1, "Incompatible file system descriptor version or not formatted.\n");
}

// Results of a replica read that only say the disk cannot be reached now.
bool unreachable(Errno e)
{
  return e == E_NOENT || e == E_IO || e == E_NODEV || e == E_DISK_NOT_OPEN || e == E_DISK_UNAVAILABLE;
}

bool passedOver(Errno e)
{
  return unreachable(e) || e == E_NO_REMOTE_SERVICE;
}

// What is wrong with the data of the disk a replica could not be read
// from, by the check that refused it: the open's check of the disk's own
// descriptor, then the file system descriptor's.
void replicaProblem(int requester, const char *disk, Errno e, bool atOpen)
{
  const char *what = nullptr;
  if (atOpen && e == E_DESC_INVALID)
    what = "Disk %s has no valid disk descriptor: it is empty, cut short, damaged or not formatted.\n";
  else if (atOpen && e == E_IO)
    what = "Disk %s could not be read: it ends before its descriptors, or its device failed.\n";
  else if (e == E_SGDESC_NOTFMT)
    what = "Disk %s holds no file system descriptor.\n";
  else if (e == E_SGDESC_VERSION)
    what = "The file system descriptor on disk %s is of a format this system cannot read.\n";
  else if (e == E_INVAL)
    what = "The file system descriptor on disk %s is damaged.\n";
  if (e != E_OK && what != nullptr)
    (void)eprintf(requester, 0, 0, what, disk);
}

// A replica of another file system (another id) found where the
// descriptor read from disk `fromP` lists a disk of its own: named, never
// counted as a replica of it.
bool foreignReplica(int requester, const char *disk, const DiskUID &replicaUid, const char *fromP,
                    const StripeGroupDesc &desc)
{
  if (replicaUid.word[0] == desc.uid.word[0] && replicaUid.word[1] == desc.uid.word[1])
    return false;
  char its[32], want[32];
  replicaUid.asString(its, sizeof its);
  desc.uid.asString(want, sizeof want);
  (void)eprintf(requester, 0, 0,
                "Disk %s belongs to another file system: its descriptor is of file system id %s, the one read "
                "from disk %s of %s.\n",
                disk, its, fromP, want);
  return true;
}

bool meets(const int have[2], const int16_t want[2])
{
  return have[0] >= want[0] && have[1] >= want[1];
}

// Moves the contents of src into dst (emptied first); src is left empty.
void takeOver(StripeGroupDesc *dst, StripeGroupDesc *src)
{
  int32_t onDisk = dst->configVersionOnDisk;
  dst->recycle();
  memcpy(static_cast<void *>(dst), static_cast<const void *>(src), sizeof(StripeGroupDesc));
  memset(static_cast<void *>(src), 0, sizeof(StripeGroupDesc));
  dst->configVersionOnDisk = onDisk;
}

}  // namespace

Errno StripeGroupDesc::readFromOneDisk(Disk *diskP, int requester, StripeGroup *sgP)
{
  int s = diskP->getSectorSize();
  int h = (SGDescHeaderSize + s - 1) / s;
  DescIoMutex.acquire();
  Buffer *bufP = DescIoBufferP;
  Errno err = E_OK;
  int64_t start = diskP->descAreaStart;
  int64_t areaSectors = diskP->descAreaSectors;
  int64_t bufLen = bufP != nullptr ? bufP->getDataLen() : 0;
  const SGDescHeader *hdr = nullptr;
  int64_t n = 0;
  uint32_t total = 0;
  bool foreign = false;
  if (bufP == nullptr)
  {
    err = E_NOMEM;
    goto out;
  }
  if (start <= 0 || areaSectors < 0 || areaSectors < h || static_cast<int64_t>(h) * s > bufLen)
  {
    err = E_INVAL;
    goto out;
  }
  err = diskP->doIO(DiskRead, diskP->diskIndex + 1, start, h, bufP, static_cast<int>(bufP->getBufferType()), nullptr,
                    nullptr, 0, ReadDescIOFlags, 0, 1, -1, 0);
  if (err != E_OK)
    goto out;
  hdr = reinterpret_cast<const SGDescHeader *>(dataOf(bufP));
  if (hdr->magic.get() != SGDescMagic || static_cast<int>(hdr->sectorSize.get()) != s)
  {
    notADescriptor(requester);
    err = hdr->magic.get() == SGDescMagic ? E_SGDESC_VERSION : E_SGDESC_NOTFMT;
    goto out;
  }
  if (static_cast<int32_t>(hdr->curFmtVersion.get()) < SGDescMinVersion ||
      static_cast<int32_t>(hdr->curFmtVersion.get()) > SGDescMaxVersion)
  {
    notADescriptor(requester);
    err = E_SGDESC_VERSION;
    goto out;
  }
  // The header's size is the disk's word: it must fit both the area and
  // the buffer before anything is read past the header.
  total = hdr->totalSize.get();
  n = (static_cast<int64_t>(total) + s - 1) / s;
  if (total < static_cast<uint32_t>(SGDescHeaderSize) || n > areaSectors || n * s > bufLen)
  {
    err = E_INVAL;
    goto out;
  }
  err = diskP->doIO(DiskRead, diskP->diskIndex + 1, start, static_cast<int>(n), bufP,
                    static_cast<int>(bufP->getBufferType()), nullptr, nullptr, 0, ReadDescIOFlags, 0, 1, -1, 0);
  if (err != E_OK)
    goto out;
  err = readFromBuf(dataOf(bufP), static_cast<int>(total), nullptr, requester, sgP);
  if (err != E_OK)
    goto out;
  if (sgP != nullptr && sgP->sgDesc.sgdNameP != nullptr && sgdNameP != nullptr && sgdNameP[0] != '\0' &&
      sgP->sgDesc.sgnameChgInProgress == 0 && this != &sgP->sgDesc)
  {
    size_t len = strlen(sgdNameP) + 1;
    if (strncmp(sgP->sgDesc.sgdNameP, sgdNameP, len) != 0)
    {
      notADescriptor(requester);
      (void)eprintf(requester, 0, 0, "Disk %s holds the descriptor of file system %s, not of %s.\n",
                    diskP->getName(), sgdNameP, sgP->sgDesc.sgdNameP);
      err = E_SGDESC_NOTFMT;
      foreign = true;
    }
  }
out:
  DescIoMutex.release();
  if (!foreign)
    replicaProblem(requester, diskP->getName(), err, false);
  return err;
}

// ---- DescReadResult and DescReadList

DescReadResult::DescReadResult(const char *name, Errno *errP)
{
  nameP = strdup(name);
  if (nameP == nullptr)
    *errP = E_NOMEM;
}

DescReadResult::~DescReadResult()
{
  free(nameP);
}

Errno DescReadResult::read(StripeGroupDesc *descP, const char *driverType, int sectorSize, StripeGroup *sgP,
                           int requester)
{
  if (strcmp(driverType, CatalogReplicaDriverType) == 0)
  {
    readResult = E_NOENT;
    return readResult;
  }
  Disk *diskP = nullptr;
  bool temporary = false;
  int idx = sgP != nullptr ? sgP->getDiskIndex(nameP) : -1;
  if (idx >= 0 && sgP->getDisk(idx)->isOnline())
    diskP = sgP->getDisk(idx);
  else
  {
    Errno err = E_OK;
    diskP = new Disk(nameP, driverType, sectorSize, nullptr, -1, &err, requester, ftUnknown);
    if (diskP == nullptr || err != E_OK)
    {
      delete diskP;
      readResult = diskP == nullptr ? E_NOMEM : err;
      return readResult;
    }
    temporary = true;
    int flags = DOPEN_READ_DESC | DOPEN_QUIET | ((openFlags & DescReadWaitForServers) ? DOPEN_WAIT_SERVER : 0);
    err = diskP->devOpen(sgP, flags, StripeGroupDesc::DescIoBufferP, nullptr, &StripeGroupDesc::DescIoMutex);
    if (err != E_OK)
    {
      if (diskP->refusedByHold)
      {
        char line[256];
        diskP->heldByText(line, sizeof line);
        (void)eprintf(requester, 0, 0, "%s", line);
      }
      delete diskP;
      replicaProblem(requester, nameP, err, true);
      readResult = err;
      return readResult;
    }
  }
  readResult = descP->readFromOneDisk(diskP, requester, sgP);
  if (readResult == E_OK)
  {
    configVersion = static_cast<uint32_t>(descP->configVersion);
    fsUid = descP->uid;
  }
  if (temporary)
  {
    (void)diskP->devClose(0, E_OK);
    delete diskP;
  }
  return readResult;
}

DescReadList::~DescReadList()
{
  while (firstP != nullptr)
  {
    DescReadResult *nextP = firstP->nextP;
    delete firstP;
    firstP = nextP;
  }
}

DescReadResult *DescReadList::find(const char *name) const
{
  for (DescReadResult *r = firstP; r != nullptr; r = r->nextP)
    if (strcmp(r->nameP, name) == 0)
      return r;
  return nullptr;
}

Errno DescReadList::findOrAdd(const char *name, DescReadResult **rPP)
{
  DescReadResult *r = find(name);
  if (r == nullptr)
  {
    Errno err = E_OK;
    r = new (std::nothrow) DescReadResult(name, &err);
    if (r == nullptr || err != E_OK)
    {
      delete r;
      return E_NOMEM;
    }
    r->openFlags = openFlags;
    r->nextP = firstP;
    firstP = r;
  }
  *rPP = r;
  return E_OK;
}

Errno DescReadList::fenceDone(const char *name)
{
  DescReadResult *r = nullptr;
  Errno err = findOrAdd(name, &r);
  if (err == E_OK)
    r->fenced = true;
  return err;
}

bool DescReadList::isFenced(const char *name) const
{
  DescReadResult *r = find(name);
  return r != nullptr && r->fenced;
}

Errno DescReadList::fenceRes(const char *name, Errno result)
{
  DescReadResult *r = nullptr;
  Errno err = findOrAdd(name, &r);
  if (err == E_OK)
    r->fenceResult = result;
  return err;
}

void DescReadList::UpdatefenceRes(StripeGroup *sgP)
{
  StripeGroupDesc &d = sgP->sgDesc;
  for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
  {
    SGDiskData *rec = d.diskDataPP[i];
    if (rec == nullptr || rec->devNameHintP == nullptr)
      continue;
    DescReadResult *r = find(rec->devNameHintP);
    if (r != nullptr)
      rec->isFenced = r->fenced && r->fenceResult == E_OK ? 1 : 0;
  }
}

void DescReadList::discardReadResults()
{
  for (DescReadResult *r = firstP; r != nullptr; r = r->nextP)
    r->readThisPass = false;
}

Errno DescReadList::read(StripeGroupDesc *descP, const char *name, const char *driverType, int sectorSize,
                         DescReadResult **rPP)
{
  DescReadResult *r = nullptr;
  Errno err = findOrAdd(name, &r);
  if (err != E_OK)
    return err;
  if (!r->fenced && strcmp(driverType, CatalogReplicaDriverType) != 0)
  {
    Disklist *dl = new (std::nothrow) Disklist;
    if (dl == nullptr)
      return E_NOMEM;
    (void)dl->add(r->nameP, Disk::driverType2val(driverType));
    NodeAddr mgr = sgP != nullptr ? sgServices.getMgrAddr(sgP) : NodeAddr();
    dl->unfence.NoNodes = 0;
    if (mgr != NodeAddr())
    {
      dl->unfence.NodeAddrs[0] = mgr;
      dl->unfence.NoNodes = 1;
    }
    err = FenceDisk(dl, sgP, 0);
    r->fenced = true;
    r->fenceResult = dl->results[0];
    delete dl;
    if (err != E_OK)
      return err;
  }
  if (r->readThisPass)
  {
    if (r->readResult == E_OK)
      descP->configVersion = static_cast<int32_t>(r->configVersion);
    cached = true;
  }
  else
  {
    (void)r->read(descP, driverType, sectorSize, sgP, requester);
    r->readThisPass = true;
    cached = false;
  }
  *rPP = r;
  return r->readResult;
}

// ---- The quorum read

Errno StripeGroupDesc::readSGDesc(int nSeeds, const SeedDiskInfo *seeds, StripeGroup *sgP, unsigned readAll,
                                  int flags, int *statusP, int requester)
{
  DescReadList list(sgP, requester, (flags & DescReadWaitForServersFlag) ? DescReadWaitForServers : 0);
  recycle();
  if (nSeeds < 0 || nSeeds > MaxFenceDisks)
    return E_INVAL;

  // Fence the failed nodes from every seed, let the live ones in.
  Disklist *dl = new (std::nothrow) Disklist;
  if (dl == nullptr)
    return E_NOMEM;
  for (int i = 0; i < nSeeds; i++)
    if (seeds[i].name != nullptr)
      (void)dl->add(seeds[i].name, Disk::driverType2val(seeds[i].driverType));
  dl->unfence.NoNodes = FenceListLiveNodes;
  Errno err = FenceDisk(dl, sgP, 0);
  for (int k = 0; k < dl->ndisks && err == E_OK; k++)
  {
    Errno e1 = list.fenceDone(dl->names[k]);
    Errno e2 = list.fenceRes(dl->names[k], dl->results[k]);
    if (e1 != E_OK || e2 != E_OK)
      err = E_NOMEM;
  }
  delete dl;
  if (err != E_OK)
    return err;

  StripeGroupDesc *scratchP = new (std::nothrow) StripeGroupDesc;
  if (scratchP == nullptr)
    return E_NOMEM;
  Errno lastErr = E_OK;
  bool unavailableCause = false;
  bool seedUnreachable = false;
  uint32_t highest = 0;
  bool overrideSaid = false;

  for (int c = -1; c < nSeeds; c++)
  {
    const char *cname = c < 0 ? CatalogReplicaName : seeds[c].name;
    if (cname == nullptr)
      continue;
    const char *ctype = c < 0 ? CatalogReplicaDriverType : seeds[c].driverType;
    int css = c < 0 ? 512 : seeds[c].sectorSize;
    recycle();
    DescReadResult *startP = nullptr;
    Errno e = list.read(this, cname, ctype, css, &startP);
    // The disk the descriptor in evaluation was read from.
    std::string from = cname;
    if (e == E_CONFIG_INCONSISTENT || e == E_BLOCK_TOO_LARGE)
    {
      recycle();
      delete scratchP;
      return e;
    }
    if (passedOver(e))
    {
      if (c >= 0)
        seedUnreachable = true;
      continue;
    }
    if (e != E_OK)
    {
      lastErr = e;
      continue;
    }

    int seen[2], same[2], excluded[2], available[2];
    int differ, nUnreachable, nFailed;
  evaluate:
    if (static_cast<uint32_t>(configVersion) > highest)
      highest = static_cast<uint32_t>(configVersion);
    seen[0] = seen[1] = same[0] = same[1] = excluded[0] = excluded[1] = available[0] = available[1] = 0;
    differ = nUnreachable = nFailed = 0;
    if (nDiskDataItems >= 0 && (readAll || readQuorum[0] > 0 || readQuorum[1] > 0))
    {
      int nDisks = nDiskDataItems < MAX_DISKS_PER_SG ? nDiskDataItems : MAX_DISKS_PER_SG;
      for (int j = -1; j < nDisks; j++)
      {
        const SGDiskData *d = j >= 0 ? diskDataPP[j] : nullptr;
        if (j >= 0 && (d == nullptr || d->status == NotInUse))
          continue;
        const int16_t *w = j < 0 ? catQuorumWeight : d->quorumWeight;
        if (w[0] + w[1] == 0)
          continue;
        const char *name = j < 0 ? CatalogReplicaName : d->devNameHintP;
        const char *type = j < 0 ? CatalogReplicaDriverType : d->driverTypeP;
        if (name == nullptr || type == nullptr)
        {
          nFailed++;
          continue;
        }
        if (j >= 0 && sgP != nullptr && sgP->isDiskExcluded(name))
        {
          excluded[0] += w[0];
          excluded[1] += w[1];
          if (!overrideSaid)
            consprintf(stdout, CatGets(SGMsgSet, 97, "The file system descriptor quorum has been overridden.\n"));
          overrideSaid = true;
          consprintf(stdout, CatGets(SGMsgSet, 98, "The descriptor replica on disk %s has been excluded.\n"), name);
          continue;
        }
        available[0] += w[0];
        available[1] += w[1];
        int ss = j < 0 ? 512 : (d->pSectorSize > 0 ? d->pSectorSize : sectorSize);
        scratchP->recycle();
        DescReadResult *rP = nullptr;
        Errno re = list.read(scratchP, name, type, ss, &rP);
        bool cachedRead = list.lastReadWasCached();
        if (re == E_OK && rP != nullptr && foreignReplica(requester, name, rP->fsUid, from.c_str(), *this))
        {
          nFailed++;
          lastErr = E_SGDESC_NOTFMT;
        }
        else if (re == E_OK)
        {
          if (static_cast<uint32_t>(scratchP->configVersion) > static_cast<uint32_t>(configVersion) && !cachedRead)
          {
            from = name;
            takeOver(this, scratchP);
            startP = rP;
            goto evaluate;
          }
          if (scratchP->configVersion != 0 &&
              static_cast<uint32_t>(scratchP->configVersion) <= static_cast<uint32_t>(configVersion))
          {
            seen[0] += w[0];
            seen[1] += w[1];
            if (scratchP->configVersion == configVersion)
            {
              same[0] += w[0];
              same[1] += w[1];
              if (!cachedRead && !(*scratchP == *this))
                differ++;
            }
          }
        }
        else if (unreachable(re))
          nUnreachable++;
        else
          nFailed++;
        if (!readAll && meets(seen, readQuorum))
          break;
      }
    }
    scratchP->recycle();
    if (seen[0] + seen[1] > 0 && seen[0] >= available[0] && seen[1] >= available[1])
      for (int k = 0; k < 2; k++)
      {
        seen[k] += excluded[k];
        same[k] += excluded[k];
      }
    if (sgP != nullptr && sgServices.isRestrictedMount(sgP))
    {
      bool low = false;
      for (int k = 0; k < 2; k++)
        if (seen[k] >= 1 && seen[k] < readQuorum[k])
          low = true;
      if (low)
      {
        (void)eprintf(requester, SGMsgSet, 81, "Restricted mount using only available file system descriptor.\n");
        if (!overrideSaid)
          consprintf(stdout, CatGets(SGMsgSet, 97, "The file system descriptor quorum has been overridden.\n"));
        overrideSaid = true;
        for (int k = 0; k < 2; k++)
          if (seen[k] < readQuorum[k])
            seen[k] = readQuorum[k];
      }
    }
    if (meets(seen, readQuorum))
    {
      configVersionOnDisk = configVersion;
      if (statusP != nullptr)
      {
        int st = 0;
        if (!readAll || nUnreachable > 0 || nFailed > 0)
          st |= DescReadNotAll;
        if (same[0] < writeQuorum[0] || same[1] < writeQuorum[1])
          st |= DescReadStale;
        if (differ > 0)
          st |= DescReadDiffers;
        *statusP = st;
      }
      delete scratchP;
      // Fence the failed nodes from every disk in use that this read has
      // not fenced yet.
      Disklist *all = new (std::nothrow) Disklist;
      if (all == nullptr)
        return E_NOMEM;
      for (int j = 0; j < nDiskDataItems && j < MAX_DISKS_PER_SG; j++)
      {
        const SGDiskData *d = diskDataPP[j];
        if (d == nullptr || d->status == NotInUse || d->devNameHintP == nullptr || d->driverTypeP == nullptr ||
            list.isFenced(d->devNameHintP) || (sgP != nullptr && sgP->isDiskExcluded(d->devNameHintP)))
          continue;
        (void)all->add(d->devNameHintP, Disk::driverType2val(d->driverTypeP));
      }
      all->unfence.NoNodes = FenceListLiveNodes;
      err = FenceDisk(all, sgP, 0);
      for (int k = 0; k < all->ndisks; k++)
        if (list.fenceDone(all->names[k]) != E_OK || list.fenceRes(all->names[k], all->results[k]) != E_OK)
          err = err != E_OK ? err : E_NOMEM;
      delete all;
      if (sgP != nullptr)
        list.UpdatefenceRes(sgP);
      return err;
    }
    (void)startP;
    if (seen[0] + nUnreachable >= readQuorum[0] && seen[1] + nUnreachable >= readQuorum[1] &&
        highest <= static_cast<uint32_t>(configVersion))
      unavailableCause = true;
    recycle();
    list.discardReadResults();
  }
  delete scratchP;
  recycle();
  (void)eprintf(requester, SGMsgSet, 4, "Failed to read a file system descriptor.\n");
  if (unavailableCause)
    return E_NO_REPLICA;
  if (lastErr != E_OK)
    return lastErr;
  // Every seed was out of reach: too many disks are unavailable.
  return seedUnreachable ? E_NO_REPLICA : E_IO;
}

Errno StripeGroupDesc::rereadSGDesc(StripeGroup *sgP, unsigned readAll, int flags, int *statusP, int requester)
{
  StripeGroupDesc &d = sgP->sgDesc;
  int nDisks = d.nDiskDataItems < 0 ? 0 : d.nDiskDataItems > MAX_DISKS_PER_SG ? MAX_DISKS_PER_SG : d.nDiskDataItems;
  SeedDiskInfo *seeds = static_cast<SeedDiskInfo *>(calloc(static_cast<size_t>(nDisks > 0 ? nDisks : 1),
                                                           sizeof(SeedDiskInfo)));
  char **names = static_cast<char **>(calloc(static_cast<size_t>(nDisks > 0 ? nDisks : 1), 2 * sizeof(char *)));
  if (seeds == nullptr || names == nullptr)
  {
    free(seeds);
    free(names);
    return E_NOMEM;
  }
  // The seeds are copies: the read empties the descriptor they come from
  // when this is the stripe group's own.
  int n = 0;
  Errno err = E_OK;
  for (int i = 0; i < nDisks && err == E_OK; i++)
  {
    const SGDiskData *r = d.diskDataPP[i];
    if (r == nullptr || r->devNameHintP == nullptr || r->driverTypeP == nullptr || sgP->isDiskExcluded(r->devNameHintP))
      continue;
    names[2 * n] = strdup(r->devNameHintP);
    names[2 * n + 1] = strdup(r->driverTypeP);
    if (names[2 * n] == nullptr || names[2 * n + 1] == nullptr)
      err = E_NOMEM;
    seeds[n].name = names[2 * n];
    seeds[n].driverType = names[2 * n + 1];
    seeds[n].sectorSize = r->pSectorSize > 0 ? r->pSectorSize : d.sectorSize;
    n++;
  }
  if (err == E_OK)
    err = readSGDesc(n, seeds, sgP, readAll, flags, statusP, requester);
  for (int i = 0; i < 2 * n; i++)
    free(names[i]);
  free(names);
  free(seeds);
  return err;
}
