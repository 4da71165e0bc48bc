// Directory blocks: layout, hashes, space, hash chains and the entry
// operations (Direct.h).  Built into the module as well: compiler
// built-ins and the C string functions only.
#include "qx/fs/Direct.h"

#include "qx/classes/basic/BitOps.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/disk/fserrlog.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupDesc.h"

namespace {

const int FileBlockSizes[] = {1, 2, 4, 8, 16, 32, 64, 128};

// floor(log2 v) for v > 0; -1 for 0.
int floorLog2(uint32_t v)
{
  return v == 0 ? -1 : 31 - CNTLZ32(v);
}

int nameLen255(const char *name)
{
  return static_cast<int>(__builtin_strnlen(name, MAX_DIR_NAME));
}

}  // namespace

// ---------------------------------------------------------------- layout

void DirLayout::init(const StripeGroupDesc *descP, int subblocks)
{
  sectorSize = descP->metadataAtomicSectorSize;
  int64_t size = static_cast<int64_t>(subblocks) * descP->subblockSize;
  dirBlockSize = static_cast<int32_t>(size > MAX_DIRBLOCK_SIZE ? MAX_DIRBLOCK_SIZE : size);
  nPages = (dirBlockSize + 4095) / 4096;
  alignShift = descP->dirAlignmentShift;
  alignment = 1 << alignShift;
  alignMask = -alignment;
  hashTabType = dirBlockSize / alignment > 256 ? 1 : 0;
  slotShift = floorLog2(static_cast<uint32_t>(dirBlockSize)) - alignShift;
  if (slotShift < 9)
    slotShift = 9;
  maxOv = (1 << (30 - slotShift)) - 1;
  deType = descP->diskAddrSize == 12 ? DirEntryInodeNum64 : DirEntryInodeNum32;
}

uint64_t DirLayout::readdirOffset(uint64_t blockNum, int level, int maxLevel, int slot) const
{
  LOGASSERT(slot >= 0 && slot < (1 << slotShift));
  if (blockNum < (uint64_t(1) << maxLevel))
  {
    if (blockNum == 0)
      slot += 2;
    uint32_t r = level == 0 ? 0 : reverseBits(static_cast<uint32_t>(blockNum), level);
    uint32_t off = ((2 * r + 1) << (maxLevel + slotShift - level)) + static_cast<uint32_t>(slot);
    return off;
  }
  return ((blockNum + (uint64_t(1) << maxLevel)) << slotShift) + static_cast<uint64_t>(slot);
}

int DirLayout::doff2hlev(uint64_t offset, int maxLevel) const
{
  uint64_t p = offset >> slotShift;
  if (p == 0)
    return 0;
  if (p >= (uint64_t(1) << (maxLevel + 1)))
    return maxLevel + 1;
  return maxLevel - __builtin_ctzll(p);
}

uint64_t DirLayout::doff2block(uint64_t offset, int maxLevel) const
{
  uint64_t p = offset >> slotShift;
  int level = doff2hlev(offset, maxLevel);
  if (level == maxLevel + 1)
    return p - (uint64_t(1) << maxLevel);
  if (level == 0)
    return 0;
  // The level's bits stand above the marker bit, reversed.
  uint32_t r = static_cast<uint32_t>(p >> (maxLevel - level + 1));
  return reverseBits(r, level);
}

int DirLayout::doff2slot(uint64_t offset, int maxLevel) const
{
  int slot = static_cast<int>(offset & ((uint64_t(1) << slotShift) - 1));
  int level = doff2hlev(offset, maxLevel);
  return level <= maxLevel && doff2block(offset, maxLevel) == 0 ? slot - 2 : slot;
}

