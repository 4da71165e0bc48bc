// The online check's report of what a file's cached indirect blocks hold
// in memory only (FileMetadata::recordIncoreMetadata): the address of
// each cached block, and the pointers of a changed one, which may name
// blocks whose allocation has reached the map but not yet this file's
// blocks on disk.
#include "qx/fs/OpenFile.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"
#include "qx/lockmgr/ShHash/LkObj.h"

namespace {

void dropIndHold(indBlockDesc *ibdP)
{
  ibdP->mutex.acquire();
  ibdP->cacheObjReleM();
}

}  // namespace

Errno FileMetadata::recordIncoreMetadata(StripeGroup *sgP, Errno (*report)(StripeGroup *sgP, const fsDiskAddr &da))
{
  if (!isInodeValid())
    return E_OK;
  const StripeGroupDesc *d = sgP->getSGDescP();
  OpenFile *fP = ofP.get();
  acquireIndAccessFlag();
  fP->mutex.acquire();
  indBlockIterator it;
  it.ibReset(indBlockListP(), &indChangeCount);
  for (indBlockDesc *ibdP = it.ibNext(); ibdP != nullptr; ibdP = it.ibNext())
  {
    fP->mutex.release();
    // The inode's own entries are not a block of their own: the access
    // flag keeps the block map still while they are read.
    const bool pseudo = ibdP == pseudoIbdP.get();
    if (!pseudo)
    {
      ibdP->mutex.acquire();
      int got = lm_nl;
      Errno err = ibdP->lk.lock_pelix_m(ibdP, lm_lx, &got, 0, 0);
      ibdP->mutex.release();
      if (err != E_OK)
      {
        dropIndHold(ibdP);
        releaseIndAccessFlag();
        return err;
      }
      ibdP->indLockMode = got;
      if (ibdP->isAddrALLOC())
      {
        fsDiskAddr own = ibdP->assignedIndDA;
        own.nSubblocks = static_cast<uint8_t>(d->subblocksPerIndBlock);
        (void)report(sgP, own);
      }
    }
    const int level = ibdP->getIndLevel();
    const int replicas = level == 1 ? inode.maxDataReplicas : inode.maxMetadataReplicas;
    if (ibdP->bufferP.get() != nullptr && (pseudo || ibdP->isValid()) && replicas >= 1 &&
        replicas <= RepDiskAddr::MAX_REPLICAS && __atomic_load_n(&ibdP->indDirty, __ATOMIC_SEQ_CST) != 0)
    {
      const int n = indFanout(level);
      DiskAddrContainer dac;
      blockEntries(this, ibdP, &dac);
      for (int i = 0; i < n && (i + 1) * replicas <= dac.maxIndex; i++)
      {
        fsDiskAddr p;
        p.getFromArray(&dac, i, replicas);
        if (!p.isOK() || p.isDITTO())
          continue;
        int subblocks = d->subblocksPerIndBlock;
        if (level == 1)
        {
          const int64_t block = ibdP->getIndIndex() * indFanout(1) + i;
          subblocks = block == lastDataBlock && inode.lastBlockSubblocks != 0 ? inode.lastBlockSubblocks
                                                                               : subblocksPerFileBlock;
        }
        p.nSubblocks = static_cast<uint8_t>(subblocks);
        (void)report(sgP, p);
      }
    }
    if (!pseudo)
      releaseIndirectBlock(ibdP);
    dropIndHold(ibdP);
    fP->mutex.acquire();
  }
  fP->mutex.release();
  releaseIndAccessFlag();
  return E_OK;
}
