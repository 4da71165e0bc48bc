// The entry operations of a directory block (Direct.h): lookup, the
// prepare and apply steps of inserts, deletes and replaces, their replay
// forms, split, first-block format, emptiness and scans.  A prepare step
// finds where a change will land without changing the block; its apply
// step asserts that it landed there.  Built into the module as well.
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/Direct.h"

namespace {

const int RootInodeNum = 3;

bool isDotDot(const char *name)
{
  return name[0] == '.' && name[1] == '.' && name[2] == 0;
}

// The name's length, or -1 when it is empty or longer than MAX_DIR_NAME.
int checkedNameLen(const char *name)
{
  int n = static_cast<int>(__builtin_strnlen(name, MAX_DIR_NAME + 1));
  return n == 0 || n > MAX_DIR_NAME ? -1 : n;
}

}  // namespace

const DirFilesetLookups *dirFilesetLookupsP = nullptr;

Errno Direct::otherFilesetOf(bool dotdot, FileUID *uidP, void *kopP, int flags) const
{
  const DirFilesetLookups *lP = __atomic_load_n(&dirFilesetLookupsP, __ATOMIC_ACQUIRE);
  uidP->filesetId = DirOtherFileset;
  if (lP == nullptr || sgP == nullptr)
    return E_OK;
  const bool fsck = lP->offlineCheckRunning(sgP);
  if (!dotdot)
  {
    int id = -1;
    Errno err = lP->rootedAt(kopP, sgP, uidP->inodeNum, uidP->snapId, &id, flags & 2);
    // The offline check finds out for itself which roots are whose.
    if (fsck)
      return E_OK;
    // A junction bit on an entry whose inode roots no fileset is damage
    // in the directory, not a missing name.
    if (err == E_NOENT)
      return E_VALIDATE;
    if (err != E_OK)
      return err;
    uidP->filesetId = id;
    return E_OK;
  }
  if (fsck && !lP->metadataOpen(sgP))
    return E_OK;
  if (uidP->inodeNum == RootInodeNum)
  {
    uidP->filesetId = 0;
    return E_OK;
  }
  int parent = -1;
  Errno err = lP->parentOf(kopP, sgP, filesetId, snapId, &parent, flags & 2);
  if (err != E_OK)
    return err;
  uidP->filesetId = parent;
  // A fileset that is not linked has no way up.
  if (parent == -1 && (flags & 1) == 0 && !fsck)
  {
    uidP->inodeNum = -1;
    return E_STALE;
  }
  return E_OK;
}

void Direct::writeEntry(int off, const char *name, int nameLen, FileUID uid, uint32_t mode, int junction, int level)
{
  int h = deHdrLen();
  LOGASSERT_TEXT(inMapped(off, h + nameLen + 1), "offset < ddbP->mappedLen");
  DirInodeNum::set(dataP + off, static_cast<uint32_t>(uid.inodeNum), mode, dlP->deType, junction);
  setU16(off + h - 4, static_cast<uint16_t>(uid.gen.get() & 0xFFFF));
  setU16(off + h - 2, static_cast<uint16_t>((level & 0x1F) << 11));
  __builtin_memcpy(dataP + off + h, name, static_cast<size_t>(nameLen));
  dataP[off + h + nameLen] = 0;
}

Errno Direct::dsearch(const char *name, uint32_t fold, FileUID *uidP, uint32_t *modeP, int64_t *ovBlockP,
                      void *kopP, int flags)
{
  int32_t snap = snapId;
  bool dotdot = isDotDot(name);
  if (dirInodeNum == RootInodeNum && dotdot)
    snap = 0;
  int stop;
  int off = search(name, hashInternal(fold), &stop, nullptr);
  if (off < 0)
  {
    if (stop != 0)
    {
      FileUID dir;
      dir.inodeNum = dirInodeNum;
      dir.snapId = snapId;
      dir.filesetId = filesetId;
      return invalidDirBlock(dirSGName(sgP), dir, blockNum, dhP, stop < 0 ? 101 : 102, E_VALIDATE, mappedLen);
    }
    *ovBlockP = static_cast<int32_t>(dhP->overflowBlockNum.get());
    return E_NOENT;
  }
  *uidP = entryUid(off, snap);
  *modeP = DirInodeNum::getMode(dataP + off);
  *ovBlockP = -1;
  if (fmtVersion > DirFmtFilesets && filesetRoot && dotdot)
    return otherFilesetOf(true, uidP, kopP, flags);
  if (fmtVersion > DirFmtFilesets && *modeP == 0x4000 && DirInodeNum::isJunction(dataP + off))
    return otherFilesetOf(false, uidP, kopP, flags);
  return E_OK;
}

