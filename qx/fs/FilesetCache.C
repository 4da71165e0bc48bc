// The fileset object cache (see FilesetCache.h).
#include "qx/fs/FilesetCache.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/lockmgr/ShHash/TokenClientCalls.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tm/ClientToken.h"

FilesetHashTab *FilesetHashTabP = nullptr;
void (*filesetReadDelayHookP)(int seconds, int reason, const char *text) = nullptr;

namespace {

TriggerPoint filesetWriteFail("FilesetWriteFail", "Generate late failure in writeData");
TriggerPoint filesetReadDelay("FilesetReadDelay", "Delay in FilesetMDObj::accessData");
// The wait reason "delayed".
const int WAIT_DELAYED = 3;
const int FilesetReadDelaySeconds = 10;

void delayAccess()
{
  if (filesetReadDelayHookP != nullptr)
  {
    filesetReadDelayHookP(FilesetReadDelaySeconds, WAIT_DELAYED, "delayed");
    return;
  }
  Thread::delayFor(HiResTime(static_cast<uint32_t>(FilesetReadDelaySeconds), 0u), WAIT_DELAYED, "delayed");
}

const int FILESET_CACHEOBJ_MUTEX = 28;  // "Fileset CacheObj Mutex"

// One 1 KB buffer for a record's I/O.
class RecBuf
{
 public:
  RecBuf() : b(newUMALLOCBuffer(FILESET_RECORD_SIZE, btMetadata)) {}
  ~RecBuf() { delete b; }
  RecBuf(const RecBuf &) = delete;
  RecBuf &operator=(const RecBuf &) = delete;
  Buffer *get() const { return b; }
  uint8_t *data() const { return reinterpret_cast<uint8_t *>(dataOf(b)); }

 private:
  Buffer *b;
};

// A name in the shared segment, where the module reads it.
char *sharedString(const char *s, const char *what)
{
  size_t n = strnlen(s, FILESET_NAME_SIZE - 1);
  auto *p = static_cast<char *>(
      shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(n + 1), mdLong, muFsFileset, nullptr, what));
  if (p != nullptr)
  {
    memcpy(p, s, n);
    p[n] = '\0';
  }
  return p;
}

void freeShared(char *&p)
{
  if (p != nullptr)
    shSeg()->unpinnedMallocPool.shFree(p, muFsFileset);
  p = nullptr;
}

void freeShared(SXPtr<char> &p)
{
  char *q = p.get();
  freeShared(q);
  p = nullptr;
}

}  // namespace

// ---- The object

FilesetMDObj::FilesetMDObj() : CacheObj(FILESET_CACHEOBJ_MUTEX), lk(this, objTypeFileset)
{
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
  {
    snapIds[i] = -1;
    snapRecNums[i] = 0;
  }
}

FilesetMDObj::~FilesetMDObj()
{
  freeShared(nameP);
  free(commentP);
}

