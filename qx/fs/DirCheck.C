// Checks and rebuild of a directory block, and its error-log entries
// (Direct.h).  Check results are plain numbers, 0 for a block that
// passed:
//
//    1 bad magic             2 size beyond the block   3 bad hash table place
//   (40 from the header checks: the mapping is shorter than the header)
//    5 too many entries      7 free-list head out of the entry area
//   20 walk does not end at the hash table   40 area outside the mapped block
//  101-107 an in-use entry (offset <= 0, at the table, free flag, too long,
//          end tag, crosses a sector, empty name)
//  201-206 a free area (offset <= 0, at the table, no free flag, too long,
//          end tag, crosses a sector)
//  1000+n a listed free area fails n; 1040/1140/1240 a list, prev or next
//          reference outside the mapped block; 10 prev not the area before;
//          11 first area's prev not the tail; 21 list and walk disagree
//          (a list that loops counts more areas than the walk found)
//   22 nEntries against the walk   2040 table outside the mapped block
//  2140/2240 slot or chain reference outside it; 31 entry in another
//          chain; 32 chains against nEntries (a chain that loops counts more)
// Built into the module as well.
#include "qx/fs/Direct.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"

namespace {

// The block offset of a reference read from the block, and whether its
// first `n` bytes are mapped.
bool refMapped(const Direct *dP, int ref, int n)
{
  return dP->inMapped(dP->dlP->refToOffset(ref), n);
}

}  // namespace

int Direct::checkHeaderMinimal() const
{
  // A mapping too short for the header: nothing of it can be read.
  if (mappedLen < dlP->hdrSize())
    return 40;
  if (dhP->magic.get() != DirBlockMagic)
    return 1;
  if ((dhP->size.get() << dlP->alignShift) > dlP->dirBlockSize)
    return 2;
  int hdrRef = dlP->offsetToRef(32);
  int tabRef = dhP->hashTabRef.get();
  if (tabRef <= hdrRef)
    return 3;
  if (tabRef + ((dhP->nHashTabEntries.get() << dlP->hashTabType) >> dlP->alignShift) > dhP->size.get())
    return 3;
  return 0;
}

int Direct::checkHeader() const
{
  int rc = checkHeaderMinimal();
  if (rc != 0)
    return rc;
  int hdrRef = dlP->offsetToRef(32);
  int tabRef = dhP->hashTabRef.get();
  int minEntry = entryLen(1);
  if (dhP->nEntries.get() > ((tabRef - hdrRef) << dlP->alignShift) / minEntry)
    return 5;
  int head = dhP->freeListHead.get();
  if (head != 0 && (head < hdrRef || head >= tabRef))
    return 7;
  return 0;
}

int DEGeneric::check(const Direct *dP, int offset)
{
  const DirLayout *dl = dP->dlP;
  int tab = dP->hashTabOffset();
  if (offset <= 0)
    return 101;
  if (offset >= tab)
    return 102;
  if (!dP->inMapped(offset, dP->deHdrLen() + 1))
    return 40;
  if (dP->isFreeAt(offset))
    return 103;
  int nameLen = dP->nameLenAt(offset);
  if (nameLen == 0)
    return 107;
  int len = dP->entryLen(nameLen);
  if (len > dl->sectorSize)
    return 104;
  if (!dP->inMapped(offset, len))
    return 106;
  if (dP->getEndLen(offset, len) != len)
    return 105;
  if (offset / dl->sectorSize != (offset + len - 1) / dl->sectorSize)
    return 106;
  return 0;
}

int DEFree::check(const Direct *dP, int offset)
{
  const DirLayout *dl = dP->dlP;
  int tab = dP->hashTabOffset();
  if (offset <= 0)
    return 201;
  if (offset >= tab)
    return 202;
  if (!dP->inMapped(offset, 8))
    return 40;
  if (!dP->isFreeAt(offset))
    return 203;
  int len = dP->freeLen(offset);
  if (len > dl->sectorSize)
    return 204;
  if (!dP->inMapped(offset, len))
    return 206;
  if (dP->getEndLen(offset, len) != len)
    return 205;
  if (offset / dl->sectorSize != (offset + len - 1) / dl->sectorSize)
    return 206;
  return 0;
}

