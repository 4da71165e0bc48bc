// Records meant for the shared segment's unpinned pool: taken from the pool
// while a segment is mapped, from the C heap otherwise (unit tests of a
// format, which map none).
#ifndef QX_TASKING_UNPINNEDALLOC_H
#define QX_TASKING_UNPINNEDALLOC_H

#include <stdlib.h>

#include "qx/tasking/SharedSegment.h"

// Memory of len bytes tagged for the pool's statistics; null when none is
// left (*errP, when given, says why if the pool knows).
inline void *unpinnedAlloc(size_t len, const char *tag, Errno *errP = nullptr)
{
  if (SharedSeg *segP = shSeg())
    return segP->unpinnedMallocPool.shAlloc(static_cast<int>(len), mdPermanent, muGeneral, errP, tag);
  return malloc(len == 0 ? 1 : len);
}

inline void unpinnedFree(void *p)
{
  if (p == nullptr)
    return;
  if (SharedSeg *segP = shSeg())
    segP->unpinnedMallocPool.shFree(p, muGeneral);
  else
    free(p);
}

#endif
