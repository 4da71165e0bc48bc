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
  Errno err = dfP->writeBlock(newP);
  if (err == E_OK)
    err = dfP->writeBlock(curP);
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

Errno DirOp::prepInsertDir(const char *name, uint32_t fold, int64_t b, DirUpdateDesc *dudP, int *neededP,
                           bool releaseBlock)
{
  dudP->nameP = name;
  dudP->nameFold = fold;
  const int maxLevel = dfP->maxHashLevel();
  const uint32_t hash = hashExternal(fold);
  const int spf = dfP->subblocksPerFileBlock();
  const int sbSize = dfP->subblockSize();
  int fileBlockBytes = spf * sbSize;
  if (fileBlockBytes > MAX_DIRBLOCK_SIZE)
    fileBlockBytes = MAX_DIRBLOCK_SIZE;
  bool flushFlag = false;
  bool committing = false;
  DirBlock *curP = nullptr;
  DirBlock *newP = nullptr;
  Direct dir;
  int64_t cur = b;
  int64_t L = 0, chainLimit = 0, chain = 0;
  int level = 0;
  Errno err;

restart:
  L = dfP->lastDataBlock();
  chainLimit = L + 1;
  cur = b;
  err = accessDir(cur, true, &curP, &dir, true);
  if (err != E_OK)
    goto out;
  chain = 0;
  level = dir.dhP->hashTreeLevel & 0x1F;
  // The bucket's range was let go after the search found it: another node
  // may have split it since, and the name then belongs to the new block.
  // The search is done again under the whole range, where no other node
  // splits.
  if (insertLowBits(hash, level) != static_cast<uint64_t>(b))
  {
    err = dfP->wholeRangeHeld();
    if (err == E_OK)
      err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, level, static_cast<int>(b), dir.mappedLen);
    goto out;
  }

  for (int round = 0;; round++)
  {
    if (round >= MaxReserveRounds)
    {
      err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, round, 0, dir.mappedLen);
      goto out;
    }
    DirEntryRef ref = 0;
    int elen = 0, rest = 0;
    int64_t ov = -1;
    err = dir.dreserve(name, fold, &ref, &elen, &rest, &ov);
    if (err == E_OK)
    {
      dudP->areaOffset = ref;
      dudP->entryLen = static_cast<int16_t>(elen);
      dudP->areaLen = static_cast<int16_t>(elen + rest);
      if (curP->addrDirty)
      {
        // A new place of the block must be in the block map before
        // anything is logged against it.  The flush lets the block go;
        // only under the whole range does no other node split it or take
        // the place reserved meanwhile.
        err = dfP->wholeRangeHeld();
        if (err != E_OK)
          goto out;
        releaseAll();
        curP = nullptr;
        err = dfP->flushDir();
        if (err == E_OK)
          err = accessDir(cur, true, &curP, &dir, true);
        if (err != E_OK)
          goto out;
        LOGASSERT_TEXT(!curP->addrDirty, "!bdP->addrDirty");
      }
      dfP->setTimes();
      break;
    }
    if (err != E_FBIG)
      goto out;

    // No room in this block.
    if (!flushFlag)
    {
      // The growth takes blocks again under the flush flag, while a revoke
      // of the directory's byte ranges holds the range it gives back and
      // then waits for the flag: a block's range waited for under the flag
      // would wait for good.  So the whole range is held first, and under
      // it no block's own range is taken.
      err = dfP->wholeRangeHeld();
      if (err != E_OK)
        goto out;
      // Blocks are not waited for under the flush flag.
      releaseAll();
      curP = nullptr;
      err = dfP->acquireFlushFlag();
      if (err != E_OK)
        goto out;
      flushFlag = true;
    }
    if (ov != -1)
    {
      release(curP);
      curP = nullptr;
      if (ov < 0 || ov > L)
      {
        if (ov < 0 || lockAtLeastWf(dfP->lockMode()))
        {
          err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, static_cast<int>(ov),
                                static_cast<int>(L), dir.mappedLen);
          goto out;
        }
        err = raiseLock(lm_wf, neededP);
        if (err != E_OK)
          goto out;
        L = dfP->lastDataBlock();
        chainLimit = L + 1;
      }
      chain++;
      if (chain > chainLimit)
      {
        err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, static_cast<int>(ov),
                              static_cast<int>(chain), dir.mappedLen);
        goto out;
      }
      // The chain's blocks grow by overflow only: the level stays the
      // bucket block's.
      cur = ov;
      err = accessDir(cur, true, &curP, &dir, true);
      if (err != E_OK)
        goto out;
      continue;
    }
    if (curP == nullptr)
    {
      err = accessDir(cur, true, &curP, &dir, true);
      if (err != E_OK)
        goto out;
    }
    if (L == 0)
    {
      int n = (dir.blockBytes() + sbSize - 1) / sbSize;
      if (n < spf)
      {
        if (!lockAtLeastWa(dfP->lockMode()))
        {
          err = raiseLock(lm_wa, neededP);
          if (err != E_OK)
            goto out;
          dfP->deallocSurplus(curP);
          release(curP);
          curP = nullptr;
          goto restart;
        }
        // One subblock more, in place.
        n++;
        err = dfP->newDiskBlock(curP, n);
        if (err != E_OK)
          goto out;
        int newSize = n * sbSize;
        LOGASSERT_TEXT(newSize <= curP->dataLen, "bgP->dataBufP->getDataLen() >= bufSizeNeeded");
        err = bind(curP, &dir, true);
        if (err != E_OK)
          goto out;
        dir.dextend(newSize);
        LOGASSERT_TEXT(newSize <= fileBlockBytes && dfP->lastDataBlock() == 0,
                       "len <= fsOfP->getDataBytesPerFileBlock() && lastBlock == 0");
        dfP->setSize(newSize, 0);
        dfP->markDirty(curP);
        continue;
      }
    }

    // Grow by a split or an overflow block.
    {
      int lastSub = dfP->lastBlockSubblocks();
      if (lastSub != 0 && lastSub != spf)
      {
        err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, lastSub, spf, dir.mappedLen);
        goto out;
      }
      bool split = level < maxLevel;
      int64_t newBlock;
      if (split)
      {
        newBlock = cur | (int64_t(1) << level);
        if (newBlock > L && !lockAtLeastWa(dfP->lockMode()))
        {
          err = raiseLock(lm_wa, neededP);
          if (err != E_OK)
            goto out;
          L = dfP->lastDataBlock();
        }
        RepDiskAddr da;
        err = dfP->blockMapAddr(newBlock, &da);
        if (err != E_OK)
          goto out;
        if (newBlock <= L && !da.isNULL())
        {
          // The buddy exists although this block was never split there.
          err = invalidDirBlock(dfP->errLogName(), dfP->uid(), cur, dir.dhP, static_cast<int>(newBlock), level,
                                dir.mappedLen);
          goto out;
        }
      }
      else
      {
        if (!lockAtLeastWa(dfP->lockMode()))
        {
          err = raiseLock(lm_wa, neededP);
          if (err != E_OK)
            goto out;
          L = dfP->lastDataBlock();
        }
        newBlock = L + 1;
        if (newBlock < (int64_t(1) << maxLevel))
          newBlock = int64_t(1) << maxLevel;
        if (newBlock >= dfP->layout()->maxOv ||
            dfP->layout()->readdirOffset(static_cast<uint64_t>(newBlock), 0, maxLevel, 0) > 0x7FFFFFFFu)
        {
          err = E_FBIG;
          goto out;
        }
      }

      // The current block moves to a fresh place; the old one stays valid
      // until the block map changes.
      err = dfP->newDiskBlock(curP, 0);
      if (err != E_OK)
        goto out;
      err = dfP->acquireNew(newBlock, fileBlockBytes, &newP);
      if (err != E_OK)
        goto out;
      hold(newP);
      err = dfP->newDiskBlock(newP, spf);
      if (err != E_OK)
        goto out;
      if (split)
      {
        LOGASSERT_TEXT(dir.blockBytes() <= curP->dataLen && dir.blockBytes() <= newP->dataLen,
                       "dir.getBlockSize() <= bdP->dataBufP->getDataLen()");
        memcpy(newP->dataP, curP->dataP, static_cast<size_t>(dir.blockBytes()));
      }
      dfP->markDirty(curP);
      dfP->markDirty(newP);
      int64_t target;
      if (split)
      {
        dir.dsplit(Direct::DsplitKeepClear);
        Direct nd;
        err = bind(newP, &nd, true);
        LOGASSERT_TEXT(err == E_OK, "dinitContig of the new block");
        nd.dsplit(Direct::DsplitKeepSet);
        level++;
        target = insertLowBits(hash, level);
      }
      else
      {
        dir.doverflow(newBlock);
        Direct nd;
        err = bind(newP, &nd, false);
        LOGASSERT_TEXT(err == E_OK, "dinitContig of the new block");
        nd.dmkdir(fileBlockBytes, FileUID());
        target = newBlock;
      }

      // From here until both addresses are in the block map, a failure
      // panics the file system.
      committing = true;
      err = commitGrowth(newP, curP);
      if (err != E_OK)
        goto out;
      committing = false;

      if (target == cur)
        release(newP);
      else
      {
        release(curP);
        curP = newP;
        cur = newBlock;
      }
      newP = nullptr;
      err = bind(curP, &dir, true);
      LOGASSERT_TEXT(err == E_OK, "dinitContig of the grown block");
      L = dfP->lastDataBlock();
      chainLimit = L + 1;
    }
  }

