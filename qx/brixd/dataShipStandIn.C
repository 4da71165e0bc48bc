// STAND-IN until data shipping exists (see dataShipStandIn.h).
#include "qx/brixd/dataShipStandIn.h"

#include "qx/tasking/SharedSegment.h"

void *dsBufferQ::operator new(size_t size) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(size), mdPermanent, muGeneral, nullptr,
                                             "dsBufferQ");
}

