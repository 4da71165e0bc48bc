// The data-shipping state records (DataShipState.h).
#include "qx/fs/DataShipState.h"

#include <string.h>

#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/dsBufferQ.h"

const char *DataShippingModeName(int mode)
{
  switch (mode)
  {
    case notDataShipping:
      return "notDS";
    case enteringP1DataShipping:
      return "enteringP1";
    case enteringP2DataShipping:
      return "enteringP2";
    case inDataShipping:
      return "inDS";
    case exitingDataShipping:
      return "exiting";
    default:
      return "unknown";
  }
}

const char *dsInstanceTypeName(int type)
{
  switch (type)
  {
    case nonDS:
      return "nonDS";
    case dsClient:
      return "dsClient";
    case dsAgent:
      return "dsAgent";
    default:
      return "unknown";
  }
}

namespace {

// The mapping and its slot array live in the segment's pool (their
// kernel-form words need it); none without a segment.
void *dsMappingAlloc(uint64_t bytes, const char *tag)
{
  SharedSeg *segP = shSeg();
  if (segP == nullptr || bytes == 0 || bytes > INT32_MAX)
    return nullptr;
  return segP->unpinnedMallocPool.shAlloc(static_cast<int>(bytes), mdPermanent, muGeneral, nullptr, tag);
}

void dsMappingFree(void *p)
{
  if (p != nullptr)
    shSeg()->unpinnedMallocPool.shFree(p, muGeneral);
}

}  // namespace

DataShipMapping::DataShipMapping() : dsPartitionSize(0), nDSMapSlots(0)
{
  dsAgentListP = nullptr;
}

DataShipMapping::DataShipMapping(uint32_t partitionSize, uint32_t nSlots, const NodeAddr *listP)
  : dsPartitionSize(partitionSize), nDSMapSlots(nSlots)
{
  dsAgentListP = nullptr;
  // The slot count comes from a peer or the module: a count whose array
  // would not fit the pool's sizes gets none.
  const uint64_t bytes = static_cast<uint64_t>(nSlots) * sizeof(NodeAddr);
  void *p = dsMappingAlloc(bytes, "DataShipMapping dsAgentList");
  if (p == nullptr)
  {
    TRACE_X(TRACE_fs, 1, 0x44534d01, "DataShipMapping: no room for %u slots", nSlots);
    return;
  }
  auto *slotsP = static_cast<NodeAddr *>(p);
  for (uint32_t i = 0; i < nSlots; i++)
    slotsP[i] = listP != nullptr ? listP[i] : NodeAddr(-1);
  dsAgentListP = slotsP;
}

DataShipMapping::~DataShipMapping()
{
  dsMappingFree(dsAgentListP.get());
  dsAgentListP = nullptr;
}

void *DataShipMapping::operator new(size_t n) noexcept
{
  void *p = dsMappingAlloc(n, "DataShipMapping");
  if (p == nullptr)
    TRACE_X(TRACE_fs, 1, 0x44534d02, "DataShipMapping: no room");
  return p;
}

void DataShipMapping::operator delete(void *p)
{
  dsMappingFree(p);
}

void DataShipMapping::dump() const
{
  dprintf("    dsPartitionSize %d\n", static_cast<int>(dsPartitionSize));
  dprintf("    nDSMapSlots %d", static_cast<int>(nDSMapSlots));
  if (const NodeAddr *slotsP = dsAgentListP.get())
  {
    char text[IPADDR_STRLEN + 16];
    for (uint32_t i = 0; i < nDSMapSlots; i++)
    {
      if (i % 4 == 0)
        dprintf("\n    ");
      dprintf("  [%d] %s", static_cast<int>(i), slotsP[i].tostring(text));
    }
  }
  dprintf("\n");
}

void DataShipOpenFileState::dump() const
{
  char id[32];
  if (dataShipID.asString(id, sizeof id) != 0)
    id[0] = '\0';
  dprintf("  OpenFile data shipping state:\n");
  dprintf("    dsMode '%s', ", DataShippingModeName(dsMode));
  dprintf("    dataShipID %s\n", id);
  dprintf("    dsInterrupted %d open flags 0x%X\n", dsInterrupted, static_cast<unsigned>(openFlags));
  if (const DataShipMapping *mapP = dsAgentMapP.get())
  {
    dprintf("    dsAgentMapP:\n");
    mapP->dump();
  }
  if (!dsAgentOiP.isNull())
    dprintf("    dsAgentOiP 0x%lX (0x%lX)\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(dsAgentOiP.get())),
            static_cast<unsigned long>(dsAgentOiP.kernelForm()));
}

