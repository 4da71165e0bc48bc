// The replica comparer of the check (BlockCompare.h).
#include "qx/pfsck/BlockCompare.h"

#include <string.h>

#include <algorithm>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/format/IndirectBlock.h"
#include "qx/fs/format/Inode.h"
#include "qx/fs/alloc/AllocSegment.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/fs/inodcksm.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/FsckBuffer.h"
#include "qx/stripe/StripeGroup.h"

namespace {

// The length words of an allocation segment and of an inode allocation
// segment.
uint32_t segLength(const char *segP)
{
  return AllocSegHeader::of(segP)->dataLen.get();
}

uint32_t iallocLength(const char *recP)
{
  return reinterpret_cast<const IAllocRecordHeader *>(recP)->length.get();
}

void setNoChecksum(char *dataP)
{
  StoreBe32(dataP + BlockCompare::IndChecksumOffset, BlockCompare::IndNoChecksum);
}

}  // namespace

int64_t BlockCompare::maxCacheSize(const StripeGroup *sgP)
{
  return sgP->sgDesc.fullBlockSize;
}

BlockCompare::BlockCompare(StripeGroup *sgP_, Errno *errP) : sgP(sgP_)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  fullBlockSize = d.fullBlockSize;
  sectorSize = d.sectorSize > 0 ? d.sectorSize : 512;
  sectorsPerSubblock = d.sectorsPerSubblock;
  subblockSize = sectorSize * sectorsPerSubblock;
  *errP = E_OK;
  if (fullBlockSize > 0)
  {
    refBufP = newFsckBuffer(fullBlockSize, btData);
    cmpBufP = newFsckBuffer(fullBlockSize, btData);
  }
  if (refBufP == nullptr || cmpBufP == nullptr)
    *errP = E_NOMEM;
}

BlockCompare::~BlockCompare()
{
  delete refBufP;
  delete cmpBufP;
}

// An allocation map file's segment size and count come from its pool's
// record (from format 901 on) or the descriptor (before); a pool record
// not in use has none.
void BlockCompare::setAllocMapValues(uint32_t ino)
{
  const StripeGroupDesc &d = sgP->sgDesc;
  segSize = 0;
  nSegments = 0;
  segsPerBlock = -1;
  isAllocMap = ino <= INT32_MAX && d.isAllocMapInode(static_cast<int32_t>(ino));
  if (!isAllocMap)
    return;
  if (d.curFmtVersion > 900)
  {
    for (int i = 0; d.poolDataP != nullptr && i < d.maxSGPoolItems; i++)
    {
      const SGPoolData &p = d.poolDataP[i];
      if (p.poolStatus == PoolNotInUse || p.allocMapInode != static_cast<int32_t>(ino))
        continue;
      segSize = p.bytesPerAllocSegment;
      nSegments = static_cast<int64_t>(p.nAllocRegions) * p.nSegmentsPerRegion;
      break;
    }
  }
  else
  {
    segSize = d.bytesPerAllocSegment;
    nSegments = static_cast<int64_t>(d.nAllocRegions) * d.nSegmentsPerRegion;
  }
  if (segSize < AllocSegHeaderLen || fileBlockSize <= 0 || nSegments < 0)
    return;
  // Records of a file lie in whole sectors, as the file's own open state
  // places them.
  const int recordSectors = (segSize + sectorSize - 1) / sectorSize;
  segsPerBlock = fileBlockSize / sectorSize / recordSectors;
}

void BlockCompare::newInode(uint32_t ino, int32_t snap, const Inode *inodeP)
{
  inodeNum = ino;
  snapId = snap;
  fileSize = static_cast<int64_t>(inodeP->fileSize.get());
  generation = inodeP->generation.get();
  blockSizeCode = IB_fblockSize.get(inodeP->flagBits);
  const int64_t bs = static_cast<int64_t>(subblockSize) << blockSizeCode;
  // A code naming a block larger than the file system's is damage: every
  // replica of such a file fails to compare.
  fileBlockSize = bs > 0 && bs <= fullBlockSize ? static_cast<int>(bs) : 0;
  isDir = (inodeP->mode.get() & 0xF000u) == 0x4000u;
  if (isDir && fileBlockSize > 0)
    dirLayout.init(&sgP->sgDesc, 1 << blockSizeCode);
  setAllocMapValues(ino);
  newBlock();
}

void BlockCompare::newBlock()
{
  refIdx = -1;
  mismatch = false;
}

int64_t BlockCompare::compareLength(int level, int64_t blockNum) const
{
  if (level > 0)
    return sgP->sgDesc.indirectBlockSize;
  if (blockNum < 0 || fileSize <= 0 || blockNum > fileSize / fileBlockSize)
    return 0;
  return std::min<int64_t>(fileBlockSize, fileSize - blockNum * fileBlockSize);
}

// The segments block blockNum of an allocation map file holds; -1 when the
// file has more blocks than its pool has segments.
int BlockCompare::segmentsInBlock(int64_t blockNum) const
{
  if (segsPerBlock <= 0 || blockNum < 0 || blockNum > nSegments / segsPerBlock)
    return -1;
  const int64_t first = blockNum * segsPerBlock;
  if (first > nSegments)
    return -1;
  return static_cast<int>(std::min<int64_t>(segsPerBlock, nSegments - first));
}