Errno FilesetMDObj::importRecord(const uint8_t *rec)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type != type)
    return E_VALIDATE;
  const char *newName = "";
  const char *newComment = "";
  cachedLoads++;
  if (isFileset())
  {
    FilesetRec r;
    Errno err = decodeFilesetRecord(rec, &r);
    if (err != E_OK)
      return err;
    if (!r.inUse && r.status == fsStatusEmpty)
    {
      FilesetRec e;
      filesetId = recNum;
      rootInodeNum = parentFilesetId = beforeSnapId = lastSnapId = -1;
      status = fsStatusEmpty;
      lowNibble = r.lowNibble;
      ctime = mtime = filesetTimeNow();
      memcpy(snapIds, e.snapIds, sizeof snapIds);
      memcpy(snapRecNums, e.snapRecNums, sizeof snapRecNums);
      nSnapItems = 0;
      generation = r.generation;
    }
    else
    {
      if (r.filesetId != recNum)
        return E_VALIDATE;
      filesetId = r.filesetId;
      rootInodeNum = r.rootInodeNum;
      status = r.status;
      lowNibble = r.lowNibble;
      generation = r.generation;
      ctime = r.ctime;
      mtime = r.mtime;
      memcpy(snapIds, r.snapIds, sizeof snapIds);
      memcpy(snapRecNums, r.snapRecNums, sizeof snapRecNums);
      nSnapItems = r.nSnapItems;
      parentFilesetId = r.parentFilesetId;
      beforeSnapId = r.beforeSnapId;
      lastSnapId = r.lastSnapId;
      newName = rec[512] != 0 ? reinterpret_cast<const char *>(rec + 512) : "";
      newComment = reinterpret_cast<const char *>(rec + 768);
    }
  }
  else
  {
    SnapItemRec r;
    Errno err = decodeSnapItemRecord(rec, &r);
    if (err != E_OK)
      return err;
    if (!r.inUse)
    {
      status = fsStatusEmpty;
      lowNibble = r.lowNibble;
      ctime = filesetTimeNow();
      snapId = snapDirInodeNum = -1;
      memset(snapInodeDA, 0, sizeof snapInodeDA);
      generation = r.generation;
    }
    else
    {
      if (r.recNum != 0 && r.recNum != recNum)
        return E_VALIDATE;
      snapId = r.snapId;
      status = r.status;
      lowNibble = r.lowNibble;
      ctime = r.ctime;
      snapDirInodeNum = r.snapDirInum;
      generation = r.generation;
      memcpy(snapInodeDA, r.snapInodeDA, sizeof snapInodeDA);
      newName = reinterpret_cast<const char *>(rec + 512);
    }
  }
  dataCopiedSnapId = 0;
  freeShared(nameP);
  nameP = sharedString(newName, isFileset() ? "Fileset name" : "Snapshot name");
  if (nameP == nullptr)
    return E_NOMEM;
  if (isFileset() && (commentP == nullptr || strcmp(commentP, newComment) != 0))
  {
    free(commentP);
    commentP = strdup(newComment);
    if (commentP == nullptr)
      return E_NOMEM;
  }
  return E_OK;
}

void FilesetMDObj::exportRecord(uint8_t *rec) const
{
  if (isFileset())
  {
    FilesetRec r;
    r.filesetId = filesetId;
    r.rootInodeNum = rootInodeNum;
    r.status = status;
    r.lowNibble = lowNibble;
    r.generation = generation;
    r.ctime = ctime;
    r.mtime = mtime;
    memcpy(r.snapIds, snapIds, sizeof snapIds);
    memcpy(r.snapRecNums, snapRecNums, sizeof snapRecNums);
    r.nSnapItems = nSnapItems;
    r.parentFilesetId = parentFilesetId;
    r.beforeSnapId = beforeSnapId;
    r.lastSnapId = lastSnapId;
    snprintf(r.name, sizeof r.name, "%s", name());
    snprintf(r.comment, sizeof r.comment, "%s", comment());
    encodeFilesetRecord(r, rec);
  }
  else
  {
    SnapItemRec r;
    r.snapId = snapId;
    r.status = status;
    r.lowNibble = lowNibble;
    r.ctime = ctime;
    r.recNum = recNum;
    r.snapDirInum = snapDirInodeNum;
    r.generation = generation;
    memcpy(r.snapInodeDA, snapInodeDA, sizeof snapInodeDA);
    snprintf(r.name, sizeof r.name, "%s", name());
    encodeSnapItemRecord(r, rec);
  }
}

Errno FilesetMDObj::initMDObj(const uint8_t *rec)
{
  if (FilesetMetadata::of(stripeGroup()) == nullptr)
    return E_NOENT;
  return importRecord(rec);
}

Errno FilesetMDObj::readData()
{
  Errno err = E_OK;
  LLOpenFile *fP = stripeGroup()->getFilesetFileP(getSnapId(), 1, &err);
  if (fP == nullptr)
  {
    lk.obj_status = LkObj::invalid;
    return err != E_OK ? err : E_NOENT;
  }
  if (!filesetIdValid(recNum))
    err = E_VALIDATE;
  RecBuf buf;
  if (err == E_OK && buf.get() == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    FilesetValidateArg arg = {stripeGroup(), recNum, 0};
    // A snapshot without its own copy of the record reads the newer
    // version's.
    err = fP->readDittoRecord(filesetRecordSlot(recNum), buf.get(), 0, FILESET_RECORD_SIZE, filesetValidateRecord,
                              &arg, nullptr);
  }
  if (err == E_OK)
    err = importRecord(buf.data());
  lk.obj_status = err == E_OK ? LkObj::valid : LkObj::invalid;
  return err;
}

bool FilesetMDObj::copyDataToPrevSnapshotNeeded() const
{
  return dataCopiedSnapId < stripeGroup()->getMaxSnapId();
}

