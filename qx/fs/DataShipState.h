// The data-shipping state a node keeps per file and per open instance, the
// run state of the node that holds a run's bookkeeping, and the agent
// mapping that deals a file's partitions over the agents.  Nothing runs
// data shipping yet: every file and instance keeps its reset state.  The
// per-file and per-instance states are shared with the module (kernel-form
// pointers) and reset by code the module runs as well, so their resets
// stay inline; the run state is daemon memory.
#ifndef QX_FS_DATASHIPSTATE_H
#define QX_FS_DATASHIPSTATE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/KPtr.h"

class OpenInstance;

enum DataShippingMode : int32_t
{
  notDataShipping = 0,
  enteringP1DataShipping = 1,  // start hints being collected
  enteringP2DataShipping = 2,  // the participants vote
  inDataShipping = 3,
  exitingDataShipping = 4,     // the participants flush
};
// "notDS", "enteringP1", "enteringP2", "inDS", "exiting"; "unknown" else.
const char *DataShippingModeName(int mode);

enum dsInstanceType : int32_t
{
  nonDS = 0,
  dsClient = 1,  // its process asked for the run: its I/O is shipped
  dsAgent = 2,   // made on an agent node to perform shipped I/O
};
// "nonDS", "dsClient", "dsAgent"; "unknown" else.
const char *dsInstanceTypeName(int type);

// The partitions of a file: byte o is in partition o / dsPartitionSize,
// served by the node in slot (partition mod nDSMapSlots).  Object and slot
// array live in the segment's heap pool.
struct DataShipMapping
{
  uint32_t dsPartitionSize;
  uint32_t nDSMapSlots;
  KPtr<NodeAddr> dsAgentListP;  // nDSMapSlots addresses

#ifndef KOVA_KERNEL
  DataShipMapping();
  // The slot array allocated (and listP's nSlots addresses copied into it
  // when given); dsAgentListP stays null when the pool has no room, and
  // the caller treats the mapping as failed with 12.
  DataShipMapping(uint32_t partitionSize, uint32_t nSlots, const NodeAddr *listP);
  ~DataShipMapping();
  DataShipMapping(const DataShipMapping &) = delete;
  DataShipMapping &operator=(const DataShipMapping &) = delete;
  // Null when the pool has no room.
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);
  void dump() const;
#endif

  // The slot serving file offset o; -1 when the mapping is empty or o
  // negative.
  int64_t slotOf(int64_t offset) const;
};
static_assert(sizeof(DataShipMapping) == 12);

// Member dsOFState of every open file.
struct DataShipOpenFileState
{
  DataShippingMode dsMode;
  DiskUID dataShipID;
  int32_t dsInterrupted;  // set by the module: a vote then fails with 4
  int32_t openFlags;      // of the run's first start hint (0x400 append)
  KPtr<DataShipMapping> dsAgentMapP;  // while inDataShipping
  NodeAddr dsMNodeAddr;               // the node holding the run state
  int32_t dsMNodeFailCount;
  KPtr<OpenInstance> dsAgentOiP;  // this node's agent instance

  void init()
  {
    dsMode = notDataShipping;
    dataShipID = DiskUID{{0, 0}};
    dsInterrupted = 0;
    openFlags = 1;
    dsAgentMapP = nullptr;
    dsMNodeAddr = NodeAddr(-1);
    dsMNodeFailCount = 0;
    dsAgentOiP = nullptr;
  }
#ifndef KOVA_KERNEL
  void dump() const;
#endif
};
static_assert(sizeof(DataShipOpenFileState) == 36);
static_assert(offsetof(DataShipOpenFileState, dataShipID) == 4);
static_assert(offsetof(DataShipOpenFileState, dsInterrupted) == 12);
static_assert(offsetof(DataShipOpenFileState, openFlags) == 16);
static_assert(offsetof(DataShipOpenFileState, dsAgentMapP) == 20);
static_assert(offsetof(DataShipOpenFileState, dsMNodeAddr) == 24);
static_assert(offsetof(DataShipOpenFileState, dsMNodeFailCount) == 28);
static_assert(offsetof(DataShipOpenFileState, dsAgentOiP) == 32);

// Member dsOIState of every open instance.
struct DataShipOpenInstState
{
  int32_t dsInstanceType;  // nonDS, dsClient or dsAgent
  DiskUID localDataShipID;
  int32_t dsStale;  // the run ended abnormally: shipped I/O answers 52
  int32_t refnum;
  int32_t openFlags;   // bit 2: open for writing
  int32_t dsResultRC;  // the run's result; the module resets it to -1

  void init()
  {
    dsInstanceType = nonDS;
    localDataShipID = DiskUID{{0, 0}};
    dsStale = 0;
    refnum = 0;
    openFlags = 1;
    dsResultRC = -1;
  }
#ifndef KOVA_KERNEL
  void dump() const;
#endif
};
static_assert(sizeof(DataShipOpenInstState) == 28);
static_assert(offsetof(DataShipOpenInstState, localDataShipID) == 4);
static_assert(offsetof(DataShipOpenInstState, dsStale) == 12);
static_assert(offsetof(DataShipOpenInstState, dsResultRC) == 24);

const int DS_MAX_PARTICIPANTS = 4096;

struct DataShipParticipant
{
  NodeAddr nodeAddr;  // -1: unused
  int32_t failCount;
  int32_t nInstances;
  int32_t isAgent;
};

// The run state on the node that holds a run's bookkeeping.
struct DataShipMetaNodeState
{
  int32_t dsMNStateLocked;
  int32_t dsNumInstances;
  int32_t nHintsRemaining;
  int32_t totalHints;
  DataShipParticipant participants[DS_MAX_PARTICIPANTS];
  int32_t nParticipants;
  DiskUID mnDataShipID;
  DataShippingMode mnDSMode;
  DataShipMapping *mnDSAgentMappingP;

  void init();
  void dump() const;
};

#ifndef KOVA_KERNEL
// What this node moved as an agent and sent as a client (shown with the
// files in a run).
struct DataShipXferCounters
{
  uint64_t agentReads;
  uint64_t agentReadBytes;
  uint64_t agentWrites;
  uint64_t agentWriteBytes;
  uint64_t piecesSent;
  // Shipped prefetch: blocks queued to this node's agent instances, and
  // the one-way requests sent, received and dropped.
  uint64_t prefetchesQueued;
  uint64_t prefetchRequestsOut;
  uint64_t prefetchRequestsIn;
  uint64_t prefetchRequestsDropped;
};
extern DataShipXferCounters dsXferCounters;
void dsXferCountersDump();
#endif

// Whether an instance may change the size of a file of this node: any
// instance while the file is not data-shipped, else only a client of the
// file's run.
inline bool dsInstanceMayResize(const DataShipOpenFileState &f, const DataShipOpenInstState &i)
{
  return f.dsMode == notDataShipping ||
         (i.dsInstanceType == dsClient && i.localDataShipID.word[0] == f.dataShipID.word[0] &&
          i.localDataShipID.word[1] == f.dataShipID.word[1]);
}

#endif
