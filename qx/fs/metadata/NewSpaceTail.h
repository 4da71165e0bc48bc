// The allocation of new space a change stores into a block map (space
// taken in memory only), appended at the end of the change's own compound
// record by the layer that owns the allocation maps (AllocWithChange):
// the log replays the change and the allocation together or not at all.
// The block map code prepares it with nothing of the block map locked
// and, where the segments cannot be held without waiting, has it logged
// ahead of the change instead.
#ifndef QX_FS_METADATA_NEWSPACETAIL_H
#define QX_FS_METADATA_NEWSPACETAIL_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/log/CompoundTail.h"

class StripeGroup;
class fsDiskAddr;

class NewSpaceTail : public CompoundTail
{
 public:
  // The segments that hold a's replicas in uncommitted runs, found (it
  // may wait).
  virtual void prepare(StripeGroup *sgP, const fsDiskAddr &a) = 0;
  // Whether prepare found space to log: none, and there is nothing to
  // hold or to log ahead.
  virtual bool pending() const = 0;
  // The held runs appended with the compound going on: another tail
  // ends it.
  [[nodiscard]] virtual Errno appendContinued(int64_t *lastLsnP) = 0;
  // Whatever of a the compound did not log, logged now in records of
  // their own: the first error.
  [[nodiscard]] virtual Errno commitRest() = 0;

 protected:
  NewSpaceTail() = default;
  ~NewSpaceTail() = default;
};

#endif
