// Creating the disks of a file system: the disks of a parsed disk list get
// descriptor slots (free ones first, in ascending order, new ones
// appended), their Disk objects are made, opened, sized and their old
// descriptor sectors overwritten in parallel, and the records are filled
// from what the opens found.  A failure anywhere puts every slot this call
// took back to NotInUse and destroys every Disk it made.
#include <new>
#include <stdlib.h>
#include <string.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/Disk.h"
#include "qx/disk/diskdescr.h"
#include "qx/disk/Fencing.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/MultiThreadWork.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName MakeDiskWorkerThread = 263;  // "Make disk worker"
const int MakeDiskThreads = 16;
const int DisksOfOldFormats = 1024;           // format versions up to 300
const int OldFormatLimitVersion = 300;
const Errno E_SECTOR_MISMATCH = 216;
const Errno E_BADF_POOL = 9;
// What a suballocator that is not initialised holds in its first word.
const int SuballocNotInitialised = 0x307F3E2E;
// Disks are opened reading their disk descriptor when they have one, and
// as unformatted ones otherwise; the driver type stays as given.
const int MakeDiskOpenFlags = DOPEN_KEEP_DISK | DOPEN_DESC_OR_UNFORMATTED;
// The byte the old descriptor sectors are overwritten with.
const int InvalidateByte = 0x69;

bool skippedByDuplicateCheck(int status)
{
  return status == BeingDeleted || status == BeingDeletedP || status == ReferencesBeingRemoved;
}

// A fresh string buffer of len bytes plus its zero, empty.
char *emptyString(size_t len)
{
  char *p = static_cast<char *>(malloc(len + 1));
  if (p != nullptr)
    memset(p, 0, len + 1);
  return p;
}

void destroyDisk(Disk *d)
{
  if (d == nullptr)
    return;
  if (d->isOnline())
    (void)d->devClose(0, E_OK);
  delete d;
}

}  // namespace

// One step per list entry: its Disk made, opened, sized, checked and its
// descriptor sectors overwritten.
class MakeDisksWork : public MultiThreadWork
{
 public:
  MakeDisksWork(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int checkNotInUse, int msgDest)
    : MultiThreadWork(sgP, -1), sgDescP(&sgP->sgDesc), listP(listP), checkNotInUse(checkNotInUse), msgDest(msgDest)
  {
    disks = new (std::nothrow) Disk *[listP->count > 0 ? listP->count : 1]();
  }
  ~MakeDisksWork() override { delete[] disks; }

  Errno doOneStep(int i) override;
  // A disk that could not be opened and why, the lines of one worker at a
  // time: the error's text may be a question to the tool, whose answer
  // another worker's lines would come before.
  void sayUnableToOpen(const char *name, Errno err)
  {
    beginStepOutput();
    (void)eprintf(msgDest, SGMsgSet, 24, "Unable to open disk '%s'.\n", name);
    (void)printErrnoMsg(msgDest, err, getStripeGroup());
    endStepOutput();
  }

  StripeGroupDesc *sgDescP;
  ParsedDiskDescEntryList *listP;
  int checkNotInUse;
  Disk **disks;
  int msgDest;
};

Errno MakeDisksWork::doOneStep(int i)
{
  ParsedDiskDescEntry *e = listP->entries[i];
  StripeGroup *sgP = getStripeGroup();
  Buffer *bufP = newBuffer(e->sectorSize, btDiskDesc, 1, nullptr, 0, 0);
  if (bufP == nullptr)
  {
    beginStepOutput();
    (void)printErrnoMsg(msgDest, E_NOMEM, sgP);
    endStepOutput();
    return E_NOMEM;
  }
  Errno err = E_OK;
  Disk *d = new Disk(e->diskName, e->driverType, e->sectorSize, sgP, e->diskIndex, &err, msgDest, ftUnknown);
  if (d == nullptr)
    err = E_NOMEM;
  else if (err == E_OK)
  {
    d->setUpThenInitializeDiskHistograms(HistogramControls[1]);
    err = d->devOpen(sgP, MakeDiskOpenFlags, nullptr, nullptr, nullptr);
    // A disk without a descriptor becomes a new member: a new unique id and
    // the whole descriptor area, which its disk descriptor will name.
    if (err == E_OK && d->notFormatted)
    {
      (void)DiskUID::generate(&d->diskUID);
      d->descAreaStart = 8;
      d->descAreaSectors = (sgP->sgDesc.sgDescAreaSize + d->getSectorSize() - 1) / d->getSectorSize();
    }
    int64_t size = 0;
    if (err == E_OK)
      err = d->calcDiskSize(&size);
    if (err == E_OK)
      d->diskSize = size;
  }
  if (err != E_OK)
  {
    sayUnableToOpen(e->diskName, err);
    destroyDisk(d);
    delete bufP;
    return err;
  }
  if (checkNotInUse)
  {
    DiskDesc dd;
    Errno rd = ReadDiskDesc(d, &dd, bufP);
    if (rd == E_OK)
    {
      beginStepOutput();
      (void)eprintf(msgDest, SGMsgSet, 58, "Disk %s may still belong to an active file system.\n", e->diskName);
      endStepOutput();
      destroyDisk(d);
      delete bufP;
      return E_INVAL;
    }
    if (rd != E_DESC_INVALID)
    {
      sayUnableToOpen(e->diskName, rd);
      destroyDisk(d);
      delete bufP;
      return rd;
    }
  }
  memset(dataOf(bufP), InvalidateByte, static_cast<size_t>(e->sectorSize));
  err = d->invalidate(bufP);
  delete bufP;
  if (err != E_OK)
  {
    beginStepOutput();
    (void)printErrnoMsg(msgDest, err, getStripeGroup());
    endStepOutput();
    destroyDisk(d);
    return err;
  }
  disks[i] = d;
  return E_OK;
}

