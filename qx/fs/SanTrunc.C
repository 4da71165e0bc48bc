// Size changes of a file that SAN clients may write directly: the blocks
// a shrink leaves beyond the new size stay allocated and are flagged as
// lying beyond the size (DA_FLAG_SAN on every replica), so that a client
// holding the map may still write them; a growth takes the flag off the
// blocks it brings inside.  When no client holds the map, the blocks
// from the new size to the allocated size are freed as well.  The
// ordinary truncation that follows sets the size itself.
#include <stdint.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/FlushFlagHold.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/MNodeToken.h"
#include "qx/tasking/MBXVFSParms.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SizeChange.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_TRUNC = 0x4B2F0040;
const unsigned HOOK_SAN_PHANTOM = 0x4B2F0041;

// An address that names disk space: not broken, a replica, not ditto.
bool realAddress(const fsDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

bool flagged(const fsDiskAddr &a)
{
  return (a.da[0].getFlags() & DA_FLAG_SAN) != 0;
}

// The beyond-size flag set (unmark 0) or taken off (unmark 1) on every
// replica; a marker word is never touched.  Whether the address changed.
bool markReplicas(fsDiskAddr &a, int unmark)
{
  if (unmark == 0 ? flagged(a) : !flagged(a))
    return false;
  for (int i = 0; i < a.nValidDiskAddrs; i++)
  {
    if (a.da[i].isMarker())
      continue;
    const uint32_t w = a.da[i].diskNum.get();
    a.da[i].diskNum.set(unmark == 0 ? (w | DA_FLAG_SAN) : (w & ~DA_FLAG_SAN));
  }
  return true;
}

int64_t lastBlockOf(int64_t size, int64_t bs)
{
  return size <= 0 ? -1 : (size - 1) / bs;
}

}  // namespace

Errno FSOperation::sanClearPhantom(OpenFile *ofP, int, int64_t start, int64_t len, int64_t curAllocSize,
                                   int64_t traceValue, int unmark)
{
  FileMetadata &m = ofP->metadata;
  const int64_t bs = m.getDataBytesPerFileBlock();
  if (bs <= 0 || start < 0 || len < 0 || len > INT64_MAX - start)
    return E_INVAL;
  m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
  const bool hyper = IB_sanHyperAllocated.get(m.inode.summaryBits) != 0;
  bool newlyFlagged = false;
  const unsigned asMetanode = mnodeStatusIs(ofP, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_PHANTOM, "sanClearPhantom start %lld len %lld alloc %lld value %lld unmark %d",
          static_cast<long long>(start), static_cast<long long>(len), static_cast<long long>(curAllocSize),
          static_cast<long long>(traceValue), unmark);
  FilePosition pos;
  pos.setPosition(start, ofP);
  int64_t remaining = len;
  while (remaining > 0)
  {
    int64_t piece = bs - pos.dataBlockOffset;
    if (piece > remaining)
      piece = remaining;
    const int64_t blockNum = pos.dataBlockNum;
    fsDiskAddr da;
    da.setNULL();
    da.nSubblocks = 0;
    Errno err = m.intendModifyIndirect(blockNum, asMetanode);
    if (err == E_OK)
      err = m.retrieveDataBlockDiskAddr(blockNum, nullptr, &da, nullptr, 0);
    if (err != E_OK)
      return err;
    const int64_t end = pos.offset + piece;
    pos.setPosition(end, ofP);
    remaining -= piece;
    if (!realAddress(da))
      continue;
    fsDiskAddr old = da;
    if (markReplicas(da, unmark) && unmark == 0)
      newlyFlagged = true;
    if (!hyper && newlyFlagged && IB_sanHyperAllocated.get(m.inode.summaryBits) == 0)
    {
      IB_sanHyperAllocated.set(m.inode.summaryBits, 1);
      m.setInodeDirtyAndVerify(1);
    }
    (void)m.setFileSizeIfBigger(end, lastBlockOf(end, bs), 1);
    err = m.updateDataBlockDiskAddr(blockNum, &old, da, 0, nullptr);
    if (err != E_OK)
      return err;
  }
  const int64_t rangeEnd = start + len < curAllocSize ? start + len : curAllocSize;
  (void)m.setFileSizeIfBigger(rangeEnd, lastBlockOf(rangeEnd, bs), 1);
  return E_OK;
}

Errno FSOperation::sanTruncFile(OpenFile *ofP, int flags, int64_t newFileSize, int64_t curAllocSize,
                                int clearBeyond)
{
  if (!(flags & (KOPEN_WRITE | KOPEN_APPEND)))
    return E_BADF;
  if (newFileSize < 0)
    return E_INVAL;
  FileMetadata &m = ofP->metadata;
  const int64_t size = m.getFileSize();
  // A target past the allocated size (a shrink of a file with trailing
  // holes that stays above its blocks) keeps every block: the SAN step
  // then works up to the allocated size only.
  if (newFileSize > curAllocSize)
    newFileSize = curAllocSize < 0 ? 0 : curAllocSize;
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_TRUNC, "sanTruncFile size %lld new %lld alloc %lld clearBeyond %d",
          static_cast<long long>(size), static_cast<long long>(newFileSize), static_cast<long long>(curAllocSize),
          clearBeyond);
  SizeChangeRange range;
  Errno err = range.lock(ofP, size < newFileSize ? size : newFileSize, ~0ULL);
  if (err != E_OK)
    return err;
  if (newFileSize == size && clearBeyond == 0)
  {
    m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
    return E_OK;
  }
  {
    FlushFlagHold flushFlag(ofP);
    err = flushFlag.take();
    if (err != E_OK)
      return err;
    m.setTimes(FileMetadata::ST_mtime | FileMetadata::ST_ctime, nullptr);
    if (newFileSize < size)
      err = sanClearPhantom(ofP, flags, newFileSize, size - newFileSize, curAllocSize, size, 0);
    else if (newFileSize > size)
      err = sanClearPhantom(ofP, flags, size, newFileSize - size, curAllocSize, size, 1);
    // The clear below takes the flag itself.
    flushFlag.drop();
    if (err != E_OK)
      return err;
  }
  if (clearBeyond == 1 && curAllocSize > newFileSize)
  {
    err = clearFile(ofP, flags, newFileSize, curAllocSize - newFileSize, 0, 1, 0);
    if (err != E_OK)
      return err;
  }
  if (flags & OPEN_SYNC)
    err = m.flushFile(0, WholeFileRange, nullptr, nullptr, nullptr);
  return err;
}
