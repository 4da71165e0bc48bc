// One block of a direct write that goes through its descriptor (a hole
// given a block, a block with two replicas), from its preparation (the
// descriptor held, a new block assigned, the log's begin record forced)
// through the transfer to its end (the end record, the commit of a new
// block and the file's growth).  A pass holds several at once, so that
// their transfers are in flight together (OpenFileDirectIO.C).
#ifndef QX_FS_DIRECTWRITEBLOCK_H
#define QX_FS_DIRECTWRITEBLOCK_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"
#include "qx/fs/FSOperation.h"

class BufferDesc;

// The blocks of a pass prepared before their transfers start.
const int DirectWriteBatchBlocks = 8;

struct DirectWriteBlock
{
  FSOperation op;
  BufferDesc *bdP = nullptr;
  fsDiskAddr fsda;
  int64_t blockNum = 0;
  int64_t inBlock = 0;
  char *bufP = nullptr;
  uint32_t pass = 0;
  int32_t nSectors = 0;
  bool newBlock = false;
  bool endOwed = false;

  // A block of the pass, not yet prepared.
  void start(const fsDiskAddr &found, int64_t block, int64_t offsetInBlock, char *data, uint32_t bytes, int sectors)
  {
    bdP = nullptr;
    fsda = found;
    blockNum = block;
    inBlock = offsetInBlock;
    bufP = data;
    pass = bytes;
    nSectors = sectors;
    newBlock = endOwed = false;
  }

  // Where the transfer goes: the block's address at the pass's sector.
  RepDiskAddr target(int sectorSize) const
  {
    RepDiskAddr rda = fsda;
    rda.incSectorAddress(inBlock / sectorSize);
    return rda;
  }
};

#endif