Errno Direct::dreserve(const char *name, uint32_t fold, DirEntryRef *refP, int *elenP, int *restP,
                       int64_t *ovBlockP)
{
  int nameLen = checkedNameLen(name);
  if (nameLen < 0)
    return E_INVAL;
  int stop;
  if (search(name, hashInternal(fold), &stop, nullptr) >= 0)
    return E_EXIST;
  if (stop != 0)
    return E_VALIDATE;
  int elen = entryLen(nameLen);
  int off, rest = -1;
  if (allocEntry(elen, &off, &rest, AllocProbe, 0) >= 0)
  {
    *refP = static_cast<DirEntryRef>(dlP->offsetToRef(off));
    *elenP = elen;
    *restP = rest;
    return E_OK;
  }
  if (!freeListSound())
    return E_VALIDATE;
  *ovBlockP = static_cast<int32_t>(dhP->overflowBlockNum.get());
  return E_FBIG;
}

Errno Direct::dinsert(const char *name, uint32_t fold, FileUID uid, uint32_t mode, int junction, DirEntryRef ref,
                      int restLen)
{
  int nameLen = checkedNameLen(name);
  if (nameLen < 0)
    return E_INVAL;
  int slot = hashInternal(fold);
  int stop;
  if (search(name, slot, &stop, nullptr) >= 0)
    return E_EXIST;
  if (stop != 0)
    return E_VALIDATE;
  if (dlP->deType == DirEntryInodeNum32 && static_cast<uint32_t>(uid.inodeNum) > DirInum28Mask)
    return E_INVAL;
  int elen = entryLen(nameLen);
  int off, r;
  int eP = allocEntry(elen, &off, &r, AllocAtRef, ref);
  LOGASSERT_TEXT(eP >= 0, "eP != NULL");
  LOGASSERT(r == restLen);
  writeEntry(off, name, nameLen, uid, fmtVersion < DirFmtTypeCodes ? 0 : mode, junction,
             dhP->hashTreeLevel & 0x1F);
  insert(slot, off);
  return E_OK;
}

Errno Direct::dquery(const char *name, uint32_t fold, FileUID *uidP, DirEntryRef *startP, int *elenP, int *mergedP,
                     int64_t *ovBlockP)
{
  int stop;
  int off = search(name, hashInternal(fold), &stop, nullptr);
  if (off < 0)
  {
    if (stop != 0)
      return E_VALIDATE;
    if (ovBlockP != nullptr)
      *ovBlockP = static_cast<int32_t>(dhP->overflowBlockNum.get());
    return E_NOENT;
  }
  if (uidP != nullptr)
  {
    *uidP = entryUid(off, snapId);
    if (fmtVersion > DirFmtFilesets && DirInodeNum::getMode(dataP + off) == 0x4000 &&
        DirInodeNum::isJunction(dataP + off))
    {
      Errno err = otherFilesetOf(false, uidP, nullptr, 0);
      if (err != E_OK)
        return err;
    }
  }
  int elen = entryLenAt(off);
  // A damaged end tag or neighbour is damage in the block, not a fault of
  // the caller.
  if (!inMapped(off, elen) || getEndLen(off, elen) != elen)
    return E_VALIDATE;
  DirEntryRef s;
  int l;
  if (freeEntry(off, elen, InsertNone, &s, &l) != E_OK)
    return E_VALIDATE;
  *startP = s;
  *mergedP = l;
  *elenP = elen;
  return E_OK;
}

