// The directory check's block steps (Fsck.h, DirInfo.h): a directory
// opened and locked xw once, each of its blocks fetched and checked, a
// damaged block rebuilt, emptied or given up (the directory removed), the
// block's hash level checked, and every entry of the block handed to the
// entry checks.
#include <stdarg.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/NamespaceFrame.h"
#include "qx/fs/OpenFile.h"
#include "qx/pfsck/DirInfo.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/FsckCache.h"
#include "qx/pfsck/FsckThreadInfo.h"
#include "qx/pfsck/InodeProblem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

int bitLength(uint32_t v)
{
  int n = 0;
  while (v != 0)
  {
    n++;
    v >>= 1;
  }
  return n;
}

}  // namespace

int findHashLevel(DirFile *dfP, int64_t b)
{
  if (dfP == nullptr || dfP->layout() == nullptr || b < 0)
    return -1;
  const int maxLevel = dfP->maxHashLevel();
  if (maxLevel < 63 && b >= (int64_t{1} << maxLevel))
    return 0;
  const int64_t last = dfP->lastDataBlock();
  if (last <= 0)
    return 0;
  int n = std::min(maxLevel, bitLength(static_cast<uint32_t>(last)));
  if (b > (int64_t{1} << n))
    return -1;
  while (n > 0)
  {
    const int64_t half = int64_t{1} << (n - 1);
    RepDiskAddr da;
    if (dfP->blockMapAddr(b ^ half, &da) != E_OK)
      return -1;
    if (da.isOK())
      return n;
    if (b >= half)
      return -1;
    n--;
  }
  // Block 0 of a directory of more than one block none of whose buddies
  // exist: its blocks cannot be ordered.
  return -1;
}

bool Fsck::dirRepair(DirInfo *diP, FsckErrorType t, bool needData, int msgNo, const char *format, int snapMsgNo,
                     const char *snapFormat, int qNo, const char *question, ...)
{
  if (diP->action == Check)
  {
    diP->problemP->errors.set(t);
    diP->problemP->flags |= ProblemNew;
    return false;
  }
  const bool data = !needData || diP->data;
  va_list ap;
  va_start(ap, question);
  if (diP->action == Prompt)
  {
    if (data && format != nullptr)
      (void)rprintf_v(RemoteStderr, FsckMsgSet, msgNo, format, ap);
    else if (snapFormat != nullptr)
      (void)rprintf_v(RemoteStderr, FsckMsgSet, snapMsgNo, snapFormat, ap);
  }
  va_end(ap);
  // A snapshot's directories are only reported: a snapshot is what the
  // file system held when it was made, and a change there would also be
  // read through by every older snapshot whose copy is a ditto of it.
  const bool repairable = data && diP->snapId == 0;
  if (!repairable || (diP->action == Prompt && getAnswer(FsckMsgSet, qNo, "%s", question) == 0))
  {
    setFsckStatus(FsckDamageLeft);
    return false;
  }
  diP->problemP->fixed.set(t);
  noteRepair();
  return true;
}

void Fsck::releaseDirBlock(DirInfo *diP)
{
  if (diP->blockP == nullptr)
    return;
  diP->dirOp->releaseAll();
  // A block taken without a read (emptyRefusedDirBlock) is the file's,
  // not the operation's.
  diP->dirFile->release(diP->blockP);
  diP->blockP = nullptr;
}

Errno Fsck::openDir(DirInfo *diP)
{
  FileUID id = FileUID::anyGeneration(diP->iNum, diP->snapId, diP->filesetId);
  OpenFile *ofP = nullptr;
  Errno err = diP->fsOp.createLockedFile(sgP, id, 0, lm_xw, &ofP, nullptr, 0);
  if (err == E_OK)
  {
    err = ofP->metadata.getInode(GenNum(diP->gen), 0x2, diP->inodeP);
    if (err == E_OK)
      ofP->inodeLk.obj_status = LkObj::valid;
  }
  if (err != E_OK)
  {
    discardOpenFile(&diP->fsOp);
    return err;
  }
  diP->ofP = ofP;
  diP->dirFile.emplace(&diP->fsOp);
  diP->dirOp.emplace(&*diP->dirFile);
  return E_OK;
}

// Block b held in blockP and bound to ddb, its header not checked.
Errno Fsck::fetchDirBlock(DirInfo *diP, int64_t b)
{
  LOGASSERT_TEXT(diP->blockP == nullptr, "diP->bufDescP == __null");
  const bool forUpdate = (fsckFlags & FsckNoChanges) == 0 && diP->snapId == 0;
  return diP->dirOp->accessDir(b, forUpdate, &diP->blockP, &diP->ddb, false);
}

