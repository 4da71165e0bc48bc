// On a file's metanode, what another node asks of the file: a batch of
// its address changes applied, the file flushed, inode flags forced, the
// times and block count for its stat, and before any change the inode's
// copy into the newest snapshot (FileMetadata.h; the handlers are
// qx/fs/MNodeBlockAddrs.C's and qx/fs/MNodeFileSync.C's).
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/MNodeMgr.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/metadata/AddrUpdateRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/fs/metadata/IndirectUpdate.h"
#include "qx/fs/metadata/metadataNotSupported.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"
#include "qx/tm/Conflict.h"

Errno FileMetadata::mhCheckSnapshotCopy(NodeIncarnation sender)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  LOGASSERT_TEXT(mnodeStatusIs(fP, MN_ACTIVE), "ofP->mnodeStatusIs(ACTIVE_MN)");
  if (static_cast<int32_t>(fP->key.w[3]) != 0 || inodeCopiedSnapId >= static_cast<uint32_t>(sg->getMaxSnapId()))
    return E_OK;
  // The sender copied the inode before it changed the file: here it is
  // only checked.  Without a copy a node changed the file without making
  // it; the copy is made now rather than either node stopped, so that the
  // snapshot keeps the inode as it was.
  Errno err = verifyInodeWasCopied();
  if (err == E_HOLE)
  {
    TRACE_X(TRACE_fs, 0, 0x7B14001B, "mhCheckSnapshotCopy: inode %u from node 0x%08X has no copy in its snapshot\n",
            fP->getInodeNum(), sender.addr.value());
    err = copyInodeToPrevSnapshot();
  }
  return err;
}

Errno FileMetadata::mhFileSync(NodeIncarnation sender, uint64_t *flushVersionP, int64_t *synchedSizeP,
                               uint32_t *syncedSnapIdP)
{
  OpenFile *fP = ofP.get();
  Errno err = mhCheckSnapshotCopy(sender);
  if (err != E_OK)
    return err;
  err = fP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  const ByteRange all = {0, ~0ULL};
  err = flushFile(FLUSH_HAVE_FLAG, all, nullptr, nullptr, nullptr);
  *flushVersionP = flushVersion;
  *synchedSizeP = synchedFileSize;
  *syncedSnapIdP = committedFileModifiedSnapId;
  fP->ReleaseFlushFlag(0);
  return err;
}

Errno FileMetadata::mhForceInodeFlags(NodeIncarnation sender, int flags, unsigned skipBeginRecord)
{
  Errno err = mhCheckSnapshotCopy(sender);
  if (err != E_OK)
    return err;
  return forceInodeFlags(flags, skipBeginRecord, 0);
}

void FileMetadata::readMtimeAttrs(MtimeAttrs *aP) const
{
  LOGASSERT_TEXT(isInodeValid(), "ofIsInodeValid()");
  aP->mtimeSecs = inode.mtimeSecs;
  aP->mtimeNsecs = inode.mtimeNsecs;
  aP->atimeSecs = inode.atimeSecs;
  aP->atimeNsecs = inode.atimeNsecs;
  aP->ctimeSecs = inode.ctimeSecs;
  aP->ctimeNsecs = inode.ctimeNsecs;
  aP->nFullBlocks = __atomic_load_n(&inode.nFullBlocks, __ATOMIC_ACQUIRE);
}
namespace {

const int64_t kNoBlock = INT64_MAX;

// One record applied alone: the fragment bookkeeping follows a change of
// the last block's subblocks.
Errno applyAlone(FileMetadata &m, const IndirectUpdate &u, int64_t *fragmentBlockP, int *oldLbsP, bool *sawP)
{
  const int spb = m.getSubblocksPerFileBlock();
  // Another node's batch: a change past the fragment is refused, not
  // asserted.
  if (u.blockNum > *fragmentBlockP)
    return E_INVAL;
  Errno err = m.updateDataBlockDiskAddr(u.blockNum, nullptr, u.newAddr, 0, nullptr);
  if (err != E_OK)
    return err;
  const int now = m.getLastBlockSubblocks();
  if (now == *oldLbsP)
    return E_OK;
  *sawP = true;
  if (u.blockNum != m.getLastDataBlock())
    return E_INVAL;
  if (now % spb != *oldLbsP % spb)
  {
    if (*fragmentBlockP != kNoBlock && *fragmentBlockP != u.blockNum)
      return E_INVAL;
    *fragmentBlockP = u.blockNum;
  }
  if (!(*oldLbsP == 0 && now == spb))
    m.fragmentChanged = 1;
  m.fragmentSubblocks = static_cast<int16_t>(now);
  *oldLbsP = now;
  return E_OK;
}

}  // namespace

Errno FileMetadata::growForBatch(int64_t size)
{
  if (size <= 0 || size < getFileSize())
    return E_OK;
  const int64_t newLast = (size - 1) / dataBytesPerFileBlock;
  if (size > getFileSize())
  {
    if (needIndirectionLevelIncrease(newLast))
    {
      Errno err = intendModifyIndirect(newLast, 0);
      if (err != E_OK)
        return err;
    }
    (void)setFileSizeIfBigger(size, newLast, 1);
  }
  return E_OK;
}

Errno FileMetadata::mhUpdateDataBlockDiskAddrs(NodeIncarnation sender, int64_t size, int lbs, int flags, int count,
                                               IndirectUpdate **sortedPP, unsigned allFull)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  Errno err = mhCheckSnapshotCopy(sender);
  if (err != E_OK)
    return err;
  int old = inode.lastBlockSubblocks;
  const int spb = subblocksPerFileBlock;
  int64_t fragmentBlock = old % spb != 0 ? getLastDataBlock() : kNoBlock;
  err = growForBatch(size);
  if (err != E_OK)
    return err;
  // A change past the file's last block is no sender's: nothing applied.
  if (count > 0 && sortedPP[count - 1]->blockNum > getLastDataBlock())
    return E_INVAL;
  int batchEnd = -1;  // the last record of the batch path
  int aloneEnd = count - 1;
  if (sg->getSGDescP()->curFmtVersion >= 802 && allFull != 0 && count >= 1 && inode.getIndirectionLevel() > 1)
  {
    aloneEnd = -1;
    batchEnd = count - 1;
    if (sortedPP[count - 1]->blockNum >= fragmentBlock)
      batchEnd = count - 2;
  }
  bool saw = false;
  // The highest record alone first when it is the fragment.
  if (aloneEnd == -1 && batchEnd == count - 2)
    err = applyAlone(*this, *sortedPP[count - 1], &fragmentBlock, &old, &saw);
  for (int i = 0; err == E_OK && i <= aloneEnd; i++)
    err = applyAlone(*this, *sortedPP[i], &fragmentBlock, &old, &saw);
  for (int i = 0; err == E_OK && i <= batchEnd;)
    err = updateDataBlockDiskAddrBatch(sortedPP, &i, batchEnd);
  if (err != E_OK)
    return err;
  if ((flags & 0x30) != 0)
  {
    const ByteRange all = {0, ~0ULL};
    err = flushFile(FLUSH_NO_WRITE | FLUSH_HAVE_FLAG, all, nullptr, nullptr, nullptr);
  }
  // The sender's last block and the one its changes made must agree.
  if (err == E_OK && saw && (lbs & (spb - 1)) != (inode.lastBlockSubblocks & (spb - 1)))
    err = E_INVAL;
  return err;
}