void Direct::dformat(StripeGroupDesc *descP)
{
  int n = FileBlockSizes[7];
  for (int s : FileBlockSizes)
    if (static_cast<int64_t>(s) * descP->subblockSize >= 4096)
    {
      n = s;
      break;
    }
  int64_t size = static_cast<int64_t>(n) * descP->subblockSize;
  if (size > MAX_DIRBLOCK_SIZE)
    size = MAX_DIRBLOCK_SIZE;
  int shift = size <= 8192 ? 4 : 5;
  while ((int64_t(1) << (shift + 11)) < size)
    shift++;
  descP->subblocksPerDirBlock = n;
  descP->dirAlignmentShift = shift;
}

int Direct::calcMaxHashLevel(const StripeGroupDesc *descP, int subblocks, int64_t maxBlocks)
{
  int64_t size = static_cast<int64_t>(subblocks) * descP->subblockSize;
  if (size > MAX_DIRBLOCK_SIZE)
    size = MAX_DIRBLOCK_SIZE;
  int s = floorLog2(static_cast<uint32_t>(size)) - descP->dirAlignmentShift;
  if (s < 9)
    s = 9;
  int level = 29 - s;
  if ((int64_t(1) << (level + 1)) < maxBlocks)
    return level;
  int l = floorLog2(static_cast<uint32_t>(maxBlocks)) - 1;
  return l < 0 ? 0 : l;
}

// ---------------------------------------------------------------- hashes

uint32_t foldName(const char *name)
{
  return foldBytes(name, static_cast<uint32_t>(nameLen255(name)));
}

uint32_t foldBytes(const void *bytesP, uint32_t n)
{
  const auto *p = static_cast<const unsigned char *>(bytesP);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < n; i += 4)
  {
    uint32_t w = 0;
    for (uint32_t j = 0; j < 4; j++)
      w = (w << 8) | (i + j < n ? p[i + j] : 0);
    sum += w;
  }
  return sum;
}

uint32_t hashExternal(uint32_t fold)
{
  return reverseBits(fold * 0x9E4167B9u + 0x1EC20000u, 32);
}

int Direct::hashInternal(uint32_t fold, int n)
{
  if (n <= 1)
    return 0;
  uint32_t x = fold * 0x6A55B593u - 0x0A6A0000u;
  int shift = CNTLZ32(static_cast<uint32_t>(n)) + 1;
  uint32_t r = shift >= 32 ? 0 : x >> shift;
  if (r >= static_cast<uint32_t>(n))
    r %= static_cast<uint32_t>(n);
  return static_cast<int>(r);
}

int Direct::entryLen(int nameLen) const
{
  int f = deHdrLen() + nameLen + 1;
  if (f <= dlP->alignment)
    return dlP->alignment;
  return (f + dlP->alignment) & dlP->alignMask;
}

// ---------------------------------------------------------------- entries

uint32_t DirInodeNum::typeCode(uint32_t mode)
{
  switch (mode & 0xF000)
  {
    case 0x8000: return 1;
    case 0x4000: return 2;
    case 0xA000: return 3;
    default: return 0;
  }
}

void DirInodeNum::set(char *p, uint32_t inodeNum, uint32_t mode, int deType, int junction)
{
  LOGASSERT(deType == DirEntryInodeNum32 || deType == DirEntryInodeNum64);
  uint32_t flags = (junction ? DirJunctionBit : 0) | (typeCode(mode) << 29);
  if (deType == DirEntryInodeNum32)
    StoreBe32(p, (inodeNum & DirInum28Mask) | flags);
  else
  {
    StoreBe32(p, flags);
    StoreBe32(p + offsetof(DirEntryHead64, inodeNum), inodeNum);
  }
}

uint32_t DirInodeNum::getInum(const char *p, int deType)
{
  return deType == DirEntryInodeNum32 ? LoadBe32(p) & DirInum28Mask : LoadBe32(p + offsetof(DirEntryHead64, inodeNum));
}

uint32_t DirInodeNum::getMode(const char *p)
{
  static const uint32_t modes[4] = {0, 0x8000, 0x4000, 0xA000};
  return modes[(LoadBe32(p) >> 29) & 3];
}