void Fsck::markDirBlockChanged(DirInfo *diP)
{
  diP->dirFile->markDirty(diP->blockP);
  diP->dirModified = true;
}

// Whether block b lies in the directory's hashed range past block 0: a
// damaged block there can be replaced by an empty one of its level, the
// names of the other blocks kept.
bool Fsck::dirBlockEmptiable(DirInfo *diP, int64_t b)
{
  const int maxLevel = diP->dirFile->maxHashLevel();
  return b > 0 && (maxLevel >= 63 || b < (int64_t{1} << maxLevel));
}

// The block held in blockP made an empty block of the level its number and
// the directory's other blocks give; false when that level cannot be told.
// With `counted` the block's entries were counted by the recording pass
// (its records were sound then): those counts are taken back first, so
// that the files and subdirectories it named, which no directory names
// once it is empty, are offered to lost+found by this same check.
bool Fsck::emptyDirBlock(DirInfo *diP, int64_t b, bool counted)
{
  if (!dirBlockEmptiable(diP, b))
    return false;
  const int level = findHashLevel(&*diP->dirFile, b);
  if (level < 0)
    return false;
  if (counted)
    undoDirBlockCounts(diP);
  DirBlock *bP = diP->blockP;
  FileUID u = diP->dirFile->uid();
  const int filesetRoot = IB_filesetRoot.get(diP->inodeP->hashBits);
  if (diP->ddb.dinitContig(diP->dirFile->layout(), sgP, u, b, bP->dataP, bP->dataLen, 0, filesetRoot) != E_OK)
    return false;
  const int size = bP->subblocks > 0 ? bP->subblocks * diP->dirFile->subblockSize() : bP->dataLen;
  diP->ddb.dmkdir(size, FileUID::anyGeneration(-1));
  diP->ddb.dhP->hashTreeLevel = static_cast<uint8_t>((diP->ddb.dhP->hashTreeLevel & 0xE0) | (level & 0x1F));
  markDirBlockChanged(diP);
  return true;
}

// The damaged block b repaired as the user allows: rebuilt from its
// records, else (a block of the hashed range other than block 0) made an
// empty block of its level; true when the block is sound afterwards.
bool Fsck::repairDirBlock(DirInfo *diP, int64_t b)
{
  diP->dirModified = true;
  if (diP->ddb.drebuild() == E_OK && diP->ddb.check() == 0)
  {
    markDirBlockChanged(diP);
    return true;
  }
  // A failed rebuild leaves the records as they were: the recording pass
  // counted them when they keep the minimal structure (fixDirBlock).
  return emptyDirBlock(diP, b, diP->ddb.checkMinimal() == 0);
}

// Block b, which its read check refused (its header is not a directory
// block's), replaced by an empty block of its level: its bytes are not
// read again, a buffer of zeroes takes their place at the block's own
// disk address.  True when the block is sound afterwards.
bool Fsck::emptyRefusedDirBlock(DirInfo *diP, int64_t b)
{
  diP->dirModified = true;
  fsDiskAddr da;
  da.setNULL();
  if (diP->ofP->metadata.retrieveDataBlockDiskAddr(b, nullptr, &da, nullptr, 0) != E_OK || !da.isOK() ||
      da.nSubblocks == 0)
    return false;
  const int bytes = da.nSubblocks * diP->dirFile->subblockSize();
  if (diP->dirFile->acquireNew(b, bytes, &diP->blockP) != E_OK)
  {
    diP->blockP = nullptr;
    return false;
  }
  return emptyDirBlock(diP, b, false);
}

Errno Fsck::startDir(DirInfo *diP, int64_t b)
{
  Errno err = E_OK;
  if (diP->ofP == nullptr && (err = openDir(diP)) != E_OK)
  {
    (void)badDirectory(diP, b, err);
    return err;
  }
  if (b < 0)
    return E_OK;
  err = fetchDirBlock(diP, b);
  // A block its read check refuses is a damaged block like one that fails
  // the full check: one past block 0 can be emptied, so that the names of
  // the directory's other blocks are kept.  Block 0 (and any other error
  // of the read) leaves the directory unusable.
  const bool refused = err == E_VALIDATE && dirBlockEmptiable(diP, b);
  if (err != E_OK && !refused)
  {
    diP->blockP = nullptr;
    (void)badDirectory(diP, b, err);
    return err;
  }
  if (err != E_OK)
    diP->blockP = nullptr;
  else if (diP->ddb.check() == 0)
    return E_OK;
  err = E_VALIDATE;
  const char *name = inodeName(0, diP->iNum, diP->snapId);
  if (dirRepair(diP, DirBlockBad, true, 95,
                "Directory inode %s block %lld is corrupt.\nPatching may fix or delete all or some of the directory "
                "contents.\n",
                162,
                "Directory inode %s block %lld in a more recent snapshot is corrupt.\nIt can only be fixed while "
                "checking that snapshot.\n",
                96, "Patch directory? ", name, static_cast<long long>(b)))
  {
    if (refused ? emptyRefusedDirBlock(diP, b) : repairDirBlock(diP, b))
      return E_OK;
    (void)removeDir(diP, b);
  }
  releaseDirBlock(diP);
  return err;
}

