// One data block address change queued for the file's metanode: the block,
// its new address with its subblock count, and two words kept 0.  The
// metanode applies a run of them with updateDataBlockDiskAddrBatch.
#ifndef QX_FS_METADATA_INDIRECTUPDATE_H
#define QX_FS_METADATA_INDIRECTUPDATE_H

#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"

struct IndirectUpdate
{
  int64_t blockNum;
  fsDiskAddr newAddr;
  uint32_t rsvd1 = 0;
  uint32_t rsvd2 = 0;
};

#endif
