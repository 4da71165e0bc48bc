// Directory insert: room reserved in the block that serves the name, the
// directory grown first when there is none (a subblock more, a split, an
// overflow block), the insert record logged and the entry applied at the
// logged place (DirUpdate.h).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"

namespace {

// The metanode answered that it moved: ask again.
const Errno E_DIR_MNODE_MOVED = 235;
// Rounds of the double address update before the commit gives up.
const int MaxCommitRounds = 10000;
// Reserve attempts of one insert: every attempt after the first follows
// an overflow link or grows the directory, which a sound directory needs
// far fewer times than this.
const int MaxReserveRounds = 100000;

bool lockAtLeastWa(int m)
{
  return m == lm_wa || m == lm_xw;
}

bool lockAtLeastWf(int m)
{
  return m == lm_wf || m == lm_wa || m == lm_xw;
}

uint32_t insertLowBits(uint32_t v, int n)
{
  return n >= 32 ? v : v & ((1u << n) - 1);
}

}  // namespace

Errno DirOp::commitGrowth(DirBlock *newP, DirBlock *curP)
{
  // Both at fresh places: the block map names them only once the commit
  // below changes it.
  Errno err = dfP->writeNewBlock(newP);
  if (err == E_OK)
    err = dfP->writeNewBlock(curP);
  if (err != E_OK)
    return err;
  // Both block-map entries change in one request; a moved metanode is
  // asked again, any other answer ends the commit.
  err = E_DIR_MNODE_MOVED;
  for (int round = 0; round < MaxCommitRounds && err == E_DIR_MNODE_MOVED; round++)
    err = dfP->commitAddrs(newP, curP);
  if (err != E_OK)
    return err;
  LOGASSERT_TEXT(newP->addrDirty, "bgP->addrDirty && !bgP->synched.compAddr(bgP->assigned)");
  newP->addrDirty = false;
  LOGASSERT_TEXT(curP->addrDirty, "bdP->addrDirty && !bdP->synched.compAddr(bdP->assigned)");
  curP->addrDirty = false;
  return E_OK;
}

// One insert's walk from the bucket block along its overflow chain,
// growing the directory where no block has room.
struct DirOp::InsertWalk
{
  const char *name;
  uint32_t fold;
  uint32_t hash;
  int64_t b;  // the bucket block the search found
  int *neededP;
  int maxLevel, spf, sbSize, fileBlockBytes;
  bool flushFlag = false;
  bool committing = false;  // a failure now panics the file system
  bool restart = false;     // the walk begins again at the bucket block
  DirBlock *curP = nullptr;
  DirBlock *newP = nullptr;
  Direct dir;
  int64_t cur = 0;
  int64_t L = 0, chainLimit = 0, chain = 0;
  int level = 0;
  Errno err = E_OK;
};

Errno DirOp::prepInsertDir(const char *name, uint32_t fold, int64_t b, DirUpdateDesc *dudP, int *neededP,
                           bool releaseBlock)
{
  dudP->nameP = name;
  dudP->nameFold = fold;
  InsertWalk w;
  w.name = name;
  w.fold = fold;
  w.hash = hashExternal(fold);
  w.b = b;
  w.neededP = neededP;
  w.maxLevel = dfP->maxHashLevel();
  w.spf = dfP->subblocksPerFileBlock();
  w.sbSize = dfP->subblockSize();
  w.fileBlockBytes = w.spf * w.sbSize;
  if (w.fileBlockBytes > MAX_DIRBLOCK_SIZE)
    w.fileBlockBytes = MAX_DIRBLOCK_SIZE;
  w.cur = b;
  do
  {
    w.restart = false;
    if (insertBegin(w))
      insertReserve(w, dudP);
  } while (w.restart);
  return insertEnd(w, dudP, releaseBlock);
}

