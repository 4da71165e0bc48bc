// The snapshot records of a stripe group: creating, finding, changing and
// deleting them, opening and destroying a snapshot's inode file, the
// neighbours of a snapshot in creation order, and the snapshot directories
// the kernel module shows.
//
// descMutex protects the table, its names and the run-time fields of the
// records; every change of the table is written and broadcast before it is
// released.  Opening a snapshot file reads from disk, so the opener
// releases descMutex meanwhile: snapInode0FileOpen marks the record, other
// openers wait on openSnapFileCond and return 11 (their callers look the
// record up again), and snapInode0FileReopen asks the opener to discard
// what it opened and open it again.
#include <errno.h>
#include <string.h>
#include <time.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/LLFileCalls.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/Trace.h"
#include "qx/stripe/SGFilesetCalls.h"

namespace {

const Errno E_NO_INODE_FILE = 228;
const Errno E_OPEN_RACE = E_AGAIN;  // another thread was opening: look again
const Errno E_TABLE_FULL = 34;       // ERANGE

#define SNAP_ASSERT(expr, text)                                                    \
  do {                                                                             \
    if (!(expr))                                                                   \
      logAssertFailed(2, "qx/stripe/stripeothr", __LINE__, 0, 0, 0, nullptr, text); \
  } while (0)

int kInvalidateVolatileOSNodes(StripeGroup *sgP, int mask)
{
  return kxInvalidateVolatileOSNodes(toKernelForm(sgP), mask);
}

int kInvalidateSnapshot(StripeGroup *sgP, int mountId)
{
  return kxInvalidateSnapshot(toKernelForm(sgP), mountId);
}

int32_t nowSeconds()
{
  return static_cast<int32_t>(HiResTime::now().tv_sec);
}

bool usableStatus(int status)
{
  return status == SnapValid || status == SnapBeingEmptied || status == SnapRestoring;
}

// The state of a slot no snapshot uses.
void clearSnapSlot(SGSnapData *snapP)
{
  memset(static_cast<void *>(snapP), 0, sizeof *snapP);
  snapP->snapStatus = SnapNotInUse;
  snapP->snapId = -1;
  snapP->snapMountId = -1;
  snapP->snapInodeDA = RepDiskAddr();
  snapP->snapXAttrFileInode = snapP->snapUserQFInode = -1;
  snapP->snapGroupQFInode = snapP->snapFilesetQFInode = -1;
}

void copyInfo(const SGSnapData *snapP, SGSnapInfo *infoP)
{
  infoP->snapStatus = snapP->snapStatus;
  infoP->snapId = snapP->snapId;
  infoP->snapInodeDA = snapP->snapInodeDA;
  infoP->snapMountId = snapP->snapMountId;
  memcpy(infoP->resIdSnapId, snapP->resIdSnapId, sizeof infoP->resIdSnapId);
  infoP->resIdStripeId = snapP->resIdStripeId;
  infoP->snapDirNameP = snapP->snapDirNameP;
  memcpy(infoP->snapTime, snapP->snapTime, sizeof infoP->snapTime);
  infoP->snapXAttrFileInode = snapP->snapXAttrFileInode;
  infoP->snapUserQFInode = snapP->snapUserQFInode;
  infoP->snapGroupQFInode = snapP->snapGroupQFInode;
  infoP->snapFilesetQFInode = snapP->snapFilesetQFInode;
  infoP->snapExec = snapP->snapExec;
}

const char *nameOrNull(const char *s)
{
  return s != nullptr ? s : "NULL";
}

}  // namespace

SGKernelCalls StripeGroup::kernelCalls = {kInvalidateVolatileOSNodes, kInvalidateSnapshot};

#define SNAP_MUTEX_HELD() \
  SNAP_ASSERT(descMutex.isLockedByCaller() || daemonShuttingDown(), "descMutex.isLockedByCaller()")

// ---- Finding records

SGSnapData *StripeGroup::getSnapItemById(SGSnapId id)
{
  SNAP_MUTEX_HELD();
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
    if (sgDesc.snapDataP[i].snapId == id)
      return &sgDesc.snapDataP[i];
  return nullptr;
}

int StripeGroup::getSnapStatus(SGSnapId id)
{
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  int status = snapP != nullptr ? snapP->snapStatus : SnapInvalid;
  descMutex.release();
  return status;
}

[[nodiscard]] Errno StripeGroup::getSnapItemViaIndex(int index, SGSnapInfo *infoP)
{
  Errno err = E_NOENT;
  descMutex.acquire();
  if (index >= 0 && index < sgDesc.nSGSnapItems)
  {
    copyInfo(&sgDesc.snapDataP[index], infoP);
    err = E_OK;
  }
  descMutex.release();
  return err;
}

[[nodiscard]] Errno StripeGroup::getSnapIdViaIndex(int index, SGSnapId *idP, RepDiskAddr *daP)
{
  Errno err = E_NOENT;
  descMutex.acquire();
  if (index >= 0 && index < sgDesc.nSGSnapItems)
  {
    const SGSnapData &s = sgDesc.snapDataP[index];
    if (s.snapStatus != SnapInvalid && !s.snapInodeDA.isNULL())
    {
      *idP = s.snapId;
      if (daP != nullptr)
        *daP = s.snapInodeDA;
      TRACE_X(TRACE_fs, 4, 0x305C3540, "Snap %d status %s name %s found.\n", s.snapId,
                    SnapStatusName(s.snapStatus), nameOrNull(s.snapDirNameP));
      err = E_OK;
    }
  }
  descMutex.release();
  return err;
}