int Direct::checkMinimal() const
{
  int rc = checkHeaderMinimal();
  if (rc != 0)
    return rc;
  int tab = hashTabOffset();
  for (int off = dlP->hdrSize(); off < tab;)
  {
    if (!inMapped(off, 1))
      return 40;
    if (isFreeAt(off))
    {
      rc = DEFree::check(this, off);
      off += inMapped(off, 8) ? freeLen(off) : dlP->alignment;
    }
    else
    {
      rc = DEGeneric::check(this, off);
      off += entryLenAt(off);
    }
    if (rc != 0)
      return rc;
  }
  return 0;
}

Errno Direct::areaHolding(int off, int *areaOffP, int *lenP, bool *freeP) const
{
  if (checkHeaderMinimal() != 0)
    return E_VALIDATE;
  int tab = hashTabOffset();
  for (int at = dlP->hdrSize(); at < tab && at <= off;)
  {
    if (!inMapped(at, 1))
      return E_VALIDATE;
    bool isFree = isFreeAt(at);
    if ((isFree ? DEFree::check(this, at) : DEGeneric::check(this, at)) != 0)
      return E_VALIDATE;
    int len = isFree ? freeLen(at) : entryLenAt(at);
    if (at + len > tab)
      return E_VALIDATE;
    if (off < at + len)
    {
      *areaOffP = at;
      *lenP = len;
      *freeP = isFree;
      return E_OK;
    }
    at += len;
  }
  return E_VALIDATE;
}

int Direct::check() const
{
  int rc = checkHeader();
  if (rc != 0)
    return rc;
  int tab = hashTabOffset();
  int nFree = 0, nUsed = 0;
  int off = dlP->hdrSize();
  while (off < tab)
  {
    if (!inMapped(off, 1))
      return 40;
    if (isFreeAt(off))
    {
      rc = DEFree::check(this, off);
      off += inMapped(off, 8) ? freeLen(off) : dlP->alignment;
      nFree++;
    }
    else
    {
      rc = DEGeneric::check(this, off);
      off += entryLenAt(off);
      nUsed++;
    }
    if (rc != 0)
      return rc;
  }
  if (off != tab)
    return 20;

  int head = dhP->freeListHead.get();
  int count = 0;
  int prev = 0;
  for (int ref = head; ref != 0;)
  {
    if (!refMapped(this, ref, 8))
      return 1040;
    int fOff = dlP->refToOffset(ref);
    rc = DEFree::check(this, fOff);
    if (rc != 0)
      return 1000 + rc;
    int p = u16At(fOff + DEFreePrevOff);
    if (!refMapped(this, p, 8))
      return 1140;
    if (count > 0 && p != prev)
      return 10;
    int next = u16At(fOff + DEFreeNextOff);
    if (next != 0 && !refMapped(this, next, 8))
      return 1240;
    if (++count > nFree)
      return 21;
    if (next == 0 && u16At(dlP->refToOffset(head) + DEFreePrevOff) != ref)
      return 11;
    prev = ref;
    ref = next;
  }
  if (count != nFree)
    return 21;
  if (dhP->nEntries.get() != nUsed)
    return 22;

  int nHash = dhP->nHashTabEntries.get();
  int slotW = 1 << dlP->hashTabType;
  if (!inMapped(tab, nHash * slotW))
    return 2040;
  int total = 0;
  for (int slot = 0; slot < nHash; slot++)
  {
    int ref = slotRef(slot);
    if (ref != 0 && !refMapped(this, ref, deHdrLen() + 1))
      return 2140;
    while (ref != 0)
    {
      int eOff = dlP->refToOffset(ref);
      if (hashInternal(foldName(nameAt(eOff))) != slot)
        return 31;
      if (++total > dhP->nEntries.get())
        return 32;
      ref = u16At(eOff + deHdrLen() - 2) & 0x7FF;
      if (ref != 0 && !refMapped(this, ref, deHdrLen() + 1))
        return 2240;
    }
  }
  if (total != dhP->nEntries.get())
    return 32;
  return 0;
}

