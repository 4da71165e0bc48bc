// The allocated size of a file (FileMetadata::sanRetrieveAllocSize): the
// bytes its blocks cover, which exceeds its size where blocks were
// allocated ahead of it for SAN clients (hyper-allocated blocks, their
// first replica flagged, the file's inode flagged).  The walk past the
// last data block is bounded; a failed lookup only ends it.
#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/tasking/Trace.h"

namespace {

const int64_t SanWalkBlocks = 0x100000;
const unsigned HOOK_SAN_ALLOC_SIZE = 0x4B2F0030;

bool allocated(const fsDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

}  // namespace

int64_t FileMetadata::sanRetrieveAllocSize(FSOperation *)
{
  int64_t last = getLastDataBlock();
  if (IB_sanHyperAllocated.get(inode.summaryBits) != 0 && last < INT64_MAX - SanWalkBlocks - 1)
  {
    int broken = 0;
    for (int64_t b = last + 1; b <= getLastDataBlock() + 1 + SanWalkBlocks; b++)
    {
      fsDiskAddr a;
      a.setNULL();
      a.nSubblocks = 0;
      uint32_t resolve = 0;
      if (retrieveDataBlockDiskAddr(b, &resolve, &a, nullptr, 0) != E_OK)
        break;
      if (a.isBroken())
      {
        broken++;
        continue;
      }
      if (!allocated(a))
        break;
      if ((a.da[0].getFlags() & DA_FLAG_SAN) != 0)
        last = b;
    }
    TRACE_X(TRACE_fluxar, 4, HOOK_SAN_ALLOC_SIZE, "sanRetrieveAllocSize last %lld, %d broken passed over",
            static_cast<long long>(last), broken);
  }
  // The inode counts every copy of a full block; the allocated size is
  // what one copy of the file covers.
  const int replicas = getCurrentDataReplicas() > 1 ? getCurrentDataReplicas() : 1;
  const int64_t fullBlocks = inode.nFullBlocks / replicas;
  if (last < fullBlocks - 1)
  {
    last = fullBlocks - 1;
    if (IB_sanHyperAllocated.get(inode.summaryBits) == 0)
    {
      IB_sanHyperAllocated.set(inode.summaryBits, 1);
      setInodeDirty();
    }
  }
  // A last data block that is a partial fragment covers its subblocks
  // only; a block past it (allocated ahead) is whole.
  const int spb = getSubblocksPerFileBlock();
  const int64_t bpb = getDataBytesPerFileBlock();
  const int64_t fragment = spb > 0 ? getLastBlockSubblocks() % spb : 0;
  if (fragment != 0 && last == getLastDataBlock())
    return last * bpb + fragment * (bpb / spb);
  return (last + 1) * bpb;
}
