// The frees of blocks a change unreferences, appended at the end of the
// change's own compound record by the layer that owns the allocation maps
// (FreeWithChange): the log replays the change and the frees together or
// not at all.  The block map code prepares them with nothing locked,
// before the change, and afterwards learns which replicas went with it;
// the others it leaves to the deallocation queue.  What hold misses only
// for the moment (missedBusy: a segment another thread has, or whose data
// the page pool took back) the writer waits for (waitForBusy) and tries
// again for as long as it is missed so, never a fixed number of times: a
// free left to the queue is lost with a death before the queue settles.
#ifndef QX_FS_METADATA_FREESTAIL_H
#define QX_FS_METADATA_FREESTAIL_H

#include "qx/log/CompoundTail.h"

class StripeGroup;
class fsDiskAddr;

class FreesTail : public CompoundTail
{
 public:
  // With nothing of the file locked (it may wait): the frees of the n
  // addresses, the index of each its position in addrsP.
  virtual void prepareFrees(StripeGroup *sgP, const fsDiskAddr *addrsP, int n) = 0;
  // After the change, nothing of the file's block map locked: gives up
  // everything still held or reserved.
  virtual void finish() = 0;
  // After finish: ready to be prepared again, for another change.
  virtual void renew() = 0;
  // The replicas of a (the index-th address prepared) freed in the
  // change's record, and those left for the queue; nValidDiskAddrs 0
  // when none.
  virtual void split(const fsDiskAddr &a, fsDiskAddr *freedP, fsDiskAddr *leftP, int index) const = 0;

 protected:
  FreesTail() = default;
  ~FreesTail() = default;
};

#endif