[[nodiscard]] Errno StripeGroup::getSnapItemViaId(SGSnapId id, SGSnapInfo *infoP)
{
  Errno err = E_NOENT;
  descMutex.acquire();
  SGSnapData *snapP = id != -1 ? getSnapItemById(id) : nullptr;
  if (snapP != nullptr)
  {
    copyInfo(snapP, infoP);
    err = E_OK;
  }
  descMutex.release();
  return err;
}

bool StripeGroup::isBeingRestored(SGSnapId *idP)
{
  *idP = -1;
  descMutex.acquire();
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
    if (sgDesc.snapDataP[i].snapStatus == SnapRestoring)
    {
      *idP = sgDesc.snapDataP[i].snapId;
      break;
    }
  descMutex.release();
  return *idP != -1;
}

bool StripeGroup::isSnapshotDeleting(SGSnapId id)
{
  return id != 0 && getSnapStatus(id) == SnapBeingEmptied;
}

// ---- Adding, deleting and changing records

[[nodiscard]] Errno StripeGroup::addSnapItem(const char *name, SGSnapId *idP)
{
  *idP = -1;
  // The mount ids still free, 1 .. maxSGSnapItems.
  Bitmap *idBitmapP = new Bitmap(sgDesc.maxSGSnapItems + 1, OneBit);
  if (idBitmapP == nullptr || idBitmapP->bitsP == nullptr)
  {
    delete idBitmapP;
    return E_NOMEM;
  }
  (void)idBitmapP->setToZero(0, nullptr);

  descMutex.acquire();
  Errno err = E_OK;
  int n = sgDesc.nSGSnapItems;
  int64_t id = 0;
  if (n >= sgDesc.maxSGSnapItems)
    err = E_TABLE_FULL;
  for (int k = 0; err == E_OK && k < n; k++)
  {
    const SGSnapData &s = sgDesc.snapDataP[k];
    if (s.snapMountId > 0 && s.snapMountId <= sgDesc.maxSGSnapItems)
      (void)idBitmapP->setToZero(s.snapMountId, nullptr);
    if (s.snapDirNameP != nullptr && strcmp(s.snapDirNameP, name) == 0)
      err = E_EXIST;
  }
  // The next id above the highest one used whose local id no record
  // holds; local id 0 is never used.  One round of local ids finds one
  // unless every local id is taken.
  id = static_cast<int64_t>(sgDesc.maxSGSnapId);
  for (int tries = 0; err == E_OK; tries++)
  {
    id++;
    if (tries > 0xFFFF || id > INT32_MAX)
    {
      err = E_TABLE_FULL;
      break;
    }
    if ((id & 0xFFFF) == 0)
      continue;
    bool taken = false;
    for (int k = 0; k < n && !taken; k++)
      taken = sgDesc.snapDataP[k].snapId == id || snapLocalId(sgDesc.snapDataP[k].snapId) == (id & 0xFFFF);
    if (!taken)
      break;
  }
  if (err == E_OK)
  {
    int localId = static_cast<int>(id & 0xFFFF);
    SNAP_ASSERT((localId > 0) && (localId < 0x10000), "(localId > 0) && (localId < 0x10000)");
    SNAP_ASSERT((idBitmapP->numberOfOnes > 0) && (idBitmapP->numberOfOnes <= sgDesc.maxSGSnapItems),
                "(idBitmapP->getNumberOfOneBits() > 0) && (idBitmapP->getNumberOfOneBits() <= "
                "sgDesc.maxSGSnapItems)");
    SGSnapData *snapP = &sgDesc.snapDataP[n];
    char *nameCopy = sgSharedCopy(name);
    if (nameCopy == nullptr)
      err = E_NOMEM;
    else
    {
      clearSnapSlot(snapP);
      snapP->snapId = static_cast<SGSnapId>(id);
      snapP->snapStatus = SnapBeingAdded;
      // The creating command's mark comes with the record: the manager's
      // recovery, which may still run beside a command of a file system
      // just opened, must not take it for one a failure left half-made.
      snapP->snapExec = 1;
      StoreBe64(snapP->snapTime, static_cast<uint64_t>(nowSeconds()));
      snapP->snapDirNameP = nameCopy;
      snapP->snapMountId = idBitmapP->findNextOneBit(nextSnapMountId);
      SNAP_ASSERT((snapP->snapMountId > 0) && (snapP->snapMountId <= sgDesc.maxSGSnapItems),
                  "(snapP->snapMountId > 0) && (snapP->snapMountId <= sgDesc.maxSGSnapItems)");
      nextSnapMountId = snapP->snapMountId + 1;
      *idP = snapP->snapId;
      sgDesc.nSGSnapItems++;
      sgDesc.snaplinkEnabled = 1;
      sgDesc.snaplinkMTime = nowSeconds();
      invalidateSnaplinkDir(1);
      sgDesc.snapDataVersion++;
      err = sgServices.writeSGDescAndBcast(this, 0);
    }
  }
  TRACE_X(TRACE_fs, 3, 0x305C3541, "addSnapItem: name %s nSGSnapItems %d id %d (%d) err %d\n", name,
                sgDesc.nSGSnapItems, *idP, snapLocalId(*idP), err);
  descMutex.release();
  delete idBitmapP;
  return err;
}

