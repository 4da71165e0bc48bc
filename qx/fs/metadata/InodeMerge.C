// Merging the cached inode with its record when this node becomes the
// file's metanode (FileMetadata.h).  The copy held so far came from the
// old metanode and may have changed here since; the record is the base
// again and what changed here is folded into it: the larger size, the
// later times, the union of the flags, the later modified-snapshot id.
// The disk's addresses become the pseudo-indirect block.
#include <limits.h>
#include <stddef.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/OpenInstance.h"
#include "qx/disk/fserrlog.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

const uint32_t btLLInode = 11;  // the buffer type of an inode image

bool later(uint32_t secsA, uint32_t nsecsA, uint32_t secsB, uint32_t nsecsB)
{
  return secsA != secsB ? secsA > secsB : nsecsA > nsecsB;
}

int64_t timesSaturated(int64_t a, int64_t b)
{
  int64_t r;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

}  // namespace

// The later of each local time and the disk's: a later modification or
// change time dirties the inode, a later access time only the access
// time.
void FileMetadata::mergeLaterTimes(const CachedInodeHeader &local, bool withAtime)
{
  if (withAtime && later(local.atimeSecs, local.atimeNsecs, inode.atimeSecs, inode.atimeNsecs))
  {
    inode.atimeSecs = local.atimeSecs;
    inode.atimeNsecs = local.atimeNsecs;
    atimeDirty = 1;
  }
  bool dirty = false;
  if (later(local.mtimeSecs, local.mtimeNsecs, inode.mtimeSecs, inode.mtimeNsecs))
  {
    inode.mtimeSecs = local.mtimeSecs;
    inode.mtimeNsecs = local.mtimeNsecs;
    dirty = true;
  }
  if (later(local.ctimeSecs, local.ctimeNsecs, inode.ctimeSecs, inode.ctimeNsecs))
  {
    inode.ctimeSecs = local.ctimeSecs;
    inode.ctimeNsecs = local.ctimeNsecs;
    dirty = true;
  }
  if (dirty)
    setInodeDirtyAndVerify(1);
}

void FileMetadata::dropPseudoIndirect()
{
  indBlockDesc *ibdP = nullptr;
  Errno err = getIndirectDescriptor(pseudoIbdP->getIndLevel(), 0, 0, &ibdP, nullptr);
  pseudoIbdP = nullptr;
  __atomic_sub_fetch(&indBlockDesc::pseudoCount, 1, __ATOMIC_SEQ_CST);
  if (err == E_OK && ibdP != nullptr)
  {
    ibdP->cleanIndBlockDesc(0);
    ibdP->unlockInd();
  }
}

