// The chain of indirect-block address updates that a node which is not a
// file's metanode queued for the metanode (FileMetadata's
// indirectUpdateChainP .. indirectUpdateChainTailP, under
// indirectUpdateMutex): chunks of up to 32 entries in the shared heap,
// linked head to tail.  An entry is unsynced while queued, shipped with
// the metanode flush version that makes it durable, then synced.
#ifndef QX_FS_METADATA_INDIRECTUPDATECHAIN_H
#define QX_FS_METADATA_INDIRECTUPDATECHAIN_H

#include <stddef.h>
#include <stdint.h>

#include "qx/disk/fsDiskAddr.h"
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
  uint8_t nSubblocks;  // of the new address
  uint8_t status;
  uint8_t rsvd[2];
  uint64_t version;

  int getStatus() const { return status; }
  fsDiskAddr fullAddr() const
  {
    fsDiskAddr a;
    static_cast<RepDiskAddr &>(a) = newAddr;
    a.nSubblocks = nSubblocks;
    return a;
  }
};

static_assert(sizeof(IndirectUpdateEntry) == 48);
static_assert(offsetof(IndirectUpdateEntry, nSubblocks) == 36);
static_assert(offsetof(IndirectUpdateEntry, status) == 37);
static_assert(offsetof(IndirectUpdateEntry, version) == 40);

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