bool DirOp::insertBegin(InsertWalk &w)
{
  w.L = dfP->lastDataBlock();
  w.chainLimit = w.L + 1;
  w.cur = w.b;
  w.err = accessDir(w.cur, true, &w.curP, &w.dir, true);
  if (w.err != E_OK)
    return false;
  w.chain = 0;
  w.level = w.dir.dhP->hashTreeLevel & 0x1F;
  // The bucket's range was let go after the search found it: another node
  // may have split it since, and the name then belongs to the new block.
  // The search is done again under the whole range, where no other node
  // splits.
  if (insertLowBits(w.hash, w.level) != static_cast<uint64_t>(w.b))
  {
    w.err = dfP->wholeRangeHeld();
    if (w.err == E_OK)
      w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, w.level, static_cast<int>(w.b),
                              w.dir.mappedLen);
    return false;
  }
  return true;
}

void DirOp::insertReserve(InsertWalk &w, DirUpdateDesc *dudP)
{
  for (int round = 0;; round++)
  {
    if (round >= MaxReserveRounds)
    {
      w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, round, 0, w.dir.mappedLen);
      return;
    }
    DirEntryRef ref = 0;
    int elen = 0, rest = 0;
    int64_t ov = -1;
    w.err = w.dir.dreserve(w.name, w.fold, &ref, &elen, &rest, &ov);
    if (w.err == E_OK)
    {
      dudP->areaOffset = ref;
      dudP->entryLen = static_cast<int16_t>(elen);
      dudP->areaLen = static_cast<int16_t>(elen + rest);
      insertSettle(w);
      return;
    }
    if (w.err != E_FBIG)
      return;

    // No room in this block.
    if (!w.flushFlag && !insertFlushFlag(w))
      return;
    if (ov != -1)
    {
      if (!insertFollow(w, ov))
        return;
      continue;
    }
    if (w.curP == nullptr)
    {
      w.err = accessDir(w.cur, true, &w.curP, &w.dir, true);
      if (w.err != E_OK)
        return;
    }
    if (w.L == 0 && (w.dir.blockBytes() + w.sbSize - 1) / w.sbSize < w.spf)
    {
      if (!insertGrowInPlace(w))
        return;
      continue;
    }
    if (!insertGrow(w))
      return;
  }
}

void DirOp::insertSettle(InsertWalk &w)
{
  if (w.curP->addrDirty)
  {
    // A new place of the block must be in the block map before anything
    // is logged against it.  The flush lets the block go; only under the
    // whole range does no other node split it or take the place reserved
    // meanwhile.
    w.err = dfP->wholeRangeHeld();
    if (w.err != E_OK)
      return;
    releaseAll();
    w.curP = nullptr;
    w.err = dfP->flushDir();
    if (w.err == E_OK)
      w.err = accessDir(w.cur, true, &w.curP, &w.dir, true);
    if (w.err != E_OK)
      return;
    LOGASSERT_TEXT(!w.curP->addrDirty, "!bdP->addrDirty");
  }
  dfP->setTimes();
}

bool DirOp::insertFlushFlag(InsertWalk &w)
{
  // The growth takes blocks again under the flush flag, while a revoke of
  // the directory's byte ranges holds the range it gives back and then
  // waits for the flag: a block's range waited for under the flag would
  // wait for good.  So the whole range is held first, and under it no
  // block's own range is taken.
  w.err = dfP->wholeRangeHeld();
  if (w.err != E_OK)
    return false;
  // Blocks are not waited for under the flush flag.
  releaseAll();
  w.curP = nullptr;
  w.err = dfP->acquireFlushFlag();
  if (w.err != E_OK)
    return false;
  w.flushFlag = true;
  return true;
}