Errno FileMetadata::mergeInode()
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_BECOMING), "ofP->mnodeStatusIs(0x2)");
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");

  Errno err = E_OK;
  LLOpenFile *inodeFileP = inodeFileOf(&err);
  if (inodeFileP == nullptr)
    return err;
  const int inodeSize = d->inodeSize;
  const int inodeNum = static_cast<int>(fP->getInodeNum());
  Buffer *bufP = newUMALLOCBuffer(inodeSize, btLLInode);
  if (bufP == nullptr)
    return E_NOMEM;
  err = inodeFileP->readRecord(inodeNum, bufP, 0, inodeSize, Inode::validateInode,
                               reinterpret_cast<void *>(static_cast<intptr_t>(inodeSize)), &inodeDAm);
  auto *tP = reinterpret_cast<Inode *>(dataOf(bufP));
  CachedInodeHeader disk;
  if (err == E_OK)
    err = disk.importFromInode(tP, d);
  if (err != E_OK)
  {
    delete bufP;
    return err;
  }
  if (disk.getStatus() == INODE_DELETED || !genSame(inode.generation.get(), disk.generation.get()))
  {
    delete bufP;
    return E_NOENT;
  }

  // The record is checked as a read checks it; the file's block size and
  // fan-out counts must be the ones already derived from the cached copy.
  const char *imageP = reinterpret_cast<const char *>(tP);
  int32_t counts[4];
  int64_t diskLast = -1;
  err = checkHeader(disk, dataBytesPerFileBlock, imageP, inodeSize, true, counts, &diskLast);
  if (err == E_OK && ((1 << IB_fblockSize.get(disk.flagBits)) != subblocksPerFileBlock ||
                      counts[0] != dataPtrsPerInode || counts[1] != indPtrsPerInode ||
                      counts[2] != dataBlocksPerIndirectBlock || counts[3] != indPtrsPerIndirectBlock))
  {
    LogFSError(FSErrInodePtrCounts, sg->getFullName(), "4 2222 v", inodeNum, counts[0], counts[1], counts[2],
               counts[3], imageP, inodeSize);
    err = E_VALIDATE;
  }
  if (err != E_OK)
  {
    delete bufP;
    return err;
  }

  // The disk's addresses, in the pseudo-indirect block of the disk level
  // (slots naming no disk of the file system are refused with 214).
  const int diskLevel = disk.getIndirectionLevel();
  indBlockDesc *oldP = pseudoIbdP.get();
  if (oldP != nullptr && oldP->getIndLevel() != diskLevel)
    dropPseudoIndirect();
  if (diskLevel >= INDIRECTION_DIRECT)
  {
    err = loadPseudoIndirect(tP, 0, diskLevel);
    if (err != E_OK)
    {
      delete bufP;
      return err;
    }
  }

  fP->mutex.acquire();
  if (fragmentChanged == 0)
    fragmentSubblocks = static_cast<int16_t>(disk.lastBlockSubblocks);
  if (disk.fileModifiedSnapId > inodeCopiedSnapId)
    inodeCopiedSnapId = disk.fileModifiedSnapId;
  inodeCopiedSnapIdValid = 0;
  setFlagBits(&disk.flagBits, &disk.placeBits, inodeFlagsFromHeader());
  assignedInodeFlags = flagWord(disk.flagBits, disk.placeBits);

  // What the disk level can address, with the fan-out of the level the
  // file had here; only a larger local size needs it.
  int64_t capacity = INT64_MAX;
  const int64_t localSize = inode.fileSize;
  if (localSize > disk.fileSize && localSize > 0)
  {
    const int localLevel = inode.getIndirectionLevel();
    capacity = 1;
    for (int i = 1; i <= diskLevel; i++)
    {
      int f = localLevel == 1 ? dataPtrsPerInode
              : i == localLevel ? indPtrsPerInode
              : i == 1          ? dataBlocksPerIndirectBlock
                                : indPtrsPerIndirectBlock;
      capacity = timesSaturated(capacity, f);
    }
  }

  const CachedInodeHeader local = inode;
  const int32_t hdrComplete = inode.hdrComplete;
  const uint32_t cookie = inode.updateCookie;
  inode = disk;
  inode.hdrComplete = hdrComplete;
  inode.updateCookie = cookie;
  lastDataBlock = diskLast;
  inodeDirtyCount = 0;
  synchedFileSize = disk.fileSize;
  committedFileModifiedSnapId = disk.fileModifiedSnapId;
  committedFileModifiedSnapIdLsn = 0;
  atimeDirty = 0;
  mtimeDirty = 0;
  int64_t localLast = -1;
  if (localSize > 0)
  {
    LOGASSERT_TEXT(dataBytesPerFileBlock != -1, "metadata.getDataBytesPerFileBlock() != -1");
    localLast = (localSize - 1) / dataBytesPerFileBlock;
    if (localSize > synchedFileSize)
    {
      inode.fileSize = localSize;
      lastDataBlock = localLast;
      setInodeDirtyAndVerify(1);
    }
  }

  mergeLaterTimes(local, sg->noAtime == 0);
  if (local.fileModifiedSnapId > inode.fileModifiedSnapId)
  {
    inode.fileModifiedSnapId = local.fileModifiedSnapId;
    setInodeDirtyAndVerify(1);
  }
  fP->mutex.release();

  if (localLast >= capacity)
    err = intendModifyIndirect(localLast, 1);
  delete bufP;
  return err;
}
