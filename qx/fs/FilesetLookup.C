// Fileset lookups and lists (see FilesetLookup.h).
#include "qx/fs/FilesetLookup.h"

#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Console.h"
#include "qx/fs/FilesetFile.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"

namespace {

const int MAX_ENTRY_NAME = 1024;

// A name field of a record: at most 255 characters (the field is checked
// to hold a NUL before it is read as a string).
const FilesetDiskRecord *asFileset(const uint8_t *rec)
{
  return reinterpret_cast<const FilesetDiskRecord *>(rec);
}

const SnapItemDiskRecord *asSnapItem(const uint8_t *rec)
{
  return reinterpret_cast<const SnapItemDiskRecord *>(rec);
}

// Both kinds keep the name at the same place.
static_assert(offsetof(FilesetDiskRecord, name) == offsetof(SnapItemDiskRecord, name));

const char *recName(const uint8_t *rec)
{
  return asFileset(rec)->name;
}

bool nameFieldTerminated(const uint8_t *rec)
{
  return memchr(recName(rec), 0, FILESET_NAME_SIZE) != nullptr;
}

// A scan reads blocks whole and checks each record it uses on its own (a
// bad record elsewhere in the block does not stop it).
Errno recordsCheckedOneByOne(const char *, void *)
{
  return E_OK;
}

}  // namespace

// ---- Lists

FilesetList::entry::entry(const char *name, int len)
{
  if (name == nullptr)
    return;
  size_t n = len > 0 ? strnlen(name, static_cast<size_t>(len)) : strnlen(name, MAX_ENTRY_NAME);
  if (n >= MAX_ENTRY_NAME)
    return;
  nameP = static_cast<char *>(malloc(n + 1));
  if (nameP == nullptr)
    return;
  memcpy(nameP, name, n);
  nameP[n] = '\0';
  nameLen = static_cast<int>(n);
}

void FilesetList::entry::releaseObject()
{
  if (fsetMDObjP != nullptr)
    fsetMDObjP->release(lockMode);
  fsetMDObjP = nullptr;
  lockMode = 0;
}

FilesetList::entry::~entry()
{
  releaseObject();
  free(nameP);
  free(text);
}

FilesetList::~FilesetList()
{
  clear();
}

FilesetList::entry *FilesetList::newEntry(const char *name, int len)
{
  return new (std::nothrow) entry(name, len);
}

Errno FilesetList::add(const char *name, int len)
{
  if (len != 0 && find(name) != nullptr)
    return E_EXIST;
  entry *e = newEntry(name, len);
  if (e == nullptr)
    return E_NOMEM;
  if (name != nullptr && e->nameP == nullptr)
  {
    delete e;
    return E_NOMEM;
  }
  append(e);
  return E_OK;
}

Errno FilesetList::add(entry *e)
{
  if (e->nameP != nullptr && find(e->nameP) != nullptr)
    return E_EXIST;
  append(e);
  return E_OK;
}

void FilesetList::append(entry *e)
{
  e->number = 0;
  free(e->text);
  e->text = nullptr;
  e->next = nullptr;
  if (tail != nullptr)
    tail->next = e;
  else
    head = e;
  tail = e;
  count++;
}

FilesetList::entry *FilesetList::find(const char *name) const
{
  if (name == nullptr)
    return nullptr;
  for (entry *e = head; e != nullptr; e = e->next)
    if (e->nameP != nullptr && strcmp(e->nameP, name) == 0)
      return e;
  return nullptr;
}

FilesetList::entry *FilesetList::find(int id) const
{
  for (entry *e = head; e != nullptr; e = e->next)
    if (e->fsetMDObjP != nullptr && e->fsetMDObjP->filesetId == id)
      return e;
  return nullptr;
}

void FilesetList::clear()
{
  while (head != nullptr)
  {
    entry *e = head;
    head = e->next;
    delete e;
  }
  tail = nullptr;
  count = 0;
}

// ---- The scan