Errno StripeGroup::makeDisks(int msgDest, ParsedDiskDescEntryList *listP, int *sectorSizeP, int adding,
                             int checkNotInUse)
{
  int n = listP->count;
  if (n < 0 || n > MaxDisksPerList)
    return E_INVAL;
  MakeDisksWork *workP = new (std::nothrow) MakeDisksWork(this, listP, checkNotInUse, msgDest);
  if (workP == nullptr || workP->disks == nullptr)
  {
    delete workP;
    return E_NOMEM;
  }

  Disklist *fl = new (std::nothrow) Disklist;
  if (fl == nullptr)
  {
    delete workP;
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
    (void)fl->add(listP->entries[i]->diskName, Disk::driverType2val(listP->entries[i]->driverType));
  fl->unfence.NoNodes = FenceListAllLiveNodes;
  Errno err = FenceDisk(fl, this, msgDest);
  delete fl;
  if (err != E_OK)
  {
    delete workP;
    return err;
  }

  StripeGroupDesc &d = sgDesc;
  // The slots this call took, for the roll-back (-1: none yet).
  int *taken = static_cast<int *>(malloc(static_cast<size_t>(n > 0 ? n : 1) * sizeof(int)));
  if (taken == nullptr)
  {
    delete workP;
    return E_NOMEM;
  }
  for (int i = 0; i < n; i++)
    taken[i] = -1;

  descMutex.acquire();
  int prevSlot = -1;
  for (int k = 0; k < n && err == E_OK; k++)
  {
    ParsedDiskDescEntry *e = listP->entries[k];
    int slot = -1;
    for (int i = 0; i < d.nDiskDataItems && i < MAX_DISKS_PER_SG; i++)
    {
      SGDiskData *r = d.diskDataPP[i];
      // The descriptor came from the disks: a status no disk can have
      // refuses the command rather than ending the daemon.
      if (r == nullptr || r->status <= 0 || r->status > 11)
      {
        TRACE_X(TRACE_disk, 1, 0x305C3720, "makeDisks: unexpected disk status in slot %d\n", i);
        err = E_INVAL;
        break;
      }
      if (r->status == NotInUse)
      {
        if (slot < 0 && i > prevSlot)
          slot = i;
        continue;
      }
      if (skippedByDuplicateCheck(r->status))
        continue;
      if (r->devNameHintP != nullptr && strcmp(r->devNameHintP, e->diskName) == 0)
      {
        (void)eprintf(msgDest, SGMsgSet, 22, "Duplicate disk name %s.\n", e->diskName);
        err = E_INVAL;
        break;
      }
    }
    if (err != E_OK)
      break;
    if (slot < 0)
    {
      int limit = d.curFmtVersion <= OldFormatLimitVersion ? DisksOfOldFormats : MAX_DISKS_PER_SG;
      if (d.nDiskDataItems >= limit)
      {
        (void)eprintf(msgDest, SGMsgSet, 84, "Too many disks being added.\n");
        err = E_INVAL;
        break;
      }
      SGDiskData *r = static_cast<SGDiskData *>(sgSharedAlloc(sizeof(SGDiskData)));
      if (r == nullptr)
      {
        (void)printErrnoMsg(msgDest, E_NOMEM, this);
        err = E_NOMEM;
        break;
      }
      memset(static_cast<void *>(r), 0, sizeof *r);
      r->status = NotInUse;
      r->availability = DiskUnavailable;
      slot = d.nDiskDataItems;
      d.diskDataPP[slot] = r;
      d.nDiskDataItems++;
      err = d.calcStripeGroupParms2(0);
      if (err != E_OK)
      {
        (void)printErrnoMsg(msgDest, err, this);
        break;
      }
      if (adding)
        d.diskDataVersion++;
    }
    SGDiskData *r = d.diskDataPP[slot];
    LOGASSERT_TEXT(r != nullptr && r->status == NotInUse, "ddP != NULL && ddP->status == NotInUse");
    e->diskIndex = slot;
    taken[k] = slot;
    prevSlot = slot;
    if (*sectorSizeP < 0)
      *sectorSizeP = e->sectorSize;
    else if (e->sectorSize != *sectorSizeP)
    {
      (void)eprintf(msgDest, SGMsgSet, 23, "Disk %s sector size %d does not match sector size %d of other disk(s).\n",
                    e->diskName, e->sectorSize, *sectorSizeP);
      err = E_SECTOR_MISMATCH;
      break;
    }
    char *nameBuf = emptyString(strlen(e->diskName));
    char *typeBuf = emptyString(strlen(e->driverType));
    if (nameBuf == nullptr || typeBuf == nullptr)
    {
      free(nameBuf);
      free(typeBuf);
      (void)printErrnoMsg(msgDest, E_NOMEM, this);
      err = E_NOMEM;
      break;
    }
    free(r->devNameHintP);
    free(r->driverTypeP);
    r->devNameHintP = nameBuf;
    r->driverTypeP = typeBuf;
  }
  descMutex.release();

  if (err == E_OK)
  {
    workP->init(0, n, 0);
    err = workP->doit(MakeDiskThreads, MakeDiskWorkerThread);
  }

  descMutex.acquire();
  for (int k = 0; k < n && err == E_OK; k++)
  {
    ParsedDiskDescEntry *e = listP->entries[k];
    Disk *tdiskP = workP->disks[k];
    LOGASSERT_TEXT(tdiskP != nullptr, "tdiskP != NULL");
    SGDiskData *r = d.diskDataPP[e->diskIndex];
    LOGASSERT_TEXT(r != nullptr && r->status == NotInUse, "ddP != NULL && ddP->status == NotInUse");
    int s = tdiskP->getSectorSize();
    r->uid = tdiskP->diskUID;
    r->failureConfigVersion = 0;
    r->availability = DiskAvailable;
    r->status = adding ? BeingFormatted : InUse;
    strcpy(r->devNameHintP, e->diskName);
    strcpy(r->driverTypeP, e->driverType);
    r->pSectorSize = e->sectorSize;
    r->failureGroupId = e->failureGroup;
    r->holdsData = e->hasData > 0 ? 1 : 0;
    r->holdsMetadata = e->hasMetadata > 0 ? 1 : 0;
    r->quorumWeight[0] = r->quorumWeight[1] = 0;
    r->nSectors = tdiskP->diskSize;
    r->inode0Sector = static_cast<uint32_t>((static_cast<int64_t>(d.sgDescAreaSize) + s - 1) / s + 16);
    r->allocBitsPerRegion = 0;
    r->allocSegOffset = 0;
    r->allocSegNum = 0xFFFFFFFFu;
    r->spare1 = r->spare2 = 0;
    r->allocRegionLen = 0;
    r->suballoc.subMagic = SuballocNotInitialised;
    int64_t perBlock = s > 0 ? static_cast<int64_t>(d.subblockSize) * d.subblocksPerFullBlock / s : 0;
    r->alignSectors = perBlock > 0 ? static_cast<uint32_t>(tdiskP->startPhysicalSector % perBlock) : 0;
    const char *pool = e->storagePool != nullptr && e->storagePool[0] != '\0' ? e->storagePool : "system";
    r->storagePoolId = d.getStoragePoolId(pool);
    if (r->storagePoolId == -1)
    {
      (void)printErrnoMsg(msgDest, E_BADF_POOL, this);
      err = E_BADF_POOL;
      break;
    }
    diskPP[e->diskIndex] = tdiskP;
  }
  if (err == E_OK && adding)
  {
    err = d.calcStripeGroupParms2(1);
    if (err != E_OK)
      (void)printErrnoMsg(msgDest, err, this);
    else
      d.diskDataVersion++;
  }
  if (err == E_OK)
  {
    nDiskStatusChanges++;
    sgOpen = 1;
  }
  else
  {
    // Back to where the call began: every slot taken is free again and
    // every Disk made here is gone.
    for (int k = 0; k < n; k++)
    {
      Disk *tdiskP = workP->disks[k];
      if (taken[k] >= 0)
      {
        SGDiskData *r = d.diskDataPP[taken[k]];
        r->status = NotInUse;
        r->availability = DiskUnavailable;
        if (diskPP[taken[k]].get() == tdiskP)
          diskPP[taken[k]] = nullptr;
      }
      destroyDisk(tdiskP);
      workP->disks[k] = nullptr;
    }
  }
  descMutex.release();
  free(taken);
  delete workP;
  return err;
}
