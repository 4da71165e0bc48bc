// Preallocation: disk blocks allocated ahead of writing for the holes of a
// byte range, marked phantom (allocated, never written, read as zeroes),
// with the file size raised to cover the range.
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NewSpaceInMemory.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The first file system format whose block addresses carry the phantom
// flag.
const int phantomBlocksFmtVersion = 7;
const Errno E_NEEDS_NEWER_FORMAT = 109;
const Errno E_NO_WRITE_ACCESS = 13;

bool phantomBlocksEnabled(const StripeGroup *sgP)
{
  return sgP->sgDesc.curFmtVersion >= phantomBlocksFmtVersion;
}

// The last block of a file of this size (-1 when empty).
int64_t lastBlockOfSize(int64_t size, int64_t bs)
{
  return size <= 0 ? -1 : (size - 1) / bs;
}

// The space of one hole, block blockNum of the file, reaching to byte end:
// taken in memory only where this node logs the file's block map, its
// allocation logged in the compound record that stores the address, so
// that a death between the two leaves the space neither taken nor owned.
Errno preAllocBlock(OpenFile *ofP, int64_t blockNum, int64_t end)
{
  FileMetadata &m = ofP->metadata;
  fsDiskAddr na;
  Errno err = m.allocDataBlock(m.getSubblocksPerFileBlock(), &na, takesNewSpaceInMemory(ofP->sgP.get(), ofP));
  if (err != E_OK)
    return err;
  for (int i = 0; i < na.nValidDiskAddrs; i++)
    na.da[i].diskNum.set(na.da[i].diskNum.get() | DA_FLAG_PREALLOC);
  (void)m.setFileSizeIfBigger(end, blockNum, 1);
  AllocWithChange alloc;
  return m.updateDataBlockDiskAddr(blockNum, nullptr, na, 0, nullptr, nullptr, &alloc);
}

}  // namespace