const char *DirErrorName(DirError e)
{
  switch (e)
  {
    case DirErrInvalidBlock: return "DirErrInvalidBlock";
    case DirErrNoDotDot: return "DirErrNoDotDot";
    case DirErrGenMismatch: return "DirErrGenMismatch";
    case DirErrInodeNumMismatch: return "DirErrInodeNumMismatch";
  }
  return "unknown";
}

// ---------------------------------------------------------------- bytes

uint8_t Direct::byteAt(int off) const
{
  LOGASSERT(off >= 0);
  LOGASSERT_TEXT(off < mappedLen, "offset < ddbP->mappedLen");
  return static_cast<uint8_t>(dataP[off]);
}

void Direct::setByte(int off, uint8_t v)
{
  LOGASSERT(off >= 0);
  LOGASSERT_TEXT(off < mappedLen, "offset < ddbP->mappedLen");
  dataP[off] = static_cast<char>(v);
}

uint16_t Direct::u16At(int off) const
{
  LOGASSERT(off >= 0);
  LOGASSERT_TEXT(off + 1 < mappedLen, "offset < ddbP->mappedLen");
  return LoadBe16(dataP + off);
}

void Direct::setU16(int off, uint16_t v)
{
  LOGASSERT(off >= 0);
  LOGASSERT_TEXT(off + 1 < mappedLen, "offset < ddbP->mappedLen");
  StoreBe16(dataP + off, v);
}

int Direct::nameLenAt(int off) const
{
  int start = off + deHdrLen();
  int avail = mappedLen - start;
  if (avail <= 0)
    return 0;
  if (avail > MAX_DIR_NAME + 1)
    avail = MAX_DIR_NAME + 1;
  return static_cast<int>(__builtin_strnlen(dataP + start, static_cast<size_t>(avail)));
}

int Direct::slotRef(int slot) const
{
  int base = hashTabOffset();
  if (dlP->hashTabType == 0)
    return byteAt(base + slot);
  return u16At(base + 2 * slot);
}

void Direct::setSlot(int slot, int ref)
{
  int base = hashTabOffset();
  if (dlP->hashTabType == 0)
    setByte(base + slot, static_cast<uint8_t>(ref));
  else
    setU16(base + 2 * slot, static_cast<uint16_t>(ref));
}

FileUID Direct::entryUid(int off, int32_t snap) const
{
  FileUID u;
  u.inodeNum = static_cast<int32_t>(DirInodeNum::getInum(dataP + off, dlP->deType));
  u.gen = Be32(u16At(off + deHdrLen() - 4));
  u.snapId = snap;
  u.filesetId = filesetId;
  return u;
}

// A free-list reference that names a whole free-area head inside the entry
// area.
bool Direct::freeRefOk(int ref) const
{
  int off = dlP->refToOffset(ref);
  return ref > 0 && off >= dlP->hdrSize() && off + 8 <= hashTabOffset() && inMapped(off, 8);
}

bool Direct::freeListSound() const
{
  int ref = dhP->freeListHead.get();
  for (int steps = 0; ref != 0; steps++)
  {
    if (!freeRefOk(ref) || steps > dhP->size.get())
      return false;
    ref = u16At(dlP->refToOffset(ref) + DEFreeNextOff);
  }
  return true;
}

// An entry offset whose fixed part lies inside the entry area.
bool Direct::entryOffOk(int off) const
{
  return off >= dlP->hdrSize() && off + deHdrLen() < hashTabOffset() && inMapped(off, deHdrLen() + 1);
}

void Direct::writeFreeHead(int off, int len, int prev, int next)
{
  setU16(off, DirFreeFlag);
  setU16(off + DEFreePrevOff, static_cast<uint16_t>(prev));
  setU16(off + DEFreeNextOff, static_cast<uint16_t>(next));
  setByte(off + DEFreeZeroOff, 0);
  uint8_t units = static_cast<uint8_t>(dlP->offsetToRef(len) - 1);
  setByte(off + DEFreeUnitsOff, units);
  setByte(off + len - 1, units);
}

// ---------------------------------------------------------------- binding

