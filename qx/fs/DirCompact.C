// Merging emptied directory blocks, and entering orphans: a block and the buddy it was split
// from, both empty, become the lower one at one level less; the higher one
// is given back, and a directory whose last block went shrinks past the
// holes below it (DirUpdate.h).
#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"
#include "qx/fs/FSOperation.h"

// The merged-away block is written, its place given back, and a directory
// that lost its last block shrinks past the holes below it (block 0
// always stays), all under the flush flag: a flush of the directory
// holds the flag from reading the size to writing the inode and counts
// on the size not going down meanwhile.
Errno DirOp::dropBlock(int64_t dead)
{
  Errno err = dfP->acquireFlushFlag();
  if (err != E_OK)
    return err;
  DirBlock *deadP;
  err = dfP->acquire(dead, true, &deadP);
  if (err == E_OK)
  {
    hold(deadP);
    LOGASSERT_TEXT(deadP->blockNum == dead, "bgP->bufferdataBlockNum == deadBlock");
    err = dfP->writeBlock(deadP);
    if (err == E_OK)
    {
      err = dfP->deallocBlock(deadP);
      if (err == E_BUSY)
        err = E_OK;
    }
    if (err == E_OK)
      forget(deadP);
    else
      release(deadP);
  }
  if (err == E_OK && dfP->lastDataBlock() == dead)
  {
    const int64_t blockBytes = static_cast<int64_t>(dfP->subblocksPerFileBlock()) * dfP->subblockSize();
    for (int64_t gone = dead;; gone--)
    {
      dfP->setSize(gone * blockBytes, gone - 1);
      if (gone == 1)
        break;
      RepDiskAddr da;
      if (dfP->blockMapAddr(gone - 1, &da) != E_OK || da.isOK())
        break;
    }
  }
  dfP->releaseFlushFlag();
  return err;
}

Errno DirOp::compactDir(int64_t b)
{
  // Every merge lowers a level; a sound directory has at most 31.
  for (int merges = 0; merges < 32; merges++)
  {
    DirBlock *bP;
    Direct dir;
    Errno err = accessDir(b, true, &bP, &dir, true);
    if (err != E_OK)
      return err;
    int D = dir.dhP->hashTreeLevel & 0x1F;
    if (!dir.dempty(Direct::DemptyWithOverflow, -1) || D == 0)
    {
      release(bP);
      return E_OK;
    }
    int64_t buddy = b ^ (int64_t(1) << (D - 1));
    release(bP);

    DirBlock *budP;
    Direct bd;
    err = accessDir(buddy, true, &budP, &bd, true);
    if (err != E_OK)
      return err;
    int D2 = bd.dhP->hashTreeLevel & 0x1F;
    if (D2 < D)
    {
      Errno e = invalidDirBlock(dfP->errLogName(), dfP->uid(), buddy, bd.dhP, D2, D, bd.mappedLen);
      release(budP);
      return e;
    }
    if (D2 > D || !bd.dempty(Direct::DemptyWithOverflow, -1))
    {
      release(budP);
      return E_OK;
    }
    // The merge takes the dead block again under the flush flag, while a
    // revoke of the directory's byte ranges holds the range it gives back
    // and then waits for the flag: a block's range waited for under the
    // flag would wait for good.  So the whole range is held before the
    // first change, and under it no block's own range is taken.
    err = dfP->wholeRangeHeld();
    if (err != E_OK)
    {
      release(budP);
      return err;
    }

    // The lower block survives.
    int64_t survivor = b < buddy ? b : buddy;
    int64_t dead = b < buddy ? buddy : b;
    DirBlock *sP = budP;
    Direct *svP = &bd;
    if (survivor == b)
    {
      release(budP);
      err = accessDir(b, true, &bP, &dir, true);
      if (err != E_OK)
        return err;
      sP = bP;
      svP = &dir;
    }
    err = dfP->newDiskBlock(sP, 0);
    if (err == E_OK)
      err = bind(sP, svP, true);
    if (err != E_OK)
    {
      release(sP);
      return err;
    }
    svP->dhP->hashTreeLevel = static_cast<uint8_t>((svP->dhP->hashTreeLevel & 0xE0) | ((D - 1) & 0x1F));
    dfP->markDirty(sP);
    release(sP);

    err = dropBlock(dead);
    if (err != E_OK)
      return err;
    b = survivor;
  }
  return E_OK;
}

Errno DirOp::insertOrphan(DirOrphan *orphanP, FileUID parent)
{
  FileUID orphan = orphanP->uid();
  // The inode number comes from a scan of the disk: the entry form must
  // be able to hold it.
  if (orphan.inodeNum < 0 ||
      (dfP->layout()->deType == DirEntryInodeNum32 && static_cast<uint32_t>(orphan.inodeNum) > DirInum28Mask))
    return E_INVAL;
  char name[1025];
  snprintf(name, sizeof name, "%d", orphan.inodeNum);
  uint32_t fold = foldName(name);
  DirUpdateDesc dud;
  Errno err = E_OK;
  // A full block grows only under the whole range: taken once, and the
  // search done again under it.
  for (int round = 0; round < 2; round++)
  {
    int64_t b;
    int needed = dfP->lockMode();
    err = accessHashBucket(fold, &b, &needed);
    if (err == E_OK)
      err = prepInsertDir(name, fold, b, &dud, &needed, false);
    if (err != E_NEED_RANGE || round > 0)
      break;
    releaseAll();
    err = dfP->lockWholeRange();
    if (err != E_OK)
      return err;
  }
  if (err != E_OK)
    return err;
  err = orphanP->readInode();
  if (err != E_OK)
    return err;
  DirFile *orphanDirP = orphanP->directory();
  if (orphanDirP == nullptr)
    orphanP->setLinks(1);
  else
  {
    // The orphan's ".." names its new parent, changed in place.
    DirOp orphanOp(orphanDirP);
    DirBlock *bP;
    Direct dir;
    err = orphanOp.accessDir(0, true, &bP, &dir, true);
    if (err == E_OK)
      err = dir.dupdate("..", foldName(".."), parent, 0x4000, 0, 0, 0);
    if (err == E_OK)
      orphanDirP->markDirty(bP);
    orphanOp.releaseAll();
    if (err != E_OK)
      return err;
    dfP->addLinks(1);
  }
  char words[8] = {};
  const DirLayout *dlP = dfP->layout();
  uint32_t inum = static_cast<uint32_t>(orphan.inodeNum);
  DirInodeNum::set(words, inum, dfP->fmtVersion() < DirFmtTypeCodes ? 0 : orphanP->mode(), dlP->deType, 0);
  memcpy(dud.targetInodeWord, words, sizeof words);
  dud.targetGen.gen = orphan.gen;
  // No record and no bracket: the check that enters orphans writes what
  // it repaired itself.
  (void)applyInsertDir(&dud);
  return E_OK;
}