bool DirOp::insertFollow(InsertWalk &w, int64_t ov)
{
  release(w.curP);
  w.curP = nullptr;
  if (ov < 0 || ov > w.L)
  {
    if (ov < 0 || lockAtLeastWf(dfP->lockMode()))
    {
      w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, static_cast<int>(ov),
                              static_cast<int>(w.L), w.dir.mappedLen);
      return false;
    }
    w.err = raiseLock(lm_wf, w.neededP);
    if (w.err != E_OK)
      return false;
    w.L = dfP->lastDataBlock();
    w.chainLimit = w.L + 1;
  }
  w.chain++;
  if (w.chain > w.chainLimit)
  {
    w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, static_cast<int>(ov),
                            static_cast<int>(w.chain), w.dir.mappedLen);
    return false;
  }
  // The chain's blocks grow by overflow only: the level stays the bucket
  // block's.
  w.cur = ov;
  w.err = accessDir(w.cur, true, &w.curP, &w.dir, true);
  return w.err == E_OK;
}

bool DirOp::insertGrowInPlace(InsertWalk &w)
{
  int n = (w.dir.blockBytes() + w.sbSize - 1) / w.sbSize;
  if (!lockAtLeastWa(dfP->lockMode()))
  {
    w.err = raiseLock(lm_wa, w.neededP);
    if (w.err != E_OK)
      return false;
    dfP->deallocSurplus(w.curP);
    release(w.curP);
    w.curP = nullptr;
    w.restart = true;
    return false;
  }
  // One subblock more, in place.
  n++;
  w.err = dfP->newDiskBlock(w.curP, n);
  if (w.err != E_OK)
    return false;
  int newSize = n * w.sbSize;
  LOGASSERT_TEXT(newSize <= w.curP->dataLen, "bgP->dataBufP->getDataLen() >= bufSizeNeeded");
  w.err = bind(w.curP, &w.dir, true);
  if (w.err != E_OK)
    return false;
  w.dir.dextend(newSize);
  LOGASSERT_TEXT(newSize <= w.fileBlockBytes && dfP->lastDataBlock() == 0,
                 "len <= fsOfP->getDataBytesPerFileBlock() && lastBlock == 0");
  dfP->setSize(newSize, 0);
  dfP->markDirty(w.curP);
  return true;
}

bool DirOp::insertNewBlock(InsertWalk &w, bool split, int64_t *newBlockP)
{
  if (split)
  {
    *newBlockP = w.cur | (int64_t(1) << w.level);
    if (*newBlockP > w.L && !lockAtLeastWa(dfP->lockMode()))
    {
      w.err = raiseLock(lm_wa, w.neededP);
      if (w.err != E_OK)
        return false;
      w.L = dfP->lastDataBlock();
    }
    RepDiskAddr da;
    w.err = dfP->blockMapAddr(*newBlockP, &da);
    if (w.err != E_OK)
      return false;
    if (*newBlockP <= w.L && !da.isNULL())
    {
      // The buddy exists although this block was never split there.
      w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, static_cast<int>(*newBlockP), w.level,
                              w.dir.mappedLen);
      return false;
    }
    return true;
  }
  if (!lockAtLeastWa(dfP->lockMode()))
  {
    w.err = raiseLock(lm_wa, w.neededP);
    if (w.err != E_OK)
      return false;
    w.L = dfP->lastDataBlock();
  }
  *newBlockP = w.L + 1;
  if (*newBlockP < (int64_t(1) << w.maxLevel))
    *newBlockP = int64_t(1) << w.maxLevel;
  if (*newBlockP >= dfP->layout()->maxOv ||
      dfP->layout()->readdirOffset(static_cast<uint64_t>(*newBlockP), 0, w.maxLevel, 0) > 0x7FFFFFFFu)
  {
    w.err = E_FBIG;
    return false;
  }
  return true;
}

