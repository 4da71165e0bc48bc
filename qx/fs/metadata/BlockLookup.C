// Where a data block of a file lives: its slot in the level-1 indirect
// block (or the inode) read and classified, a ditto address followed to
// the file that holds the data when asked, every replica checked against
// the file system's disks, and the subblocks of the last block.
#include "qx/fs/fserrlog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/metadataWriteStandIn.h"

Errno FileMetadata::getDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                         fsDiskAddr *daP, int32_t *limitP)
{
  OpenFile *fP = ofP.get();
  StripeGroup *sg = fP->sgP.get();
  const StripeGroupDesc *d = sg->getSGDescP();
  LOGASSERT_TEXT(isInodeValid(), "ofP->isInodeValid()");
  daP->setNULL();
  daP->nSubblocks = 0;
  bool wasDitto = false;
  bool resolved = false;
  Errno err = E_OK;
  if (ibdP != nullptr)
  {
    LOGASSERT_TEXT(ibdP->isValid(), "ibdP->isValid()");
    Buffer *bufP = ibdP->bufferP.get();
    LOGASSERT_TEXT(bufP != nullptr, "ibdP->bufferP != NULL");
    const bool pseudo = ibdP == pseudoIbdP.get();
    if (!(pseudo && blockNum >= dataPtrsPerInode))
    {
      const int32_t slot =
        static_cast<int32_t>(blockNum - ibdP->getIndIndex() * static_cast<int64_t>(dataBlocksPerIndirectBlock));
      // The slot lies in the block unless the caller passed the wrong one.
      const int fanout = pseudo ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
      LOGASSERT_TEXT(slot >= 0 && slot < fanout, "ptrnum >= 0 && ptrnum < indFanout(INDLEV_LEAF)");
      // The entries of the block's data pointers bound the view: the same
      // limit as the block's entry count for every slot of the fan-out,
      // without a division per lookup.
      DiskAddrContainer dac;
      dac.init(dataOf(bufP) + IndirectBlock::headerLen, d->diskAddrSize, fanout * inode.maxDataReplicas);
      daP->getFromArray(&dac, slot, inode.maxDataReplicas);
      daP->nSubblocks = static_cast<uint8_t>(daP->isOK() && !daP->isDITTO() ? subblocksPerFileBlock : 0);
      if (daP->isDITTO())
      {
        wasDitto = true;
        if (resolveP == nullptr || *resolveP == 1)
        {
          err = metadataWriteStandIn.getSnapDataBlockDiskAddr(this, ibdP, blockNum, resolveP, daP, limitP);
          if (err != E_OK)
          {
            if (resolveP != nullptr)
              *resolveP = 1;
            return err;
          }
          resolved = true;
        }
      }
    }
    if (!daP->isDITTO())
    {
      // An address from disk that names no disk of the file system can
      // only come from a damaged block or inode.
      for (int i = 0; i < daP->nValidDiskAddrs; i++)
      {
        const int disk = daP->da[i].getDiskNum();
        if (disk <= 0 || disk > d->nDiskDataItems)
        {
          DiskAddr96 a = daP->da[i];
          LogFSError(FSErrBadDiskAddr, sg->getFullName(), "d 2", &a, static_cast<int>(blockNum & 0x7FFFFFFF));
          daP->setNULL();
          daP->nSubblocks = 0;
          return E_VALIDATE;
        }
      }
    }
    if (blockNum == __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST) && daP->isOK() && !daP->isDITTO() &&
        inode.lastBlockSubblocks != 0)
      daP->nSubblocks = inode.lastBlockSubblocks;
  }
  if (resolveP != nullptr)
    *resolveP = wasDitto ? 1 : 0;
  if (limitP != nullptr && !resolved)
    *limitP = fP->getSnapId();
  return err;
}

Errno FileMetadata::retrieveDataBlockDiskAddr(int64_t blockNum, uint32_t *resolveP, fsDiskAddr *daP,
                                              int32_t *limitP, int accessFlags)
{
  indBlockDesc *ibdP = nullptr;
  Errno err = accessIndirectBlock(blockNum, accessFlags | 1, &ibdP);
  if (err == E_OK)
  {
    if (daP != nullptr)
      err = getDataBlockDiskAddr(ibdP, blockNum, resolveP, daP, limitP);
    releaseIndirectBlock(ibdP);
  }
  else if (err == E_HOLE)
  {
    if (daP != nullptr)
    {
      daP->setNULL();
      daP->nSubblocks = 0;
    }
    if (limitP != nullptr)
      *limitP = ofP->getSnapId();
    err = E_OK;
  }
  return err;
}

int FileMetadata::isIndBlockPossiblyNotAllocated(int64_t blockNum)
{
  indBlockDesc *ibdP = nullptr;
  if (getIndirectDescriptor(1, blockNum / dataBlocksPerIndirectBlock, 0, &ibdP, nullptr) != E_OK ||
      ibdP == nullptr)
    return 1;
  const int answer = ibdP->isValid() && ibdP->isAddrALLOC() ? 0 : 1;
  ibdP->unlockInd();
  return answer;
}