void DataShipOpenInstState::dump() const
{
  char id[32];
  if (localDataShipID.asString(id, sizeof id) != 0)
    id[0] = '\0';
  dprintf("      dsInstanceType %s\n", dsInstanceTypeName(dsInstanceType));
  dprintf("      localDataShipID %s, openFlags 0x%X\n", id, static_cast<unsigned>(openFlags));
  dprintf("      dsStale %d refnum %d, dsResultRC %d\n", dsStale, refnum, dsResultRC);
}

void DataShipMetaNodeState::dump() const
{
  char id[32];
  if (mnDataShipID.asString(id, sizeof id) != 0)
    id[0] = '\0';
  dprintf("  Data shipping metanode state:\n");
  dprintf("    mnDataShipID %s\n", id);
  dprintf("    dsNumInstances %d nHintsRemaining %d totalHints %d\n", dsNumInstances, nHintsRemaining, totalHints);
  // A damaged count prints no more entries than the table has.
  const int n = nParticipants < 0 ? 0 : nParticipants > DS_MAX_PARTICIPANTS ? DS_MAX_PARTICIPANTS : nParticipants;
  dprintf("    participating nodes (%d nodes):", nParticipants);
  char text[IPADDR_STRLEN + 16];
  for (int i = 0; i < n; i++)
  {
    const DataShipParticipant &p = participants[i];
    if (i % 4 == 0)
      dprintf("\n    ");
    dprintf("  %s:%d %d %c", p.nodeAddr.tostring(text), p.failCount, p.nInstances, p.isAgent ? 'a' : 'c');
  }
  dprintf("\n");
  dprintf("    mnDSAgentMappingP:\n");
  if (mnDSAgentMappingP != nullptr)
    mnDSAgentMappingP->dump();
}

int64_t DataShipMapping::slotOf(int64_t offset) const
{
  if (dsPartitionSize == 0 || nDSMapSlots == 0 || offset < 0)
    return -1;
  uint64_t partition = static_cast<uint64_t>(offset) / dsPartitionSize;
  return static_cast<int64_t>(partition % nDSMapSlots);
}

void DataShipMetaNodeState::init()
{
  dsMNStateLocked = 0;
  dsNumInstances = 0;
  nHintsRemaining = 0;
  totalHints = 0;
  for (DataShipParticipant &p : participants)
    p = DataShipParticipant{NodeAddr(-1), 0, 0, 0};
  nParticipants = 0;
  mnDataShipID = DiskUID{{0, 0}};
  mnDSMode = notDataShipping;
  mnDSAgentMappingP = nullptr;
}

DataShipXferCounters dsXferCounters;

void dsXferCountersDump()
{
  const DataShipXferCounters &c = dsXferCounters;
  dprintf("  DS pieces served here: reads %llu (%llu bytes) writes %llu (%llu bytes); sent %llu\n",
          static_cast<unsigned long long>(__atomic_load_n(&c.agentReads, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.agentReadBytes, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.agentWrites, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.agentWriteBytes, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.piecesSent, __ATOMIC_RELAXED)));
  // The node's transfer budget, once the daemon made it.
  const dsBufferQ *qP = shSeg() != nullptr ? static_cast<const dsBufferQ *>(shSeg()->dsBufferQueueP.get()) : nullptr;
  if (qP != nullptr)
    qP->dump();
  dprintf("  DS prefetches queued here %llu; requests sent %llu received %llu dropped %llu\n",
          static_cast<unsigned long long>(__atomic_load_n(&c.prefetchesQueued, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.prefetchRequestsOut, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.prefetchRequestsIn, __ATOMIC_RELAXED)),
          static_cast<unsigned long long>(__atomic_load_n(&c.prefetchRequestsDropped, __ATOMIC_RELAXED)));
}