namespace {

struct ScanState
{
  StripeGroup *sgP;
  int what, snapId, flags, mode;
  const void *dataP;
  void *targetP;
  bool wantFileset;
};

// Whether an in-use record of the wanted kind matches a find.
bool findMatches(const ScanState &s, const uint8_t *rec, int type)
{
  switch (s.what)
  {
    case scanByName:
      if ((type == recTypeFileset) != s.wantFileset)
        return false;
      return strncmp(recName(rec), static_cast<const char *>(s.dataP),
                     type == recTypeFileset ? FILESET_NAME_SIZE - 1 : FILESET_NAME_SIZE) == 0;
    case scanSnapItemBySnapId:
      return type == recTypeSnapItem && static_cast<int32_t>(asSnapItem(rec)->snapId.get()) == *static_cast<const int *>(s.dataP);
    case scanFilesetByRootInode:
      return type == recTypeFileset &&
             static_cast<int64_t>(static_cast<int32_t>(asFileset(rec)->rootInodeNum.get())) == *static_cast<const int64_t *>(s.dataP);
    default:
      return false;
  }
}

// The record's own number field: a fileset's id, a snapshot item's recNum.
uint32_t ownNumber(const uint8_t *rec, int type)
{
  return type == recTypeFileset ? asFileset(rec)->filesetId.get() : asSnapItem(rec)->recNum.get();
}

// One visited record; E_OK to go on, kStop with the find's answer in *doneP.
Errno visit(ScanState &s, const uint8_t *rec, int recNum, bool *doneP)
{
  FilesetRecordHeader h = decodeFilesetRecordHeader(rec);
  if (h.inUse && h.type == recTypeSnapItem && static_cast<int>(asSnapItem(rec)->recNum.get()) != recNum)
    return E_VALIDATE;
  if (s.what == scanPrint)
  {
    dprintf("Record# %d ", recNum);
    if (!h.inUse)
      dprintf("  Empty\n");
    else if (!nameFieldTerminated(rec))
      dprintf("  name not terminated\n");
    else if (h.type == recTypeSnapItem)
      dprintf("  snapshot snapId %d status %d name \"%s\" snapDirInum %d\n", static_cast<int32_t>(asSnapItem(rec)->snapId.get()),
              filesetRecordStatus(rec), recName(rec), static_cast<int32_t>(asSnapItem(rec)->snapDirInum.get()));
    else
      dprintf("  fileset Id %d status %d name \"%s\" rootInum %d nSnapItems %d\n",
              static_cast<int32_t>(asFileset(rec)->filesetId.get()), filesetRecordStatus(rec), recName(rec),
              static_cast<int32_t>(asFileset(rec)->rootInodeNum.get()),
              static_cast<int32_t>(asFileset(rec)->nSnapItems.get()));
    return E_OK;
  }
  if (s.what == scanFirstFree)
  {
    if (h.inUse)
      return E_OK;
    *doneP = true;
    FilesetValidateArg arg = {s.sgP, recNum, 0};
    Errno err = filesetValidateRecord(reinterpret_cast<const char *>(rec), &arg);
    if (err != E_OK)
      return err;
    return getFilesetMDObj(s.sgP, recNum, s.snapId, s.mode, static_cast<FilesetMDObj **>(s.targetP), rec, s.flags);
  }
  if (!h.inUse)
    return E_OK;
  // A record in use is checked before anything of it is used.
  FilesetValidateArg arg = {s.sgP, recNum, 0};
  Errno err = filesetValidateRecord(reinterpret_cast<const char *>(rec), &arg);
  if (err == E_OK && !nameFieldTerminated(rec))
    err = E_VALIDATE;
  if (err != E_OK)
    return err;
  const int type = h.type;
  const bool ofKind = (type == recTypeFileset) == s.wantFileset;
  switch (s.what)
  {
    case scanByName:
    case scanSnapItemBySnapId:
    case scanFilesetByRootInode:
      if (!findMatches(s, rec, type))
        return E_OK;
      *doneP = true;
      return getFilesetMDObj(s.sgP, recNum, s.snapId, s.mode, static_cast<FilesetMDObj **>(s.targetP), rec,
                             s.flags);
    case scanByNameList:
    {
      if (!ofKind)
        return E_OK;
      auto *listP = static_cast<FilesetList *>(s.targetP);
      FilesetList::entry *e = listP->find(recName(rec));
      if (e == nullptr || e->fsetMDObjP != nullptr)
        return E_OK;
      FilesetMDObj *oP = nullptr;
      if (getFilesetMDObj(s.sgP, recNum, s.snapId, s.mode, &oP, rec, s.flags) == E_OK)
      {
        e->fsetMDObjP = oP;
        e->lockMode = s.mode;
      }
      return E_OK;
    }
    case scanAll:
    {
      if (!ofKind)
        return E_OK;
      auto *predP = static_cast<FilesetPredicate *>(const_cast<void *>(s.dataP));
      if (predP != nullptr && !predP->select(rec))
        return E_OK;
      auto *listP = static_cast<FilesetList *>(s.targetP);
      FilesetList::entry *e = listP->newEntry(recName(rec), 0);
      if (e == nullptr || e->nameP == nullptr)
      {
        delete e;
        return E_NOMEM;
      }
      FilesetMDObj *oP = nullptr;
      if (getFilesetMDObj(s.sgP, recNum, s.snapId, s.mode, &oP, rec, s.flags) != E_OK)
      {
        delete e;
        return E_OK;
      }
      e->fsetMDObjP = oP;
      e->lockMode = s.mode;
      FilesetList::entry *old = listP->find(e->nameP);
      if (old == nullptr)
        return listP->add(e);
      // The newer record wins.
      const uint32_t oldRec = old->fsetMDObjP != nullptr ? static_cast<uint32_t>(old->fsetMDObjP->recNum) : 0;
      TRACE_X(TRACE_fs, 1, 0x32101102, "filesetMetaScan duplicate name %s records %u %d\n", e->nameP, oldRec, recNum);
      consprintf(stderr,
                 "filesetMetaScan for all: sg %s *DUPLICATE* fileset name %s with record nums %u, %u and %u\n",
                 s.sgP->getFullName(), e->nameP, oldRec, static_cast<uint32_t>(recNum), ownNumber(rec, type));
      old->releaseObject();
      old->fsetMDObjP = e->fsetMDObjP;
      old->lockMode = e->lockMode;
      e->fsetMDObjP = nullptr;
      e->lockMode = 0;
      delete e;
      return E_OK;
    }
    case scanBySnapshot:
    {
      if (type != recTypeFileset)
        return E_OK;
      const int wanted = *static_cast<const int *>(s.dataP);
      int n = static_cast<int32_t>(asFileset(rec)->nSnapItems.get());
      if (n < 0)
        n = 0;
      if (n > FILESET_SNAP_SLOTS)
        n = FILESET_SNAP_SLOTS;
      bool found = false;
      for (int i = 0; i < n && !found; i++)
        found = static_cast<int32_t>(asFileset(rec)->snapIds[i].get()) == wanted;
      if (!found)
        return E_OK;
      FilesetMDObj *oP = nullptr;
      err = getFilesetMDObj(s.sgP, static_cast<int32_t>(asFileset(rec)->filesetId.get()), s.snapId, s.mode, &oP, rec, s.flags);
      if (err != E_OK)
        return err;
      auto *listP = static_cast<FilesetList *>(s.targetP);
      FilesetList::entry *e = listP->newEntry(recName(rec), 0);
      if (e == nullptr || e->nameP == nullptr)
      {
        delete e;
        oP->release(s.mode);
        return E_NOMEM;
      }
      e->fsetMDObjP = oP;
      e->lockMode = s.mode;
      err = listP->add(e);
      if (err != E_OK)
        delete e;
      return err;
    }
    default:
      return E_INVAL;
  }
}

}  // namespace