[[nodiscard]] Errno StripeGroup::delSnapItem(SGSnapId id, int keepRecord)
{
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  if (snapP == nullptr)
  {
    descMutex.release();
    TRACE_X(TRACE_fs, 3, 0x305C3542, "delSnapItem: no snapshot %d\n", id);
    return E_NOENT;
  }
  Errno err = E_OK;
  if (keepRecord != 0)
  {
    // Forget the files; their objects are their closers' to delete.
    snapP->snapInode0FileP = nullptr;
    snapP->snapInode0FileOpen = snapP->snapInode0FileReopen = 0;
    snapP->filesetFileP = nullptr;
  }
  else
  {
    nextSnapMountId = snapP->snapMountId + 1;
    sgSharedFree(snapP->snapDirNameP);
    snapP->snapDirNameP = nullptr;
    SNAP_ASSERT(snapP->snapInode0FileP.isNull(), "snapP->snapInode0FileP == __null");
    SNAP_ASSERT(snapP->snapInode0FileOpen == 0 || snapP->snapInode0FileOpen == SnapFileDestroyed,
                "snapP->snapInode0FileOpen == 0 || snapP->snapInode0FileOpen == SnapFileDestroyed");
    SNAP_ASSERT(snapP->snapInode0FileReopen == 0, "snapP->snapInode0FileReopen == 0");
    SNAP_ASSERT(snapP->filesetFileP.isNull(), "snapP->filesetFileP == __null");
    SGSnapData *endP = &sgDesc.snapDataP[sgDesc.nSGSnapItems];
    memmove(static_cast<void *>(snapP), snapP + 1, static_cast<size_t>(endP - (snapP + 1)) * sizeof *snapP);
    sgDesc.nSGSnapItems--;
    sgDesc.snaplinkMTime = nowSeconds();
    invalidateSnaplinkDir(4);
    clearSnapSlot(&sgDesc.snapDataP[sgDesc.nSGSnapItems]);
    sgDesc.snapDataVersion++;
    err = sgServices.writeSGDescAndBcast(this, 0);
  }
  TRACE_X(TRACE_fs, 3, 0x305C3543, "delSnapItem: id %d keep %d nSGSnapItems %d err %d\n", id, keepRecord,
                sgDesc.nSGSnapItems, err);
  descMutex.release();
  return err;
}

[[nodiscard]] Errno StripeGroup::setSnapItem(SGSnapId id, int status, const RepDiskAddr &inodeDA,
                                             const char *name, SGSnapId valSnapId)
{
  descMutex.acquire();
  TRACE_X(TRACE_fs, 4, 0x305C3544, "setSnapItem snapId %d status %s inodeDA %s name %s valSnapId %d\n", id,
                SnapStatusName(status), inodeDA.isNULL() ? "null" : "set", nameOrNull(name), valSnapId);
  SGSnapData *snapP = getSnapItemById(id);
  if (snapP == nullptr)
  {
    descMutex.release();
    return E_NOENT;
  }
  bool changed = false;
  if (name != nullptr && (snapP->snapDirNameP == nullptr || strcmp(snapP->snapDirNameP, name) != 0))
  {
    char *copy = sgSharedCopy(name);
    if (copy == nullptr)
    {
      descMutex.release();
      return E_NOMEM;
    }
    sgSharedFree(snapP->snapDirNameP);
    snapP->snapDirNameP = copy;
    changed = true;
  }
  if (status != SnapInvalid && status != snapP->snapStatus)
  {
    int old = snapP->snapStatus;
    snapP->snapStatus = status;
    changed = true;
    if (old == SnapBeingAdded && status == SnapValid)
    {
      // A new file system is marked clean with no restore identity (no
      // time): its snapshots take their own.
      if ((sgDesc.resIdFlags & 0x100) != 0 && LoadBe64(sgDesc.resIdTime) != 0)
      {
        // A clean restore: the snapshot keeps the identity it was restored
        // from.
        memcpy(snapP->resIdSnapId, sgDesc.resIdSnapId, sizeof snapP->resIdSnapId);
        snapP->resIdStripeId = sgDesc.resIdStripeId;
        memcpy(snapP->snapTime, sgDesc.resIdTime, sizeof snapP->snapTime);
      }
      else
      {
        StoreBe64(snapP->resIdSnapId, static_cast<uint64_t>(static_cast<int64_t>(id)));
        snapP->resIdStripeId = sgUid;
        StoreBe64(snapP->snapTime, static_cast<uint64_t>(nowSeconds()));
      }
      snapP->snapXAttrFileInode = sgDesc.xAttrFileInode;
      snapP->snapUserQFInode = sgDesc.userQFInode;
      snapP->snapGroupQFInode = sgDesc.groupQFInode;
      snapP->snapFilesetQFInode = sgDesc.filesetQFInode;
      if (id > sgDesc.maxSGSnapId)
        sgDesc.maxSGSnapId = id;
      snapDirLatestId = id;
      snapDirLatestMountId = snapP->snapMountId;
    }
    else if (snapDirLatestId == id && status != SnapValid && status != SnapRestoring)
    {
      snapDirLatestId = snapDirLatestMountId = -1;
    }
  }
  if (inodeDA.isOK() && inodeDA != snapP->snapInodeDA)
  {
    snapP->snapInodeDA = inodeDA;
    changed = true;
  }
  if (valSnapId != -1)
  {
    SGSnapData *valSnapP = getSnapItemById(valSnapId);
    SNAP_ASSERT(valSnapP != nullptr, "valSnapP < &sgDesc.snapDataP[sgDesc.nSGSnapItems]");
    TRACE_X(TRACE_fs, 3, 0x305C3545, "setSnapItem: valSnapId %d (%d) status %s dir %s being set to VALID\n",
                  valSnapId, snapLocalId(valSnapId), SnapStatusName(valSnapP->snapStatus),
                  nameOrNull(valSnapP->snapDirNameP));
    valSnapP->snapStatus = SnapValid;
    changed = true;
  }
  Errno err = E_OK;
  if (changed)
  {
    sgDesc.snapDataVersion++;
    err = sgServices.writeSGDescAndBcast(this, 0);
  }
  TRACE_X(TRACE_fs, 3, 0x305C3546, "setSnapItem: Id %d (%d) status %s dir %s da %d:%lld, err %d\n", id,
                snapLocalId(id), SnapStatusName(snapP->snapStatus), nameOrNull(snapP->snapDirNameP),
                snapP->snapInodeDA.da[0].getDiskNum(),
                static_cast<long long>(snapP->snapInodeDA.da[0].getSector()), err);
  descMutex.release();
  return err;
}

