// The checks the buffer cache runs on the blocks it holds: the type of a
// descriptor's block (from its file), the read check of every fill that
// starts at the block's first byte, and the write check before every write
// of the block's contents.  A data block, and a block of a metadata file
// whose blocks have no type of their own, is read without a check: the
// code that uses such a block checks what it takes from it.
//
// Directory blocks are the cache's own type.  They carry no checksum: the
// write check has nothing to seal and holds the block to what a read would
// accept.  A block the log replay marked damaged is a state the format
// knows (the replay reads it again to finish it): its header is checked
// as the replay checks it.
#include <string.h>
#include <sys/stat.h>

#include "qx/fs/BlockCheck.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/inodcksm.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// A file's blocks read without a check of their own.
Errno fileBlockAsRead(char *, void *)
{
  return E_OK;
}

Errno dirBlockAsStored(const char *dataP, void *layoutP)
{
  const auto *hP = reinterpret_cast<const DirBlockHeader *>(dataP);
  if (hP->freeListHead.get() != DirDamagedMark)
    return ValidateDirBlock(dataP, layoutP);
  DirBlockHeader h;
  memcpy(&h, dataP, sizeof h);
  h.freeListHead.set(0);
  return ValidateDirBlock(reinterpret_cast<const char *>(&h), layoutP);
}

Errno dirBlockBeforeWrite(char *dataP, void *layoutP)
{
  return dirBlockAsStored(dataP, layoutP);
}

}  // namespace

void registerBufferBlockChecks()
{
  registerBlockCheck(bcDirBlock, {"directory block", vkDirBlock, dirBlockAsStored, dirBlockBeforeWrite});
}

BlockCheckType BufferDesc::blockCheckType(void **argPP) const
{
  *argPP = nullptr;
  const OpenFile *fileP = ofP.get();
  if (fileP == nullptr || (fileP->metadata.getMode() & S_IFMT) != S_IFDIR)
    return bcOther;
  // The directory's own layout, else the file system's for full blocks;
  // a directory of another block size is held to the magic alone.
  const FileMetadata &m = fileP->metadata;
  const StripeGroup *sgPtr = sgP.get();
  if (m.dirLayoutP != 0)
    *argPP = sxPtr(m.dirLayoutP);
  else if (sgPtr != nullptr && sgPtr->dirLayoutP.get() != nullptr &&
           m.getSubblocksPerFileBlock() == sgPtr->sgDesc.subblocksPerFullBlock)
    *argPP = const_cast<DirLayout *>(sgPtr->dirLayoutP.get());
  return bcDirBlock;
}

BlockCheckRoutine BufferDesc::fillCheck(int32_t readOffset, BlockCheckCall *callP) const
{
  // Only a fill that holds the block's start can be checked; the rest of
  // a block is read after its start was.  (A directory opened from disk
  // may keep its blocks in data buffers: the type is the file's.)
  void *argP = nullptr;
  const BlockCheckType type = blockCheckType(&argP);
  const BlockCheck *c = blockCheckOf(type);
  if (c == nullptr || readOffset != 0)
    return (dataBufP.get()->getBufferType() & 0x1F) == btData ? nullptr : fileBlockAsRead;
  *callP = {c->readCheck, argP, type};
  return blockCheckThrough;
}

Errno BufferDesc::checkBeforeWrite(int32_t blockOff, const RepDiskAddr &target)
{
  void *argP = nullptr;
  const BlockCheckType type = blockCheckType(&argP);
  // A write from past the block's first byte carries no header to check.
  if (type == bcOther || blockOff != 0)
    return E_OK;
  return runBlockWriteCheck(type, bufAddr(), argP, sgP.get()->getFullName(), target.da[0]);
}
