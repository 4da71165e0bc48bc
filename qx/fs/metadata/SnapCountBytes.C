// The bytes a snapshot's copy of a file holds of its own, for the list of
// snapshots with their use.
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Trace.h"

namespace {

// The data bytes the level-1 (or pseudo-indirect) block ibdP names, its
// buffer valid: a whole block for every address of its own, times its
// replicas.
int64_t ownDataBytes(FileMetadata *m, indBlockDesc *ibdP)
{
  DiskAddrContainer dac;
  blockEntries(m, ibdP, &dac);
  const bool pseudo = ibdP == m->pseudoIbdP.get();
  const int n = pseudo ? m->dataPtrsPerInode : m->dataBlocksPerIndirectBlock;
  const int64_t first = pseudo ? 0 : ibdP->getIndIndex() * m->dataBlocksPerIndirectBlock;
  int64_t bytes = 0;
  for (int i = 0; i < n && first + i <= m->getLastDataBlock(); i++)
  {
    fsDiskAddr da;
    da.getFromArray(&dac, i, m->inode.maxDataReplicas);
    if (da.isOK() && !da.isDITTO())
      bytes += static_cast<int64_t>(da.nValidDiskAddrs) * m->getDataBytesPerFileBlock();
  }
  return bytes;
}

}  // namespace

Errno FileMetadata::CountSnapshotFileBytes(int64_t *dataP, int64_t *indP)
{
  const StripeGroupDesc *d = ofP->sgP.get()->getSGDescP();
  const int64_t indBytes = d->indirectBlockSize;
  int64_t data = 0, ind = 0;
  Errno err = E_OK;
  for (int level = 1; err == E_OK && level <= getIndirectionLevel(); level++)
  {
    int64_t next = 0;
    for (;;)
    {
      indBlockDesc *ibdP = nullptr;
      err = accessNextIndBlock(level, next, 1, &ibdP);
      if (err != E_OK || ibdP == nullptr)
        break;
      next = ibdP->getIndIndex() + 1;
      if (ibdP->isAddrALLOC())
        ind += static_cast<int64_t>(ibdP->assignedIndDA.nValidDiskAddrs) * indBytes;
      if (level == 1)
      {
        err = makeIndBufferValid(ibdP);
        if (err == E_OK && ibdP->bufferP.get() != nullptr)
          data += ownDataBytes(this, ibdP);
      }
      releaseIndirectBlock(ibdP);
      if (err != E_OK)
        break;
    }
  }
  // The last block holds only the subblocks of its fragment.
  const int lastSubblocks = getLastBlockSubblocks();
  if (err == E_OK && data > 0 && lastSubblocks != 0 && lastSubblocks < subblocksPerFileBlock)
  {
    fsDiskAddr da;
    uint32_t resolve = 0;
    err = retrieveDataBlockDiskAddr(lastDataBlock, &resolve, &da, nullptr, 0);
    if (err == E_OK && da.isOK() && !da.isDITTO())
      data -= static_cast<int64_t>(subblocksPerFileBlock - lastSubblocks) *
              (getDataBytesPerFileBlock() / subblocksPerFileBlock) * da.nValidDiskAddrs;
  }
  TRACE_X(TRACE_fs, 2, 0x7B140050, "CountSnapshotFileBytes: inode %lld snap %d data %lld ind %lld err %d\n",
          static_cast<long long>(ofP->getInodeNum()), ofP->getSnapId(), static_cast<long long>(data),
          static_cast<long long>(ind), err);
  if (err != E_OK)
    return err;
  *dataP += data;
  *indP += ind;
  return E_OK;
}
