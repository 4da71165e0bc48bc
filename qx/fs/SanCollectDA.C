// The extents of a SAN client's locked block map (FileMetadata::collectDA):
// one per file block, each naming the disk and the place of the block's
// first replica.  The whole file is written back and dropped from the
// cache first, so that the client reads on the disks what any node wrote;
// holes are allocated when the client means to write them.
#include <string.h>

#include "qx/fs/BufferDesc.h"
#include "qx/fs/FSOperation.h"
#include "qx/fs/MNodeToken.h"
#include "qx/fs/NewSpaceInMemory.h"
#include "qx/fs/OpenFile.h"
#include "qx/fs/SanMapInfo.h"
#include "qx/fs/SizeChange.h"
#include "qx/fs/alloc/AllocWithChange.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/FlushOptions.h"
#include "qx/tasking/Trace.h"

namespace {

const unsigned HOOK_SAN_COLLECT = 0x4B2F0076;
// An address with this flag (a phantom block) may not be handed out.
const Errno E_SAN_BLOCK_REFUSED = 711;
// The write-backs around the walk: the cached blocks written and
// dropped under the caller's flush flag; the second one skips the inode
// when the size is synched already.
const int SAN_FLUSH_BEFORE = FLUSH_DISCARD | FLUSH_HAVE_FLAG;
const int SAN_FLUSH_AFTER = FLUSH_DISCARD | FLUSH_HAVE_FLAG | FLUSH_SKIP_INODE_IF_SYNCHED;
const int SAN_OSNODE_REFRESH = 40;

bool allocated(const fsDiskAddr &a)
{
  return a.isOK() && !a.isDITTO();
}

// The disk index of an address's first replica: its disk number - 1 as
// a signed 16-bit value.
int32_t diskIndexOf(const fsDiskAddr &a)
{
  return static_cast<int16_t>(static_cast<uint16_t>(a.da[0].getDiskNum() - 1));
}

void fillExtent(uint32_t form, const fsDiskAddr *aP, int64_t offset, int64_t length, int64_t sectorSize,
                uint32_t kind, char *extentP)
{
  if (form == FS_EXTENT_SIMPLE)
  {
    FSEXTENT_SIMPLE e;
    memset(&e, 0, sizeof e);
    e.diskIndex = diskIndexOf(*aP);
    e.sector = aP->da[0].getSector();
    e.length512 = length / 512;
    memcpy(extentP, &e, sizeof e);
    return;
  }
  FSEXTENT_CANONICAL e;
  memset(&e, 0, sizeof e);
  e.fileOffset = offset;
  e.length = length;
  e.kind = kind;
  if (aP != nullptr)
  {
    e.diskByte = sectorSize * static_cast<int64_t>(aP->da[0].getSector());
    e.diskIndex = diskIndexOf(*aP);
  }
  memcpy(extentP, &e, sizeof e);
}

}  // namespace

