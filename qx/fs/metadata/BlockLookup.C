// Where a data block of a file lives: its slot in the level-1 indirect
// block (or the inode) read and classified, a ditto address followed to
// the file that holds the data when asked, every replica checked against
// the file system's disks, and the subblocks of the last block.
#include "qx/disk/fserrlog.h"
#include "qx/fs/metadata/BlockMapRoad.h"
#include "qx/fs/metadata/SnapCopyCalls.h"

namespace {

// An address from disk that names no disk of the file system can only
// come from a damaged block or inode: logged, and the lookup refused.
Errno refuseBadDiskAddr(StripeGroup *sg, DiskAddr96 a, int64_t blockNum, fsDiskAddr *daP)
{
  LogFSError(FSErrBadDiskAddr, sg->getFullName(), "d 2", &a, static_cast<int>(blockNum & 0x7FFFFFFF));
  daP->setNULL();
  daP->nSubblocks = 0;
  return E_VALIDATE;
}

// One entry of a slot in host order.  The lookup keeps the words in
// registers: a whole DiskAddr96 copied by value goes through the stack in
// pieces that the next reads cannot take straight from the stores.
struct SlotEntry
{
  uint32_t disk, hi, lo;

  bool is(const DiskAddr96 &m) const
  {
    return disk == m.diskNum.get() && hi == m.sectorHigh.get() && lo == m.sectorLow.get();
  }
  DiskAddr96 addr() const { return DiskAddr96(disk, (static_cast<uint64_t>(hi) << 32) | lo); }
};

inline SlotEntry slotEntryAt(const DiskAddrContainer &dac, int i)
{
  if (dac.diskAddrSize == 12)
  {
    const char *p = dac.startP + static_cast<ptrdiff_t>(i) * static_cast<ptrdiff_t>(sizeof(DiskAddr96));
    return SlotEntry{LoadBe32(p + offsetof(DiskAddr96, diskNum)), LoadBe32(p + offsetof(DiskAddr96, sectorHigh)),
                     LoadBe32(p + offsetof(DiskAddr96, sectorLow))};
  }
  const DiskAddr96 e = dac[i];
  return SlotEntry{e.diskNum.get(), e.sectorHigh.get(), e.sectorLow.get()};
}

}  // namespace

Errno FileMetadata::getDataBlockDiskAddr(indBlockDesc *ibdP, int64_t blockNum, uint32_t *resolveP,
                                         fsDiskAddr *daP, int32_t *limitP)
{
  OpenFile *fP = ofP.get();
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
    StripeGroup *sg = fP->sgP.get();
    const StripeGroupDesc *d = sg->getSGDescP();
    const bool pseudo = ibdP == pseudoIbdP.get();
    if (!(pseudo && blockNum >= dataPtrsPerInode))
    {
      const int32_t slot =
        static_cast<int32_t>(blockNum - ibdP->getIndIndex() * static_cast<int64_t>(dataBlocksPerIndirectBlock));
      // The slot lies in the block unless the caller passed the wrong one.
      const int fanout = pseudo ? dataPtrsPerInode : dataBlocksPerIndirectBlock;
      LOGASSERT_TEXT(slot >= 0 && slot < fanout, "ptrnum >= 0 && ptrnum < indFanout(INDLEV_LEAF)");
      const int reps = inode.maxDataReplicas;
      LOGASSERT_TEXT(reps <= RepDiskAddr::MAX_REPLICAS, "nDiskAddrs <= 2");
      // The entries of the block's data pointers bound the view: the same
      // limit as the block's entry count for every slot of the fan-out,
      // without a division per lookup.
      DiskAddrContainer dac;
      dac.init(dataOf(bufP) + IndirectBlock::headerLen, d->diskAddrSize, fanout * reps);
      // The slot is classified in locals and the result stored once: an
      // entry that is no marker is a replica; the markers are told apart
      // only when met.
      SlotEntry rep0{}, rep1{};
      int nRep = 0;
      bool sawBroken = false, sawDitto = false;
      for (int k = 0; k < reps; k++)
      {
        const SlotEntry e = slotEntryAt(dac, slot * reps + k);
        if (e.disk != 0xFFFFFFFFu ||
            (!e.is(realBrknDiskAddr96) && !e.is(realDittoDiskAddr96) && !e.is(realInvDiskAddr96)))
          (nRep++ == 0 ? rep0 : rep1) = e;
        else if (e.is(realBrknDiskAddr96))
          sawBroken = true;
        else if (e.is(realDittoDiskAddr96))
          sawDitto = true;
      }
      if (nRep > 0)
      {
        // A marker names no disk: the same refusal as a number out of
        // range.
        const uint32_t nDisks = static_cast<uint32_t>(d->nDiskDataItems);
        auto badDisk = [nDisks](const SlotEntry &e) {
          const uint32_t disk = e.disk & DA_DISK_MASK;
          return e.disk == 0xFFFFFFFFu || disk == 0 || disk > nDisks;
        };
        if (badDisk(rep0))
          return refuseBadDiskAddr(sg, rep0.addr(), blockNum, daP);
        daP->da[0] = rep0.addr();
        if (nRep > 1)
        {
          if (badDisk(rep1))
            return refuseBadDiskAddr(sg, rep1.addr(), blockNum, daP);
          daP->da[1] = rep1.addr();
        }
        daP->nValidDiskAddrs = static_cast<uint8_t>(nRep);
        // The last block may be a fragment.
        daP->nSubblocks = static_cast<uint8_t>(
          blockNum == __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST) && inode.lastBlockSubblocks != 0
            ? inode.lastBlockSubblocks
            : subblocksPerFileBlock);
      }
      else if (sawBroken)
        daP->setBroken();
      else if (sawDitto)
      {
        daP->setDITTO();
        wasDitto = true;
        if (resolveP == nullptr || *resolveP == 1)
        {
          err = snapCopyCalls.getSnapDataBlockDiskAddr(this, ibdP, blockNum, resolveP, daP, limitP);
          if (err != E_OK)
          {
            if (resolveP != nullptr)
              *resolveP = 1;
            return err;
          }
          resolved = true;
          // The address of the file that holds the data: checked as one
          // read here.
          if (!daP->isDITTO())
            for (int i = 0; i < daP->nValidDiskAddrs; i++)
            {
              const int disk = daP->da[i].getDiskNum();
              if (disk <= 0 || disk > d->nDiskDataItems)
                return refuseBadDiskAddr(sg, daP->da[i], blockNum, daP);
            }
          if (blockNum == __atomic_load_n(&lastDataBlock, __ATOMIC_SEQ_CST) && daP->isOK() && !daP->isDITTO() &&
              inode.lastBlockSubblocks != 0)
            daP->nSubblocks = inode.lastBlockSubblocks;
        }
      }
    }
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
