// Clearing a byte range of an open file on its metanode: whole blocks in
// the range freed, partial ones zeroed in place, the size raised when the
// range runs past the end of file.  Also the data-management hole punch,
// which is a clear that leaves the file's times alone.
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/SnapCopyOnWrite.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/fs/FileMapped.h"
#include "qx/stripe/StripeGroup.h"

void growFileTo(FileMetadata &m, int64_t offset)
{
  const int64_t bs = m.getDataBytesPerFileBlock();
  setSizeAndLastBlock(m, offset, (offset - 1) / bs);
  m.setInodeDirtyAndVerify(1);
  const int last = m.inode.lastBlockSubblocks;
  // A fragment that is no longer the last block must become a full block
  // before the inode is written again.
  if (last != 0 && last < m.getSubblocksPerFileBlock())
    m.fragmentChanged = 1;
  m.fragmentSubblocks = 0;
  if (last != 0)
  {
    m.inode.lastBlockSubblocks = 0;
    m.setInodeDirtyAndVerify(1);
  }
}

Errno FSOperation::clearFile(OpenFile *ofP, int, int64_t start, int64_t len, int noTimeUpdate, int retried, int)
{
  FileMetadata &m = ofP->metadata;
  if (ofP->getSnapId() != 0)
    return E_SNAPSHOT_FILE;
  if (start < 0 || len < 0 || len > INT64_MAX - start)
    return E_INVAL;
  LOGASSERT_TEXT(m.getDataBytesPerFileBlock() != -1, "metadata.getDataBytesPerFileBlock() != -1");
  const int64_t bs = m.getDataBytesPerFileBlock();
  const int64_t perInd = m.dataBlocksPerIndirectBlock;
  const int64_t size = m.getFileSize();
  if (start > size)
  {
    len += start - size;
    start = size;
  }
  FilePosition pos;
  pos.setPosition(start, ofP);

  if (!retried && start < size && len > 0 &&
      m.getDataCopiedSnapId() < static_cast<uint32_t>(ofP->sgP->getMaxSnapId()))
  {
    int64_t lastByte = start + len - 1;
    if (lastByte >= size)
      lastByte = size - 1;
    StripeGroup *sgArgP = ofP->sgP.get();
    relAllLocks();
    // The copy takes block numbers: the range's first and last blocks.
    Errno err = PVXCopyDataOnWrite(sgArgP, fileUIDOf(ofP), 0, start / bs, lastByte / bs);
    return err != E_OK ? err : E_SNAP_COPIED;
  }

  if (!noTimeUpdate)
    m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = ofP->CheckBufferAddrs(nullptr);
  // Only a file's last block may be a fragment: the block map gives a
  // block's size as a whole block unless it is the last.  A fragment the
  // range grows past becomes a whole block, its new address committed,
  // before the size passes it.
  const int64_t oldLast = m.getLastDataBlock();
  if (err == E_OK && len > 0 && oldLast >= 0 && (start + len - 1) / bs > oldLast && m.lastBlockIsFragment())
  {
    err = expandLastBlockFlagHeld(ofP, oldLast, 0);
    if (err == E_OK)
      err = m.commitFragmentChange(1);
  }
  const unsigned asMetanode = mnodeStatusIs(ofP, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  int64_t foundInd = -1;
  int64_t remaining = len;
  while (err == E_OK && remaining > 0)
  {
    const int64_t ind = pos.dataBlockNum / perInd;
    if (ind != foundInd)
    {
      indBlockDesc *ibdP = nullptr;
      err = m.accessNextIndBlock(1, ind, 1, &ibdP);
      if (err != E_OK)
        break;
      int64_t skip = 0;
      if (ibdP == nullptr)
        skip = remaining;  // no block lies in the rest of the range
      else
      {
        foundInd = ibdP->getIndIndex();
        m.releaseIndirectBlock(ibdP);
        if (foundInd > ind)
        {
          const int64_t next = foundInd * perInd * bs;
          skip = next - pos.offset < remaining ? next - pos.offset : remaining;
        }
      }
      if (skip > 0)
      {
        pos.setPosition(pos.offset + skip, ofP);
        remaining -= skip;
        // Space without blocks passing the end of file still grows it.
        if (pos.offset > m.getFileSize())
          growFileTo(m, pos.offset);
        continue;
      }
    }

    if (pos.dataBlockNum > m.getLastDataBlock())
    {
      const int subs = m.getFragmentSubblocks();
      // The in-memory count comes from the inode read from disk.
      if (subs != 0 && subs != m.getSubblocksPerFileBlock() && subs != -1)
      {
        err = E_VALIDATE;
        break;
      }
      err = m.commitFragmentChange(1);
      if (err != E_OK)
        break;
    }

    int64_t piece = bs - pos.dataBlockOffset;
    if (piece > remaining)
      piece = remaining;
    err = m.intendModifyIndirect(pos.dataBlockNum, asMetanode);
    fsDiskAddr da;
    da.setNULL();
    da.nSubblocks = 0;
    if (err == E_OK)
      err = m.retrieveDataBlockDiskAddr(pos.dataBlockNum, nullptr, &da, nullptr, 0);
    if (err != E_OK)
      break;

    const bool whole = piece == bs;
    int aflags = fsoFetchBlock;
    if (!whole || da.isOK())
      aflags |= LO_CREAT;
    err = acquireBuffer(pos.dataBlockNum, lm_lx, ofP, aflags);
    const bool haveBuf = err == E_OK;
    if (err == E_NOENT)
      err = E_OK;
    if (err != E_OK)
      break;
    bool zeroed = false;
    if (haveBuf)
    {
      LOGASSERT_TEXT(bgP->bufferdataBlockNum == pos.dataBlockNum, "bgP->bufferdataBlockNum == pos.dataBlockNum");
      const bool toEof = pos.dataBlockOffset == 0 && pos.offset + piece >= m.getFileSize();
      if (whole || !bgP->assigned.isOK() || toEof)
      {
        err = deallocActiveBlock();
        if (err != E_OK)
          break;
      }
      else
      {
        err = bgP->modifyBuffer(this, nullptr, static_cast<int32_t>(piece), &pos, noTimeUpdate ? 0x10 : 0);
        if (err != E_OK)
          break;
        zeroed = true;
      }
    }
    if (!zeroed)
    {
      const int64_t next = pos.offset + piece;
      if (next > m.getFileSize())
        growFileTo(m, next);
      pos.setPosition(next, ofP);
    }
    remaining -= piece;
    if (bgP != nullptr && activeBuff != -1)
      releaseBuffer(1, lm_nl);
  }
  if (bgP != nullptr && activeBuff != -1)
    releaseBuffer(0, lm_nl);
  ofP->ReleaseFlushFlag(0);
  return err;
}

namespace {

// The reserved files a data-management punch may not touch.
bool isReservedForPunch(StripeGroup *sgP, int inodeNum)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (inodeNum == 4 || inodeNum == d.xAttrFileInode || inodeNum == d.policyInode || sgP->isAllocSumFile(inodeNum))
    return true;
  if (d.addReservedInodeNum >= 0 && inodeNum >= d.addReservedInodeNum &&
      static_cast<int64_t>(inodeNum) < static_cast<int64_t>(d.addReservedInodeNum) + d.nAddReservedInodes)
    return true;
  return sgP->isActiveQuotaFile(inodeNum);
}

}  // namespace