const char *dirSGName(const StripeGroup *sgP)
{
  if (sgP == nullptr)
    return nullptr;
#ifdef KOVA_KERNEL
  if (sgP->localDevNameP.get() != nullptr)
    return sgP->localDevNameP.get();
  return sgP->nameP.get() != nullptr ? sgP->nameP.get() : "";
#else
  return sgErrLogName(sgP);
#endif
}

Errno Direct::dinitContig(const DirLayout *layoutP, StripeGroup *sgArgP, FileUID dirUid, int64_t blkNum,
                          char *data, int len, int checkFlag, int fsetRoot)
{
  dlP = layoutP;
  sgP = sgArgP;
  dirInodeNum = dirUid.inodeNum;
  snapId = dirUid.snapId;
  filesetId = dirUid.filesetId;
  filesetRoot = fsetRoot;
  blockNum = blkNum;
  fmtVersion = sgP != nullptr ? sgP->sgDesc.curFmtVersion : DirFmtTypeCodes;
  mappedLen = len < dlP->dirBlockSize ? len : dlP->dirBlockSize;
  dataP = data;
  dhP = reinterpret_cast<DirBlockHeader *>(data);
  // Nothing mapped (an empty buffer, or a block size of 0 from the
  // directory's inode): no header to read, a damaged directory.
  if (mappedLen <= 0 || data == nullptr)
  {
    mappedLen = 0;
    DirBlockHeader none{};
    return invalidDirBlock(dirSGName(sgP), dirUid, blockNum, &none, 0, 40, 0);
  }
  if (checkFlag)
  {
    int rc = checkHeader();
    if (rc != 0)
      return invalidDirBlock(dirSGName(sgP), dirUid, blockNum, dhP, 0, rc, mappedLen);
  }
  return E_OK;
}

// ---------------------------------------------------------------- format

void Direct::init(int oldSize, int newSize)
{
  LOGASSERT(newSize > 0 && newSize <= dlP->dirBlockSize);
  LOGASSERT(newSize > oldSize);
  LOGASSERT(newSize % dlP->sectorSize == 0);
  LOGASSERT_TEXT(newSize <= mappedLen, "offset < ddbP->mappedLen");
  int slotW = 1 << dlP->hashTabType;
  int hdr = dlP->hdrSize();
  int e = entryLen(12);
  int n = (newSize - hdr + e + slotW - 1) / (e + slotW);
  int p = 1 << (floorLog2(static_cast<uint32_t>(n)) + 1);
  int tabOff = (newSize - p * slotW) & dlP->alignMask;
  int nHash = (newSize - tabOff) / slotW;
  LOGASSERT_TEXT(tabOff / 4096 == (newSize - 1) / 4096, "hash table within one page");

  int oldTabOff = oldSize > 0 ? hashTabOffset() : 0;
  int oldNEntries = oldSize > 0 ? dhP->nEntries.get() : 0;
  if (oldSize > 0)
  {
    LOGASSERT(oldSize == blockBytes());
    LOGASSERT(tabOff >= oldTabOff);
  }
  dhP->size.set(static_cast<uint16_t>(dlP->offsetToRef(newSize)));
  dhP->nHashTabEntries.set(static_cast<uint16_t>(nHash));
  dhP->hashTabRef.set(static_cast<uint16_t>(dlP->offsetToRef(tabOff)));
  if (oldSize == 0)
  {
    dhP->magic.set(DirBlockMagic);
    dhP->blockAlignShift = static_cast<uint8_t>(dlP->alignShift);
    dhP->hashTreeLevel = 0;
    dhP->overflowBlockNum.set(0xFFFFFFFFu);
    dhP->nEntries.set(0);
    dhP->freeListHead.set(0);
    __builtin_memset(dhP->reserved, 0, sizeof(dhP->reserved));
    freeBlock(hdr, tabOff);
    __builtin_memset(dataP + tabOff, 0, static_cast<size_t>(newSize - tabOff));
    return;
  }
  freeBlock(oldTabOff, tabOff);
  rehash();
  LOGASSERT(dhP->nEntries.get() == oldNEntries);
}