Errno FSOperation::preAllocFile(OpenInstance *oiP, int, int64_t start, int64_t len)
{
  OpenFile *ofP = oiP->ofP.get();
  FileMetadata &m = ofP->metadata;
  LOGASSERT_TEXT(phantomBlocksEnabled(ofP->sgP.get()),
                 "ofP->sgP->isEnabled(SG_FORMAT_VERSION_PHANTOM_BLOCKS_FUNCTION)");
  const int64_t bs = m.getDataBytesPerFileBlock();
  const unsigned asMetanode = mnodeStatusIs(ofP, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
  FilePosition pos;
  pos.setPosition(start, ofP);
  int64_t remaining = len;
  while (remaining > 0)
  {
    int64_t piece = bs - pos.dataBlockOffset;
    if (piece > remaining)
      piece = remaining;
    fsDiskAddr da;
    da.setNULL();
    da.nSubblocks = 0;
    Errno err = m.intendModifyIndirect(pos.dataBlockNum, asMetanode);
    if (err == E_OK)
      err = m.retrieveDataBlockDiskAddr(pos.dataBlockNum, nullptr, &da, nullptr, 0);
    if (err != E_OK)
      return err;
    // Blocks with any address, also a broken or ditto one, stay as they
    // are.
    if (da.isNULL())
    {
      err = preAllocBlock(ofP, pos.dataBlockNum, pos.offset + piece);
      if (err != E_OK)
        return err;
    }
    pos.setPosition(pos.offset + piece, ofP);
    remaining -= piece;
  }
  (void)m.setFileSizeIfBigger(start + len, lastBlockOfSize(start + len, bs), 1);
  return E_OK;
}

namespace {

// The file lock raised to `mode` for a range whose last block is
// rangeLast; while the raise gives the lock up on the way, the size may
// have moved and the decision is taken again.  *lastP: the file's last
// block as the lock now sees it.
Errno raiseForEnd(FSOperation &op, OpenFile *ofP, int64_t rangeLast, int64_t *lastP)
{
  for (;;)
  {
    *lastP = lastBlockOfSize(ofP->metadata.getFileSize(), ofP->metadata.getDataBytesPerFileBlock());
    if (rangeLast < *lastP || op.lockmode == lm_wf)
      return E_OK;
    uint32_t dropped = 0;
    Errno err = op.changeFileLock(lm_wf, &dropped, 0);
    if (err != E_OK || !dropped)
    {
      *lastP = lastBlockOfSize(ofP->metadata.getFileSize(), ofP->metadata.getDataBytesPerFileBlock());
      return err;
    }
  }
}

}  // namespace

Errno PVXPreAlloc(OpenInstance *oiP, int flags, int64_t start, int64_t len)
{
  OpenFile *ofP = oiP == nullptr ? nullptr : oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "oiP->ofP != NULL");
  FSOperation op;
  Errno err = op.CheckSGUse(ofP->sgP.get());
  if (err != E_OK)
    return err;
  if (!phantomBlocksEnabled(ofP->sgP.get()))
    return E_NEEDS_NEWER_FORMAT;
  if (!(flags & KOPEN_WRITE))
    return E_NO_WRITE_ACCESS;
  if (start < 0 || len < 0 || len > INT64_MAX - start)
    return E_INVAL;
  if (len == 0)
    return E_OK;
  err = op.getFileLock(ofP, lm_wo, 2, 0x1000);
  if (err != E_OK)
    return err;
  FileMetadata &m = ofP->metadata;
  const int64_t bs = m.getDataBytesPerFileBlock();
  const int64_t rangeLast = (start + len - 1) / bs;
  int64_t last = -1;
  err = raiseForEnd(op, ofP, rangeLast, &last);
  const int spb = m.getSubblocksPerFileBlock();
  if (err == E_OK && rangeLast >= last && last >= 0 && m.getFragmentSubblocks() > 0 &&
      m.getFragmentSubblocks() != spb)
  {
    uint32_t dropped = 0;
    err = op.changeFileLock(lm_wa, &dropped, 0);
    if (err == E_OK && dropped)
      last = lastBlockOfSize(m.getFileSize(), bs);
    if (err == E_OK && m.getFragmentSubblocks() > 0 && m.getFragmentSubblocks() != spb)
    {
      SizeChangeRange block;
      err = block.lock(ofP, last * bs, static_cast<uint64_t>(last * bs + bs - 1));
      if (err == E_OK)
        err = op.expandLastBlock(ofP, last, 1);
    }
    if (err == E_OK)
    {
      err = op.changeFileLock(lm_wf, &dropped, 0);
      LOGASSERT_TEXT(err != E_OK || !dropped, "!didRelease");
    }
  }
  if (err == E_OK)
  {
    SizeChangeRange bytes;
    err = bytes.lock(ofP, start, static_cast<uint64_t>(start + len - 1));
    if (err == E_OK)
      err = ofP->AcquireFlushFlag(0, 0);
    if (err == E_OK)
    {
      const ByteRange r{static_cast<uint64_t>(start), static_cast<uint64_t>(start + len - 1)};
      err = ofP->flushAllBuffers(FLUSH_HAVE_FLAG | FLUSH_SKIP_INODE | FLUSH_DISCARD | FLUSH_FREE_SURPLUS, r,
                                 nullptr, nullptr, nullptr);
      if (err == E_OK)
      {
        oiP->flags |= OI_HAS_WRITTEN;
        err = op.preAllocFile(oiP, flags, start, len);
      }
      if (err == E_OK)
        err = m.flushFile(FLUSH_HAVE_FLAG, WholeFileRange, nullptr, nullptr, nullptr);
      ofP->ReleaseFlushFlag(0);
    }
  }
  refreshKernelInode(ofP, 0x28);  // times and size
  op.relFileLock();
  op.fsOfP = nullptr;
  return err;
}