Errno PVXClear(FSOperation *opP, OpenInstance *oiP, int flags, int64_t start, int64_t len, int retried)
{
  const bool dm = threadOpContext() > 3;
  OpenFile *ofP = opP->fsOfP;
  LOGASSERT_TEXT(ofP != nullptr, "opP->fsOfP != NULL");
  LOGASSERT_TEXT(oiP == nullptr || oiP->ofP.get() == ofP, "oiP == NULL || oiP->ofP == ofP");
  if (!(flags & (KOPEN_WRITE | KOPEN_APPEND)))
    return E_BADF;
  if (ofP->getSnapId() != 0)
    return E_SNAPSHOT_FILE;
  FileMetadata &m = ofP->metadata;
  StripeGroup *sgP = ofP->sgP.get();
  const bool userFile = m.getInodeStatus() == INODE_USERFILE;
  if (dm && (!userFile || isReservedForPunch(sgP, static_cast<int>(ofP->getInodeNum()))))
    return E_BADF;
  if (!userFile)
    return E_INVAL;
  if (start < 0 || len < 0 || len > INT64_MAX - start)
    return E_INVAL;
  const int64_t size = m.getFileSize();
  if (dm && len == 0)
  {
    if (start >= size)
      return E_OK;
    len = size - start;
  }
  if (len == 0)
    return E_OK;

  SizeChangeRange bytes;
  Errno err = bytes.lock(ofP, start < size ? start : size, static_cast<uint64_t>(start + len - 1));
  if (err != E_OK)
    return err;
  if (dm)
  {
    // Pages another node may have mapped would keep the punched bytes.
    uint32_t mapped = 1;
    err = PVXIsFileMapped(ofP, &mapped);
    if (err != E_OK)
      return err;
    if (mapped != 0)
      return E_BUSY;
  }
  if (oiP != nullptr)
    oiP->flags |= OI_HAS_WRITTEN;
  err = opP->clearFile(ofP, flags, start, len, dm ? 1 : 0, retried, 0);
  if (err != E_OK)
    return err;
  if (flags & OPEN_SYNC)
    err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  refreshKernelInode(ofP, 0x28);  // times and size
  return err;
}