void Direct::dextend(int newSize)
{
  LOGASSERT(newSize <= dlP->dirBlockSize && newSize % dlP->sectorSize == 0);
  init(blockBytes(), newSize);
}

void Direct::rehash()
{
  int tab = hashTabOffset();
  int n = dhP->nHashTabEntries.get();
  for (int i = 0; i < n; i++)
    setSlot(i, 0);
  dhP->nEntries.set(0);
  int off = dlP->hdrSize();
  // Bounded by the block's units: every step advances by at least one.
  for (int steps = 0; off < tab && steps <= dhP->size.get(); steps++)
  {
    int len;
    if (isFreeAt(off))
      len = freeLen(off);
    else
    {
      len = entryLenAt(off);
      insert(hashInternal(foldName(nameAt(off))), off);
    }
    off += len;
  }
}

// ---------------------------------------------------------------- space

int Direct::allocEntry(int len, int *offsetP, int *restP, AllocHow how, DirEntryRef ref)
{
  LOGASSERT(dlP->isAligned(len));
  LOGASSERT(8 <= dlP->alignment);
  int prev = 0;
  int cur = dhP->freeListHead.get();
  int wantOff = dlP->refToOffset(ref);
  for (int steps = 0; cur != 0; steps++)
  {
    if (!freeRefOk(cur) || steps > dhP->size.get())
      return -1;  // damaged list: nothing found
    int fOff = dlP->refToOffset(cur);
    int fLen = freeLen(fOff);
    int next = u16At(fOff + DEFreeNextOff);
    int take = len;
    int lead = 0;
    bool fits = fLen >= len;
    if (how == AllocAtRef)
    {
      if (!(wantOff >= fOff && wantOff < fOff + fLen))
        fits = false;
      else
      {
        lead = wantOff - fOff;
        take = len + lead;
        if (fLen < take)
          return -1;
      }
    }
    if (!fits)
    {
      prev = cur;
      cur = next;
      continue;
    }
    if (how == AllocProbe)
    {
      *offsetP = fOff;
      *restP = fLen - len;
      return fOff;
    }
    int head = dhP->freeListHead.get();
    int fPrev = u16At(fOff + DEFreePrevOff);
    if (fLen == take)
    {
      if (prev != 0)
        setU16(dlP->refToOffset(prev) + DEFreeNextOff, static_cast<uint16_t>(next));
      else
        dhP->freeListHead.set(static_cast<uint16_t>(next));
      if (next != 0)
        setU16(dlP->refToOffset(next) + DEFreePrevOff, static_cast<uint16_t>(fPrev));
      else if (dhP->freeListHead.get() != 0)
        setU16(dlP->refToOffset(dhP->freeListHead.get()) + DEFreePrevOff, static_cast<uint16_t>(fPrev));
      *restP = 0;
    }
    else
    {
      int rOff = fOff + take;
      int rest = fLen - take;
      LOGASSERT(rest >= 8);
      int rRef = dlP->offsetToRef(rOff);
      int rPrev = fPrev == cur ? rRef : fPrev;
      writeFreeHead(rOff, rest, rPrev, next);
      if (prev != 0)
        setU16(dlP->refToOffset(prev) + DEFreeNextOff, static_cast<uint16_t>(rRef));
      else
        dhP->freeListHead.set(static_cast<uint16_t>(rRef));
      if (next != 0)
        setU16(dlP->refToOffset(next) + DEFreePrevOff, static_cast<uint16_t>(rRef));
      else if (head != cur)
        setU16(dlP->refToOffset(dhP->freeListHead.get()) + DEFreePrevOff, static_cast<uint16_t>(rRef));
      *restP = rest;
    }
    int eOff = fOff + lead;
    setByte(eOff + len - 1, static_cast<uint8_t>(dlP->offsetToRef(len) - 1));
    // The taken area no longer reads as free, even before its entry is
    // written.
    setU16(eOff, 0);
    if (lead > 0)
    {
      DirEntryRef s;
      int l;
      Errno err = freeEntry(fOff, lead, InsertAtTail, &s, &l);
      LOGASSERT(err == E_OK);
    }
    *offsetP = eOff;
    return eOff;
  }
  return -1;
}