// Grow by a split or an overflow block.
bool DirOp::insertGrow(InsertWalk &w)
{
  int lastSub = dfP->lastBlockSubblocks();
  if (lastSub != 0 && lastSub != w.spf)
  {
    w.err = invalidDirBlock(dfP->errLogName(), dfP->uid(), w.cur, w.dir.dhP, lastSub, w.spf, w.dir.mappedLen);
    return false;
  }
  bool split = w.level < w.maxLevel;
  int64_t newBlock;
  if (!insertNewBlock(w, split, &newBlock))
    return false;

  // The current block moves to a fresh place; the old one stays valid
  // until the block map changes.
  w.err = dfP->newDiskBlock(w.curP, 0);
  if (w.err != E_OK)
    return false;
  w.err = dfP->acquireNew(newBlock, w.fileBlockBytes, &w.newP);
  if (w.err != E_OK)
    return false;
  hold(w.newP);
  w.err = dfP->newDiskBlock(w.newP, w.spf);
  if (w.err != E_OK)
    return false;
  DirBlock *curP = w.curP, *newP = w.newP;
  if (split)
  {
    LOGASSERT_TEXT(w.dir.blockBytes() <= curP->dataLen && w.dir.blockBytes() <= newP->dataLen,
                   "dir.getBlockSize() <= bdP->dataBufP->getDataLen()");
    memcpy(newP->dataP, curP->dataP, static_cast<size_t>(w.dir.blockBytes()));
  }
  dfP->markDirty(curP);
  dfP->markDirty(newP);
  int64_t target;
  if (split)
  {
    w.dir.dsplit(Direct::DsplitKeepClear);
    Direct nd;
    w.err = bind(newP, &nd, true);
    LOGASSERT_TEXT(w.err == E_OK, "dinitContig of the new block");
    nd.dsplit(Direct::DsplitKeepSet);
    w.level++;
    target = insertLowBits(w.hash, w.level);
  }
  else
  {
    w.dir.doverflow(newBlock);
    Direct nd;
    w.err = bind(newP, &nd, false);
    LOGASSERT_TEXT(w.err == E_OK, "dinitContig of the new block");
    nd.dmkdir(w.fileBlockBytes, FileUID());
    target = newBlock;
  }

  // From here until both addresses are in the block map, a failure panics
  // the file system.
  w.committing = true;
  w.err = commitGrowth(newP, curP);
  if (w.err != E_OK)
    return false;
  w.committing = false;

  if (target == w.cur)
    release(newP);
  else
  {
    release(curP);
    w.curP = newP;
    w.cur = newBlock;
  }
  w.newP = nullptr;
  w.err = bind(w.curP, &w.dir, true);
  LOGASSERT_TEXT(w.err == E_OK, "dinitContig of the grown block");
  w.L = dfP->lastDataBlock();
  w.chainLimit = w.L + 1;
  return true;
}

Errno DirOp::insertEnd(InsertWalk &w, DirUpdateDesc *dudP, bool releaseBlock)
{
  if (w.committing)
  {
    release(w.newP);
    release(w.curP);
    w.newP = w.curP = nullptr;
    dfP->panic(__LINE__, w.err);
    w.err = E_PANIC;
  }
  if (w.flushFlag)
    dfP->releaseFlushFlag();
  if (w.err == E_OK)
  {
    dudP->blockNum = w.cur;
    dudP->bdP = w.curP;
    dudP->hashTreeLevel = w.dir.dhP->hashTreeLevel & 0x1F;
    if (releaseBlock)
    {
      LOGASSERT_TEXT(!(w.curP->addrDirty && !w.curP->dataDirty), "!(bdP->addrDirty && !bdP->dataDirty)");
      release(w.curP);
    }
    return E_OK;
  }
  if (w.newP != nullptr)
  {
    dfP->deallocSurplus(w.newP);
    release(w.newP);
  }
  if (w.curP != nullptr)
  {
    dfP->deallocSurplus(w.curP);
    release(w.curP);
  }
  return w.err;
}