void StripeGroup::setSnapExec(SGSnapId id, int value)
{
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  if (snapP != nullptr)
    snapP->snapExec = value;
  descMutex.release();
}

int StripeGroup::getSnapXAttrFileInode(SGSnapId id)
{
  SNAP_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  int inode = snapP != nullptr ? snapP->snapXAttrFileInode : -1;
  descMutex.release();
  return inode;
}

void StripeGroup::setSnapXAttrFileInode(int inode, SGSnapId id)
{
  SNAP_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  if (snapP != nullptr)
    snapP->snapXAttrFileInode = inode;
  descMutex.release();
}

// ---- Snapshot inode files

[[nodiscard]] Errno StripeGroup::openSnapshotFile(SGSnapData **snapPP)
{
  return openRecordFile(snapPP, -1);
}

[[nodiscard]] Errno StripeGroup::openFilesetFile(int mode, SGSnapData **snapPP)
{
  return openRecordFile(snapPP, mode);
}

// Both files of a record open the same way: the record is marked, the
// mutex released while the file is read, and the result stored unless a
// reopen was asked for meanwhile.  filesetMode < 0 opens the snapshot's
// inode file, otherwise its fileset metadata file (2 also for a snapshot
// being emptied).
[[nodiscard]] Errno StripeGroup::openRecordFile(SGSnapData **snapPP, int filesetMode)
{
  SNAP_MUTEX_HELD();
  const bool fileset = filesetMode >= 0;
  const char *what = fileset ? "openFilesetFile" : "openSnapshotFile";
  SGSnapData *snapP = *snapPP;
  SGSnapId id = snapP->snapId;
  bool openerHere = false;
  Errno err = E_OK;
  for (;;)
  {
    SXPtr<LLOpenFile> &slot = fileset ? snapP->filesetFileP : snapP->snapInode0FileP;
    if (!slot.isNull())
      break;
    if (fileset)
    {
      if (snapP->snapInode0FileP.isNull())
      {
        err = E_NO_INODE_FILE;
        break;
      }
      int st = snapP->snapStatus;
      if (st != SnapValid && st != SnapRestoring && !(st == SnapBeingEmptied && filesetMode == 2))
      {
        err = E_NOENT;
        break;
      }
    }
    else
    {
      // Nothing to open with before the file system has its inode file.
      if (sgServices.fsInodeFile(this) == nullptr)
        break;
      if (snapP->snapInodeDA.isNULL())
      {
        err = E_NO_INODE_FILE;
        break;
      }
    }
    if (snapP->snapInode0FileOpen == SnapFileDestroyed)
    {
      err = E_NO_INODE_FILE;
      break;
    }
    if (snapP->snapInode0FileOpen == 1)
    {
      if (fileset)
        (void)openSnapFileCond.wait(0x7006, "wait to open fileset metadata file");
      else
        (void)openSnapFileCond.wait(0x7005, "wait to open snapInode0 file");
      snapP = nullptr;
      err = E_OPEN_RACE;
      break;
    }
    snapP->snapInode0FileOpen = 1;
    snapP->snapInode0FileReopen = 0;
    openerHere = true;
    RepDiskAddr snapInodeDA = snapP->snapInodeDA;
    LLOpenFile *containerP = snapP->snapInode0FileP.get();
    int inodeNum = sgDesc.filesetMetadataFileInode;
    TRACE_X(TRACE_fs, 3, 0x305C3547, "%s: id %d opening\n", what, id);
    descMutex.release();
    LLOpenFile *fileP = nullptr;
    Errno openErr = fileset ? llFileCalls.openLLFile(this, containerP, inodeNum, id, 1024, nullptr, &fileP)
                            : llFileCalls.openLLFile(this, nullptr, 0, id, sgDesc.inodeSize, &snapInodeDA, &fileP);
    TRACE_X(TRACE_fs, 3, 0x305C3548, "%s: id %d opened err %d\n", what, id, openErr);
    descMutex.acquire();
    snapP = getSnapItemById(id);
    if (snapP == nullptr)
    {
      if (fileP != nullptr)
        llFileCalls.deleteLLFile(fileP);
      err = openErr != E_OK && !fileset ? openErr : E_NOENT;
      break;
    }
    SNAP_ASSERT(snapP->snapInode0FileOpen == 1, "snapP->snapInode0FileOpen == 1");
    if (fileset)
      SNAP_ASSERT(snapP->filesetFileP.isNull(), "snapP->filesetFileP == __null");
    else
    {
      SNAP_ASSERT(snapP->snapInode0FileP.isNull(), "snapP->snapInode0FileP == __null");
      SNAP_ASSERT(snapP->snapInodeDA == snapInodeDA, "snapP->snapInodeDA == snapInodeDA");
    }
    if (snapP->snapInode0FileReopen)
    {
      // The file may have changed while it was read: read it again.
      if (fileP != nullptr)
        llFileCalls.deleteLLFile(fileP);
      snapP->snapInode0FileOpen = snapP->snapInode0FileReopen = 0;
      continue;
    }
    if (openErr == E_OK)
      (fileset ? snapP->filesetFileP : snapP->snapInode0FileP) = fileP;
    else if (fileP != nullptr)
      llFileCalls.deleteLLFile(fileP);
    err = openErr;
    break;
  }
  if (openerHere)
  {
    if (snapP != nullptr)
      snapP->snapInode0FileOpen = snapP->snapInode0FileReopen = 0;
    openSnapFileCond.broadcast(E_OK);
  }
  TRACE_X(TRACE_fs, 3, 0x305C3549, "%s: id %d err %d\n", what, id, err);
  *snapPP = snapP;
  return err;
}