// Takes free area `ref` off the list; E_VALIDATE when its links are out
// of place (before anything changes).
Errno Direct::unlinkFree(int ref)
{
  int off = dlP->refToOffset(ref);
  int prev = u16At(off + DEFreePrevOff);
  int next = u16At(off + DEFreeNextOff);
  bool first = dhP->freeListHead.get() == ref;
  if ((!first && !freeRefOk(prev)) || (next != 0 && !freeRefOk(next)))
    return E_VALIDATE;
  if (first)
    dhP->freeListHead.set(static_cast<uint16_t>(next));
  else
    setU16(dlP->refToOffset(prev) + DEFreeNextOff, static_cast<uint16_t>(next));
  if (next != 0)
    setU16(dlP->refToOffset(next) + DEFreePrevOff, static_cast<uint16_t>(prev));
  else if (dhP->freeListHead.get() != 0)
    setU16(dlP->refToOffset(dhP->freeListHead.get()) + DEFreePrevOff, static_cast<uint16_t>(prev));
  return E_OK;
}

Errno Direct::freeEntry(int offset, int len, InsertWhere where, DirEntryRef *startP, int *lenP)
{
  LOGASSERT(dlP->isAligned(offset));
  LOGASSERT(dlP->isAligned(len));
  LOGASSERT(len >= 8);
  int sector = dlP->sectorSize;
  int tab = hashTabOffset();
  if (offset < dlP->hdrSize() || offset + len > tab || !inMapped(offset, len))
    return E_VALIDATE;

  // Look before changing anything: the neighbours must be whole areas of
  // this sector, and their links usable.
  bool back = false;
  int pOff = 0, pLen = 0;
  if (offset > dlP->hdrSize() && offset % sector != 0)
  {
    pLen = (byteAt(offset - 1) + 1) << dlP->alignShift;
    if (offset % sector - pLen < 0)
      return E_VALIDATE;
    pOff = offset - pLen;
    if (isFreeAt(pOff))
    {
      if (freeLen(pOff) != pLen)
        return E_VALIDATE;
      back = true;
    }
  }
  int start = back ? pOff : offset;
  int total = back ? len + pLen : len;
  int end = start + total;
  bool fwd = false;
  int nOff = end, nLen = 0;
  if (end < tab && end % sector != 0 && isFreeAt(end))
  {
    nLen = freeLen(end);
    if (end + nLen > tab || (end % sector) + nLen > sector || !inMapped(end, nLen))
      return E_VALIDATE;
    fwd = true;
  }
  if (where != InsertNone)
  {
    int head = dhP->freeListHead.get();
    if (head != 0 && (!freeRefOk(head) || !freeRefOk(u16At(dlP->refToOffset(head) + DEFreePrevOff))))
      return E_VALIDATE;
    if (fwd)
    {
      int xp = u16At(nOff + DEFreePrevOff), xn = u16At(nOff + DEFreeNextOff);
      if ((dlP->offsetToRef(nOff) != head && !freeRefOk(xp)) || (xn != 0 && !freeRefOk(xn)))
        return E_VALIDATE;
    }
  }

  if (where != InsertNone)
  {
    if (!back)
    {
      int ref = dlP->offsetToRef(offset);
      int head = dhP->freeListHead.get();
      setU16(offset, DirFreeFlag);
      setByte(offset + DEFreeZeroOff, 0);
      if (head == 0)
      {
        setU16(offset + DEFreePrevOff, static_cast<uint16_t>(ref));
        setU16(offset + DEFreeNextOff, 0);
        dhP->freeListHead.set(static_cast<uint16_t>(ref));
      }
      else
      {
        int headOff = dlP->refToOffset(head);
        int tail = u16At(headOff + DEFreePrevOff);
        if (where == InsertAtHead)
        {
          setU16(offset + DEFreeNextOff, static_cast<uint16_t>(head));
          setU16(offset + DEFreePrevOff, static_cast<uint16_t>(tail));
          setU16(headOff + DEFreePrevOff, static_cast<uint16_t>(ref));
          dhP->freeListHead.set(static_cast<uint16_t>(ref));
        }
        else
        {
          setU16(offset + DEFreeNextOff, 0);
          setU16(offset + DEFreePrevOff, static_cast<uint16_t>(tail));
          setU16(dlP->refToOffset(tail) + DEFreeNextOff, static_cast<uint16_t>(ref));
          setU16(headOff + DEFreePrevOff, static_cast<uint16_t>(ref));
        }
      }
    }
    uint8_t units = static_cast<uint8_t>(dlP->offsetToRef(total) - 1);
    setByte(start + DEFreeUnitsOff, units);
    setByte(start + total - 1, units);
  }
  if (fwd)
  {
    total += nLen;
    if (where != InsertNone)
    {
      uint8_t units = static_cast<uint8_t>(dlP->offsetToRef(total) - 1);
      setByte(start + DEFreeUnitsOff, units);
      setByte(start + total - 1, units);
      Errno err = unlinkFree(dlP->offsetToRef(nOff));
      LOGASSERT(err == E_OK);  // links were checked above
    }
  }
  *startP = static_cast<DirEntryRef>(dlP->offsetToRef(start));
  *lenP = total;
  return E_OK;
}