Errno FilesetMDObj::copyDataOnWrite()
{
  StripeGroup *sgP = stripeGroup();
  FilesetMetadata *fmP = FilesetMetadata::of(sgP);
  if (fmP == nullptr || fmP->fileP == nullptr)
    return E_NOENT;
  LLOpenFile *fP = fmP->fileP;
  const int32_t latest = static_cast<int32_t>(sgP->getMaxSnapId());
  Errno err = E_OK;
  // The file's inode goes into the snapshot once; after that only the
  // record's block is asked for, which the manager copies once.
  const bool firstCopy = fP->copyInodeToPrevSnapshotNeeded();
  if (firstCopy)
  {
    err = fP->copyInodeToPrevSnapshot();
    if (err == E_OK && static_cast<int32_t>(fP->inodeP->fileModifiedSnapId.get()) < latest)
    {
      fP->inodeP->fileModifiedSnapId.set(static_cast<uint32_t>(latest));
      err = fP->writeInode(0);
    }
  }
  if (err == E_OK)
    err = fP->copyBlockToSnapshot(filesetRecordSlot(recNum), 0);
  // Marked only once the block is in the snapshot: a failed copy is
  // asked for again by the next write.
  if (err == E_OK && firstCopy)
    dataCopiedSnapId = latest;
  TRACE_X(TRACE_fs, 1, 0x32101101, "copy of fileset record %d into snapshot %d err %d\n", recNum, latest, err);
  return err;
}