Errno BlockCompare::readReplica(const DiskAddr96 &da, int nSubblocks, Buffer *bufP, int *bytesP)
{
  const int64_t bytes = static_cast<int64_t>(nSubblocks) * subblockSize;
  if (nSubblocks <= 0 || bytes > fullBlockSize)
    return E_INVAL;
  *bytesP = static_cast<int>(bytes);
  return sgP->readDA(da, nSubblocks * sectorsPerSubblock, bufP, 0);
}

Errno BlockCompare::validateAllocSegments(const char *dataP, int nSegs) const
{
  for (int s = 0; s < nSegs; s++)
  {
    const char *segP = dataP + static_cast<int64_t>(s) * segSize;
    const AllocSegHeader *hP = AllocSegHeader::of(segP);
    if (hP->magic.get() != AllocSegMagic || hP->format.get() != AllocSegFormat ||
        hP->dataLen.get() > static_cast<uint32_t>(segSize))
      return E_VALIDATE;
  }
  return E_OK;
}

// What the replica must hold for this block; `bytes` were read.
Errno BlockCompare::validate(const char *dataP, int bytes, int level, int64_t blockNum) const
{
  const StripeGroupDesc &d = sgP->sgDesc;
  if (level > 0)
  {
    if (bytes < IndirectBlock::headerLen)
      return E_VALIDATE;
    const auto *h = reinterpret_cast<const IndirectBlock *>(dataP);
    if (h->ibInodeNum.get() != inodeNum || static_cast<int64_t>(h->ibBlockNum.get()) != blockNum ||
        h->ibLevel != level - 1)
      return E_VALIDATE;
    if (!genSame(h->ibGeneration.get(), generation) && inodeNum > INODENUM_ROOT_DIR)
      return E_VALIDATE;
    return E_OK;
  }
  if (isAllocMap)
  {
    const int c = segmentsInBlock(blockNum);
    if (c < 0 || static_cast<int64_t>(c) * segSize > bytes)
      return E_VALIDATE;
    return validateAllocSegments(dataP, c);
  }
  if (inodeNum == INODENUM_INODE_FILE)
  {
    if (d.inodeSize <= 0)
      return E_VALIDATE;
    InodeBlockValidateArgs a{d.inodeSize, std::min(d.inodesPerBlock, bytes / d.inodeSize)};
    return ValidateInodeBlock(dataP, &a);
  }
  if (isDir)
  {
    if (fileBlockSize <= 0)
      return E_VALIDATE;
    return ValidateDirBlock(dataP, const_cast<DirLayout *>(&dirLayout));
  }
  return E_OK;
}

bool BlockCompare::sameAsReference(const char *refP, const char *cmpP, int bytes, int level, int64_t blockNum,
                                   Errno *errP) const
{
  if (level == 0 && isAllocMap)
  {
    const int c = segmentsInBlock(blockNum);
    for (int s = 0; s < c; s++)
    {
      const int64_t off = static_cast<int64_t>(s) * segSize;
      if (memcmp(refP + off, cmpP + off, segLength(refP + off)) != 0)
        return false;
    }
    return true;
  }
  if (level == 0 && inodeNum == INODENUM_IALLOC_FILE)
  {
    const uint32_t n = std::max(iallocLength(refP), iallocLength(cmpP));
    if (n > static_cast<uint32_t>(bytes))
    {
      *errP = E_VALIDATE;
      return false;
    }
    return memcmp(refP, cmpP, n) == 0;
  }
  const int64_t n = compareLength(level, blockNum);
  if (n > bytes)
  {
    *errP = E_VALIDATE;
    return false;
  }
  return memcmp(refP, cmpP, static_cast<size_t>(n)) == 0;
}

int BlockCompare::compare(const DiskAddr96 &da, int nSubblocks, int level, int64_t blockNum, int repIdx,
                          Errno *errP)
{
  *errP = E_OK;
  LOGASSERT(level >= 0);
  if (refIdx >= 0 && mismatch)
    return 0;
  Errno err = fileBlockSize > 0 ? E_OK : E_VALIDATE;
  Buffer *bufP = refIdx < 0 ? refBufP : cmpBufP;
  int bytes = 0;
  if (err == E_OK)
    err = readReplica(da, nSubblocks, bufP, &bytes);
  if (err == E_OK)
    err = validate(dataOf(bufP), bytes, level, blockNum);
  if (err == E_OK && level > 0)
    setNoChecksum(dataOf(bufP));
  if (err == E_OK && refIdx < 0)
  {
    refIdx = repIdx;
    return 1;
  }
  if (err == E_OK && sameAsReference(dataOf(refBufP), dataOf(cmpBufP), bytes, level, blockNum, &err))
    return 1;
  *errP = err;
  mismatch = true;
  return 0;
}

Errno BlockCompare::setToReference(const DiskAddr96 &da, int nSubblocks, int level, int64_t, int)
{
  LOGASSERT(refIdx >= 0);
  const int64_t bytes = static_cast<int64_t>(nSubblocks) * subblockSize;
  if (nSubblocks <= 0 || bytes > fullBlockSize)
    return E_INVAL;
  if (level > 0)
    setNoChecksum(dataOf(refBufP));
  return sgP->writeDA(da, nSubblocks * sectorsPerSubblock, refBufP, 0);
}
