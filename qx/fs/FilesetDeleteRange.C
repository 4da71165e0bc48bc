// The traversal's step of a fileset deletion (FilesetCommands.h): one
// block of the active inode file, each file of the fileset destroyed.
#include <stdint.h>

#include <algorithm>

#include "qx/fs/FilesetCommands.h"
#include "qx/fs/FileSystem.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/TriggerPoint.h"

#ifdef KOVA_TEST_HOOKS
// A file of the fileset that cannot be destroyed, as a failing disk would
// leave it.
TriggerPoint filesetDeleteFileFails("filesetDeleteFileFails",
                                    "Fail the destruction of one file of a fileset being deleted");
#endif

namespace {

const Errno E_NO_INODE_FILE = 228;

Errno destroyFile(StripeGroup *sgP, const FileUID &fid)
{
#ifdef KOVA_TEST_HOOKS
  if (filesetDeleteFileFails.goesOff())
    return E_IO;
#endif
  return PVXDeleteFile(sgP, fid);
}

}  // namespace

Errno DeleteInodeRange(StripeGroup *sgP, int32_t filesetId, int32_t snapId, int32_t *startInodeP, int count,
                       int64_t *, int64_t *, Buffer *bufP, ErrorDetails *detailsP)
{
  // A snapshot's inode file keeps the fileset's files as they were.
  if (snapId != 0)
    return E_OK;
  LLOpenFile *fileP = sgP->fsP.get() != nullptr ? sgP->fsP->inodeFileP : nullptr;
  if (fileP == nullptr)
    return E_NO_INODE_FILE;
  const int blockBytes = fileP->dataBytesPerFileBlock;
  const int recSize = fileP->recordSize;
  const int perBlock = fileP->recordsPerBlock;
  const int32_t first = *startInodeP;
  if (blockBytes <= 0 || recSize < static_cast<int>(sizeof(Inode)) || perBlock <= 0 || first < 0 || count < 0)
    return E_VALIDATE;
  // The traversal hands out block-aligned pieces of at most one block; a
  // range that is not one is refused rather than read past the block.
  count = std::min(count, std::min(perBlock, blockBytes / recSize));
  if (first % perBlock != 0 || static_cast<int64_t>(count) * recSize > bufP->getMemoryLen())
    return E_INVAL;
  const int64_t b = first / perBlock;
  if (b >= fileP->nBlocks())
    return E_OK;
  RepDiskAddr da;
  Errno err = fileP->getBlockAddr(b, &da, LLOpenFile::gbaMayRead);
  if (err == E_HOLE || (err == E_OK && (da.isNULL() || da.isBroken())))
    return E_OK;
  if (err == E_OK)
    err = fileP->readBlock(b, bufP, LLRB_READLOCK | LLRB_VALIDATE, nullptr, nullptr);
  const bool badBlock = err == E_VALIDATE;
  if (err != E_OK && !badBlock)
    return err;
  void *sizeArg = reinterpret_cast<void *>(static_cast<intptr_t>(recSize));
  for (int r = 0; r < count; r++)
  {
    err = sgP->pitContinue();
    if (err != E_OK)
      return err;
    const char *recP = dataOf(bufP) + static_cast<size_t>(r) * recSize;
    const int32_t ino = first + r;
    if (badBlock)
    {
      const Errno verr = Inode::validateInode(recP, sizeArg);
      if (verr != E_OK)
      {
        (void)detailsP->update(ino, 0, verr);
        continue;
      }
    }
    const auto *ip = reinterpret_cast<const Inode *>(recP);
    if (static_cast<int>(IB_status.get(ip->statusLevel)) != INODE_USERFILE ||
        static_cast<int32_t>(ip->filesetId.get()) != filesetId || IB_filesetRoot.get(ip->hashBits) != 0)
      continue;
    FileUID fid = FileUID::anyGeneration(ino, 0, filesetId);
    fid.gen = Be32(ip->generation.get());
    const Errno derr = destroyFile(sgP, fid);
    if (derr != E_NOENT)
      (void)detailsP->update(ino, 0, derr);
  }
  return E_OK;
}
