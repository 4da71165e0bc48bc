// SharedSeg: the root record at the start of the shared segment's first
// piece.  The daemon, the kernel module and the tools read it through this
// one definition, which every field's offset is checked against below; the
// module builds it too, so nothing here may need the C library.  Integers
// are in the machine's byte order; "K" marks a pointer in kernel form
// (KPtr), "S" one in the stored form of SXPtr (the same in a real segment).
//
//       0 magic            4 version          8 memMapping[8] (16 each)
//     136 own address (daemon address of this record)
//     140 anchors[9] K (0 byte-range locks, 1..8 hash tables by class)
//     176 revokeAnchors[16] K
//     240 perfMonVersion   244 perfMonAnchor S  248 mailboxState K 252 diskIOMailboxes K
//     256 pagePoolP K      260 gblFSP K     276 clusterCfg K
//     280 pin word  284 process to end  288 daemonActive  292 watchdogtimeout
//     296 daemon generation                 300 trace levels[54]
//     360 configDirP K     364 acceptingNewSessions  368 ready
//     372 DMAPI recovery   376 error-log switch, 380/384 its counters
//     388 daemon pid       392 daemon pgid  396 queue key  400 queue id
//     404 program name[64] 468 -  472 pin data KB  476 pin stack KB
//     480 thread statistics (6624)
//    7104 mutex list head, daemon memory    7128 mutex list head, segment
//    7152 ephemeralMallocPool  7468 unpinnedMallocPool (316 each)
//    7784 discontiguous region source (40)  7824 tmMallocPool (316)
//    8140 contiguous region source (48)     8188 subpools[12] (100 each)
//    9388 maxblocksize ... 9404 totalBRTreeNodes
//    9408 inodePrefetchStatics K  9412 inodePrefetchInstances[8] K
//    9444 DMAPI timers[5] {ticks, period}  9484 dmWaitFlag
//    9488 dmMountTimeoutOpCount
//    9492 DMAPI sequence-number mutex (24)  9516 last 64-bit number (low
//         word first)  9524 last 32-bit number  9528 DMAPI node number
//    9532 daemonServing  9536 DMAPI event reposts
//    9584 dsBufferQueueP K ... 9628 enableTreeBasedQuotas
//    9632 segMemMapping[2047] (16 each)     42384 segMemMapCnt
//   42388 nfsPrefetchStrategy ... 42416 maxNFSDelegationTimeout
//   42428 end of the record (SHSEG_RECORD_BYTES)
//   43008 end of the first piece
//
// Words not named here belong to the subsystems that use them.
#ifndef QX_TASKING_SHAREDSEG_H
#define QX_TASKING_SHAREDSEG_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cxi/ssBlock.h"
#include "qx/pagemgr/pools/BaseMemoryPoolAllocator.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/SXPtr.h"
#include "qx/cxi/traceRecord.h"
#include "qx/tasking/synch.h"

const uint32_t SHSEG_MAGIC = 0x62F30B4Cu;
const uint32_t SHSEG_DELETED_MAGIC = 0xFFFFFFFFu;  // after cxiDeleteSharedMemory
const uint32_t SHSEG_VERSION = 7;
const int SHSEG_FIRST_PIECE_KB = 42;
const int SHSEG_FIRST_PIECE_BYTES = SHSEG_FIRST_PIECE_KB * 1024;  // 43008
const int SHSEG_MEM_MAPPINGS = 8;         // memMapping: the first piece, the page pool's
const int SHSEG_SEG_MEM_MAPPINGS = 2047;  // segMemMapping: the further chunks
const int SHSEG_MUTEX_LIST_HEADS = 2;
const int SHSEG_SUBPOOLS = SP_NUM_SUBPOOLS;
// The anchor of the byte-range locks' class state (BRLockClass); the
// shared hash tables take the anchors of their classes, 1 to 8.
const int SHSEG_BRLOCK_ANCHOR = 0;

class PageAllocator;
class ClusterConfiguration;

// Mapping records: free when kBytes is 0; reset to {0, 0, 0, -1}.
inline bool IsMemoryMappingFree(const cxiMemoryMapping_t *mP)
{
  return mP->kBytes == 0;
}
inline void setMemoryMappingFree(cxiMemoryMapping_t *mP)
{
  *mP = cxiMemoryMapping_t{0, 0, 0, -1, 0};
}