[[nodiscard]] Errno StripeGroup::openSnapshotFiles(int *lostP, SGSnapId *lostIdP)
{
  Errno err = E_OK;
  descMutex.acquire();
  if (lostP != nullptr)
    *lostP = 0;
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
  {
    SGSnapData *snapP = &sgDesc.snapDataP[i];
    // A destroyed inode file waits only for its record's removal.
    if (!snapP->snapInodeDA.isOK() || !snapP->snapInode0FileP.isNull() ||
        snapP->snapInode0FileOpen == SnapFileDestroyed)
      continue;
    const SGSnapId id = snapP->snapId;
    err = openSnapshotFile(&snapP);
    if (err == E_OPEN_RACE)
    {
      i = -1;  // the table may have changed: from the first record again
      if (lostP != nullptr)
        *lostP = 0;
    }
    else if (err == E_DATA_LOST && lostP != nullptr)
    {
      if (*lostP == 0 && lostIdP != nullptr)
        *lostIdP = id;
      (*lostP)++;
      err = E_OK;
      // The table may have changed while the file was read: on from the
      // record's place now, or from the first when it has gone.
      i = snapP != nullptr ? static_cast<int>(snapP - sgDesc.snapDataP) : -1;
    }
    else if (err != E_OK)
      break;
  }
  descMutex.release();
  return err == E_OPEN_RACE ? E_OK : err;
}

void StripeGroup::closeSnapshotFiles()
{
  for (;;)
  {
    LLOpenFile *fileP = nullptr;
    descMutex.acquire();
    for (int i = 0; i < sgDesc.nSGSnapItems && fileP == nullptr; i++)
    {
      SGSnapData &s = sgDesc.snapDataP[i];
      // A file some thread is opening is that opener's to store.
      if (s.snapInode0FileOpen != 0)
        continue;
      for (SXPtr<LLOpenFile> *f : {&s.filesetFileP, &s.snapInode0FileP})
        if (fileP == nullptr && !f->isNull())
        {
          fileP = f->get();
          *f = nullptr;
        }
    }
    descMutex.release();
    if (fileP == nullptr)
      return;
    llFileCalls.deleteLLFile(fileP);
  }
}

LLOpenFile *StripeGroup::getSnapshotFileP(SGSnapId id, int open, Errno *errP)
{
  Errno err = E_OK;
  LLOpenFile *fileP = nullptr;
  if (id == 0)
  {
    fileP = sgServices.fsInodeFile(this);
    if (errP != nullptr)
      *errP = E_OK;
    return fileP;
  }
  descMutex.acquire();
  for (;;)
  {
    SGSnapData *snapP = getSnapItemById(id);
    if (snapP == nullptr)
    {
      TRACE_X(TRACE_fs, 1, 0x305C354A, "getSnapshotFileP: no snapshot %d\n", id);
      descMutex.release();
      if (errP != nullptr)
        *errP = E_OK;
      return nullptr;
    }
    fileP = snapP->snapInode0FileP.get();
    if (fileP != nullptr)
      break;
    if (open)
    {
      err = openSnapshotFile(&snapP);
      if (err == E_OPEN_RACE)
        continue;
      fileP = snapP != nullptr ? snapP->snapInode0FileP.get() : nullptr;
      break;
    }
    // Someone is opening it: what it opens may be stale, so it repeats.
    if (snapP->snapInode0FileOpen == 1)
      snapP->snapInode0FileReopen = 1;
    break;
  }
  descMutex.release();
  if (fileP == nullptr && open && err == E_OK)
    err = E_NO_INODE_FILE;
  if (errP != nullptr)
    *errP = err;
  return fileP;
}