Errno DirOp::logInsertDir(DirUpdateDesc *dudP, uint32_t inodeNum, uint32_t mode, GenNum gen, int kind,
                          int64_t *lsnP, DirUpdateDesc *otherP, int junction)
{
  const DirLayout *dlP = dfP->layout();
  char words[8] = {};
  if (dfP->fmtVersion() < DirFmtTypeCodes)
    mode = 0;
  // Callers refuse inode numbers the 32-bit form cannot hold before they
  // prepare anything.
  LOGASSERT_TEXT(dlP->deType == DirEntryInodeNum64 || inodeNum <= DirInum28Mask, "inodeNum fits the entry form");
  DirInodeNum::set(words, inodeNum, mode, dlP->deType, junction);
  memcpy(dudP->targetInodeWord, words, sizeof words);
  dudP->targetGen = gen;
  LOGASSERT_TEXT(dudP->bdP != nullptr, "dudP->bdP != __null");

  // Two changes of one operation that share a sector of one block are
  // logged as one area, so that the two records never describe one
  // sector differently.
  if (otherP != nullptr && otherP->blockNum == dudP->blockNum)
  {
    int s1 = dudP->areaOffset, e1 = s1 + (dudP->areaLen >> dlP->alignShift);
    int s2 = otherP->areaOffset, e2 = s2 + (otherP->areaLen >> dlP->alignShift);
    bool overlap = (s1 >= s2 && s1 < e2) || (s2 >= s1 && s2 < e1);
    bool touchInSector = (e1 == s2 && dlP->refToOffset(e1) % dlP->sectorSize != 0) ||
                         (e2 == s1 && dlP->refToOffset(e2) % dlP->sectorSize != 0);
    if (overlap || touchInSector)
    {
      int s = s1 < s2 ? s1 : s2;
      int e = e1 > e2 ? e1 : e2;
      dudP->areaOffset = static_cast<uint16_t>(s);
      dudP->areaLen = static_cast<int16_t>(dlP->refToOffset(e - s));
      LOGASSERT_TEXT(dudP->areaLen <= dlP->sectorSize, "dudP->areaLen <= secsize");
    }
  }

  DirLogRecord rec;
  rec.type = dlP->deType == DirEntryInodeNum64 ? DirEntryInsertLogRecInum64 : DirEntryInsertLogRecInum32;
  rec.addr = dudP->bdP->assigned;
  rec.sectors = dudP->bdP->subblocks * dfP->sectorsPerSubblock();
  rec.dirInode = static_cast<uint32_t>(dfP->uid().inodeNum);
  rec.inodeAddr = dfP->inodeAddr();
  rec.start = dudP->areaOffset;
  rec.rest = dudP->areaLen - dudP->entryLen;
  rec.level = dudP->hashTreeLevel;
  memcpy(rec.inodeWord, dudP->targetInodeWord, sizeof rec.inodeWord);
  memcpy(&rec.genWord, &dudP->targetGen.gen, 4);
  int nl = static_cast<int>(strnlen(dudP->nameP, MAX_DIR_NAME + 1));
  LOGASSERT_TEXT(nl >= 1 && nl <= MAX_DIR_NAME, "a prepared name");
  memcpy(rec.name, dudP->nameP, static_cast<size_t>(nl));
  rec.name[nl] = 0;
  rec.nameLen = nl;
  Errno err = dfP->logRecord(rec, kind, lsnP);
  if (err != E_OK && err != E_PANIC)
  {
    // Space was reserved before: a failing append means the log is gone.
    dfP->panic(__LINE__, err);
    err = E_PANIC;
  }
  return err;
}

Errno DirOp::applyInsertDir(DirUpdateDesc *dudP, Buffer **spareBufPP, unsigned flushSpare)
{
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(dudP->blockNum, true, &bP, &dir, true, spareBufPP);
  if (err != E_OK)
    return applyFail(__LINE__, err);
  LOGASSERT_TEXT(bP == dudP->bdP, "bdP == dudP->bdP");
  LOGASSERT_TEXT((dir.dhP->hashTreeLevel & 0x1F) == dudP->hashTreeLevel,
                 "dir.getHashTreeLevel() == dudP->hashTreeLevel");
  FileUID target;
  uint32_t mode;
  int junction;
  entryTarget(dudP, &target, &mode, &junction);
  err = dir.dinsert(dudP->nameP, dudP->nameFold, target, mode, junction, dudP->areaOffset,
                    dudP->areaLen - dudP->entryLen);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  dfP->setTimes();
  dfP->markDirty(bP);
  return dfP->releaseSpare(bP, spareBufPP, flushSpare);
}
