// The copy of one block between replicated addresses, for the repair of
// a file's data blocks, and the placement of a block decided ahead of its
// copy, so that one log force covers the allocations of several blocks.
#ifndef QX_FS_BUFFERREPAIR_H
#define QX_FS_BUFFERREPAIR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

class Buffer;
class StripeGroup;

// One block's repair decided and not yet carried out: the block map still
// names the address the decision started from; allocDA holds replicas
// that nothing names before the commit, allocated by the log record at
// lsn, which must be on disk before any of them is written.
struct RepairPlan
{
  int64_t blockNum = -1;
  bool real = false;  // the block map named replicas (not a hole)
  // The buffer's addresses when the decision was taken: the plan holds
  // only while they are unchanged.
  fsDiskAddr assignedThen, synchedThen;
  uint8_t addrDirtyThen = 0;
  fsDiskAddr old, newDA, copyDA, allocDA, freeDA;
  int64_t lsn = 0;
  Errno placed = E_OK;  // the decision's non-fatal result
  bool needsWork = false;
};

// The replicas allocated for a plan that was not carried out given back.
void giveBackRepairPlan(StripeGroup *sgP, RepairPlan *planP);

// The block at from (its subblocks, replicas tried in turn) read into
// *scratchPP and written to every replica of to; the scratch buffer, a
// full block, is made on first use (12 without memory) and kept for the
// caller, who frees it.  *readErrP the read's error (0 when the read
// succeeded); 22 when the two addresses' lengths differ or exceed a
// block.  inodeNum and blockNum tag the disk requests.
[[nodiscard]] Errno copyReplicas(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to, Buffer **scratchPP,
                                 Errno *readErrP, int inodeNum, int64_t blockNum);
// Its two halves, for a caller that writes one block while it reads the
// next: the checks and the read into *scratchPP (made on first use), and
// the write of scratchP to to.
[[nodiscard]] Errno readReplicasForCopy(StripeGroup *sgP, const fsDiskAddr &from, const fsDiskAddr &to,
                                        Buffer **scratchPP, Errno *readErrP, int inodeNum, int64_t blockNum);
[[nodiscard]] Errno writeCopiedReplicas(StripeGroup *sgP, const fsDiskAddr &to, Buffer *scratchP, int inodeNum,
                                        int64_t blockNum);

#endif
