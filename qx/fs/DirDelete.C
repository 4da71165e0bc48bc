// Directory delete, replace of an entry's target and the parent change of
// a moved directory (DirUpdate.h).
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirUpdate.h"

Errno DirOp::prepDeleteDir(const char *name, uint32_t fold, int64_t b, DirUpdateDesc *dudP, FileUID *uidP,
                           int *neededP, bool releaseBlock)
{
  dudP->nameP = name;
  dudP->nameFold = fold;
  Errno err = lookupDirEntry(name, fold, b, uidP, neededP, dudP);
  if (err != E_OK)
    return err;
  if (dudP->bdP->addrDirty)
  {
    // The block's new place must be in the block map before the delete
    // is logged against it; lockBufDesc takes the block again.
    releaseAll();
    dudP->bdP = nullptr;
    return dfP->flushDir();
  }
  if (releaseBlock)
    release(dudP->bdP);
  return E_OK;
}

Errno DirOp::adjustDeleteDir(DirUpdateDesc *dudP)
{
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(dudP->blockNum, true, &bP, &dir, true);
  if (err != E_OK)
    return err;
  DirEntryRef start;
  int elen, merged;
  int64_t ov;
  err = dir.dquery(dudP->nameP, dudP->nameFold, nullptr, &start, &elen, &merged, &ov);
  if (err == E_NOENT)
  {
    // A split of the same operation moved the entry to the buddy.
    release(bP);
    int64_t nb;
    int needed = dfP->lockMode();
    err = accessHashBucket(dudP->nameFold, &nb, &needed);
    LOGASSERT_TEXT(err != E_WOULDBLOCK, "err != E_WOULDBLOCK");
    if (err != E_OK)
      return err;
    err = accessDir(nb, true, &bP, &dir, true);
    if (err != E_OK)
      return err;
    dudP->blockNum = nb;
    err = dir.dquery(dudP->nameP, dudP->nameFold, nullptr, &start, &elen, &merged, &ov);
  }
  if (err != E_OK)
  {
    release(bP);
    return err == E_NOENT ? invalidDirBlock(dfP->errLogName(), dfP->uid(), dudP->blockNum, dir.dhP, 0, 0,
                                            dir.mappedLen)
                          : err;
  }
  dudP->areaOffset = start;
  dudP->entryLen = static_cast<int16_t>(elen);
  dudP->areaLen = static_cast<int16_t>(merged);
  dudP->hashTreeLevel = dir.dhP->hashTreeLevel & 0x1F;
  release(bP);
  return E_OK;
}

Errno DirOp::logDeleteDir(DirUpdateDesc *dudP, int kind, int64_t *lsnP)
{
  LOGASSERT_TEXT(dudP->bdP != nullptr, "dudP->bdP != __null");
  DirLogRecord rec;
  rec.type = DirEntryDeleteLogRec;
  rec.addr = dudP->bdP->assigned;
  rec.sectors = dudP->bdP->subblocks * dfP->sectorsPerSubblock();
  rec.dirInode = static_cast<uint32_t>(dfP->uid().inodeNum);
  rec.inodeAddr = dfP->inodeAddr();
  rec.start = dudP->areaOffset;
  rec.rest = dudP->areaLen;
  Errno err = dfP->logRecord(rec, kind, lsnP);
  if (err != E_OK && err != E_PANIC)
  {
    dfP->panic(__LINE__, err);
    err = E_PANIC;
  }
  return err;
}

Errno DirOp::applyDeleteDir(DirUpdateDesc *dudP, int *emptiedP, Buffer **spareBufPP, unsigned flushSpare)
{
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(dudP->blockNum, true, &bP, &dir, true, spareBufPP);
  if (err != E_OK)
    return applyFail(__LINE__, err);
  LOGASSERT_TEXT(bP == dudP->bdP, "bdP == dudP->bdP");
  LOGASSERT_TEXT((dir.dhP->hashTreeLevel & 0x1F) == dudP->hashTreeLevel,
                 "dir.getHashTreeLevel() == dudP->hashTreeLevel");
  err = dir.ddelete(dudP->nameP, dudP->nameFold, dudP->areaOffset, dudP->areaLen);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  *emptiedP = dir.dempty(Direct::DemptyWithOverflow, -1);
  dfP->setTimes();
  dfP->markDirty(bP);
  return dfP->releaseSpare(bP, spareBufPP, flushSpare);
}

Errno DirOp::applyReplaceDir(DirUpdateDesc *dudP, Buffer **spareBufPP, unsigned flushSpare)
{
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(dudP->blockNum, true, &bP, &dir, true, spareBufPP);
  if (err != E_OK)
    return applyFail(__LINE__, err);
  LOGASSERT_TEXT(bP == dudP->bdP, "bdP == dudP->bdP");
  bool dotdot = strcmp(dudP->nameP, "..") == 0 && dudP->hashTreeLevel == 0 && dudP->blockNum == 0;
  LOGASSERT_TEXT(dotdot || (dir.dhP->hashTreeLevel & 0x1F) == dudP->hashTreeLevel,
                 "dir.getHashTreeLevel() == dudP->hashTreeLevel");
  FileUID target;
  uint32_t mode;
  int junction;
  entryTarget(dudP, &target, &mode, &junction);
  err = dir.dupdate(dudP->nameP, dudP->nameFold, target, mode, junction, dudP->areaOffset, dudP->areaLen);
  LOGASSERT_TEXT(err == E_OK, "err == E_OK");
  dfP->setTimes();
  dfP->markDirty(bP);
  return dfP->releaseSpare(bP, spareBufPP, flushSpare);
}

Errno DirOp::prepChangeDotDot(FileUID oldParent, DirUpdateDesc *dudP, bool releaseBlock)
{
  LOGASSERT_TEXT(oldParent.inodeNum != -1, "fileId.inodeNum != ((InodeNumber)-1)");
  const DirLayout *dlP = dfP->layout();
  dudP->blockNum = 0;
  dudP->hashTreeLevel = 0;
  dudP->nameP = "..";
  dudP->nameFold = foldName("..");
  dudP->targetGen = GenNum(0);
  char words[8] = {};
  DirInodeNum::set(words, static_cast<uint32_t>(oldParent.inodeNum), 0x4000, dlP->deType, 0);
  memcpy(dudP->targetInodeWord, words, sizeof words);
  DirBlock *bP;
  Direct dir;
  Errno err = accessDir(0, true, &bP, &dir, true);
  if (err != E_OK)
    return err;
  dudP->bdP = bP;
  DirEntryRef ref;
  int len;
  err = dir.checkDotDot(oldParent, &ref, &len);
  if (err != E_OK)
  {
    release(bP);
    dudP->bdP = nullptr;
    return err;
  }
  dudP->areaOffset = ref;
  dudP->entryLen = static_cast<int16_t>(len);
  dudP->areaLen = static_cast<int16_t>(len);
  if (releaseBlock)
    release(bP);
  return E_OK;
}