Errno Direct::ddelete(const char *name, uint32_t fold, DirEntryRef start, int totalLen)
{
  int slot = hashInternal(fold);
  int stop, pred;
  int off = search(name, slot, &stop, &pred);
  if (off < 0)
    return stop != 0 ? E_VALIDATE : E_NOENT;
  int elen = entryLenAt(off);
  if (!inMapped(off, elen) || getEndLen(off, elen) != elen)
    return E_VALIDATE;
  DirEntryRef s;
  int l;
  if (freeEntry(off, elen, InsertNone, &s, &l) != E_OK)
    return E_VALIDATE;
  LOGASSERT_TEXT(s == start && l == totalLen, "r == start && l == totalLen");
  int h = deHdrLen();
  int next = u16At(off + h - 2) & 0x7FF;
  if (pred < 0)
    setSlot(slot, next);
  else
    setU16(pred + h - 2, static_cast<uint16_t>((u16At(pred + h - 2) & 0xF800) | next));
  dhP->nEntries.set(static_cast<uint16_t>(dhP->nEntries.get() - 1));
  Errno err = freeEntry(off, elen, InsertAtHead, &s, &l);
  LOGASSERT(err == E_OK);
  LOGASSERT_TEXT(s == start && l == totalLen, "r == start && l == totalLen");
  return E_OK;
}

Errno Direct::dupdate(const char *name, uint32_t fold, FileUID uid, uint32_t mode, int junction, DirEntryRef ref,
                      int areaLen)
{
  int stop;
  int off = search(name, hashInternal(fold), &stop, nullptr);
  if (off < 0)
    return stop != 0 ? E_VALIDATE : E_NOENT;
  if (mode == 0)
    mode = DirInodeNum::getMode(dataP + off);
  if (dlP->deType == DirEntryInodeNum32 && static_cast<uint32_t>(uid.inodeNum) > DirInum28Mask)
    return E_INVAL;
  if (ref != 0 && ref != dlP->offsetToRef(off))
  {
    int nameLen = nameLenAt(off);
    char copy[MAX_DIR_NAME + 1];
    __builtin_memcpy(copy, name, static_cast<size_t>(nameLen));
    copy[nameLen] = 0;
    Errno err = ddelete(copy, fold, ref, areaLen);
    if (err != E_OK)
      return err;
    return dinsert(copy, fold, uid, mode, junction, ref, areaLen - entryLen(nameLen));
  }
  DirInodeNum::set(dataP + off, static_cast<uint32_t>(uid.inodeNum), mode, dlP->deType, junction);
  int h = deHdrLen();
  setU16(off + h - 4, static_cast<uint16_t>(uid.gen.get() & 0xFFFF));
  if (!isDotDot(name))
    setU16(off + h - 2,
           static_cast<uint16_t>(((dhP->hashTreeLevel & 0x1F) << 11) | (u16At(off + h - 2) & 0x7FF)));
  return E_OK;
}

// ---------------------------------------------------------------- replay

Errno Direct::checkReplayInsert(DirEntryRef start, int restLen, const char *name, FileUID uid, uint32_t mode) const
{
  // Everything here comes from a log record: checked, never asserted.
  int nameLen = checkedNameLen(name);
  if (nameLen < 0)
    return E_INVAL;
  if (fmtVersion < DirFmtTypeCodes && mode != 0)
    return E_INVAL;
  if (dlP->deType == DirEntryInodeNum32 && static_cast<uint32_t>(uid.inodeNum) > DirInum28Mask)
    return E_INVAL;
  int elen = entryLen(nameLen);
  int off = dlP->refToOffset(start);
  int sector = dlP->sectorSize;
  if (start < dlP->offsetToRef(dlP->hdrSize()) || start + dlP->offsetToRef(elen) > dhP->hashTabRef.get() ||
      !inMapped(off, elen) || off % sector + elen > sector)
    return E_INVAL;
  if (restLen <= 0)
    return E_OK;
  int rOff = off + elen;
  if (restLen < 8 || elen + restLen > sector || !dlP->isAligned(restLen) || off % sector + elen + restLen > sector ||
      rOff + restLen > hashTabOffset() || !inMapped(rOff, restLen))
    return E_INVAL;
  return E_OK;
}