Errno FilesetMDObj::writeData()
{
  if (getSnapId() != 0)
    return E_INVAL;
  Errno err = E_OK;
  if (copyDataToPrevSnapshotNeeded())
    err = copyDataOnWrite();
  if (err == E_OK && !dataValid())
    err = E_INVAL;
  FilesetMetadata *fmP = FilesetMetadata::of(stripeGroup());
  if (err == E_OK && (fmP == nullptr || fmP->fileP == nullptr))
    err = E_NOENT;
  RecBuf buf;
  if (err == E_OK && buf.get() == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
  {
    exportRecord(buf.data());
    if (filesetWriteFail.goesOff())
      err = E_INVAL;
  }
  if (err == E_OK)
  {
    filesetSetRecordChecksum(buf.data());
    err = fmP->fileP->writeRecord(filesetRecordSlot(recNum), buf.get(), FILESET_RECORD_SIZE, nullptr, nullptr,
                                  UnknownBlock, 0);
  }
  if (err != E_OK)
    lk.obj_status = LkObj::invalid;
  return err;
}

void FilesetMDObj::recycle()
{
  LOGASSERT_RC(snapExec == 0, snapExec, recNum);
  freeShared(nameP);
  free(commentP);
  commentP = nullptr;
  lk.obj_status = LkObj::invalid;
}

void FilesetMDObj::destroy()
{
  mutex.acquire();
  recycle();
  if (cached)
  {
    cached = 0;
    cacheObjReleM();
  }
  else
    mutex.release();
}

void FilesetMDObj::release(int mode)
{
  if (!dataValid())
    recycle();
  if (mode != lm_nl)
    lk.unlock_pelix(this, mode);
}

Errno FilesetMDObj::releaseToken()
{
  // A panicked group tells no server: the object's last hold forgets its
  // token here.
  const StripeGroup *sg = stripeGroup();
  if (sg != nullptr && sg->isPanicked())
    return E_PANIC;
  mutex.acquire();
  int mode = lm_nl;
  // A release: a plain acquire of nl keeps the mode held.
  Errno err = tokenClient().acquire(&lk.token, this, lm_nl, &mode, TM_RELEASE, nullptr);
  mutex.release();
  return err;
}

Errno FilesetMDObj::accessData(int mode, const uint8_t *rec, int flags)
{
  ASSERT_OBJ_MUTEX_HELD(this);
  int got = lm_nl;
  Errno err = E_OK;
  if (mode != lm_nl)
    err = lk.lock_pelix_m(this, mode, &got, 0, 0);
  // Armed, the point goes off on the pass its count names and on every
  // pass after it until it is disarmed.
  if (err == E_OK && filesetReadDelay.goesOffStanding())
  {
    mutex.release();
    delayAccess();
    err = mutex.kAcquire();
    if (err != E_OK)
    {
      // The daemon is going: nothing more is done with the object.
      if (got != lm_nl)
        release(got);
      return err;
    }
  }
  if (err == E_OK)
  {
    if (!dataValid())
    {
      err = rec != nullptr && (flags & FSMD_FROM_RECORD) ? initMDObj(rec) : readData();
      if (err == E_OK && (status != fsStatusEmpty || (flags & FSMD_ACCEPT_EMPTY)))
      {
        if (!cached)
        {
          cached = 1;
          cacheObjHoldM();
        }
        lk.obj_status = LkObj::valid;
      }
      else
      {
        lk.obj_status = LkObj::invalid;
        if (err == E_OK)
          err = E_NOENT;
      }
    }
    else
      LOGASSERT_TEXT(cached, "cached");
  }
  mutex.release();
  if (err != E_OK)
  {
    if (got != lm_nl)
      release(got);
    return err;
  }
  if (got != lm_nl && got != mode)
  {
    int out = lm_nl;
    err = lk.change_lock_pelix(this, got, mode, &out, 0, 0);
    if (err != E_OK)
      release(got);
  }
  return err;
}

Errno Fileset::cancelUpdate(int newStatus)
{
  if (!dataValid())
    return E_INVAL;
  status = newStatus;
  if (newStatus == fsStatusUnlinked)
    parentFilesetId = -1;
  return writeData();
}

Errno Fileset::beginCreate(int rootInode, const char *newName, const char *newComment)
{
  if (!dataValid() || status != fsStatusEmpty)
    return E_INVAL;
  if (newName == nullptr)
    newName = "";
  if (newComment == nullptr)
    newComment = "";
  if (strlen(newName) >= FILESET_NAME_SIZE || strlen(newComment) >= FILESET_NAME_SIZE)
    return KovaErrno(ENAMETOOLONG);
  char *n = sharedString(newName, "Fileset name");
  char *c = strdup(newComment);
  if (n == nullptr || c == nullptr)
  {
    freeShared(n);
    free(c);
    return E_NOMEM;
  }
  freeShared(nameP);
  free(commentP);
  nameP = n;
  commentP = c;
  status = fsStatusBeingCreated;
  ctime = mtime = filesetTimeNow();
  rootInodeNum = rootInode;
  beforeSnapId = stripeGroup()->getMaxSnapId();
  dataCopiedSnapId = 0;
  return writeData();
}

Errno Fileset::finishCreate()
{
  // Callers check the status first; a wrong one is refused, not trusted.
  if (!dataValid() || status != fsStatusBeingCreated)
    return E_INVAL;
  status = fsStatusUnlinked;
  generation++;
  mtime = filesetTimeNow();
  Errno err = writeData();
  if (err == E_OK)
  {
    FilesetMetadata *fmP = FilesetMetadata::of(stripeGroup());
    err = fmP != nullptr ? fmP->incNFilesets() : E_NOENT;
  }
  return err;
}

Errno Fileset::beginLink(int parentId, int *oldP)
{
  if (oldP != nullptr)
    *oldP = status;
  if (!dataValid() || status != fsStatusUnlinked)
    return E_INVAL;
  status = fsStatusBeingLinked;
  parentFilesetId = parentId;
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::finishLink()
{
  if (!dataValid() || status != fsStatusBeingLinked)
    return E_INVAL;
  status = fsStatusInUse;
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::beginUnLink(int *oldP)
{
  if (oldP != nullptr)
    *oldP = status;
  if (!dataValid() || status != fsStatusInUse)
    return E_INVAL;
  status = fsStatusBeingUnLinked;
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::finishUnLink()
{
  if (!dataValid() || status != fsStatusBeingUnLinked)
    return E_INVAL;
  status = fsStatusUnlinked;
  parentFilesetId = -1;
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::beginDelete(int newStatus, int *oldP)
{
  if (oldP != nullptr)
    *oldP = status;
  if (!dataValid())
    return E_INVAL;
  if (newStatus == status || status == fsStatusDeleted)
    return E_OK;
  status = newStatus;
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::finishDelete(int newStatus)
{
  if (!dataValid() || (status != fsStatusBeingDeleted && status != fsStatusDeleted) ||
      (newStatus != fsStatusEmpty && newStatus != fsStatusDeleted))
    return E_INVAL;
  if (newStatus == status)
    return E_OK;
  status = newStatus;
  if (newStatus == fsStatusDeleted)
    lastSnapId = stripeGroup()->getMaxSnapId();
  char *n = sharedString("", "Fileset name");
  if (n == nullptr)
    return E_NOMEM;
  freeShared(nameP);
  nameP = n;
  free(commentP);
  commentP = nullptr;
  rootInodeNum = -1;
  mtime = filesetTimeNow();
  Errno err = writeData();
  if (err == E_OK && newStatus == fsStatusEmpty)
  {
    FilesetMetadata *fmP = FilesetMetadata::of(stripeGroup());
    err = fmP != nullptr ? fmP->decNFilesets() : E_NOENT;
    if (err == E_OK)
      destroy();
  }
  return err;
}

Errno Fileset::changeName(const char *newName, const char *newComment)
{
  if (!dataValid())
    return E_INVAL;
  if (status == fsStatusEmpty || status == fsStatusDeleted)
    return E_OK;
  if ((newName != nullptr && strlen(newName) >= FILESET_NAME_SIZE) ||
      (newComment != nullptr && strlen(newComment) >= FILESET_NAME_SIZE))
    return KovaErrno(ENAMETOOLONG);
  char *n = newName != nullptr ? sharedString(newName, "Fileset name") : nullptr;
  char *c = newComment != nullptr ? strdup(newComment) : nullptr;
  if ((newName != nullptr && n == nullptr) || (newComment != nullptr && c == nullptr))
  {
    freeShared(n);
    free(c);
    return E_NOMEM;
  }
  if (n != nullptr)
  {
    freeShared(nameP);
    nameP = n;
  }
  if (c != nullptr)
  {
    free(commentP);
    commentP = c;
  }
  mtime = filesetTimeNow();
  return writeData();
}

Errno Fileset::restore(int newStatus, int rootInode, int parentId, const char *newName, const char *newComment)
{
  if (!dataValid())
    return E_INVAL;
  if (newStatus != fsStatusEmpty && newStatus != fsStatusDeleted)
  {
    rootInodeNum = rootInode;
    status = newStatus;
    parentFilesetId = newStatus == fsStatusInUse ? parentId : -1;
    if (newName != nullptr || newComment != nullptr)
      return changeName(newName, newComment);
    mtime = filesetTimeNow();
    return writeData();
  }
  if (status == fsStatusEmpty)
    return E_OK;
  if (status != fsStatusDeleted)
    status = fsStatusBeingDeleted;
  return finishDelete(getDeletedFilesetStatus());
}

Errno Fileset::getFilesetAttr(kova_fileset_attr_t *attrP) const
{
  if (!dataValid())
    return E_EXIST;
  if (strnlen(name(), FILESET_NAME_SIZE) >= FILESET_NAME_SIZE ||
      strnlen(comment(), FILESET_NAME_SIZE) >= FILESET_NAME_SIZE)
    return E_VALIDATE;
  memset(attrP, 0, sizeof *attrP);
  attrP->rootInodeNum = rootInodeNum;
  attrP->filesetId = filesetId;
  attrP->parentFilesetId = parentFilesetId;
  attrP->status = status;
  attrP->ctimeSec = ctime.sec;
  attrP->ctimeNsec = ctime.nsec;
  attrP->nSnapItems = nSnapItems;
  strcpy(attrP->name, name());
  strcpy(attrP->comment, comment());
  return E_OK;
}

int Fileset::earlierSnapId(StripeGroup *sgP, int id)
{
  // From the last record in use: the slots past it are no records, and
  // reading one would end the walk before any snapshot was seen.
  const int last = sgP->sgDesc.nSGSnapItems < sgP->sgDesc.maxSGSnapItems ? sgP->sgDesc.nSGSnapItems
                                                                           : sgP->sgDesc.maxSGSnapItems;
  for (int i = last - 1; i >= 0; i--)
  {
    SGSnapId s = -1;
    if (sgP->getSnapIdViaIndex(i, &s, nullptr) != E_OK)
      return -1;
    if (s != -1 && s < id)
      return s;
  }
  return -1;
}

int Fileset::laterSnapId(StripeGroup *sgP, int id)
{
  for (int i = 0; i < sgP->sgDesc.maxSGSnapItems; i++)
  {
    SGSnapId s = -1;
    if (sgP->getSnapIdViaIndex(i, &s, nullptr) != E_OK)
      return -1;
    if (s != -1 && s > id)
      return s;
  }
  return -1;
}

int Fileset::getDeletedFilesetStatus(StripeGroup *sgP, int before, int last)
{
  // Bounded by the table's size: a walk over damaged ids ends.
  int steps = sgP->sgDesc.maxSGSnapItems + 1;
  for (int s = last; s != -1 && s > before && steps-- > 0; s = earlierSnapId(sgP, s))
  {
    int st = sgP->getSnapStatus(s);
    if (st == 2 || st == 3 || st == 5)  // Valid, BeingEmptied, Restoring
      return fsStatusDeleted;
  }
  return fsStatusEmpty;
}

int Fileset::getDeletedFilesetStatus() const
{
  StripeGroup *sgP = stripeGroup();
  int last = status == fsStatusDeleted ? lastSnapId : sgP->getMaxSnapId();
  return getDeletedFilesetStatus(sgP, beforeSnapId, last);
}

Errno SnapItem::beginCreate(int newSnapId, const char *newName)
{
  if (!dataValid() || status != fsStatusEmpty)
    return E_INVAL;
  status = fsStatusBeingCreated;
  snapId = newSnapId;
  if (newName != nullptr)
  {
    if (strlen(newName) >= FILESET_NAME_SIZE)
      return KovaErrno(ENAMETOOLONG);
    char *n = sharedString(newName, "Snapshot name");
    if (n == nullptr)
      return E_NOMEM;
    freeShared(nameP);
    nameP = n;
  }
  ctime = filesetTimeNow();
  dataCopiedSnapId = 0;
  return writeData();
}

Errno SnapItem::finishCreate()
{
  if (!dataValid() || status != fsStatusBeingCreated || snapDirInodeNum == -1)
    return E_INVAL;
  status = fsStatusInUse;
  generation++;
  return writeData();
}

Errno SnapItem::beginDelete()
{
  if (!dataValid() ||
      (status != fsStatusBeingCreated && status != fsStatusInUse && status != fsStatusBeingDeletedOne))
    return E_INVAL;
  status = fsStatusBeingDeletedOne;
  return writeData();
}

Errno SnapItem::finishDelete()
{
  if (!dataValid() || status != fsStatusBeingDeletedOne)
    return E_INVAL;
  char *n = sharedString("", "Snapshot name");
  if (n == nullptr)
    return E_NOMEM;
  freeShared(nameP);
  nameP = n;
  status = fsStatusEmpty;
  return writeData();
}

Errno SnapItem::cancelUpdate(int newStatus)
{
  if (!dataValid())
    return E_INVAL;
  status = newStatus;
  return writeData();
}

// ---- Dumps

void FilesetMDObj::display() const
{
  if (isFileset())
    static_cast<const Fileset *>(this)->displayFileset();
  else
    static_cast<const SnapItem *>(this)->displaySnapItem();
}

void Fileset::displayFileset() const
{
  dprintf("\n  Fileset: ");
  dump("  ", objClassFileset, 0);
  if (!dataValid())
  {
    dprintf("    (not initialized)\n");
    return;
  }
  dprintf("    id %d rootInode %d nSnapItems %d parent fileset %d", filesetId, rootInodeNum, nSnapItems,
          parentFilesetId);
  dprintf(" before/lastSnapId %d/%d dataCopiedSnapId %d status %s name %s\n", beforeSnapId, lastSnapId,
          dataCopiedSnapId, filesetStatusToString(status), name());
  for (int i = 0; i < FILESET_SNAP_SLOTS; i++)
    if (snapRecNums[i] != 0)
      dprintf("      snap slot %d snapId %d recNum %d\n", i, snapIds[i], snapRecNums[i]);
}

void SnapItem::displaySnapItem() const
{
  dprintf("\n  SnapItem: ");
  dump("  ", objClassFileset, 0);
  if (!dataValid())
  {
    dprintf("    (not initialized)\n");
    return;
  }
  dprintf("    recNum %d snapId %d snapDirInum %d ", recNum, snapId, snapDirInodeNum);
  dprintf(" dataCopiedSnapId %d status %s name %s\n", dataCopiedSnapId, filesetStatusToString(status), name());
}

// ---- Lookups

Errno getFilesetMDObj(StripeGroup *sgP, int recNum, int snapId, int mode, FilesetMDObj **objPP, const uint8_t *rec,
                      int flags)
{
  if (objPP == nullptr || sgP == nullptr)
    return E_INVAL;
  *objPP = nullptr;
  FilesetHashTab *htP = FilesetHashTabP;
  if (htP == nullptr)
    return E_INVAL;
  if (!filesetIdValid(recNum))
    return E_VALIDATE;
  if (!sgP->isSnapshotValid(snapId))
    return E_NOENT;
  ObjKey key = {{sgP->sgUid.word[0], sgP->sgUid.word[1], static_cast<uint32_t>(recNum), static_cast<uint32_t>(snapId)}};
  CacheObj *cP = nullptr;
  Errno err = htP->lookupAndHold(&cP, key, sgP, LO_CREAT);
  if (err != E_OK)
    return err;
  auto *oP = static_cast<FilesetMDObj *>(cP);
  const int wanted = (flags & FSMD_FILESET) ? recTypeFileset : recTypeSnapItem;
  if (oP->dataValid() && oP->type != wanted)
  {
    // Cached as the other kind: the record on disk says which it is.
    oP->cacheObjReleM();
    return E_VALIDATE;
  }
  oP->type = wanted;
  oP->recNum = recNum;
  err = oP->accessData(mode, rec, flags);
  if (err != E_OK)
  {
    oP->destroy();
    oP->mutex.acquire();
    oP->cacheObjReleM();
    return err;
  }
  oP->mutex.acquire();
  oP->cacheObjReleM();
  *objPP = oP;
  return E_OK;
}

Errno findFilesetById(StripeGroup *sgP, int id, int snapId, int mode, Fileset **fsPP)
{
  if (fsPP != nullptr)
    *fsPP = nullptr;
  if (!filesetIdValid(id))
  {
    // A caller's bad id (such as -1) is refused, not looked up.
    fprintf(stderr, "Invalid fileset id in findFilesetById\n");
    return E_INVAL;
  }
  FilesetMDObj *oP = nullptr;
  Errno err = getFilesetMDObj(sgP, id, snapId, mode, &oP, nullptr, FSMD_FILESET);
  if (fsPP != nullptr)
    *fsPP = static_cast<Fileset *>(oP);
  return err;
}

Errno findSnapItemByRecordNum(StripeGroup *sgP, int recNum, int mode, SnapItem **siPP)
{
  FilesetMDObj *oP = nullptr;
  Errno err = getFilesetMDObj(sgP, recNum, 0, mode, &oP, nullptr, 0);
  if (siPP != nullptr)
    *siPP = static_cast<SnapItem *>(oP);
  return err;
}

Errno filesetTokenRevoke(CacheObj *cP, LkObj *loP, RevokeParms *, int *newModeP, uint8_t *)
{
  auto *oP = static_cast<FilesetMDObj *>(cP);
  const int newMode = newModeP != nullptr ? *newModeP : lm_nl;
  if (oP->dataValid() && (loP->eff_token_mode & ~newMode & 0x3F) == 0)
    return E_OK;
  if (newMode == lm_nl)
    oP->recycle();
  return E_OK;
}

// ---- The table

FilesetHashTab::FilesetHashTab() : SharedHashTab(objClassFileset, 1, 250, 32, 0) {}

Errno FilesetHashTab::fetch(CacheObj *cP, int otype, int mode, int, void *argsP, int)
{
  if (otype != objTypeFileset || cP == nullptr)
    return E_INVAL;
  auto *oP = static_cast<FilesetMDObj *>(cP);
  StripeGroup *sgP = oP->stripeGroup();
  if (sgP == nullptr || sgP->fsP.get() == nullptr || sgP->isPanicked())
    return E_STALE;
  int arg = 0;
  if (argsP != nullptr)
    memcpy(&arg, argsP, sizeof arg);
  const int wantFileset = arg != 0;
  const int recNum = static_cast<int>(oP->key.w[2]);
  if (!filesetIdValid(recNum))
    return E_VALIDATE;
  oP->mutex.acquire();
  oP->type = wantFileset ? recTypeFileset : recTypeSnapItem;
  oP->recNum = recNum;
  Errno err = oP->accessData(mode, nullptr, wantFileset ? FSMD_FILESET : 0);
  if (err != E_OK)
    oP->destroy();
  return err;
}

CacheObj *FilesetHashTab::new_entry()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(FilesetMDObj)), mdPermanent, muFsFileset,
                                                 nullptr, "Fileset");
  return p != nullptr ? new (p) FilesetMDObj() : nullptr;
}

void FilesetHashTab::delete_entry(CacheObj *cP)
{
  if (cP == nullptr)
    return;
  auto *oP = static_cast<FilesetMDObj *>(cP);
  oP->~FilesetMDObj();
  shSeg()->unpinnedMallocPool.shFree(oP, muFsFileset);
}

Errno FilesetHashTab::cleanup(StripeGroup *sgP, int snapId, int flags)
{
  const bool destroying = (flags & (FSCLEAN_DESTROY | FSCLEAN_RELEASE_TOKENS)) != 0;
  Errno result = E_OK;
  htMutex.acquire();
  for (int b = 0; b < nbuckets && result == E_OK; b++)
  {
    bool restart = true;
    while (restart && result == E_OK)
    {
      restart = false;
      for (BaseCacheObj *p = buckets.get()[b].get(); p != nullptr; p = p->hashNextP.get())
      {
        if (p->isCompact() || p->getObjClass() != objClassFileset)
          continue;
        auto *oP = static_cast<FilesetMDObj *>(static_cast<CacheObj *>(p));
        if ((sgP != nullptr && oP->stripeGroup() != sgP) || (snapId != -1 && oP->getSnapId() != snapId))
          continue;
        oP->mutex.acquire();
        // Nothing loaded and no one holding it: nothing to drop.
        if (!oP->cached && oP->holdCount == 0 && !oP->dataValid())
        {
          oP->mutex.release();
          continue;
        }
        if ((flags & FSCLEAN_ONLY_INVALID) && oP->dataValid())
        {
          oP->mutex.release();
          continue;
        }
        if ((flags & FSCLEAN_DESTROY) && oP->holdCount > (oP->cached ? 1 : 0))
        {
          oP->mutex.release();
          result = E_BUSY;
          break;
        }
        int got = lm_nl;
        Errno err = oP->lk.lock_pelix_m(oP, lm_lx, &got, LK_NOWAIT, 0);
        if (err == E_WOULDBLOCK)
        {
          oP->mutex.release();
          continue;
        }
        if (err != E_OK)
        {
          oP->mutex.release();
          result = err;
          break;
        }
        if (!destroying)
        {
          // The object's own hold stays, so the lock's is not the last.
          oP->recycle();
          if (oP->holdCount > 1)
          {
            oP->lk.unlock_pelix_m(oP, got);
            oP->mutex.release();
            continue;
          }
        }
        else if ((flags & FSCLEAN_ONLY_INVALID) && oP->dataValid())
        {
          oP->lk.unlock_pelix_m(oP, got);
          oP->mutex.release();
          continue;
        }
        else if (flags & FSCLEAN_DESTROY)
        {
          oP->recycle();
          if (oP->cached)
          {
            oP->cached = 0;
            oP->holdCount--;  // the lock's hold keeps the object
          }
        }
        oP->mutex.release();
        htMutex.release();
        if ((flags & FSCLEAN_RELEASE_TOKENS) && !oP->dataValid() && oP->hasTokens())
          (void)oP->releaseToken();
        oP->release(got);
        htMutex.acquire();
        restart = true;
        break;
      }
    }
  }
  htMutex.release();
  return result;
}

void FilesetHashTab::dumpFilesets()
{
  htMutex.acquire();
  for (BaseCacheObj *p = lruListHead[0].lruNextP.get(); p != nullptr && p != &lruListHead[0];
       p = p->lruNextP.get())
    static_cast<FilesetMDObj *>(static_cast<CacheObj *>(p))->display();
  htMutex.release();
}

FilesetHashTab *FilesetHashTab::create()
{
  void *p = shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(sizeof(FilesetHashTab)), mdPermanent, muGeneral,
                                                 nullptr, "FilesetHashTab");
  return p != nullptr ? new (p) FilesetHashTab() : nullptr;
}

void FilesetHashTab::destroy(FilesetHashTab *htP)
{
  if (htP == nullptr)
    return;
  htP->~FilesetHashTab();
  shSeg()->unpinnedMallocPool.shFree(htP, muGeneral);
}

Errno FilesetHashTab::registerObjType()
{
  alignas(FilesetMDObj) static char space[sizeof(FilesetMDObj)];
  auto *t = reinterpret_cast<FilesetMDObj *>(space);
  int off = static_cast<int>(reinterpret_cast<char *>(&t->lk) - space);
  Errno err = SharedHashTab::registerObjType(objClassFileset, objTypeFileset, off, 0);
  SharedHashTab::registerCallbacks(objTypeFileset, nullptr, filesetTokenRevoke);
  return err;
}

Errno releaseStaleFilesetObjects(FilesetHashTab *htP)
{
  if (htP == nullptr)
    return E_OK;
  return htP->cleanup(nullptr, -1, FSCLEAN_DESTROY | FSCLEAN_RELEASE_TOKENS | FSCLEAN_ONLY_INVALID);
}
