// STAND-IN until the performance monitor exists (see perfMonStandIn.h).
#include "qx/brixd/perfMonStandIn.h"

#include "qx/tasking/SharedSegment.h"

PerfMonTable *PerfMonTableP = nullptr;
MBPerfMonTable *MBPerfMonTableP = nullptr;

void *PerfMonTable::operator new(size_t size) noexcept
{
  return shSeg()->unpinnedMallocPool.shAlloc(static_cast<int>(size), mdPermanent, muGeneral, nullptr,
                                             "PerfMonTable");
}
