// Disk state changes on the file system manager (see SGDiskStates.h).
#include "qx/fs/SGDiskStates.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/SectorSize.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/fs/DiskDescWork.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/disk/diskdescr.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_CHANGE_DISK_STATES = 0x43445354;
const unsigned HOOK_DISK_CONFIG_CHANGE = 0x43444346;
// The broadcast of a change that took a disk from OK to Unavailable is
// committed on the mounting nodes before the change counts.
const int DescUpdateCommit = static_cast<int>(SG_DESC_UPDATE_PENDING);

// The manager's operation level of a disk state change.
const int DiskChangeOpLevel = 8;

bool isInService(int32_t status)
{
  return status == InUse || status == Suspended || status == BeingEmptied || status == BeingReplaced ||
         status == Replacement;
}

bool countsForFreeSpace(const SGDiskData *d)
{
  return (d->holdsData || d->holdsMetadata) && (d->status == InUse || d->status == Replacement);
}

void setAllStateFields(StripeGroupDesc &desc, bool all)
{
  desc.userFilesUnbalanced = 2;
  desc.metaFilesUnbalanced = 2;
  if (!all)
    return;
  desc.userFilesIllReplicated = 2;
  desc.metaFilesIllReplicated = 2;
  desc.userFilesExposed = 2;
  desc.metaFilesExposed = 2;
}

// What one change counted.
struct ChangeTally
{
  int changed = 0;
  int configChanges = 0;
  bool commit = false;
};

// A slot that leaves the file system keeps nothing of the disk it held.
void clearSlot(StripeGroupDesc &desc, SGDiskData *d, bool forget)
{
  d->availability = DiskUnavailable;
  d->failureGroupId = 0;
  d->fgIndex = -1;
  d->holdsData = 0;
  d->holdsMetadata = 0;
  d->quorumWeight[0] = 0;
  d->quorumWeight[1] = 0;
  d->allocBitsPerRegion = 0;
  d->allocSegNum = static_cast<uint32_t>(-1);
  d->allocSegOffset = 0;
  d->allocRegionLen = 0;
  d->suballoc.subInit(0, desc.blockMapType == 0 ? 1 : 0, 4);
  if (!forget)
    return;
  free(d->devNameHintP);
  d->devNameHintP = nullptr;
  free(d->driverTypeP);
  d->driverTypeP = nullptr;
}

void applyStatus(StripeGroup *sgP, SGDiskData *d, int32_t next, ChangeTally *t)
{
  const int32_t was = d->status;
  sgP->nDiskStatusChanges++;
  d->status = next;
  StripeGroupDesc &desc = sgP->sgDesc;
  const bool wasServing = was == InUse || was == Replacement;
  if (wasServing && next != InUse && next != BeingReplaced)
  {
    sgP->nDiskSuspensions++;
    setAllStateFields(desc, true);
  }
  else if (!wasServing && next == InUse)
  {
    t->configChanges++;
    setAllStateFields(desc, false);
  }
  else if (was == BeingReplaced && next != BeingDeleted)
  {
    sgP->nDiskSuspensions++;
    setAllStateFields(desc, true);
  }
  else if ((was != NotInUse && next == NotInUse) || (was != ReferencesBeingRemoved && next == ReferencesBeingRemoved))
  {
    t->configChanges++;
    clearSlot(desc, d, next == NotInUse);
  }
  else if (!wasServing && next == Replacement)
    t->configChanges++;
}

// `was`: the availability before the change (a slot the status step
// cleared is already Unavailable, but it only counts as a failure when
// the disk was OK).
void applyAvailability(StripeGroup *sgP, int slot, SGDiskData *d, int32_t was, int32_t next, ChangeTally *t)
{
  if (next == DiskUnavailable)
  {
    d->availability = next;
    if (was == DiskAvailable)
    {
      d->failureConfigVersion = sgP->sgDesc.configVersion;
      t->commit = true;
    }
  }
  else if (next == DiskAvailable && was == DiskRecovering)
    d->availability = next;
  else if (next == DiskRecovering && was == DiskUnavailable && isInService(d->status))
  {
    Disk *diskP = sgP->getDisk(slot);
    if (diskP != nullptr)
      diskP->cameBack();
    d->availability = next;
    if (diskP != nullptr)
      diskP->resetIOifQuiescing();
  }
}

