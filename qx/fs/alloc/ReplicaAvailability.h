// Whether a block's replicas can be read: the check a file allocator makes
// of every block it places, that at least one replica lies on a disk that
// is fully available, and the replacement of one replica when none does.
// Kinds: 1 data, 2 metadata, 3 an inode-0 record (the disk's own inode 0
// sector, nothing allocated).
#ifndef QX_FS_ALLOC_REPLICAAVAILABILITY_H
#define QX_FS_ALLOC_REPLICAAVAILABILITY_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class Bitmap;
class StripeGroup;

// No replica could be moved to an available disk.
const Errno E_NO_REPLICA_REPLACED = 218;

// One replica of addr (its subblock count) on a disk drawn at random from
// *candidatesP; each disk that cannot take it is cleared from the map and
// another drawn.  A disk is passed over whose status is neither InUse nor
// Replacement, whose availability is Unavailable (noUnavailable) or not
// OK (requireOK), or that does not hold the kind.  restricted asks the
// block allocator for that disk alone.  0 with *outP; 28 once the map is
// empty, or 218 or 226 when a disk was passed over because the allocation
// map's blocks holding its free space are out of reach or lost; the
// descriptor copy's error; 109 when the file system has no block
// allocator.
[[nodiscard]] Errno AllocReplica(StripeGroup *sgP, int32_t poolId, int kind, const fsDiskAddr &addr, int noUnavailable,
                                 int requireOK, Bitmap *candidatesP, DiskAddr96 *outP, int64_t *lsnP, int restricted);

// *replicaIndexP = -1, and 0 when a replica of addr lies on a disk whose
// availability is OK (or, with allowRecovering, not Unavailable).
// Otherwise 222 without a scratch slot; with one (its map made when
// empty: 12 without memory) each replica r is tried in turn: a new
// replica goes among the pool's disks of the kind outside the failure
// groups of the other replicas that may stay, on a disk that is available;
// the first success gives 0 with *replicaIndexP = r and *newReplicaP.
// 218 when no replica could be replaced.  The caller puts the new
// replica in place of replica r and frees the old one.
[[nodiscard]] Errno CheckFsDaAvailability(StripeGroup *sgP, int32_t poolId, const fsDiskAddr &addr, int kind,
                                          int allowRecovering, Bitmap **scratchPP, int *replicaIndexP,
                                          DiskAddr96 *newReplicaP, int64_t *lsnP);

// Whether a block of the pool and kind may stay on disk diskIndex: the
// disk is InUse or Replacement, holds the kind, and lies in the pool (0
// before storage pools).  False for an index outside the disk table.
bool BlockCanRemainOnDisk(StripeGroup *sgP, int32_t poolId, int kind, int diskIndex);

// One more replica of addr in a failure group that none of the first
// nGood replicas able to stay uses.  *scratchPP is null on the first call
// for an address (the candidates are made then) and the caller deletes it
// when the address is done.  restricted: only Replacement disks, and the
// new replica's group stays a candidate.  0 with *outP; 219 when no disk
// is left; 12; the allocation's error.
[[nodiscard]] Errno AllocNewReplica(StripeGroup *sgP, int32_t poolId, const fsDiskAddr &addr, int kind, int nGood,
                                    Bitmap **scratchPP, DiskAddr96 *outP, int64_t *lsnP, int restricted);

// Whether an allocation's error says the allocation map could not be read
// (218 out of reach, 226 lost) rather than that space ran out.
bool MapUnreadable(Errno err);

#endif
