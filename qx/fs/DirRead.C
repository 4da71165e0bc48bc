// Listing a directory (DirRead.h): the entries of one block, the merge of
// split blocks into one image, and the walk over a directory's blocks in
// the order of its readdir offsets.  Built into the module as well.
//
// The walk works in leaf positions: the hash-tree positions at the
// directory's maximum level L, in bit-reversed order.  A block b of level
// T serves the leaves [reverse(b, T) << (L - T), (reverse(b, T) + 1) <<
// (L - T)); the blocks of a sound directory tile the leaves, and the walk
// goes from one block's end to the next block's start, so no block is
// read twice and the walk always moves forward.
#include "qx/fs/DirRead.h"

#include "qx/classes/basic/BitOps.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/Direct.h"

namespace {

uint32_t lowBits32(uint32_t v, int n)
{
  return n >= 32 ? v : v & ((1u << n) - 1);
}

uint32_t hashOfName(const char *nameP)
{
  return hashExternal(foldName(nameP));
}

// A directory whose blocks contradict each other: one error-log entry.
Errno walkDamage(DirFile *dfP, int64_t b, int a, int c)
{
  DirBlockHeader none{};
  return invalidDirBlock(dfP->errLogName(), dfP->uid(), b, &none, a, c, 0);
}

}  // namespace

// ---------------------------------------------------------------- one block

int Direct::dread(FileUID dirId, int64_t blkNum, int level, int maxLevel, int startSlot, DirFiller *fillP,
                  uint64_t *offsetP) const
{
  const int ownLevel = dhP->hashTreeLevel & 0x1F;
  const int tab = hashTabOffset();
  const int hdr = dlP->hdrSize();
  const int slotLimit = 1 << dlP->slotShift;
  // Block 0 keeps two slots below its entries for the start of the
  // directory.
  const int slotBias = blkNum == 0 && level <= maxLevel ? 2 : 0;
  if (tab > mappedLen || tab < hdr || dlP->offsetToRef(tab) + slotBias >= slotLimit)
    return E_VALIDATE;
  const uint64_t base = dlP->readdirOffset(static_cast<uint64_t>(blkNum), level, maxLevel, 0) - slotBias;
  const bool filter = level <= maxLevel && ownLevel < level;
  if (startSlot < 0)
  {
    const uint64_t after = base + static_cast<uint64_t>(dlP->offsetToRef(hdr) + slotBias);
    if (fillP->fill(".", 1, after, static_cast<uint32_t>(dirId.inodeNum), 0x4000, dirId.gen.get() & 0xFFFF) < 0)
      return DirReadFull;
    *offsetP = after;
  }
  const int startByte = startSlot > 0 ? dlP->refToOffset(startSlot) : 0;
  int off = hdr;
  for (int steps = 0; off < tab; steps++)
  {
    if (!dlP->isAligned(off) || !inMapped(off, 8) || steps > dhP->size.get())
      return E_VALIDATE;
    if (isFreeAt(off))
    {
      int len = freeLen(off);
      if (off + len > tab)
        return E_VALIDATE;
      off += len;
      continue;
    }
    const int nameLen = nameLenAt(off);
    if (nameLen == 0 || nameLen > MAX_DIR_NAME)
      return E_VALIDATE;
    const int elen = entryLen(nameLen);
    if (off + elen > tab)
      return E_VALIDATE;
    const char *nameP = nameAt(off);
    const int end = off + elen;
    const bool wanted = end > startByte && (!filter || lowBits32(hashOfName(nameP), level) == blkNum);
    if (wanted)
    {
      const uint64_t after = base + static_cast<uint64_t>(dlP->offsetToRef(end) + slotBias);
      const char *eP = dataP + off;
      if (fillP->fill(nameP, nameLen, after, DirInodeNum::getInum(eP, dlP->deType), DirInodeNum::getMode(eP),
                      u16At(off + deHdrLen() - 4)) < 0)
        return DirReadFull;
      *offsetP = after;
    }
    off = end;
  }
  return E_OK;
}

Errno Direct::dcombine(Direct *targetP, int level) const
{
  targetP->dhP->hashTreeLevel = static_cast<uint8_t>((targetP->dhP->hashTreeLevel & 0xE0) | (level & 0x1F));
  const int tab = hashTabOffset();
  int off = dlP->hdrSize();
  for (int steps = 0; off < tab; steps++)
  {
    if (!dlP->isAligned(off) || !inMapped(off, 8) || steps > dhP->size.get())
      return E_VALIDATE;
    if (isFreeAt(off))
    {
      off += freeLen(off);
      continue;
    }
    const int nameLen = nameLenAt(off);
    if (nameLen == 0 || nameLen > MAX_DIR_NAME)
      return E_VALIDATE;
    const int elen = entryLen(nameLen);
    if (off + elen > tab)
      return E_VALIDATE;
    const int entryLevel = u16At(off + deHdrLen() - 2) >> 11;
    if (entryLevel <= level)
    {
      // The entry goes where it stood: an entry already there means two
      // blocks claim one place of the block they were split from.
      int tOff = -1, rest = 0;
      if (targetP->allocEntry(elen, &tOff, &rest, AllocAtRef, static_cast<DirEntryRef>(dlP->offsetToRef(off))) < 0 ||
          tOff != off || !targetP->inMapped(off, elen))
        return E_VALIDATE;
      __builtin_memcpy(targetP->dataP + off, dataP + off, static_cast<size_t>(elen));
      targetP->insert(targetP->hashInternal(foldName(nameAt(off))), off);
    }
    off += elen;
  }
  return E_OK;
}