Errno Fsck::badDirectory(DirInfo *diP, int64_t b, Errno e)
{
  const char *name = inodeName(0, diP->iNum, diP->snapId);
  if (diP->action == Prompt)
  {
    if (diP->data)
      (void)rprintf(RemoteStderr, FsckMsgSet, 17, "Error accessing directory inode %s.\n", name);
    else
      (void)rprintf(RemoteStderr, FsckMsgSet, 166,
                    "Error accessing directory inode %s in a more recent snapshot.\nIt can only be fixed while "
                    "checking that snapshot.\n",
                    name);
    (void)printErrnoMsg(sock, e, sgP);
  }
  if (!dirRepair(diP, CorruptDir, true, 0, nullptr, 0, nullptr, 94, "Remove directory? "))
    return E_OK;
  return removeDir(diP, b);
}

// The block's hash level against the one its number and the directory's
// other blocks give: false when the level cannot be told (the directory
// was handed to badDirectory, *errP its answer).
bool Fsck::checkDirHashLevel(DirInfo *diP, int64_t b, Errno *errP)
{
  const int h = findHashLevel(&*diP->dirFile, b);
  if (h < 0)
  {
    releaseDirBlock(diP);
    const Errno r = badDirectory(diP, b, E_VALIDATE);
    *errP = r != E_OK ? r : E_VALIDATE;
    return false;
  }
  const int stored = diP->ddb.dhP->hashTreeLevel & 0x1F;
  if (h == stored)
    return true;
  if (dirRepair(diP, DirBlockBad, true, 202, "Directory inode %s block %lld has an incorrect hash level.\n", 203,
                "Directory inode %s block %lld in a more recent snapshot has an incorrect hash level.\nIt can only be "
                "fixed while checking that snapshot.\n",
                96, "Patch directory? ", inodeName(0, diP->iNum, diP->snapId), static_cast<long long>(b)))
  {
    diP->ddb.dhP->hashTreeLevel = static_cast<uint8_t>((diP->ddb.dhP->hashTreeLevel & 0xE0) | (h & 0x1F));
    markDirBlockChanged(diP);
  }
  return true;
}

Errno Fsck::fixDirBlock(DirInfo *diP, int64_t b, uint16_t *linksP)
{
  Errno r = startDir(diP, b);
  if (r == E_VALIDATE && diP->action == Check && diP->ofP != nullptr)
  {
    // The recording pass still records the entry problems of a block
    // whose damage lies only in its hash table or free list.
    r = fetchDirBlock(diP, b);
    if (r == E_OK && diP->ddb.checkMinimal() != 0)
      r = E_VALIDATE;
    if (r != E_OK)
      releaseDirBlock(diP);
  }
  if (r == E_OK && checkDirHashLevel(diP, b, &r))
  {
    char name[MAX_DIR_NAME + 1];
    FileUID uid;
    int junction = 0;
    int cursor = 0;
    Errno entryErr = E_OK;
    while (diP->blockP != nullptr && diP->ddb.getEntry(&cursor, &uid, name, &junction) == E_OK)
    {
      const Errno e = checkDirEntry(diP, uid, name, junction, linksP);
      if (e != E_OK)
        entryErr = e;
    }
    r = entryErr;
  }
  releaseDirBlock(diP);
  if (diP->dirModified && diP->ofP != nullptr)
  {
    Errno err = diP->dirFile->flushDir();
    if (err != E_OK)
    {
      (void)rprintf(RemoteStderr, FsckMsgSet, 17, "Error accessing directory inode %s.\n",
                    inodeName(0, diP->iNum, diP->snapId));
      (void)printErrnoMsg(sock, err, sgP);
      setFsckStatus(FsckDamageLeft);
    }
    diP->dirModified = false;
  }
  return r;
}