[[nodiscard]] Errno StripeGroup::deleteSnapshotFile(SGSnapId id)
{
  descMutex.acquire();
  SGSnapData *snapP = nullptr;
  for (;;)
  {
    snapP = getSnapItemById(id);
    if (snapP == nullptr)
    {
      TRACE_X(TRACE_fs, 1, 0x305C354B, "deleteSnapshotFile: no snapshot %d\n", id);
      descMutex.release();
      return E_NOENT;
    }
    if (!snapP->snapInode0FileP.isNull())
      break;
    if (snapP->snapInode0FileOpen == SnapFileDestroyed)
    {
      // Destroyed before: only the record's removal is left to do.
      descMutex.release();
      return E_OK;
    }
    Errno err = openSnapshotFile(&snapP);
    if (err == E_OPEN_RACE)
      continue;
    if (err != E_OK)
    {
      descMutex.release();
      return err;
    }
    break;
  }
  SNAP_ASSERT(snapP != nullptr, "snapP != __null");
  LLOpenFile *fileP = snapP->snapInode0FileP.get();
  snapP->snapInode0FileP = nullptr;
  // The record stays until its removal, and a mount or command beside
  // this one must not open the file while, or after, it is destroyed.
  snapP->snapInode0FileOpen = SnapFileDestroyed;
  snapP->snapInode0FileReopen = 0;
  descMutex.release();
  Errno err = fileP != nullptr ? llFileCalls.destroyLLFile(fileP) : E_OK;
  // Nothing refers to the object any more.
  if (fileP != nullptr)
    llFileCalls.deleteLLFile(fileP);
  if (err != E_OK)
  {
    // Half destroyed: the deletion run again opens and destroys it anew.
    descMutex.acquire();
    snapP = getSnapItemById(id);
    if (snapP != nullptr)
      snapP->snapInode0FileOpen = 0;
    descMutex.release();
  }
  return err;
}

LLOpenFile *StripeGroup::getFilesetFileP(SGSnapId id, int open, Errno *errP)
{
  Errno err = E_OK;
  LLOpenFile *fileP = nullptr;
  if (id == 0)
  {
    fileP = sgFilesetCalls.activeFile(this);
    if (fileP == nullptr && open)
    {
      err = sgFilesetCalls.openMetadata(this);
      fileP = sgFilesetCalls.activeFile(this);
    }
  }
  else if (getSnapshotFileP(id, open != 0, &err) != nullptr)
  {
    descMutex.acquire();
    for (;;)
    {
      SGSnapData *snapP = getSnapItemById(id);
      if (snapP == nullptr)
      {
        if (open)
          err = E_NOENT;
        break;
      }
      if (snapP->filesetFileP.isNull() && open)
      {
        err = openFilesetFile(open, &snapP);
        if (err == E_OPEN_RACE)
          continue;
      }
      fileP = snapP != nullptr ? snapP->filesetFileP.get() : nullptr;
      break;
    }
    descMutex.release();
  }
  if (open && fileP == nullptr && err == E_OK)
    err = E_NOENT;
  TRACE_X(TRACE_fs, 2, 0x305C354C, "getFilesetFileP: id %d open %d file %p err %d\n", id, open,
                static_cast<void *>(fileP), err);
  SNAP_ASSERT(!open || ((fileP != nullptr) != (err != E_OK)),
              "(open == 0) || ((llFileP != NULL && err == 0) || (llFileP == NULL && err != 0))");
  if (errP != nullptr)
    *errP = err;
  return fileP;
}

[[nodiscard]] Errno StripeGroup::purgeFilesetFile(SGSnapId id)
{
  sgFilesetCalls.cacheCleanup(this, id);
  return E_OK;
}

[[nodiscard]] Errno StripeGroup::destroyFilesetFile(SGSnapId id, SGSnapId prevId)
{
  if (sgDesc.curFmtVersion <= 901)
    return E_OK;
  SNAP_ASSERT(id != 0, "snapId != ((SGSnapId) 0)");
  SNAP_ASSERT(isSnapshotDeleting(id), "isSnapshotDeleting(snapId)");
  TRACE_X(TRACE_fs, 1, 0x305C354D, "destroyFilesetFile: id %d prevId %d\n", id, prevId);
  Errno err = E_OK;
  LLOpenFile *fileP = getFilesetFileP(id, 2, &err);
  if (err == E_NOENT)
    return E_OK;
  if (err != E_OK)
    return err;
  if (llFileFactsHookP == nullptr)
    return KovaErrno(ENOSYS);
  LLFileFacts facts;
  llFileFactsHookP(fileP, &facts);
  const RepDiskAddr where = facts.inodeDA;
  bool detachOnly = where.isNULL() || where.isBroken() || where.isDITTO();
  if (!detachOnly)
  {
    LLOpenFile *prevP = nullptr;
    if (prevId != -1)
    {
      Errno prevErr = E_OK;
      prevP = getFilesetFileP(prevId, 1, &prevErr);
      if (prevP == nullptr)
        TRACE_X(TRACE_qx, 1, 0x305C354E, "destroyFilesetFile: no fileset file of %d err %d\n", prevId, prevErr);
    }
    err = llFileCalls.syncLLFile(fileP);
    if (err == E_OK)
      err = sgServices.copyInodeToPrevSnapshot(fileP);
    if (err != E_OK)
    {
      TRACE_X(TRACE_qx, 1, 0x305C354F, "destroyFilesetFile: id %d copy err %d\n", id, err);
      return err;
    }
    RepDiskAddr recorded;
    err = llFileCalls.checkInodeAddr(this, id, facts.inodeNum, &recorded);
    if (err == 238 || (err == E_OK && recorded.isNULL()))
    {
      // The inode is gone: forget its cached indirect blocks and only
      // detach the file.
      llFileCalls.invalidateIndCache(fileP);
      detachOnly = true;
      err = E_OK;
    }
    else if (err != E_OK)
      return err;
    // The blocks the older snapshot still needs move there first; a block
    // that cannot be moved keeps the file, or its contents would be lost
    // with it.
    const int64_t r = facts.recordsPerBlock;
    for (int64_t rec = 0; !detachOnly && prevP != nullptr && rec < r * facts.nBlocks; rec += r)
    {
      err = sgServices.moveBlockToSnapshot(fileP, rec, prevP);
      if (err != E_OK)
      {
        TRACE_X(TRACE_qx, 1, 0x305C3550, "destroyFilesetFile: id %d move of record %lld err %d\n", id,
                      static_cast<long long>(rec), err);
        return err;
      }
    }
  }
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  SNAP_ASSERT(snapP != nullptr, "snapP != NULL");
  SNAP_ASSERT(snapP->filesetFileP == fileP, "snapP->filesetFileP == llFileP");
  snapP->filesetFileP = nullptr;
  descMutex.release();
  if (!detachOnly)
    err = llFileCalls.destroyLLFile(fileP);
  llFileCalls.deleteLLFile(fileP);
  TRACE_X(TRACE_fs, 1, 0x305C3551, "destroyFilesetFile: id %d err %d\n", id, err);
  return err;
}

