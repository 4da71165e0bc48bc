// The fetch request's thread names and the widening of a read fetch.
#include "qx/fs/fetch-vfs/BufferReq.h"

int BufferReqThreadName(uint32_t reqType)
{
  switch (reqType)
  {
    case brFileBlockRead:
      return 204;
    case brFileBlockRandomRead:
      return 230;
    case brFileBlockWrite:
      return 205;
    case brFileBlockRandomWrite:
      return 231;
    case brDirBlockRead:
      return 206;
    case brSymlinkBlockRead:
      return 207;
    case brAclBlock:
      return 208;
    case brXattrBlock:
      return 209;
    default:
      return 34;
  }
}

void WidenReadFetch(FetchRange *rP, int64_t block, int32_t blockSize, int64_t lastDataBlock, int64_t fileSize,
                    bool dsAgent, bool sequentialReader)
{
  if (rP->blockOffset == 0 && rP->nBytes == blockSize)
    return;
  bool whole = dsAgent;
  if (!whole && sequentialReader)
  {
    if (block != lastDataBlock || rP->blockOffset != 0)
      whole = true;
    else
    {
      int32_t tail = static_cast<int32_t>(fileSize % blockSize);
      if (tail > rP->nBytes)
        rP->nBytes = tail;
      rP->validFlags |= 0x10;
    }
  }
  if (whole)
  {
    rP->blockOffset = 0;
    rP->nBytes = blockSize;
    rP->fileOffset = block * blockSize;
  }
}