struct SharedSeg
{
  uint32_t magic;
  uint32_t version;
  // Entry 0: the first piece; entries 1 to 7: the page pool's mappings.
  cxiMemoryMapping_t memMapping[SHSEG_MEM_MAPPINGS];
  DPtr<SharedSeg> ownAddr;
  KPtr<void> anchors[9];         // roots of other subsystems' shared objects
  KPtr<void> revokeAnchors[16];  // 0..13: PendingRevokeTables by lockable class
  // The general performance table's change count and first block (stored
  // form of SXPtr, so a segment laid out in plain memory takes it too).
  uint32_t perfMonVersion;
  SXPtr<void> perfMonAnchor;
  KPtr<MailboxState> mailboxState;
  KPtr<void> diskIOMailboxes;  // head of the daemon's disk-I/O mailbox list
  KPtr<PageAllocator> pagePoolP;
  KPtr<void> gblFSP;  // global state of the file system layer
  uint8_t rsvd264[12];
  KPtr<ClusterConfiguration> clusterCfg;
  int32_t pinWord;        // 0 when the daemon is to be pinned, else -1
  int32_t processToEnd;   // clean-up sends SIGTERM here when above 0
  uint32_t daemonActive;  // 1 while the daemon serves the module's file requests
  int32_t watchdogtimeout;
  uint32_t daemonGeneration;
  signed char traceLevels[TRACE_CLASS_COUNT];
  uint8_t rsvd354[6];
  KPtr<char> configDirP;
  int32_t acceptingNewSessions;  // server_state.acceptingNewSessions
  int32_t ready;
  int32_t dmapiRecovery;  // also the pending DMAPI event boxes of the mailboxes
  int32_t errLogEnabled;
  int32_t errLogWritten;
  int32_t errLogRefused;
  int32_t daemonPid;   // -3 once that daemon is known to be dead or killed
  int32_t daemonPgid;  // processP.pgid
  int32_t msgQueueKey;
  int32_t msgQueueId;
  char programName[64];
  int32_t word468;
  int32_t pinDataKB;
  int32_t pinStackKB;
  uint8_t threadStats[TS_SIZE];  // ThreadStats, owned by the threads
  BaseMutexClass daemonMutexList;  // mutexes outside the segment
  BaseMutexClass segMutexList;     // mutexes inside the segment
  MemoryPool ephemeralMallocPool;  // pool 1, mdTemp only
  MemoryPool unpinnedMallocPool;   // pool 2, long-lived shared objects
  DiscontigMemoryPoolAllocator discontigSource;  // the regions of pools 1 and 2
  MemoryPool tmMallocPool;         // pool 3, token-manager objects
  ContigMemoryPoolAllocator contigSource;  // the token memory, pool 3's regions
  MemorySubpool subpools[SHSEG_SUBPOOLS];  // by SubpoolIndex
  int32_t maxblocksize;
  int32_t writebehindThreshhold;
  int32_t seqDiscardThreshhold;
  int32_t dmapiEnable;
  int32_t totalBRTreeNodes;  // byte-range tree nodes of all trees, changed by CAS
  // The directory inode prefetch's statics and its 8 instances, in index
  // order (qx/fs/InodePrefetch.h).
  KPtr<void> inodePrefetchStatics;
  KPtr<void> inodePrefetchInstances[8];
  // The DMAPI timers by DmapiTimer (qx/tasking/dmapiTicks.h): {ticks,
  // tick period}.
  int32_t dmapiWaitTicks[5][2];
  int32_t dmWaitFlag;  // 1 until a session takes the mount disposition
  int32_t dmMountTimeoutOpCount;
  // The counters of the DMAPI identifiers (qx/dmapi/shared/dmSeqGen.h), which
  // the daemon and the module hand out numbers from under the mutex.
  ThMutex dmSeqNumMutex;
  uint32_t dmLastSeqNum64[2];  // low word first
  uint32_t dmLastSeqNum32;
  int32_t dmNodeNumber;  // this node's number in the cluster configuration
  // 1 from the end of the daemon's start-up until its shut-down begins:
  // the DMAPI requests of the module are served only then.
  int32_t daemonServing;
  // The module's DMAPI events posted again (a posting that may cure, or a
  // recovery that moved the session), changed by atomic add only; the
  // mailbox state, where the other event counters live, has no word left.
  int32_t dmNumEventRetries;
  uint8_t rsvd9540[44];
  KPtr<void> dsBufferQueueP;  // the data-shipping buffer queue
  uint8_t rsvd9588[36];
  int32_t IgnoreReplicaSpaceOnStat;
  int32_t enableTreeBasedQuotas;
  cxiMemoryMapping_t segMemMapping[SHSEG_SEG_MEM_MAPPINGS];
  int32_t segMemMapCnt;  // chunks in use, below 2047
  int32_t nfsPrefetchStrategy;
  int32_t enableNFSCluster;
  int32_t enableUIDremap;
  int32_t enableStatUIDremap;
  int32_t uidExpiration;
  int32_t debugValue;
  int32_t readReplicaPolicy;
  int32_t maxNFSDelegationTimeout;
  uint8_t rsvd42420[8];
  uint8_t firstPieceRest[SHSEG_FIRST_PIECE_BYTES - 42428];  // after the record
};

