// The chain of indirect-block address updates that a node which is not a
// file's metanode queued for the metanode (FileMetadata's
// indirectUpdateChainP .. indirectUpdateChainTailP, under
// indirectUpdateMutex): chunks of up to 32 entries in the shared heap,
// linked head to tail.  An entry is unsynced while queued, shipped with
// the metanode flush version that makes it durable, then synced.
#ifndef QX_FS_METADATA_INDIRECTUPDATECHAIN_H
#define QX_FS_METADATA_INDIRECTUPDATECHAIN_H

#include <stdint.h>

#include "qx/fs/fsDiskAddr.h"
#include "qx/tasking/SXPtr.h"

struct IndirectUpdateEntry
{
  enum Status : uint8_t
  {
    unsynced = 0,
    shipped = 1,  // version: the flush version that must be passed
    synced = 2,   // durable on disk
  };
  int64_t blockNum;
  RepDiskAddr newAddr;
  uint8_t status;
  uint8_t rsvd[3];
  uint64_t version;

  int getStatus() const { return status; }
};

struct IndirectUpdateChunk
{
  static const int maxEntries = 32;
  int32_t count;
  SXPtr<IndirectUpdateChunk> nextP;
  IndirectUpdateEntry updates[maxEntries];

  // An empty chunk in the unpinned shared heap; null when there is no
  // memory.
  static IndirectUpdateChunk *alloc();
  static void free(IndirectUpdateChunk *chP);
};

#endif
