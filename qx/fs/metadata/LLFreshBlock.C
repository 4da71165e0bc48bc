// The first write of a block a metadata file has just been given
// (LLOpenFile::writeFreshBlock).
#include "qx/fs/metadata/LLOpenFile.h"

#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/BaseAllocMap.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

Errno LLOpenFile::writeFreshBlock(fsDiskAddr *daP, int nSectors, Buffer *bufP, int ioFlags, int64_t blockNum)
{
  Errno err = sgP->writeRepDAExt(*daP, nSectors, bufP, ioFlags, 0, inodeNum, blockNum);
  if (err != E_DISK_UNAVAIL)
    return err;
  // Some replica was not written.  Each is written on its own to learn
  // which: the block is new, so writing a replica twice changes nothing.
  fsDiskAddr kept, dropped;
  kept.nSubblocks = dropped.nSubblocks = daP->nSubblocks;
  for (int r = 0; r < daP->nValidDiskAddrs && r < RepDiskAddr::MAX_REPLICAS; r++)
  {
    RepDiskAddr one;
    one.append(daP->extract(r));
    const Errno e = sgP->writeRepDAExt(one, nSectors, bufP, ioFlags, 0, inodeNum, blockNum);
    if (e == E_OK)
      kept.append(daP->extract(r));
    else
      dropped.append(daP->extract(r));
  }
  TRACE_X(TRACE_fs, 1, 0x4C4C4642, "LLOpenFile::writeFreshBlock: inode %d snap %d block %lld: %d of %d replicas\n",
          inodeNum, snapId, static_cast<long long>(blockNum), kept.nValidDiskAddrs, daP->nValidDiskAddrs);
  if (kept.nValidDiskAddrs == 0)
    return E_DISK_UNAVAIL;
  if (dropped.nValidDiskAddrs > 0 && baseAllocP != nullptr)
    (void)baseAllocP->dealloc(dropped, 0, 0);
  *daP = kept;
  IB_illReplicated.set(inodeP->flagBits, 1);
  return E_OK;
}
