// The file attribute record's bytes and the arithmetic of file blocks
// (FileAttrRecord.h, FileMetadata.h); no daemon state, so built wherever
// the record or a block size code is read.
#include <string.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/metadata/FileAttrRecord.h"
#include "qx/fs/metadata/FileMetadata.h"

namespace {

const uint32_t nsecPerSec = 1000000000u;

}  // namespace

Errno GetFblockSize(int subblocks, int *codeP)
{
  for (int i = 0; i < MAX_FILE_BLOCK_SIZES; i++)
    if (subblocks == (1 << i))
    {
      *codeP = i;
      return E_OK;
    }
  return E_INVAL;
}

Errno encodeIattr(const kova_iattr &r, char *bufP, int len)
{
  if (bufP == nullptr || len < IATTR_RECLEN)
    return E_INVAL;
  // The record has no padding (its offsets are checked where it is
  // defined), so its bytes in host order are the format.
  memcpy(bufP, &r, sizeof r);
  return E_OK;
}

Errno decodeIattr(const char *bufP, int len, kova_iattr *rP)
{
  if (bufP == nullptr || len < IATTR_RECLEN)
    return E_INVAL;
  kova_iattr r;
  memcpy(&r, bufP, sizeof r);
  if (r.ia_recversion != IATTR_RECVERSION || r.ia_reclength != static_cast<uint32_t>(IATTR_RECLEN))
    return E_INVAL;
  if (r.ia_atime.tv_nsec >= nsecPerSec || r.ia_mtime.tv_nsec >= nsecPerSec || r.ia_ctime.tv_nsec >= nsecPerSec)
    return E_INVAL;
  if ((r.ia_flags & ~IA_allFlags) != 0)
    return E_INVAL;
  *rP = r;
  return E_OK;
}

int64_t iattrFileSize(const kova_iattr &r)
{
  int64_t size = 0;
  memcpy(&size, reinterpret_cast<const char *>(&r) + IATTR_SIZE_OFFSET, sizeof size);
  return size;
}

int eofOffsetOf(int64_t fileSize, int64_t lastBlock, int blockBytes, int64_t blockNum, int64_t allocSize,
                unsigned useAllocSize)
{
  LOGASSERT_TEXT(blockBytes > 0, "dataBytesPerFileBlock > 0");
  int64_t size = fileSize;
  if (useAllocSize == 1)
  {
    LOGASSERT_TEXT(allocSize >= fileSize, "allocSize >= fsize");
    size = allocSize;
    lastBlock = size == 0 ? -1 : (size - 1) / blockBytes;
  }
  if (lastBlock < blockNum)
    return 0;
  if (lastBlock == blockNum)
    return static_cast<int>(size - blockNum * blockBytes);
  return blockBytes;
}

