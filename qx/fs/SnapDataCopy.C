// The copy and the move of one data block of a file into the previous
// snapshot's copy of the file, before the newer copy changes the block
// (FileMetadata::copyDataToSnapshot, moveDataToSnapshot).
#include "qx/fs/FSOperation.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/tasking/Trace.h"

namespace {

// What a directory block's copy reads of it at most.
const int32_t kMaxDirCopyBytes = 32768;
const int kDirReadFlags = 0x20;

// The subblocks srcP's block b occupies: its last block's when that is a
// fragment, else a whole block.
int srcSubblocks(const FileMetadata &src, int64_t b)
{
  const int last = src.inode.lastBlockSubblocks;
  return b == src.getLastDataBlock() && last != 0 ? last : src.getSubblocksPerFileBlock();
}

}  // namespace

Errno FileMetadata::copyDataToSnapshot(OpenFile *srcP, int64_t b, const RepDiskAddr &srcAddr)
{
  OpenFile *thisP = ofP.get();
  LOGASSERT_TEXT(thisP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == myWriterId()");
  TRACE_X(TRACE_fs, 0, 0x7B140020, "copyDataToSnapshot: inode %u snap %d block %lld\n", thisP->getInodeNum(),
          thisP->getSnapId(), static_cast<long long>(b));
  FSOperation op;
  // The block's own address stays ditto in the descriptor: it is not
  // given the newer copy's.
  Errno err = op.acquireBuffer(b, lm_lx, thisP, LO_CREAT | fsoFetchBlock | OpenFile::abNoDittoResolve);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = op.bgP;
  const FileMetadata &src = srcP->metadata;
  LOGASSERT_TEXT(src.getSubblocksPerFileBlock() > 0 && src.getSubblocksPerFileBlock() == getSubblocksPerFileBlock(),
                 "srcOfP->getSubblocksPerFileBlock() == getSubblocksPerFileBlock()");
  if (!bdP->addrValid)
  {
    // Read from the newer copy's disk block.
    fsDiskAddr from;
    static_cast<RepDiskAddr &>(from) = srcAddr;
    from.nSubblocks = static_cast<uint8_t>(srcSubblocks(src, b));
    (void)bdP->setAddr(from);
  }
  else if (bdP->synched.isDITTO() && (bdP->addrDirty || bdP->synchedStale))
  {
    // A copy made before and not yet committed: a write whose copy failed
    // at a later block (no space, a failed flush) left it, and the block
    // map still says ditto.  The snapshot holds its own copy already.
    op.releaseBuffer(0, lm_nl);
    TRACE_X(TRACE_fs, 0, 0x7B140025, "copyDataToSnapshot: inode %u block %lld copy pending\n",
            thisP->getInodeNum(), static_cast<long long>(b));
    return E_OK;
  }
  else
    LOGASSERT_TEXT(static_cast<const RepDiskAddr &>(bdP->synched) == srcAddr,
                   "(RepDiskAddr)bgP->synched == srcRepDA");
  const int32_t eof = bdP->calcEOFOffset();
  const int32_t sbs = bdP->subblockSize();
  const int n = sbs > 0 ? (eof + sbs - 1) / sbs : 0;
  LOGASSERT_TEXT(n > 0 && n <= getSubblocksPerFileBlock(),
                 "(nSubblocks > 0) && (nSubblocks <= getSubblocksPerFileBlock())");
  const bool dir = (inode.mode & 0xF000) == 0x4000;  // a directory
  const int32_t len = dir && eof > kMaxDirCopyBytes ? kMaxDirCopyBytes : eof;
  err = bdP->makeBufferValid(&op, 0, len, dir ? kDirReadFlags : 0);
  if (err == E_OK)
    err = bdP->getNewDataBlock(n);
  if (err == E_OK)
  {
    // The block map says ditto until the flush commits the new address.
    bdP->synched.setDITTO();
    bdP->synched.nSubblocks = 0;
    if (bdP->markDataDirty())
    {
      __atomic_add_fetch(&dirtyDataBufs, 1, __ATOMIC_SEQ_CST);
      err = bdP->becomesDirty();
    }
  }
  op.releaseBuffer(0, lm_nl);
  TRACE_X(TRACE_fs, 0, 0x7B140021, "copyDataToSnapshot: inode %u block %lld err %d\n", thisP->getInodeNum(),
          static_cast<long long>(b), err);
  return err;
}

Errno FileMetadata::moveDataToSnapshot(OpenFile *srcP, int64_t b, const RepDiskAddr &srcAddr, int64_t *lsnP)
{
  OpenFile *thisP = ofP.get();
  LOGASSERT_TEXT(thisP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == myWriterId()");
  TRACE_X(TRACE_fs, 1, 0x7B140022, "moveDataToSnapshot: inode %u src snap %d block %lld snap %d\n",
          thisP->getInodeNum(), srcP->getSnapId(), static_cast<long long>(b), thisP->getSnapId());
  Errno err = srcP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  FileMetadata &src = srcP->metadata;
  LOGASSERT_TEXT(srcAddr.isOK(), "srcRepDA.isOK()");
  LOGASSERT_TEXT(src.getSubblocksPerFileBlock() == getSubblocksPerFileBlock() && src.isInodeValid(),
                 "srcOfP->getSubblocksPerFileBlock() == getSubblocksPerFileBlock()");
  fsDiskAddr moved;
  static_cast<RepDiskAddr &>(moved) = srcAddr;
  moved.nSubblocks = static_cast<uint8_t>(srcSubblocks(src, b));
  if (b >= src.getLastDataBlock())
  {
    if (moved.nSubblocks < getSubblocksPerFileBlock())
      src.fragmentChanged = 1;
    src.fragmentSubblocks = 0;
  }
  fsDiskAddr ditto;
  ditto.setDITTO();
  ditto.nSubblocks = 0;
  err = doubleUpdateDiskAddr(srcP, b, moved, fsDiskAddr(), thisP, b, ditto, moved, lsnP);
  srcP->ReleaseFlushFlag(0);
  TRACE_X(TRACE_fs, 1, 0x7B140023, "moveDataToSnapshot: inode %u block %lld err %d\n", thisP->getInodeNum(),
          static_cast<long long>(b), err);
  return err;
}