Errno filesetScan(StripeGroup *sgP, int what, int snapId, int flags, int mode, const void *dataP, void *targetP)
{
  if (sgP == nullptr || FilesetMetadata::of(sgP) == nullptr)
    return E_NOENT;
  const bool wantFileset = (flags & FSMD_FILESET) != 0;
  switch (what)
  {
    case scanByName:
    case scanFirstFree:
    case scanSnapItemBySnapId:
    case scanFilesetByRootInode:
      if (targetP == nullptr)
        return E_INVAL;
      *static_cast<FilesetMDObj **>(targetP) = nullptr;
      if ((what == scanByName || what == scanFilesetByRootInode || what == scanSnapItemBySnapId) && dataP == nullptr)
        return E_INVAL;
      break;
    case scanByNameList:
    case scanAll:
    case scanBySnapshot:
    {
      auto *listP = static_cast<FilesetList *>(targetP);
      if (listP == nullptr || (listP->filesets != 0) != wantFileset || (what == scanBySnapshot && dataP == nullptr))
        return E_INVAL;
      if (what == scanAll)
        listP->clear();
      break;
    }
    case scanPrint:
      break;
    default:
      return E_INVAL;
  }
  if (!sgP->isSnapshotValid(snapId))
    return E_NOENT;
  Errno err = E_OK;
  LLOpenFile *fP = sgP->getFilesetFileP(snapId, 1, &err);
  if (fP == nullptr)
    return err != E_OK ? err : E_NOENT;
  const int len = fP->dataBytesPerFileBlock;
  if (len < FILESET_RECORD_SIZE || len % FILESET_RECORD_SIZE != 0)
    return E_VALIDATE;
  Buffer *bufP = newUMALLOCBuffer(len, btMetadata);
  if (bufP == nullptr)
    return E_NOMEM;
  const auto *data = reinterpret_cast<const uint8_t *>(dataOf(bufP));
  ScanState s = {sgP, what, snapId, flags, mode, dataP, targetP, wantFileset};
  const int slots = len / FILESET_RECORD_SIZE;
  const int64_t nBlocks = fP->nBlocks();
  int recNum = 0;
  bool done = false;
  for (int64_t b = 0; b < nBlocks && err == E_OK && !done; b++)
  {
    // A snapshot's block that it has no copy of reads as the newer
    // version's, as its records do.
    err = fP->readDittoBlock(b, bufP, recordsCheckedOneByOne, nullptr);
    for (int j = b == 0 ? FILESET_FIRST_RECORD_SLOT : 0; j < slots && err == E_OK && !done; j++, recNum++)
      err = visit(s, data + static_cast<ptrdiff_t>(j) * FILESET_RECORD_SIZE, recNum, &done);
  }
  delete bufP;
  if (err == E_OK && !done &&
      (what == scanByName || what == scanFirstFree || what == scanSnapItemBySnapId || what == scanFilesetByRootInode))
    err = E_NOENT;
  return err;
}

