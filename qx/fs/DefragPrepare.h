// The placement side of moving one block of a defragmentation run: the
// analysis of a replica (which the run's per-disk state answers) and the
// new replica list of a block built from those answers.
#ifndef QX_FS_DEFRAGPREPARE_H
#define QX_FS_DEFRAGPREPARE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"

struct defragData;

// The actions of a replica's analysis.
enum : int
{
  DEFRAG_MOVE = 1,        // move to the reserved destination
  DEFRAG_KEEP = 2,        // keep in place
  DEFRAG_KEEP_ERROR = 4,  // keep in place, the analysis failed
  DEFRAG_STOP = 8,        // the file system panicked while a destination was reserved
};

// The per-disk analysis of a run's pass: where a fragment of one replica
// goes.
class DefragAnalysis
{
 public:
  DefragAnalysis() = default;
  virtual ~DefragAnalysis();
  DefragAnalysis(const DefragAnalysis &) = delete;
  DefragAnalysis &operator=(const DefragAnalysis &) = delete;

  // The replica of nSubblocks on disk index diskIdx: one of the actions
  // above, or 22 when the disk has no per-disk state in this pass.  On
  // DEFRAG_MOVE *destP is the destination reserved on the same disk (its
  // allocation logged), *lsnP the log position of that reservation;
  // otherwise *destP is the invalid address.
  virtual int defragAnalysis(int diskIdx, int nSubblocks, const DiskAddr96 &replica, DiskAddr96 *destP,
                             int64_t *lsnP) = 0;
};

// The four results of preparing one block, each with the source's
// subblock count: the block's replicas after the move, the destinations
// to write, the destinations reserved (given back when the move does not
// complete), the source replicas that move (freed after it).
struct DefragTargets
{
  fsDiskAddr newDA, movedDA, reservedDA, oldDA;
};

// The new replica list of a block at src for the run's current pass:
// replicas on no disk of the pass stay, the others as the analysis
// answers.  0; 226 when no replica would remain (newDA broken); 666 when
// the run must stop (what was reserved is in reservedDA).  *lsnP gets the
// log position of the last reservation.
[[nodiscard]] Errno PrepareDefrag(const fsDiskAddr &src, DefragTargets *tP, int64_t *lsnP, defragData *ddP);

// The destinations a move reserved and did not commit, given back to the
// allocation maps; *daP becomes null.
void releaseDefragReservation(StripeGroup *sgP, fsDiskAddr *daP);

#endif