void Direct::freeBlock(int offset1, int offset2)
{
  LOGASSERT(dlP->isAligned(offset1));
  LOGASSERT(dlP->isAligned(offset2));
  int sector = dlP->sectorSize;
  for (int off = offset1; off < offset2;)
  {
    int end = (off / sector + 1) * sector;
    if (end > offset2)
      end = offset2;
    DirEntryRef s;
    int l;
    Errno err = freeEntry(off, end - off, InsertAtTail, &s, &l);
    LOGASSERT(err == E_OK);
    off = end;
  }
}

// ---------------------------------------------------------------- chains

void Direct::insert(int slot, int entryOffset)
{
  int lnOff = entryOffset + deHdrLen() - 2;
  uint16_t ln = u16At(lnOff);
  setU16(lnOff, static_cast<uint16_t>((ln & 0xF800) | (slotRef(slot) & 0x7FF)));
  setSlot(slot, dlP->offsetToRef(entryOffset));
  dhP->nEntries.set(static_cast<uint16_t>(dhP->nEntries.get() + 1));
}

int Direct::search(const char *name, int slot, int *stopP, int *predP) const
{
  *stopP = 0;
  if (predP != nullptr)
    *predP = -1;
  int n = dhP->nHashTabEntries.get();
  int slotW = 1 << dlP->hashTabType;
  if (slot < 0 || slot >= n || !inMapped(hashTabOffset() + slot * slotW, slotW))
  {
    *stopP = -1;
    return -1;
  }
  int ref = slotRef(slot);
  int nameLen = nameLen255(name);
  int pred = -1;
  for (int steps = 0; ref != 0; steps++)
  {
    int off = dlP->refToOffset(ref & 0x7FF);
    if (!entryOffOk(off))
    {
      *stopP = off;
      return -1;
    }
    if (steps > dhP->size.get())
    {
      *stopP = -1;  // a loop
      return -1;
    }
    int nOff = off + deHdrLen();
    if (inMapped(nOff, nameLen + 1) && __builtin_memcmp(dataP + nOff, name, static_cast<size_t>(nameLen)) == 0 &&
        dataP[nOff + nameLen] == 0)
    {
      if (predP != nullptr)
        *predP = pred;
      return off;
    }
    pred = off;
    ref = u16At(off + deHdrLen() - 2) & 0x7FF;
  }
  return -1;
}