// ---- Lookups

Errno findFilesetByName(StripeGroup *sgP, const char *name, int mode, Fileset **fsPP, int load)
{
  return filesetScan(sgP, scanByName, 0, load ? FSMD_FILESET | FSMD_FROM_RECORD : FSMD_FILESET, mode, name, fsPP);
}

Errno findSnapItemByName(StripeGroup *sgP, const char *name, int mode, SnapItem **siPP)
{
  return filesetScan(sgP, scanByName, 0, FSMD_FROM_RECORD, mode, name, siPP);
}

Errno getAllFilesets(StripeGroup *sgP, int mode, FilesetList *listP, int load, FilesetPredicate *predP)
{
  return filesetScan(sgP, scanAll, 0, load ? FSMD_FILESET | FSMD_FROM_RECORD : FSMD_FILESET, mode, predP, listP);
}

Errno getFilesetsByNameList(StripeGroup *sgP, int mode, FilesetList *listP, int load)
{
  return filesetScan(sgP, scanByNameList, 0, load ? FSMD_FILESET | FSMD_FROM_RECORD : FSMD_FILESET, mode, nullptr,
                     listP);
}

Errno getFilesetsBySnapId(StripeGroup *sgP, int mode, int snapId, FilesetList *listP, int load)
{
  return filesetScan(sgP, scanBySnapshot, 0, load ? FSMD_FILESET | FSMD_FROM_RECORD : FSMD_FILESET, mode, &snapId,
                     listP);
}

Errno getAllSnapshots(StripeGroup *sgP, int mode, SnapshotList *listP, FilesetPredicate *predP)
{
  return filesetScan(sgP, scanAll, 0, 0, mode, predP, listP);
}

Errno getSnapshotsByNameList(StripeGroup *sgP, int mode, SnapshotList *listP)
{
  return filesetScan(sgP, scanByNameList, 0, 0, mode, nullptr, listP);
}

Errno createNewFileset(StripeGroup *sgP, int rootInode, const char *name, const char *comment, Fileset **fsPP)
{
  *fsPP = nullptr;
  const int flags = FSMD_FILESET | FSMD_FROM_RECORD | FSMD_ACCEPT_EMPTY;
  FilesetMDObj *oP = nullptr;
  Errno err = filesetScan(sgP, scanFirstFree, 0, flags, lm_xw, nullptr, &oP);
  if (err == E_NOENT)
  {
    FilesetMetadata *fmP = FilesetMetadata::of(sgP);
    err = fmP != nullptr ? fmP->expandMetadataFile() : E_NOENT;
    if (err != E_OK)
      return err;
    err = filesetScan(sgP, scanFirstFree, 0, flags, lm_xw, nullptr, &oP);
    // A grown file has free records: none is an inconsistency, refused.
    if (err == E_NOENT)
      err = E_VALIDATE;
  }
  if (err != E_OK)
    return err;
  auto *f = static_cast<Fileset *>(oP);
  err = f->beginCreate(rootInode, name, comment);
  *fsPP = f;
  return err;
}