// ---- Neighbours in creation order

SGSnapId StripeGroup::getPrevSnapshotId(SGSnapId id, int *beingDeletedP)
{
  *beingDeletedP = 0;
  SGSnapId result = -1;
  descMutex.acquire();
  int n = sgDesc.nSGSnapItems;
  int start = n - 1;
  if (id != 0)
  {
    SGSnapData *snapP = getSnapItemById(id);
    start = snapP == nullptr ? -1 : static_cast<int>(snapP - sgDesc.snapDataP) - 1;
  }
  for (int k = start; k >= 0; k--)
    if (usableStatus(sgDesc.snapDataP[k].snapStatus))
    {
      result = sgDesc.snapDataP[k].snapId;
      *beingDeletedP = sgDesc.snapDataP[k].snapStatus == SnapBeingEmptied;
      break;
    }
  descMutex.release();
  TRACE_X(TRACE_fs, 5, 0x305C3552, "getPrevSnapshotId: %d -> %d %s\n", id, result,
                *beingDeletedP ? "beingDeleted" : "valid");
  return result;
}

SGSnapId StripeGroup::getNextSnapshotId(SGSnapId id, int *beingDeletedP)
{
  *beingDeletedP = 0;
  if (id == 0)
    return -1;
  descMutex.acquire();
  SGSnapData *snapP = getSnapItemById(id);
  SGSnapId result = -1;
  if (snapP != nullptr)
  {
    result = 0;  // the active file system
    for (int k = static_cast<int>(snapP - sgDesc.snapDataP) + 1; k < sgDesc.nSGSnapItems; k++)
      if (usableStatus(sgDesc.snapDataP[k].snapStatus))
      {
        result = sgDesc.snapDataP[k].snapId;
        *beingDeletedP = sgDesc.snapDataP[k].snapStatus == SnapBeingEmptied;
        break;
      }
  }
  descMutex.release();
  return result;
}

// ---- Snapshot directories

[[nodiscard]] Errno StripeGroup::setSnapDirLatestName(const char *name)
{
  Errno err = sgServices.quiesceOperationsEverywhere(this, -1, 0);
  if (err != E_OK)
  {
    // The nodes the quiesce reached go on; the name stays.
    (void)sgServices.resumeOperationsEverywhere(this, -1, 0);
    return err;
  }
  descMutex.acquire();
  sgSharedFree(sgDesc.snapDirLatestP);
  sgDesc.snapDirLatestP = name != nullptr && name[0] != '\0' ? sgSharedCopy(name) : nullptr;
  sgDesc.snapDataVersion++;
  err = sgServices.writeSGDescAndBcast(this, 0);
  TRACE_X(TRACE_fs, 3, 0x305C3553, "setSnapLatest %s latest \"%s\"\n", getName(),
                sgDesc.snapDirLatestP != nullptr ? sgDesc.snapDirLatestP : "");
  descMutex.release();
  (void)sgServices.resumeOperationsEverywhere(this, -1, 0);
  return err;
}

void StripeGroup::getSnapDirLatestName(char *buf, size_t bufLen)
{
  if (bufLen == 0)
    return;
  descMutex.acquire();
  const char *s = sgDesc.snapDirLatestP != nullptr ? sgDesc.snapDirLatestP : "";
  size_t n = strnlen(s, bufLen - 1);
  memcpy(buf, s, n);
  buf[n] = '\0';
  descMutex.release();
}

void StripeGroup::invalidateSnapMount(SGSnapId id)
{
  int32_t mountId = getMountSnapId(id);
  if (mountId == -1)
    return;
  // The module's answer changes nothing here.
  int rc = kernelCalls.invalidateSnapshot(this, mountId);
  TRACE_X(TRACE_fs, 3, 0x305C3557, "invalidateSnapMount %s snap %d mount %d rc %d\n", getName(), id, mountId, rc);
}

void StripeGroup::invalidateSnapDirLatest()
{
  SNAP_MUTEX_HELD();
  snapDirLatestId = snapDirLatestMountId = -1;
  (void)kernelCalls.invalidateVolatileOSNodes(this, SG_INVAL_SNAP_LATEST);
}