void exportChangeEvent(StripeGroup *sgP, const SGDiskData *d, const char *name)
{
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (!sgMgrLayerCalls.eventsExporterActive() || ccP == nullptr)
    return;
  char nodeText[NODE_STRING_LEN];
  char text[768];
  (void)snprintf(text, sizeof text,
                 "_event_ chdisk _node_ %s _fs_ %s _disk_ %s _status_ %s _availability_ %s _fg_ %d _meta_ %s "
                 "_data_ %s\n",
                 ccP->getNodeString(sgP->myAddr, nodeText), sgP->getFullName(), name != nullptr ? name : "UNKNOWN",
                 DiskConfigStatusName(d->status), DiskAvailabilityName(d->availability), d->failureGroupId,
                 d->holdsMetadata ? "y" : "n", d->holdsData ? "y" : "n");
  sgMgrLayerCalls.exportEvent(text);
}

// One listed slot; descMutex held.
void changeOneSlot(StripeGroup *sgP, int i, int slot, int32_t *statuses, const int32_t *avails, int flags,
                   ChangeTally *t)
{
  SGDiskData *d = sgP->sgDesc.diskDataPP[slot];
  const bool counted = countsForFreeSpace(d);
  const int32_t oldStatus = d->status, oldAvail = d->availability;
  // The name may be freed by the change; the event names the disk it was.
  char name[256] = "";
  bool named = d->devNameHintP != nullptr;
  if (named)
    (void)snprintf(name, sizeof name, "%s", d->devNameHintP);
  if (statuses != nullptr && (flags & ChgDiskOnlyInService) && (statuses[i] == InUse || statuses[i] == Suspended) &&
      !isInService(oldStatus))
    statuses[i] = DiskStatusUnchanged;
  if (statuses != nullptr && statuses[i] != DiskStatusUnchanged && statuses[i] != oldStatus)
    applyStatus(sgP, d, statuses[i], t);
  if (avails != nullptr && avails[i] != -1 && avails[i] != oldAvail)
    applyAvailability(sgP, slot, d, oldAvail, avails[i], t);
  if (d->status != oldStatus || d->availability != oldAvail)
  {
    t->changed++;
    TRACE_X(TRACE_disk, 1, HOOK_CHANGE_DISK_STATES,
            "changeDiskStates: disk %d: status old %s new %s; availability old %s new %s\n", slot + 1,
            DiskConfigStatusName(oldStatus), DiskConfigStatusName(d->status), DiskAvailabilityName(oldAvail),
            DiskAvailabilityName(d->availability));
    exportChangeEvent(sgP, d, named ? name : nullptr);
  }
  if (countsForFreeSpace(d) != counted)
    sgP->nFreeSpaceDiskChanges++;
}

// A request names slots of the descriptor and known values only.
Errno checkRequest(const StripeGroup *sgP, int n, const int *indices, const int32_t *statuses,
                   const int32_t *avails)
{
  if (n < 0 || (n > 0 && indices == nullptr))
    return E_INVAL;
  for (int i = 0; i < n; i++)
  {
    int k = indices[i];
    if (k < 0 || k >= sgP->sgDesc.nDiskDataItems || k >= MAX_DISKS_PER_SG || sgP->sgDesc.diskDataPP[k] == nullptr)
      return E_INVAL;
    if (statuses != nullptr && statuses[i] != DiskStatusUnchanged && (statuses[i] < NotInUse || statuses[i] > Replacement))
      return E_INVAL;
    if (avails != nullptr && avails[i] != -1 && (avails[i] < DiskAvailable || avails[i] > DiskRecovering))
      return E_INVAL;
  }
  return E_OK;
}