Errno FileMetadata::collectBlockDA(int64_t blockNum, int64_t *lengthP, int64_t sectorSize, unsigned allocate,
                                   uint32_t form, char *extentP)
{
  const int64_t length = *lengthP;
  OpenFile *fP = ofP.get();
  const int64_t offset = blockNum * getDataBytesPerFileBlock();
  fsDiskAddr a;
  a.setNULL();
  a.nSubblocks = 0;
  Errno err = retrieveDataBlockDiskAddr(blockNum, nullptr, &a, nullptr, 0);
  if (err != E_OK)
  {
    if (form == FS_EXTENT_SIMPLE)
      return err;
    fillExtent(form, nullptr, offset, length, sectorSize, FS_EXTENT_LOOKUP_FAILED, extentP);
    return E_OK;
  }
  if (allocated(a))
  {
    if (form == FS_EXTENT_CANONICAL && a.da[0].isPhantom())
      return E_SAN_BLOCK_REFUSED;
    fillExtent(form, &a, offset, length, sectorSize, FS_EXTENT_ALLOCATED, extentP);
    return E_OK;
  }
  if (!allocate)
  {
    if (form == FS_EXTENT_SIMPLE)
      return E_HOLE;
    fillExtent(form, nullptr, offset, length, sectorSize, FS_EXTENT_HOLE, extentP);
    return E_OK;
  }
  const unsigned asMetanode = mnodeStatusIs(fP, MN_ACTIVE | MN_BECOMING) ? 1 : 0;
  err = intendModifyIndirect(blockNum, asMetanode);
  if (err != E_OK)
    return err;
  FilePosition pos;
  pos.setPosition(offset, fP);
  fsDiskAddr na;
  err = allocDataBlock(getSubblocksPerFileBlock(), &na, takesNewSpaceInMemory(fP->sgP.get(), fP));
  if (err != E_OK)
    return err;
  (void)setFileSizeIfBigger(offset + getDataBytesPerFileBlock(), blockNum, 1);
  AllocWithChange alloc;
  err = updateDataBlockDiskAddr(blockNum, nullptr, na, 0, nullptr, nullptr, &alloc);
  if (err != E_OK)
    return err;
  setTimes(ST_mtime | ST_ctime, nullptr);
  if (na.da[0].isPhantom())
    return E_SAN_BLOCK_REFUSED;
  // The extent describes the whole new block.
  *lengthP = getDataBytesPerFileBlock();
  fillExtent(form, &na, offset, *lengthP, sectorSize, FS_EXTENT_ALLOCATED, extentP);
  return E_OK;
}

Errno FileMetadata::collectDA(FSOperation *, int64_t first, int64_t last, int64_t blockSize, int64_t sectorSize,
                              unsigned allocate, uint32_t form, uint32_t extSize, int64_t *bytesP, char *extentsP)
{
  OpenFile *fP = ofP.get();
  if (blockSize <= 0 || sectorSize <= 0 || sanExtentSize(form) != extSize || (first > last && last != first - 1))
    return E_INVAL;
  // Flags written to the inode on disk behind this node's back (another
  // node's record update) are taken in before the map is made.
  Errno err = inodeDAm.outOfBandUpdate != 0 ? refreshInodeFlags(nullptr) : E_OK;
  if (err != E_OK)
    return err;
  err = fP->AcquireFlushFlag(0, 0);
  if (err != E_OK)
    return err;
  int64_t maxBlock = getLastDataBlock();
  err = fP->CheckBufferAddrs(&maxBlock);
  if (err != E_OK)
  {
    fP->ReleaseFlushFlag(0);
    return err;
  }
  // The outcome of the write-back does not stop the map: the client
  // reads what the disks hold.
  (void)flushFile(SAN_FLUSH_BEFORE, WholeFileRange, nullptr, nullptr, nullptr);
  refreshKernelInode(fP, SAN_OSNODE_REFRESH);
  bool flagHeld = allocate != 0;
  if (!flagHeld)
    fP->ReleaseFlushFlag(0);
  const int64_t subblockSize = getDataBytesPerFileBlock() / getSubblocksPerFileBlock();
  int64_t bytes = 0;
  for (int64_t b = first; err == E_OK && b <= last; b++)
  {
    // The file's last block while it is a partial fragment covers only
    // its subblocks.
    int64_t length = blockSize;
    const int frag = getLastBlockSubblocks();
    if (b == getLastDataBlock() && frag != 0 && frag < getSubblocksPerFileBlock())
      length = frag * subblockSize;
    err = collectBlockDA(b, &length, sectorSize, allocate, form, extentsP + (b - first) * extSize);
    if (err == E_OK)
      bytes += length;
  }
  if (flagHeld)
  {
    if (err == E_OK)
    {
      (void)flushFile(SAN_FLUSH_AFTER, WholeFileRange, nullptr, nullptr, nullptr);
      refreshKernelInode(fP, SAN_OSNODE_REFRESH);
    }
    fP->ReleaseFlushFlag(0);
  }
  TRACE_X(TRACE_fluxar, 3, HOOK_SAN_COLLECT, "collectDA: inode %u blocks %lld..%lld form %u allocate %u, err %d",
          fP->getInodeNum(), static_cast<long long>(first), static_cast<long long>(last), form, allocate, err);
  if (err == E_OK)
    *bytesP = bytes;
  return err;
}