out:
  if (committing)
  {
    release(newP);
    release(curP);
    newP = curP = nullptr;
    dfP->panic(__LINE__, err);
    err = E_PANIC;
  }
  if (flushFlag)
    dfP->releaseFlushFlag();
  if (err == E_OK)
  {
    dudP->blockNum = cur;
    dudP->bdP = curP;
    dudP->hashTreeLevel = dir.dhP->hashTreeLevel & 0x1F;
    if (releaseBlock)
    {
      LOGASSERT_TEXT(!(curP->addrDirty && !curP->dataDirty), "!(bdP->addrDirty && !bdP->dataDirty)");
      release(curP);
    }
    return E_OK;
  }
  if (newP != nullptr)
  {
    dfP->deallocSurplus(newP);
    release(newP);
  }
  if (curP != nullptr)
  {
    dfP->deallocSurplus(curP);
    release(curP);
  }
  return err;
}

Errno DirOp::logInsertDir(DirUpdateDesc *dudP, uint32_t inodeNum, uint32_t mode, GenNum gen, int kind,
                          int64_t *lsnP, DirUpdateDesc *otherP)
{
  const DirLayout *dlP = dfP->layout();
  char words[8] = {};
  if (dfP->fmtVersion() < DirFmtTypeCodes)
    mode = 0;
  // Callers refuse inode numbers the 32-bit form cannot hold before they
  // prepare anything.
  LOGASSERT_TEXT(dlP->deType == DirEntryInodeNum64 || inodeNum <= DirInum28Mask, "inodeNum fits the entry form");
  DirInodeNum::set(words, inodeNum, mode, dlP->deType, 0);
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