// ---------------------------------------------------------------- the walk

namespace {

// One listing call over a DirOp's directory.
class DirWalk
{
 public:
  DirWalk(DirOp *op, DirFile *df, DirFiller *fill, uint64_t *offset, int *needed)
    : opP(op), dfP(df), fillP(fill), offsetP(offset), neededP(needed)
  {
  }

  Errno run();

 private:
  DirOp *opP;
  DirFile *dfP;
  DirFiller *fillP;
  uint64_t *offsetP;
  int *neededP;
  int L = 0;
  int64_t last = 0;

  // The block serving leaf x, held and bound to *dP, and its level.
  Errno blockOfLeaf(uint32_t x, int64_t *bP, Direct *dP, int *levelP);
  uint32_t leafStart(int64_t b, int level) const
  {
    return level == 0 ? 0 : reverseBits(static_cast<uint32_t>(b), level) << (L - level);
  }
  uint32_t leafSpan(int level) const { return 1u << (L - level); }
  int readHashed(int64_t B, int H, int S);
  int readMerged(int64_t B, int H, int S, uint32_t x);
  int readPart(const Direct &dir, int T, int64_t F, int64_t B, int H, int S);
  int readOverflow(int64_t B, int S);
};

Errno DirWalk::blockOfLeaf(uint32_t x, int64_t *bP, Direct *dP, int *levelP)
{
  Errno err = opP->accessHashBucketByHash(L == 0 ? 0 : reverseBits(x, L), bP, neededP);
  if (err != E_OK)
    return err;
  DirBlock *blkP = nullptr;
  err = opP->accessDir(*bP, false, &blkP, dP, true);
  if (err != E_OK)
    return err;
  *levelP = dP->dhP->hashTreeLevel & 0x1F;
  if (*levelP > L)
    return walkDamage(dfP, *bP, *levelP, L);
  return E_OK;
}

Errno DirWalk::run()
{
  if (!dfP->isDirectory())
    return 20;
  const DirLayout *dlP = dfP->layout();
  L = dfP->maxHashLevel();
  last = dfP->lastDataBlock();
  // The largest level whose offsets fit the 31 bits a listing hands out.
  if (L < 0 || L + 1 + dlP->slotShift > 31 || last < 0)
    return walkDamage(dfP, -1, L, static_cast<int>(last));
  const uint64_t off = *offsetP;
  if (off >= DirReadEnd)
    return off == DirReadEnd ? E_OK : E_INVAL;
  const int H = dlP->doff2hlev(off, L);
  const int64_t B = static_cast<int64_t>(dlP->doff2block(off, L));
  const int S = dlP->doff2slot(off, L);
  // Offsets 0 and 1 start the directory; block 0 hands out no slot below
  // its entries.
  if ((off >> dlP->slotShift) == 0 ? S >= 0 : (H <= L && B == 0 && S < 0))
    return E_INVAL;
  int rc = E_OK;
  if (H <= L)
    rc = readHashed(B, H, S);
  if (rc == E_OK)
    rc = readOverflow(H <= L ? (int64_t(1) << L) : B, H <= L ? 0 : S);
  opP->releaseAll();
  if (rc == DirReadFull)
    return E_OK;
  if (rc == E_OK)
    *offsetP = DirReadEnd;
  return rc;
}

int DirWalk::readHashed(int64_t B, int H, int S)
{
  const FileUID dirId = dfP->uid();
  const uint64_t leaves = uint64_t(1) << L;
  uint32_t x = leafStart(B, H);
  // Each pass reads at least one block further on.
  for (int64_t pass = 0; x < leaves; pass++)
  {
    if (pass > last + 1)
      return walkDamage(dfP, B, H, static_cast<int>(pass));
    int64_t F = -1;
    int T = 0;
    Direct dir;
    Errno err = blockOfLeaf(x, &F, &dir, &T);
    if (err != E_OK)
      return err;
    const uint32_t fStart = leafStart(F, T), fEnd = fStart + leafSpan(T);
    if (x < fStart || x >= fEnd)
      return walkDamage(dfP, F, T, static_cast<int>(x));
    if (pass > 0 || S < 0)
    {
      // From the second block on, and at the start of the directory,
      // every block is read at its own level from its first entry.
      if (pass > 0 && x != fStart)
        return walkDamage(dfP, F, T, static_cast<int>(x));
      B = F;
      H = T;
      if (pass > 0)
        S = 0;
    }
    int rc;
    uint32_t next;
    if (H == T)
    {
      rc = dir.dread(dirId, F, T, L, S, fillP, offsetP);
      next = fEnd;
    }
    else if (H < T)
    {
      // Split since the offset was handed out: the blocks that took the
      // names of block B at level H, read as the one block they were.
      if (F != B)
        return E_INVAL;
      opP->releaseAll();
      rc = readMerged(B, H, S, x);
      next = leafStart(B, H) + leafSpan(H);
    }
    else
    {
      // Merged since: the part of F that block B at level H and the
      // positions after it at that level served.
      rc = readPart(dir, T, F, B, H, S);
      next = fEnd;
    }
    opP->releaseAll();
    if (rc != E_OK)
      return rc;
    x = next;
  }
  return E_OK;
}

int DirWalk::readMerged(int64_t B, int H, int S, uint32_t x)
{
  const DirLayout *dlP = dfP->layout();
  const int bytes = dlP->dirBlockSize < 4096 ? 4096 : dlP->dirBlockSize;
  char *bufP = fillP->scratch(bytes);
  if (bufP == nullptr)
    return E_NOMEM;
  __builtin_memset(bufP, 0, static_cast<size_t>(bytes));
  Direct image;
  FileUID none;
  none.inodeNum = -1;
  Errno err = image.dinitContig(dlP, nullptr, none, B, bufP, dlP->dirBlockSize, 0, 0);
  if (err != E_OK)
    return err;
  image.dmkdir(dlP->dirBlockSize, none);
  const uint32_t end = x + leafSpan(H);
  for (uint32_t y = x; y < end;)
  {
    int64_t G = -1;
    int TG = 0;
    Direct dir;
    err = blockOfLeaf(y, &G, &dir, &TG);
    if (err != E_OK)
      return err;
    const uint32_t gStart = leafStart(G, TG);
    if (TG < H || gStart != y)
      return walkDamage(dfP, G, TG, H);
    err = dir.dcombine(&image, H);
    opP->releaseAll();
    if (err != E_OK)
      return walkDamage(dfP, G, TG, err);
    y = gStart + leafSpan(TG);
  }
  return image.dread(dfP->uid(), B, H, L, S, fillP, offsetP);
}

int DirWalk::readPart(const Direct &dir, int T, int64_t F, int64_t B, int H, int S)
{
  // Positions at level H in bit-reversed order, from B's to the end of
  // F's; each is read with only its names and its own offsets.
  const uint32_t qEnd = (reverseBits(static_cast<uint32_t>(F), T) + 1) << (H - T);
  uint32_t q = reverseBits(static_cast<uint32_t>(B), H);
  while (q < qEnd)
  {
    // The first position from q on that holds a name of F.
    uint32_t next = qEnd;
    int cursor = 0;
    char name[MAX_DIR_NAME + 1];
    Errno err;
    while ((err = dir.getEntry(&cursor, nullptr, name, nullptr)) == E_OK)
    {
      uint32_t p = reverseBits(lowBits32(hashOfName(name), H), H);
      if (p >= q && p < next)
        next = p;
    }
    if (err != E_NOENT)
      return err;
    if (next >= qEnd)
      break;
    int rc = dir.dread(dfP->uid(), reverseBits(next, H), H, L, next == q ? S : 0, fillP, offsetP);
    if (rc != E_OK)
      return rc;
    q = next + 1;
    S = 0;
  }
  return E_OK;
}

int DirWalk::readOverflow(int64_t B, int S)
{
  // No overflow block lies beyond the offsets a listing can hand out.
  const int64_t maxB = (int64_t(1) << (31 - dfP->layout()->slotShift)) - (int64_t(1) << L) - 1;
  const int64_t stop = last < maxB ? last : maxB;
  for (int64_t b = B; b <= stop; b++, S = 0)
  {
    DirBlock *blkP = nullptr;
    Direct dir;
    Errno err = opP->accessDir(b, false, &blkP, &dir, true);
    if (err == E_HOLE)
      continue;
    if (err != E_OK)
      return err;
    int rc = dir.dread(dfP->uid(), b, L + 1, L, S, fillP, offsetP);
    opP->releaseAll();
    if (rc != E_OK)
      return rc;
  }
  return E_OK;
}

}  // namespace

Errno DirOp::readDir(DirFiller *fillP, uint64_t *offsetP, int *neededP)
{
  DirWalk walk(this, dfP, fillP, offsetP, neededP);
  return walk.run();
}
