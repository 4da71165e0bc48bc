// The Disk objects of descriptor slots that appear or come back in a newer
// descriptor, and the disks the mount options exclude.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const char *withoutDevPrefix(const char *name)
{
  return strncmp(name, "/dev/", 5) == 0 ? name + 5 : name;
}

}  // namespace

bool StripeGroup::isDiskExcluded(const char *diskName) const
{
  if (diskName == nullptr || exclDisksPP.get() == nullptr)
    return false;
  const char *name = withoutDevPrefix(diskName);
  char **names = exclDisksPP.get();
  for (int i = 0; i < nExclDisks; i++)
    if (names[i] != nullptr && strcmp(names[i], name) == 0)
      return true;
  return false;
}

Errno StripeGroup::makeDisk(const char *devNameHint, const char *driverType, int sectorSize, int diskIndex,
                            int msgDest, int availability)
{
  LOGASSERT(diskIndex >= 0 && diskIndex < MAX_DISKS_PER_SG);
  Disk *diskP = diskPP[diskIndex].get();
  bool made = false;
  if (diskP != nullptr)
  {
    LOGASSERT_TEXT(devNameHint != nullptr && driverType != nullptr, "devNameHintP != NULL && driverTypeP != NULL");
    LOGASSERT_TEXT(strcmp(diskP->getName(), devNameHint) == 0, "!strcmp(tdiskP->nameP, devNameHintP)");
    LOGASSERT_TEXT(diskP->diskIndex == diskIndex, "tdiskP->indexInStripeGroup == diskIndex");
    LOGASSERT_TEXT(diskP->sectorSize == sectorSize, "tdiskP->sectorSize == sectorSize");
    if (diskP->isOnline())
    {
      LOGASSERT_TEXT(diskP->sgP == this, "tdiskP->sgP == this");
      return E_OK;
    }
  }
  else
  {
    if (!sgOpen)
      return E_OK;
    if (devNameHint == nullptr || driverType == nullptr)
      return E_INVAL;
    Errno err = E_OK;
    diskP = new Disk(devNameHint, driverType, sectorSize, this, diskIndex, &err, msgDest, ftUnknown);
    if (diskP == nullptr)
      return E_NOMEM;
    if (err != E_OK)
    {
      delete diskP;
      return err;
    }
    made = true;
  }
  if (availability != DiskUnavailable && !diskP->isOnline())
  {
    // The open checks the disk's label against its record.
    Errno err = diskP->devOpen(this, DOPEN_READ_DESC | DOPEN_QUIET, nullptr, nullptr, nullptr);
    if (err != E_OK)
    {
      if (made)
        delete diskP;
      return err;
    }
  }
  diskPP[diskIndex] = diskP;
  nDiskStatusChanges++;
  return E_OK;
}

Errno StripeGroup::checkDiskAvailability()
{
  const Errno diskUnavailable = 217;
  descMutex.acquire();
  Errno err = E_OK;
  for (int k = 0; k < sgDesc.nDiskDataItems && k < MAX_DISKS_PER_SG && err == E_OK; k++)
  {
    const SGDiskData *d = sgDesc.diskDataPP[k];
    if (d == nullptr || d->status == NotInUse || d->status == BeingDeleted || d->status == BeingDeletedP ||
        d->status == ReferencesBeingRemoved)
      continue;
    if (d->availability == DiskUnavailable)
      err = diskUnavailable;
  }
  descMutex.release();
  return err;
}

int StripeGroup::numOfAvailableDisksInUse()
{
  descMutex.acquire();
  int n = 0;
  for (int i = 0; i < sgDesc.nDiskDataItems; i++)
  {
    const SGDiskData *dP = sgDesc.diskDataPP[i];
    if (dP != nullptr && dP->status == InUse && dP->availability == DiskAvailable)
      n++;
  }
  descMutex.release();
  return n;
}

int StripeGroup::getNDisksInStoragePool(int32_t poolId) const
{
  const StripeGroupDesc &d = sgDesc;
  const int slot = poolId & 0xFFFF;
  LOGASSERT_TEXT(slot < (d.curFmtVersion <= 900 ? 1 : d.maxSGPoolItems), "slot < nPoolSlots");
  if (d.curFmtVersion <= 900)
  {
    int n = 0;
    for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
      if (d.diskDataPP[i] != nullptr && d.diskDataPP[i]->status != NotInUse)
        n++;
    return n;
  }
  const SGPoolData &p = d.poolDataP[slot];
  return p.poolId == poolId && p.poolStatus != PoolNotInUse ? p.nDisks : 0;
}
