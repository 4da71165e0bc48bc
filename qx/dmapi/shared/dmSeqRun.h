// Test builds: a run of tokens taken from the segment's counters, as the
// module's `dm` hook and the daemon's "test dmseq" command take them to
// show that both processes share the counters.
#ifndef QX_DMAPI_SHARED_DMSEQRUN_H
#define QX_DMAPI_SHARED_DMSEQRUN_H

#include "qx/dmapi/shared/dmSeqGen.h"

struct dmSeqRun
{
  long taken = 0;
  Errno err = E_OK;
  bool rising = true;  // each number above the one before
  uint64_t first = 0;
  uint64_t last = 0;
};

// Up to `count` tokens with parityAny; stops at the first error.
inline dmSeqRun dmTakeSeqRun(SharedSeg *segP, uint32_t nodeAddr, long count)
{
  dmSeqRun r;
  for (; r.taken < count; r.taken++)
  {
    dmToken t = dmNoToken;
    r.err = dmGenTokenId(segP, nodeAddr, parityAny, t);
    if (r.err != E_OK)
      break;
    uint64_t seq = (uint64_t)t.word[3] << 32 | t.word[2];
    if (r.taken == 0)
      r.first = seq;
    else if (seq <= r.last)
      r.rising = false;
    r.last = seq;
  }
  return r;
}

#endif