Errno Direct::dinsert(DirEntryRef start, int restLen, int level, const char *name, FileUID uid, uint32_t mode,
                      int junction)
{
  Errno err = checkReplayInsert(start, restLen, name, uid, mode);
  if (err != E_OK)
    return err;
  int nameLen = checkedNameLen(name);
  int elen = entryLen(nameLen);
  int off = dlP->refToOffset(start);
  writeEntry(off, name, nameLen, uid, mode, junction, level);
  setByte(off + elen - 1, static_cast<uint8_t>(dlP->offsetToRef(elen) - 1));
  if (restLen > 0)
    writeFreeHead(off + elen, restLen, 0, 0);
  return E_OK;
}

Errno Direct::checkReplayDelete(DirEntryRef start, int len) const
{
  int off = dlP->refToOffset(start);
  int sector = dlP->sectorSize;
  if (start < dlP->offsetToRef(dlP->hdrSize()) || len < 8 || !dlP->isAligned(len) ||
      start + dlP->offsetToRef(len) > dhP->hashTabRef.get() || off % sector + len > sector || !inMapped(off, len))
    return E_INVAL;
  return E_OK;
}

Errno Direct::ddelete(DirEntryRef start, int len)
{
  Errno err = checkReplayDelete(start, len);
  if (err != E_OK)
    return err;
  writeFreeHead(dlP->refToOffset(start), len, 0, 0);
  return E_OK;
}

// ---------------------------------------------------------------- others

Errno Direct::checkDotDot(FileUID parent, DirEntryRef *refP, int *lenP)
{
  int stop;
  int off = search("..", 0, &stop, nullptr);
  const char *sgName = dirSGName(sgP);
  if (off < 0)
    return otherDirBlockErrors(sgName, DirErrNoDotDot, parent.inodeNum, static_cast<int>(parent.gen.get()), dirInodeNum,
                               0, 0, 0);
  uint32_t inum = DirInodeNum::getInum(dataP + off, dlP->deType);
  int gen = u16At(off + deHdrLen() - 4);
  if (inum == static_cast<uint32_t>(parent.inodeNum) && gen != static_cast<int>(parent.gen.get() & 0xFFFF))
    return otherDirBlockErrors(sgName, DirErrGenMismatch, parent.inodeNum, static_cast<int>(parent.gen.get()),
                               dirInodeNum, gen, 0, 0);
  if (inum != static_cast<uint32_t>(parent.inodeNum))
    return otherDirBlockErrors(sgName, DirErrInodeNumMismatch, parent.inodeNum, static_cast<int>(inum), dirInodeNum,
                               0, 0, 0);
  *refP = static_cast<DirEntryRef>(dlP->offsetToRef(off));
  *lenP = entryLenAt(off);
  return E_OK;
}

void Direct::dsplit(DsplitOption opt)
{
  int level = (dhP->hashTreeLevel & 0x1F) + 1;
  dhP->hashTreeLevel = static_cast<uint8_t>((dhP->hashTreeLevel & 0xE0) | (level & 0x1F));
  int bit = level - 1;
  int tab = hashTabOffset();
  int off = dlP->hdrSize();
  for (int steps = 0; off < tab && steps <= dhP->size.get(); steps++)
  {
    if (isFreeAt(off))
    {
      off += freeLen(off);
      continue;
    }
    int nameLen = nameLenAt(off);
    int elen = entryLen(nameLen);
    char name[MAX_DIR_NAME + 1];
    __builtin_memcpy(name, nameAt(off), static_cast<size_t>(nameLen));
    name[nameLen] = 0;
    uint32_t fold = foldName(name);
    int b = (hashExternal(fold) >> bit) & 1;
    if ((opt == DsplitKeepClear && b) || (opt == DsplitKeepSet && !b))
    {
      DirEntryRef s;
      int el, merged;
      Errno err = dquery(name, fold, nullptr, &s, &el, &merged, nullptr);
      LOGASSERT(err == E_OK);
      err = ddelete(name, fold, s, merged);
      LOGASSERT(err == E_OK);
    }
    off += elen;
  }
}

void Direct::doverflow(int64_t ovBlock)
{
  dhP->overflowBlockNum.set(static_cast<uint32_t>(ovBlock));
}

void Direct::dmkdir(int size, FileUID parent)
{
  init(0, size);
  if (parent.inodeNum == -1)
    return;
  int off, rest;
  int eP = allocEntry(entryLen(2), &off, &rest, AllocFirstFit, 0);
  LOGASSERT_TEXT(eP >= 0, "eP != NULL");
  writeEntry(off, "..", 2, parent, fmtVersion < DirFmtTypeCodes ? 0 : 0x4000, 0, 0);
  insert(0, off);
}