// The record's own length, as the module reports it (command 34).
constexpr int SHSEG_RECORD_BYTES = offsetof(SharedSeg, firstPieceRest);
static_assert(SHSEG_RECORD_BYTES == 42428);

static_assert(offsetof(SharedSeg, magic) == 0);
static_assert(offsetof(SharedSeg, version) == 4);
static_assert(offsetof(SharedSeg, memMapping) == 8);
static_assert(offsetof(SharedSeg, ownAddr) == 136);
static_assert(offsetof(SharedSeg, anchors) == 140);
static_assert(offsetof(SharedSeg, revokeAnchors) == 176);
static_assert(offsetof(SharedSeg, perfMonVersion) == 240);
static_assert(offsetof(SharedSeg, perfMonAnchor) == 244);
static_assert(offsetof(SharedSeg, mailboxState) == 248);
static_assert(offsetof(SharedSeg, diskIOMailboxes) == 252);
static_assert(offsetof(SharedSeg, pagePoolP) == 256);
static_assert(offsetof(SharedSeg, gblFSP) == 260);
static_assert(offsetof(SharedSeg, clusterCfg) == 276);
static_assert(offsetof(SharedSeg, pinWord) == 280);
static_assert(offsetof(SharedSeg, processToEnd) == 284);
static_assert(offsetof(SharedSeg, daemonActive) == 288);
static_assert(offsetof(SharedSeg, watchdogtimeout) == 292);
static_assert(offsetof(SharedSeg, daemonGeneration) == 296);
static_assert(offsetof(SharedSeg, traceLevels) == 300);
static_assert(offsetof(SharedSeg, configDirP) == 360);
static_assert(offsetof(SharedSeg, acceptingNewSessions) == 364);
static_assert(offsetof(SharedSeg, ready) == 368);
static_assert(offsetof(SharedSeg, dmapiRecovery) == 372);
static_assert(offsetof(SharedSeg, errLogEnabled) == 376);
static_assert(offsetof(SharedSeg, errLogWritten) == 380);
static_assert(offsetof(SharedSeg, errLogRefused) == 384);
static_assert(offsetof(SharedSeg, daemonPid) == 388);
static_assert(offsetof(SharedSeg, daemonPgid) == 392);
static_assert(offsetof(SharedSeg, msgQueueKey) == 396);
static_assert(offsetof(SharedSeg, msgQueueId) == 400);
static_assert(offsetof(SharedSeg, programName) == 404);
static_assert(offsetof(SharedSeg, word468) == 468);
static_assert(offsetof(SharedSeg, pinDataKB) == 472);
static_assert(offsetof(SharedSeg, pinStackKB) == 476);
// The chain of records from the thread statistics to the subpools has no
// gaps: each starts where the one before ends.
static_assert(offsetof(SharedSeg, threadStats) == 480 && TS_SIZE == 6624);
static_assert(offsetof(SharedSeg, daemonMutexList) == 480 + 6624);
static_assert(offsetof(SharedSeg, daemonMutexList) == 7104);
static_assert(offsetof(SharedSeg, segMutexList) == 7104 + 24);
static_assert(offsetof(SharedSeg, ephemeralMallocPool) == 7128 + 24);
static_assert(offsetof(SharedSeg, ephemeralMallocPool) == 7152);
static_assert(offsetof(SharedSeg, unpinnedMallocPool) == 7152 + 316);
static_assert(offsetof(SharedSeg, unpinnedMallocPool) == 7468);
static_assert(offsetof(SharedSeg, discontigSource) == 7468 + 316);
static_assert(offsetof(SharedSeg, discontigSource) == 7784);
static_assert(offsetof(SharedSeg, tmMallocPool) == 7784 + 40);
static_assert(offsetof(SharedSeg, tmMallocPool) == 7824);
static_assert(offsetof(SharedSeg, contigSource) == 7824 + 316);
static_assert(offsetof(SharedSeg, contigSource) == 8140);
static_assert(offsetof(SharedSeg, subpools) == 8140 + 48);
static_assert(offsetof(SharedSeg, subpools) == 8188);
static_assert(offsetof(SharedSeg, maxblocksize) == 8188 + 12 * 100);
static_assert(offsetof(SharedSeg, maxblocksize) == 9388);
static_assert(offsetof(SharedSeg, totalBRTreeNodes) == 9404);
static_assert(offsetof(SharedSeg, inodePrefetchStatics) == 9408);
static_assert(offsetof(SharedSeg, inodePrefetchInstances) == 9412);
static_assert(offsetof(SharedSeg, writebehindThreshhold) == 9392);
static_assert(offsetof(SharedSeg, seqDiscardThreshhold) == 9396);
static_assert(offsetof(SharedSeg, dmapiEnable) == 9400);
static_assert(offsetof(SharedSeg, dmapiWaitTicks) == 9444);
static_assert(offsetof(SharedSeg, dmapiWaitTicks) + sizeof(SharedSeg::dmapiWaitTicks) == 9484);
static_assert(offsetof(SharedSeg, dmWaitFlag) == 9484);
static_assert(offsetof(SharedSeg, dmMountTimeoutOpCount) == 9488);
static_assert(offsetof(SharedSeg, dmSeqNumMutex) == 9492);
static_assert(offsetof(SharedSeg, dmLastSeqNum64) == 9492 + 24);
static_assert(offsetof(SharedSeg, dmLastSeqNum32) == 9524);
static_assert(offsetof(SharedSeg, dmNodeNumber) == 9528);
static_assert(offsetof(SharedSeg, daemonServing) == 9532);
static_assert(offsetof(SharedSeg, dmNumEventRetries) == 9536);
static_assert(offsetof(SharedSeg, dsBufferQueueP) == 9584);
static_assert(offsetof(SharedSeg, IgnoreReplicaSpaceOnStat) == 9624);
static_assert(offsetof(SharedSeg, enableTreeBasedQuotas) == 9628);
static_assert(offsetof(SharedSeg, segMemMapping) == 9632);
static_assert(offsetof(SharedSeg, segMemMapCnt) == 9632 + 2047 * 16);
static_assert(offsetof(SharedSeg, segMemMapCnt) == 42384);
static_assert(offsetof(SharedSeg, nfsPrefetchStrategy) == 42388);
static_assert(offsetof(SharedSeg, enableNFSCluster) == 42392);
static_assert(offsetof(SharedSeg, enableUIDremap) == 42396);
static_assert(offsetof(SharedSeg, enableStatUIDremap) == 42400);
static_assert(offsetof(SharedSeg, uidExpiration) == 42404);
static_assert(offsetof(SharedSeg, debugValue) == 42408);
static_assert(offsetof(SharedSeg, readReplicaPolicy) == 42412);
static_assert(offsetof(SharedSeg, maxNFSDelegationTimeout) == 42416);
static_assert(sizeof(SharedSeg) == 43008);
static_assert(sizeof(SharedSeg) == SHSEG_FIRST_PIECE_BYTES);
// The kernel module finds the page pool at word 64 of the record.
static_assert(offsetof(SharedSeg, pagePoolP) == 64 * 4);

#endif
