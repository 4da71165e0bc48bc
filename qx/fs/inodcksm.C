// Inode checksums and the metadata validators (inodcksm.h, Inode.h).  They
// run on every inode and every block of the inode file read from disk: one
// pass over the words, no allocation.
#include "qx/fs/inodcksm.h"

#include "qx/classes/basic/Checksum.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/fs/DirBlockHeader.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/stripe/StripeGroup.h"

Errno Inode::validateInode(const char *dataP, void *inodeSizeArg)
{
  int size = static_cast<int>(reinterpret_cast<intptr_t>(inodeSizeArg));
  uint32_t stored = LoadBe32(dataP + checksumOffset);
  if (stored == NoChecksumWord || stored == CalcChecksum(dataP, size, checksumOffset))
    return E_OK;
  return E_VALIDATE;
}

void Inode::seal(char *imageP, int size)
{
  StoreBe32(imageP + checksumOffset, CalcChecksum(imageP, size, checksumOffset));
}

void Inode::sealUnchecked(char *imageP)
{
  StoreBe32(imageP + checksumOffset, NoChecksumWord);
}

void Inode::reseal(char *imageP, int size)
{
  if (LoadBe32(imageP + checksumOffset) != NoChecksumWord)
    seal(imageP, size);
}

int Inode::getHeaderLen(const StripeGroupDesc *sgDescP)
{
  return sgDescP->diskAddrSize == 12 ? headerLen96 : headerLen48;
}

int Inode::getHeaderLen(const StripeGroup *sgP)
{
  return getHeaderLen(sgP->getSGDescP());
}

char *Inode::getVar(const StripeGroupDesc *sgDescP)
{
  return reinterpret_cast<char *>(this) + getHeaderLen(sgDescP);
}

char *Inode::getVar(const StripeGroup *sgP)
{
  return getVar(sgP->getSGDescP());
}

const char *Inode::getVar(const StripeGroupDesc *sgDescP) const
{
  return reinterpret_cast<const char *>(this) + getHeaderLen(sgDescP);
}

const char *Inode::getVar(const StripeGroup *sgP) const
{
  return getVar(sgP->getSGDescP());
}

[[nodiscard]] Errno ValidateInodeBlock(const char *dataP, void *argP)
{
  const auto *a = static_cast<const InodeBlockValidateArgs *>(argP);
  void *sizeArg = reinterpret_cast<void *>(static_cast<intptr_t>(a->inodeSize));
  for (int i = 0; i < a->nInodes; i++)
  {
    Errno err = Inode::validateInode(dataP + static_cast<intptr_t>(i) * a->inodeSize, sizeArg);
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

namespace {

// An address entry of a block read from disk: one of the three markers, or
// a run of nSectors sectors that a disk of the file system holds.
bool entryNamesARun(const StripeGroupDesc *d, const DiskAddr96 &a, int64_t nSectors)
{
  if (a.isMarker())
    return a == realInvDiskAddr96 || a == realBrknDiskAddr96 || a == realDittoDiskAddr96;
  return d->diskHoldsRun(a, nSectors);
}

}  // namespace

[[nodiscard]] Errno ValidateIndirectBlock(const char *dataP, void *argP)
{
  const auto *a = static_cast<const IndBlockValidateArgs *>(argP);
  const auto *ib = reinterpret_cast<const IndirectBlock *>(dataP);
  const StripeGroupDesc *d = a->sgDescP;
  LOGASSERT_TEXT(d != nullptr, "sgDescP != NULL");
  if (ib->magic.get() != IndBlockMagic)
    return E_VALIDATE;
  const uint32_t sum = ib->checksum.get();
  if (sum != NoChecksumWord && sum != CalcChecksum(dataP, d->indirectBlockSize, offsetof(IndirectBlock, checksum)))
    return E_VALIDATE;
  if (ib->ibInodeNum.get() != a->inodeNum)
    return E_VALIDATE;
  if (!genSame(ib->ibGeneration.get(), a->generation.get()))
    return E_VALIDATE;
  if (ib->ibBlockNum.get() != static_cast<uint64_t>(a->blockNum))
    return E_VALIDATE;
  if (ib->ibLevel != a->level - 1)
    return E_VALIDATE;
  // What an entry points at: a data block, of which at least a subblock,
  // or a whole indirect block of the level below.
  const int64_t pointee = a->level == 1 ? d->getSectorsPerSubblock() : d->getSectorsPerIndBlock();
  DiskAddrContainer entries;
  entries.init(const_cast<IndirectBlock *>(ib), d);
  for (int i = 0; i <= entries.maxIndex; i++)
    if (!entryNamesARun(d, entries[i], pointee))
      return E_VALIDATE;
  return E_OK;
}

[[nodiscard]] Errno ValidateDirBlock(const char *dataP, void *argP)
{
  const auto *h = reinterpret_cast<const DirBlockHeader *>(dataP);
  if (h->magic.get() != DirBlockMagic)
    return E_VALIDATE;
  const auto *dl = static_cast<const DirLayout *>(argP);
  if (dl == nullptr)
    return E_OK;
  int size = h->size.get();
  int hashTabRef = h->hashTabRef.get();
  int freeListHead = h->freeListHead.get();
  // The size counts alignment units but is held against the block size in
  // bytes: a loose bound, kept as the format has always checked it.
  if (size > dl->dirBlockSize)
    return E_VALIDATE;
  // The header rounded up to whole alignment units.
  int hdr = ((dl->alignment + 31) & dl->alignMask) >> dl->alignShift;
  if (hashTabRef <= hdr)
    return E_VALIDATE;
  int hashUnits = (h->nHashTabEntries.get() << dl->hashTabType) >> dl->alignShift;
  if (hashUnits + hashTabRef > size)
    return E_VALIDATE;
  // No more entries than the smallest entry fits between header and table.
  int fixed = dl->deType == DirEntryInodeNum32 ? 10 : 14;
  int minEntry = fixed > dl->alignment ? (dl->alignment + fixed) & dl->alignMask : dl->alignment;
  if (h->nEntries.get() > ((hashTabRef - hdr) << dl->alignShift) / minEntry)
    return E_VALIDATE;
  if (freeListHead != 0 && (freeListHead < hdr || freeListHead >= hashTabRef))
    return E_VALIDATE;
  return E_OK;
}

ValidatorKind validatorKind(MetadataValidator v)
{
  if (v == Inode::validateInode)
    return vkInode;
  if (v == ValidateIndirectBlock)
    return vkIndirectBlock;
  if (v == ValidateDirBlock)
    return vkDirBlock;
  // The allocation segment, inode allocation segment and fileset metadata
  // validators join this table with their owners.
  return vkOther;
}