int Direct::dempty(DemptyOption opt, int32_t parentInodeNum)
{
  if (opt == DemptyWithOverflow && static_cast<int32_t>(dhP->overflowBlockNum.get()) != -1)
    return 0;
  int n = dhP->nEntries.get();
  if (n != 1)
    return n == 0 ? 1 : 0;
  int stop;
  int off = search("..", 0, &stop, nullptr);
  if (off < 0)
    return 0;
  if (parentInodeNum == -1)
    return 1;
  uint32_t inum = DirInodeNum::getInum(dataP + off, dlP->deType);
  if (inum == static_cast<uint32_t>(parentInodeNum))
    return 1;
  // The error log stops the daemon here when structure errors are set to
  // assert.
  Errno err = otherDirBlockErrors(dirSGName(sgP), DirErrInodeNumMismatch, parentInodeNum, static_cast<int>(inum),
                                  dirInodeNum, 0, 0, 0);
  (void)err;
  return 0;
}

Errno Direct::getEntry(int *cursorP, FileUID *uidP, char *nameP, int *junctionP) const
{
  int tab = hashTabOffset();
  int off = *cursorP == 0 ? dlP->hdrSize() : *cursorP;
  for (int steps = 0; off < tab; steps++)
  {
    if (off < dlP->hdrSize() || !dlP->isAligned(off) || !inMapped(off, 8) || steps > dhP->size.get())
      return E_VALIDATE;
    if (isFreeAt(off))
    {
      off += freeLen(off);
      continue;
    }
    int nameLen = nameLenAt(off);
    if (nameLen == 0 || nameLen > MAX_DIR_NAME)
      return E_VALIDATE;
    int elen = entryLen(nameLen);
    if (uidP != nullptr)
    {
      bool rootDotDot = dirInodeNum == RootInodeNum && isDotDot(nameAt(off));
      *uidP = entryUid(off, rootDotDot ? 0 : snapId);
    }
    if (nameP != nullptr)
    {
      __builtin_memcpy(nameP, nameAt(off), static_cast<size_t>(nameLen));
      nameP[nameLen] = 0;
    }
    if (junctionP != nullptr)
      *junctionP = fmtVersion > DirFmtFilesets ? DirInodeNum::isJunction(dataP + off) : 0;
    *cursorP = off + elen;
    return E_OK;
  }
  return E_NOENT;
}

Errno Direct::getAllEntries(FileUID *uidsP, int maxUids, int *countP) const
{
  int n = 0;
  int cursor = 0;
  int want = dhP->nEntries.get();
  Errno err;
  FileUID u;
  while ((err = getEntry(&cursor, &u, nullptr, nullptr)) == E_OK)
  {
    if (n >= want || n >= maxUids)
    {
      *countP = n;
      return E_VALIDATE;
    }
    u.snapId = snapId;
    uidsP[n++] = u;
  }
  *countP = n;
  if (err != E_NOENT || n != want)
    return E_VALIDATE;
  return E_OK;
}

Errno Direct::dbempty(void *, void *, void *, void *)
{
  int tab = hashTabOffset();
  int off = dlP->hdrSize();
  for (int steps = 0; off < tab && steps <= dhP->size.get(); steps++)
  {
    if (!inMapped(off, 8))
      return E_VALIDATE;
    if (isFreeAt(off))
    {
      int rc = DEFree::check(this, off);
      if (rc != 0)
        return rc;
      off += freeLen(off);
      continue;
    }
    if (DEGeneric::check(this, off) != 0)
      break;
    int elen = entryLenAt(off);
    if (isDotDot(nameAt(off)))
    {
      off += elen;
      continue;
    }
    LOGASSERT_TEXT(getEndLen(off, elen) == elen, "getEndLen(getDEDataPtr(eP), elen) == elen");
    DirEntryRef s;
    int l;
    if (freeEntry(off, elen, InsertAtHead, &s, &l) != E_OK)
      return E_VALIDATE;
    off = dlP->refToOffset(s) + l;
  }
  return drebuild();
}