int Direct::rebuildDamage(int *offP) const
{
  int tab = hashTabOffset();
  for (int off = dlP->hdrSize(); off < tab;)
  {
    *offP = off;
    if (!inMapped(off, 1))
      return 40;
    bool isFree = isFreeAt(off);
    int rc = isFree ? DEFree::check(this, off) : DEGeneric::check(this, off);
    if (rc != 0)
      return rc;
    int len = isFree ? freeLen(off) : entryLenAt(off);
    if (off + len > tab)
      return 20;
    off += len;
  }
  return 0;
}

Errno Direct::drebuild()
{
  if (checkHeaderMinimal() != 0)
    return E_VALIDATE;
  // No table to hash into, or one outside the mapped block.
  if (dhP->nHashTabEntries.get() == 0 ||
      !inMapped(hashTabOffset(), dhP->nHashTabEntries.get() << dlP->hashTabType))
    return E_VALIDATE;
  // Every area is judged before anything changes: a damaged block keeps
  // its header and lists as they were, for whoever looks at it later.
  int badOff;
  if (rebuildDamage(&badOff) != 0)
    return E_DIR_DAMAGED_AREA;
  dhP->nEntries.set(0);
  dhP->freeListHead.set(0);
  int tab = hashTabOffset();
  int tail = 0;
  for (int off = dlP->hdrSize(); off < tab;)
  {
    int len;
    if (isFreeAt(off))
    {
      len = freeLen(off);
      int ref = dlP->offsetToRef(off);
      setU16(off + DEFreeNextOff, 0);
      if (tail == 0)
      {
        dhP->freeListHead.set(static_cast<uint16_t>(ref));
        setU16(off + DEFreePrevOff, static_cast<uint16_t>(ref));
      }
      else
      {
        int headOff = dlP->refToOffset(dhP->freeListHead.get());
        setU16(off + DEFreePrevOff, static_cast<uint16_t>(tail));
        setU16(dlP->refToOffset(tail) + DEFreeNextOff, static_cast<uint16_t>(ref));
        setU16(headOff + DEFreePrevOff, static_cast<uint16_t>(ref));
      }
      tail = ref;
    }
    else
      len = entryLenAt(off);
    LOGASSERT(len <= dlP->sectorSize);
    LOGASSERT(dlP->isAligned(len));
    off += len;
  }
  rehash();
  return E_OK;
}

// ---------------------------------------------------------------- error log

Errno invalidDirBlock(const char *sgNameP, FileUID dirUid, int64_t blockNum, const DirBlockHeader *hdrP, int a,
                      int b, int hdrLen)
{
  uint32_t w[5] = {};
  __builtin_memcpy(w, hdrP, static_cast<size_t>(hdrLen < 0 ? 0 : hdrLen < 20 ? hdrLen : 20));
  LogFSError(FSErrDirBlock, sgNameP != nullptr ? sgNameP : "NULL_sgNameP", "4 4 4 4 4 4 44444",
             static_cast<int>(DirErrInvalidBlock), dirUid.inodeNum, dirUid.snapId, static_cast<int>(blockNum), a, b,
             w[0], w[1], w[2], w[3], w[4]);
  return E_VALIDATE;
}

Errno otherDirBlockErrors(const char *sgNameP, DirError kind, int a, int b, int32_t inodeNum, int c, int d, int e)
{
  LogFSError(FSErrDirBlock, sgNameP != nullptr ? sgNameP : "NULL_sgNameP", "4 4 4 4444", static_cast<int>(kind), a,
             b, inodeNum, c, d, e);
  return E_VALIDATE;
}