// A file system being created has no disk to lose: asking for one is a
// fault of the create.
bool refusedWhileFormatting(StripeGroup *sgP, int n, const int32_t *statuses, const int32_t *avails)
{
  if (!sgP->beingFormatted)
    return false;
  for (int i = 0; i < n; i++)
  {
    bool suspend = statuses != nullptr && statuses[i] == Suspended;
    if (suspend || (avails != nullptr && avails[i] == DiskUnavailable))
    {
      sgP->SGPanic(__FILE__, __LINE__, E_DISK_UNAVAILABLE, suspend ? 0 : 1, 0);
      return true;
    }
  }
  return false;
}

// Overwrites the descriptor sectors of the listed disks whose avails[i]
// is Unavailable with the invalidation marker: 0, 12 without a buffer,
// 249 when a disk could not be invalidated (the others still are).
Errno invalidateListed(StripeGroup *sgP, int n, const int *indices, const int32_t *avails)
{
  Buffer *bufP = nullptr;
  Errno result = E_OK;
  for (int i = 0; i < n && avails != nullptr; i++)
  {
    Disk *diskP = sgP->getDisk(indices[i]);
    if (avails[i] != DiskUnavailable || diskP == nullptr)
      continue;
    if (bufP == nullptr)
    {
      int sectorSize = sectorSizeOrDefault(sgP->sgDesc.sectorSize);
      if ((bufP = DiskDescBufferP(sectorSize)) == nullptr)
        return E_NOMEM;
      fillInvalidMarker(dataOf(bufP), sectorSize);
    }
    if (diskP->invalidate(bufP) != E_OK)
      result = E_INVALIDATE_FAILED;
  }
  delete bufP;
  return result;
}

void closeUnavailableDisks(StripeGroup *sgP)
{
  for (int k = 0; k < sgP->sgDesc.nDiskDataItems && k < MAX_DISKS_PER_SG; k++)
  {
    Disk *diskP = sgP->getDisk(k);
    const SGDiskData *d = sgP->sgDesc.diskDataPP[k];
    if (diskP != nullptr && d != nullptr && diskP->isOnline() && d->availability == DiskUnavailable)
      (void)diskP->devClose(1, 0);
  }
}

// The changed descriptor: derived data, versions, quorum layout, written
// and sent (descMutex held).
Errno commitChange(StripeGroup *sgP, const ChangeTally &t)
{
  StripeGroupDesc &desc = sgP->sgDesc;
  Errno err = desc.calcStripeGroupParms2(1);
  if (err != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return err;
  }
  desc.diskDataVersion++;
  if (t.configChanges > 0)
  {
    TRACE_X(TRACE_disk, 1, HOOK_DISK_CONFIG_CHANGE, "changeDiskStates: diskConfigVersion %d -> %d\n",
            desc.diskConfigVersion, desc.diskConfigVersion + 1);
    desc.diskConfigVersion++;
  }
  const int32_t before = desc.configVersion;
  if ((err = desc.migrate(sgP)) != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  const int flags = t.commit ? DescUpdateCommit : 0;
  if (desc.configVersion == before)
    return sgServices.writeSGDescAndBcast(sgP, flags);
  if ((err = bcast_desc_update(sgP, flags)) != E_OK)
  {
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    return E_PANIC;
  }
  return E_OK;
}

// Under the manager mutex, the operation and descMutex.
Errno changeLocked(StripeGroup *sgP, int n, const int *indices, int32_t *statuses, const int32_t *avails, int flags)
{
  if (refusedWhileFormatting(sgP, n, statuses, avails))
    return E_PANIC;
  // Only a disk this change makes Unavailable is invalidated: one that
  // was so already is not written to, be it a failed device or one whose
  // device a replacement of the same name has taken over.
  int32_t *madeUnavailable = nullptr;
  if ((flags & ChgDiskInvalidate) && avails != nullptr)
  {
    if ((madeUnavailable = new (std::nothrow) int32_t[n > 0 ? n : 1]) == nullptr)
      return E_NOMEM;
    for (int i = 0; i < n; i++)
      madeUnavailable[i] = sgP->sgDesc.diskDataPP[indices[i]]->availability == DiskUnavailable ? -1 : avails[i];
  }
  ChangeTally t;
  for (int i = 0; i < n; i++)
    changeOneSlot(sgP, i, indices[i], statuses, avails, flags, &t);
  Errno err = t.changed == 0 ? E_OK : commitChange(sgP, t);
  if (err == E_OK && t.changed != 0)
  {
    if (madeUnavailable != nullptr)
      err = invalidateListed(sgP, n, indices, madeUnavailable);
    closeUnavailableDisks(sgP);
  }
  delete[] madeUnavailable;
  return err;
}

}  // namespace