[[nodiscard]] Errno StripeGroup::setSnaplinkName(const char *name, int allDirs)
{
  static const char DefaultName[] = ".snapshots";
  bool defaultName = name == nullptr || name[0] == '\0';
  char *copy = sgSharedCopy(defaultName ? DefaultName : name);
  if (copy == nullptr)
    return E_NOMEM;
  Errno err = sgServices.quiesceOperationsEverywhere(this, -1, 0);
  if (err != E_OK)
  {
    sgSharedFree(copy);
    (void)sgServices.resumeOperationsEverywhere(this, -1, 0);
    return err;
  }
  descMutex.acquire();
  int flags = 0;
  if (strcmpn(copy, sgDesc.snaplinkNameP) != 0)
  {
    sgSharedFree(sgDesc.snaplinkNameP);
    sgDesc.snaplinkNameP = copy;
    flags |= 1;
  }
  else
    sgSharedFree(copy);
  if (allDirs != sgDesc.snaplinkAllDirs)
  {
    sgDesc.snaplinkAllDirs = allDirs;
    flags += 2;
  }
  if (defaultName && sgDesc.snaplinkEnabled && sgDesc.nSGSnapItems == 0)
  {
    sgDesc.snaplinkEnabled = 0;
    flags |= 1;
  }
  if (flags != 0)
  {
    sgDesc.snapDataVersion++;
    err = sgServices.writeSGDescAndBcast(this, 0);
    invalidateSnaplinkDir(flags);
  }
  descMutex.release();
  (void)sgServices.resumeOperationsEverywhere(this, -1, 0);
  return err;
}

void StripeGroup::invalidateSnaplinkDir(int flags)
{
  SNAP_MUTEX_HELD();
  int mask;
  if (flags & 1)
    mask = SG_INVAL_SNAPLINK | SG_INVAL_SNAPLINK_NAME | SG_INVAL_SNAPLINK_LIST |
           (sgDesc.snaplinkAllDirs ? SG_INVAL_SNAPLINK_ALL : 0);
  else if (flags & 2)
    mask = sgDesc.snaplinkAllDirs ? SG_INVAL_SNAPLINK | SG_INVAL_SNAPLINK_LIST | SG_INVAL_SNAPLINK_ALL
                                  : SG_INVAL_SNAPLINK | SG_INVAL_SNAPLINK_NAME;
  else
    mask = SG_INVAL_SNAPLINK;
  (void)kernelCalls.invalidateVolatileOSNodes(this, mask);
}

// ---- Dump

void StripeGroup::dumpSnapshotFiles(int withFiles)
{
  for (int i = 0; i < sgDesc.nSGSnapItems; i++)
  {
    const SGSnapData &s = sgDesc.snapDataP[i];
    const RepDiskAddr &da = s.snapInodeDA;
    const char *cls = da.isNULL() ? "isNULL" : da.isBroken() ? "isBroken" : da.isDITTO() ? "isDITTO"
                      : da.isOK() ? "isOk" : "isUnknown";
    dprintf("\nSnapshot %d inode da %s", s.snapId, cls);
    for (int r = 0; r < da.nValidDiskAddrs && !da.isBroken(); r++)
      dprintf(" %d:%lld", da.da[r].getDiskNum(), static_cast<long long>(da.da[r].getSector()));
    dprintf(" stat %s name %s\n", SnapStatusName(s.snapStatus), nameOrNull(s.snapDirNameP));
    time_t created = static_cast<time_t>(LoadBe64(s.snapTime));
    char timeBuf[32];
    if (ctime_r(&created, timeBuf) == nullptr)
      strcpy(timeBuf, "?\n");
    dprintf("         localId %d mountId %d llfileP 0x%lX (0x%lX) open %d reopen %d exec %d created %s",
            snapLocalId(s.snapId), s.snapMountId,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.snapInode0FileP.get())),
            static_cast<unsigned long>(s.snapInode0FileP.stored()), s.snapInode0FileOpen,
            s.snapInode0FileReopen, s.snapExec, timeBuf);
    dprintf("         xattrInode %d userQuotaInode %d groupQuotaInode %d\n", s.snapXAttrFileInode,
            s.snapUserQFInode, s.snapGroupQFInode);
    dprintf("         filesetQuotaInode %d filesetFileP 0x%lX\n", s.snapFilesetQFInode,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(s.filesetFileP.get())));
    if (withFiles && !s.snapInode0FileP.isNull())
      llFileCalls.dumpLLFile(s.snapInode0FileP.get());
  }
}

// ENFILE: more snapshots than the table would hold.
const Errno E_SNAP_TABLE_FULL = 23;

Errno StripeGroup::setMaxSnapItems(int n)
{
  LOGASSERT(descMutex.isLockedByCaller());
  if (n == sgDesc.maxSGSnapItems)
    return E_OK;
  if (n < sgDesc.nSGSnapItems || n < 0)
    return E_SNAP_TABLE_FULL;
  SGSnapData *newP = n > 0 ? StripeGroupDesc::allocSnapData(n) : nullptr;
  if (n > 0 && newP == nullptr)
    return E_NOMEM;
  int inUse = sgDesc.nSGSnapItems;
  // The records move whole: their name blocks and open files go with them.
  if (inUse > 0)
    memcpy(static_cast<void *>(newP), sgDesc.snapDataP, static_cast<size_t>(inUse) * sizeof(SGSnapData));
  if (n > inUse)
    memset(static_cast<void *>(newP + inUse), 0, static_cast<size_t>(n - inUse) * sizeof(SGSnapData));
  StripeGroupDesc::freeSnapData(sgDesc.snapDataP);
  sgDesc.snapDataP = newP;
  sgDesc.snapDataVersion++;
  sgDesc.maxSGSnapItems = n;
  return E_OK;
}
