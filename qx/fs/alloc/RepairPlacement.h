// The placement decision of a repair for one replicated address: which
// replicas stay, which go, which are added and where.  No I/O on the block
// itself: the caller copies the data to copyDA, commits newDA, frees
// freeDA, and gives allocDA back when it does not commit.
#ifndef QX_FS_ALLOC_REPAIRPLACEMENT_H
#define QX_FS_ALLOC_REPAIRPLACEMENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/RepairResult.h"
#include "qx/fs/alloc/ReplicaAvailability.h"
#include "qx/disk/fsDiskAddr.h"

class Bitmap;
class FileAllocator;
class FileMetadata;
class SGPoolIdList;
class StripeGroup;
class TriggerPoint;

// Repair flags, chosen by the command that starts a repair.
enum : int
{
  REPAIR_DELETED_DISKS = 0x0001,
  REPAIR_MISSED_UPDATES = 0x0002,
  REPAIR_EXPOSED = 0x0008,
  REPAIR_REPLICATION = 0x0010,
  REPAIR_REBALANCE = 0x0020,
  REPAIR_REPLACE_DISKS = 0x0080,
  REPAIR_DISCARD_UNREADABLE = 0x0200,
  REPAIR_UNDER_TRAVERSAL = 0x4000,
  REPAIR_DELETE_POOLS = 0x10000,
  REPAIR_DELETE_POOLS_FORCED = 0x20000,
  REPAIR_METADATA_BLOCK = 0x1000,
  REPAIR_POOL_PLACEMENT = 0x8000,
};

// What a repaired address belongs to.
enum BlockKind : int
{
  BlockKindData = 1,      // a user file's data block, in the file's data pool
  BlockKindMetadata = 2,  // an indirect block or a reserved file's block, pool 0
  BlockKindInode0 = 3,    // an inode-0 record: the disk's fixed sector, nothing allocated
};
const char *BlockKindName(int kind);

// "Force restripe -b to move all blocks": once its count runs out every
// block is placed anew.
extern TriggerPoint forceRebalanceTrigger;

// Whether the list holds the pool: it is the single id -2, or names the
// pool (poolId as the pool table has it).
bool RepairPoolListed(const SGPoolIdList &pools, int32_t poolId);

// An address whose replicas a repair copies or frees: allocated, not
// broken, not the ditto address.
inline bool RepairHoldsReplicas(const fsDiskAddr &a) { return a.nValidDiskAddrs > 0 && !a.isBroken() && !a.isDITTO(); }
// The same block address: subblocks and replicas, flags included.
inline bool RepairSameAddr(const fsDiskAddr &a, const fsDiskAddr &b)
{
  return a.nSubblocks == b.nSubblocks && static_cast<const RepDiskAddr &>(a) == static_cast<const RepDiskAddr &>(b);
}

// Replaces the replica at the same place as oldDA (flags aside) by newDA:
// true; none there: newDA appended (when there is room), false.
bool ReplaceOrAppendDA(fsDiskAddr *addrP, const DiskAddr96 &oldDA, const DiskAddr96 &newDA);

// The decision for oldDA under repairFlags, for the pools listed.  The
// four outputs are cleared first, their subblock counts those of oldDA.
// allocPP names the allocator slot for rebalancing (null: no
// rebalancing); for data an empty slot gets the allocator taken here,
// which the caller then owns.  *lsnP gets the log position of the last
// allocation.  fileP is required for data blocks (22 without it or with
// an inode that is not valid); for metadata it only gets the inode flags.
// 0; 218-222 or 226 with usable outputs (the block repaired as far as it
// can be); any other code is fatal: what this call allocated is given
// back, allocDA and freeDA are empty, newDA and copyDA mean nothing.
[[nodiscard]] Errno PrepareRepair(StripeGroup *sgP, const SGPoolIdList &pools, int repairFlags, int kind,
                                  const fsDiskAddr &oldDA, int nWanted, int stripeHint, fsDiskAddr *newDAP,
                                  fsDiskAddr *copyDAP, fsDiskAddr *allocDAP, fsDiskAddr *freeDAP,
                                  FileAllocator **allocPP, int64_t *lsnP, FileMetadata *fileP);

#endif