Errno changeDiskStates(StripeGroup *sgP, int n, const int *indices, int32_t *statuses, const int32_t *avails,
                       int flags)
{
  SGMgrData *mgrP = SGMgrData::of(sgP);
  const bool takeMutex = (flags & ChgDiskMgrMutexHeld) == 0;
  // Its result is the operation's to judge: the start below refuses a
  // node that is not the manager or has panicked.
  if (takeMutex)
    (void)mgrP->acquireMgrMutex();
  Errno err = mgrP->sgm_op_start(DiskChangeOpLevel, 0);
  if (err == E_OK)
  {
    sgP->descMutex.acquire();
    LOGASSERT_TEXT(mgrP->isSGMgr(), "isSGMgr()");
    err = checkRequest(sgP, n, indices, statuses, avails);
    if (err == E_OK)
      err = changeLocked(sgP, n, indices, statuses, avails, flags);
    sgP->descMutex.release();
    mgrP->sgm_op_end(DiskChangeOpLevel, 0);
  }
  if (takeMutex)
    mgrP->releaseMgrMutex();
  return err;
}

Errno changeDiskStates(StripeGroup *sgP, int n, const int *indices, int status, int availability, int flags)
{
  if (n < 0 || n > MAX_DISKS_PER_SG)
    return E_INVAL;
  int32_t *statuses = nullptr, *avails = nullptr;
  if (status != DiskStatusUnchanged && (statuses = new (std::nothrow) int32_t[n > 0 ? n : 1]) == nullptr)
    return E_NOMEM;
  if (availability != -1 && (avails = new (std::nothrow) int32_t[n > 0 ? n : 1]) == nullptr)
  {
    delete[] statuses;
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
  {
    if (statuses != nullptr)
      statuses[i] = status;
    if (avails != nullptr)
      avails[i] = availability;
  }
  Errno err = changeDiskStates(sgP, n, indices, statuses, avails, flags);
  delete[] statuses;
  delete[] avails;
  return err;
}

Errno rearrangeDisks(StripeGroup *sgP, const ParsedDiskDescEntryList *listP)
{
  sgP->descMutex.acquire();
  StripeGroupDesc &desc = sgP->sgDesc;
  Errno err = E_OK;
  for (int i = 0; i < listP->count && err == E_OK; i++)
  {
    const ParsedDiskDescEntry *e = listP->entries[i];
    SGDiskData *d = e->diskIndex >= 0 && e->diskIndex < desc.nDiskDataItems ? desc.diskDataPP[e->diskIndex] : nullptr;
    if (d == nullptr)
    {
      err = E_INVAL;
      break;
    }
    const bool counted = countsForFreeSpace(d);
    d->failureGroupId = e->failureGroup;
    d->holdsMetadata = e->hasMetadata > 0 ? 1 : 0;
    d->holdsData = e->hasData > 0 ? 1 : 0;
    exportChangeEvent(sgP, d, d->devNameHintP);
    if (countsForFreeSpace(d) != counted)
      sgP->nFreeSpaceDiskChanges++;
  }
  if (err == E_OK && (err = desc.calcStripeGroupParms2(1)) != E_OK)
    sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  if (err == E_OK)
  {
    desc.diskDataVersion++;
    desc.userFilesUnbalanced = desc.metaFilesUnbalanced = 2;
    desc.userFilesIllReplicated = desc.metaFilesIllReplicated = 2;
    const int32_t before = desc.configVersion;
    if ((err = desc.migrate(sgP)) != E_OK)
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
    else if (desc.configVersion == before)
      err = sgServices.writeSGDescAndBcast(sgP, 0);
    else if ((err = bcast_desc_update(sgP, 0)) != E_OK)
      sgP->SGPanic(__FILE__, __LINE__, err, 0, 0);
  }
  sgP->descMutex.release();
  return err;
}

namespace {

// The listed excluded disks opened (descMutex held): 0, or the error that
// stopped it after its message; opened[i] marks what was opened here.
Errno openExcluded(StripeGroup *sgP, const ParsedDiskDescEntryList *listP, int fd, bool *opened)
{
  for (int i = 0; i < listP->count; i++)
  {
    const int slot = listP->entries[i]->diskIndex;
    const SGDiskData *d = sgP->sgDesc.getDiskData(slot + 1);
    Disk *diskP = d != nullptr ? sgP->getDisk(slot) : nullptr;
    const char *name = d != nullptr && d->devNameHintP != nullptr ? d->devNameHintP : "";
    if (diskP == nullptr || !sgP->isDiskExcluded(name))
    {
      (void)eprintf(fd, 1, 350, "%s is not an excluded disk.\n", name);
      return E_INVAL;
    }
    if (diskP->isOnline())
      continue;
    Errno err = diskP->devOpen(sgP, DOPEN_READ_DESC, StripeGroupDesc::DescIoBufferP, nullptr,
                               &StripeGroupDesc::DescIoMutex);
    if (err != E_OK)
    {
      (void)eprintf(fd, 1, 286, "Cannot open disk %s.\n", name);
      (void)printErrnoMsg(fd, err, sgP);
      return err;
    }
    opened[i] = true;
    if (diskP->notFormatted)
    {
      (void)eprintf(fd, 1, 351, "Disk(s) not started; disk %s has a bad volume label.\n", name);
      return 48;
    }
    LOGASSERT_TEXT(diskP->isOnline(), "diskP->isOnline() == true");
  }
  return E_OK;
}

}  // namespace

Errno includeDisks(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int fd)
{
  bool *opened = new (std::nothrow) bool[listP->count > 0 ? listP->count : 1]();
  if (opened == nullptr)
  {
    (void)printErrnoMsg(fd, E_NOMEM, sgP);
    return E_NOMEM;
  }
  SGMgrData *mgrP = SGMgrData::of(sgP);
  (void)mgrP->acquireMgrMutex();
  Errno err = mgrP->sgm_op_start(DiskChangeOpLevel, 0);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  else
  {
    LOGASSERT_TEXT(mgrP->isSGMgr(), "isSGMgr()");
    if (sgP->useCount > 1)
    {
      (void)eprintf(fd, 1, 352, "%s is still in use.\n", sgP->getFullName());
      err = E_BUSY;
    }
    else
    {
      sgP->descMutex.acquire();
      err = openExcluded(sgP, listP, fd, opened);
      if (err == E_OK)
        err = sgP->sgDesc.writeToSomeDisks(sgP, listP, fd);
      if (err != E_OK)
        for (int i = 0; i < listP->count; i++)
          if (opened[i])
            (void)sgP->getDisk(listP->entries[i]->diskIndex)->devClose(0, 48);
      sgP->descMutex.release();
    }
    mgrP->sgm_op_end(DiskChangeOpLevel, 0);
  }
  mgrP->releaseMgrMutex();
  delete[] opened;
  return err;
}
