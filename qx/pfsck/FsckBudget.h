// The check's memory budget: half of the free page pool.  The fixed caches
// (each checker thread's set, the inode segment cache, the ACL record
// cache and the observed inode map) come first; the block allocation map
// of one pass over the inodes gets the rest, which decides how many
// regions of each storage pool one pass covers.
//
// The check object computes the fixed need from its caches' sizes and
// prints the messages; this class holds the arithmetic and its verdicts.
#ifndef QX_PFSCK_FSCKBUDGET_H
#define QX_PFSCK_FSCKBUDGET_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FsckBudget
{
 public:
  // freePoolBytes: the page pool's pages times 4096 minus its bytes in
  // use; fixedNeed: what the caches need whatever the pass; minExtra: the
  // least a block segment cache takes; regionsAsked: the regions per pass
  // the user asked for (0: as many as fit).
  FsckBudget(int64_t freePoolBytes, int64_t fixedNeed, int64_t minExtra, int regionsAsked);

  // E_NOMEM when even the minimum need exceeds what is available (the
  // caller reports both figures); else the memory left per pass is set.
  [[nodiscard]] Errno checkMinimum();

  // One storage pool of nRegions regions of bytesPerRegion bytes (figures
  // from the descriptor: not positive gives E_INVAL).  *regionsP: the
  // regions one pass covers; *multiPassP: true when that is fewer than
  // the pool's regions without the user having asked for a count (the
  // caller says so, and asks whether to go on).  E_NOMEM when not even
  // one region fits (the caller reports onePassNeed's figure against the
  // available bytes).  The largest block map need is remembered.
  [[nodiscard]] Errno passRegions(int nRegions, int64_t bytesPerRegion, int *regionsP, bool *multiPassP);

  // With a count asked for: E_NOMEM when the largest pool's maps of that
  // many regions do not fit (the caller reports the count, neededBytes()
  // and the available bytes).
  [[nodiscard]] Errno checkAskedRegions() const;

  int64_t getAvailable() const { return available; }
  int64_t getMinimumNeed() const { return fixedNeed + minExtra; }
  int64_t getMemoryPerPass() const { return memPerPass; }
  int64_t getMaxBlockMapNeed() const { return maxBlockMapNeed; }
  // The fixed need plus the largest pool's block map need.
  int64_t neededBytes() const { return fixedNeed + maxBlockMapNeed; }
  // What one pass over a whole pool would need, in MiB rounded up, and
  // what is available in whole MiB: the figures of the multiple-pass
  // message.
  int64_t onePassNeedMB(int nRegions, int64_t bytesPerRegion) const;
  int64_t availableMB() const { return available >> 20; }

 private:
  int64_t available;
  int64_t fixedNeed;
  int64_t minExtra;
  int regionsAsked;
  int64_t memPerPass = 0;
  int64_t maxBlockMapNeed = 0;
};

#endif
