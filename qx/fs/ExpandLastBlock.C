// The expansion of a file's last block from a fragment to a full block,
// before data is written beyond the fragment's end or the block is handed
// to a writer that expects full blocks.
#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/OpenInstance.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

int64_t lastBlockOf(const FileMetadata &m)
{
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->acquire();
  const int64_t last = m.getLastDataBlock();
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->release();
  return last;
}

int64_t sizeOf(const FileMetadata &m)
{
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->acquire();
  const int64_t size = m.getFileSize();
  if (atomicVarMutexP != nullptr)
    atomicVarMutexP->release();
  return size;
}

}  // namespace

Errno FSOperation::expandLastBlock(OpenFile *ofP, int64_t blockToExpand, int flags)
{
  FileMetadata &m = ofP->metadata;
  LOGASSERT_TEXT(m.isInodeValid(), "ofP->isInodeValid()");
  const int64_t last = lastBlockOf(m);
  if (last == -1)
    return E_OK;
  Errno err = ofP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  err = expandLastBlockFlagHeld(ofP, blockToExpand, flags);
  ofP->ReleaseFlushFlag(0);
  return err;
}

Errno FSOperation::expandLastBlockFlagHeld(OpenFile *ofP, int64_t blockToExpand, int flags)
{
  FileMetadata &m = ofP->metadata;
  LOGASSERT_TEXT(ofP->inodeFlushHolder == LkObj::myWriterId(), "ofP->inodeFlushHolder == cxiGetThreadId()");
  // The module names the block it believes to be the last one.
  if (blockToExpand != m.getLastDataBlock())
    return E_INVAL;
  Errno err = acquireBuffer(blockToExpand, lm_xw, ofP, fsoFetchBlock | LO_CREAT);
  if (err != E_OK)
    return err;
  BufferDesc *bdP = bgP;
  const int spb = m.getSubblocksPerFileBlock();
  const int64_t b = m.getDataBytesPerFileBlock();
  // The inode's fragment count and the block map's address come from
  // disk: when they disagree the file is damaged.
  // A full last block may count as no fragment.
  const int frag = m.getFragmentSubblocks();
  const int n = bdP->assigned.isOK() ? bdP->assigned.nSubblocks : 0;
  if (frag >= 0 && frag != n && !(frag == 0 && n == spb))
    err = E_VALIDATE;
  if (err == E_OK && bdP->assigned.isOK() && bdP->assigned.nSubblocks < spb)
  {
    const int64_t fragBytes = int64_t{bdP->assigned.nSubblocks} * bdP->subblockSize();
    const int64_t size = sizeOf(m);
    FilePosition pos{};
    if (size <= 0 || b <= 0)
      err = E_VALIDATE;
    else
    {
      // From the end of file when it lies inside the fragment, else from
      // the first byte after the fragment.
      const int64_t r = (size - 1) % b;
      pos.setPosition(r < fragBytes ? size : (size - 1) / b * b + fragBytes, ofP);
      if (pos.dataBlockNum != blockToExpand)
        err = E_VALIDATE;
    }
    // Only space is made: the bytes past the initialised length read as
    // zeroes without being written, and the size stays.
    if (err == E_OK)
      err = bdP->modifyBuffer(this, nullptr, static_cast<int32_t>(b - pos.dataBlockOffset), &pos, 1);
    if (err == E_OK)
    {
      LOGASSERT_TEXT(bdP->initializedDataLength >= pos.dataBlockOffset,
                     "bgP->initializedDataLength >= pos.dataBlockOffset");
      if (flags == 0)
        bdP->initializedDataLength = pos.dataBlockOffset;
      if (bdP->markDataDirty())
      {
        m.incDirtyDataBufs();
        err = bdP->becomesDirty();
      }
    }
  }
  if (err == E_OK)
  {
    LOGASSERT_TEXT(!bdP->assigned.isOK() || bdP->assigned.nSubblocks == spb,
                   "!bgP->assigned.isOK() || bgP->assigned.getNSubblocks() == ofP->getSubblocksPerFileBlock()");
    if (bdP->synched.isOK() && bdP->synched.nSubblocks < spb)
    {
      LOGASSERT_TEXT(bdP->addrDirty && bdP->dataValid && bdP->dataDirty, "bgP->addrDirty && bgP->dataValid && bgP->dataDirty");
      // The metanode writes the new address with the inode's next write;
      // elsewhere, and always for preallocation, it is committed now.
      if (!(flags == 0 && mnodeStatusIs(ofP, MN_ACTIVE)))
      {
        releaseBuffer(0, lm_nl);
        err = m.commitFragmentChange(1);
      }
    }
  }
  if (bgP != nullptr && activeBuff != -1)
    releaseBuffer(0, lm_nl);
  return err;
}

Errno PVXExpandLastBlock(OpenInstance *oiP, int64_t blockToExpand)
{
  OpenFile *ofP = oiP == nullptr ? nullptr : oiP->ofP.get();
  LOGASSERT_TEXT(ofP != nullptr, "ofP != __null");
  FSOperation op;
  Errno err = op.CheckSGUse(ofP->sgP.get());
  if (err != E_OK)
    return err;
  return op.expandLastBlock(ofP, blockToExpand, 0);
}
