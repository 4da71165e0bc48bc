// The hint and directive buffer of the file-control call (IO_HINTS): a
// header, then records, each at a multiple of 8 bytes from the buffer's
// start, each beginning with its length and type.  Filled and read by
// user programs, so the layouts are part of the interface; all integers in
// the host byte order.  No field is trusted: every length, count and
// offset is checked before use.
#ifndef QX_KERNEXT_KXDIRECTIVERECORDS_H
#define QX_KERNEXT_KXDIRECTIVERECORDS_H

#include <stddef.h>
#include <stdint.h>

// The largest buffer taken in.
const uint32_t kFcntlMaxBuffer = 65536;
const uint32_t kFcntlVersion = 1;

struct kovaFcntlHeader_t
{
  uint32_t totalLength;  // header included; at least 16
  uint32_t version;      // kFcntlVersion
  uint32_t errorOffset;  // out: the offset of the record that failed
  uint32_t reserved;
};
static_assert(sizeof(kovaFcntlHeader_t) == 16);
static_assert(offsetof(kovaFcntlHeader_t, errorOffset) == 8);

struct kovaFcntlRecordHead
{
  uint32_t length;  // a multiple of 8, at least 8
  uint32_t type;
};
static_assert(sizeof(kovaFcntlRecordHead) == 8);

// Record types.
enum : uint32_t
{
  FCNTL_ACCESS_RANGE = 1001,
  FCNTL_FREE_RANGE = 1002,
  FCNTL_MULTIPLE_ACCESS_RANGE = 1003,
  FCNTL_CLEAR_FILE_CACHE = 1004,
  FCNTL_CANCEL_HINTS = 2001,
  FCNTL_DATA_SHIP_START = 2002,
  FCNTL_DATA_SHIP_MAP = 2003,
  FCNTL_DATA_SHIP_STOP = 2004,
  FCNTL_SET_REPLICATION = 2005,
  FCNTL_SET_STORAGE_POOL = 2006,
  FCNTL_RESTRIPE = 2007,
  FCNTL_GET_REPLICATION = 3001,
  FCNTL_GET_STORAGE_POOL = 3002,
  FCNTL_GET_FILESET_NAME = 3003,
  FCNTL_GET_SNAPSHOT_NAME = 3004,
};

// 1001: fetch the byte-range tokens of a range ahead of use.
struct kovaAccessRange_t
{
  kovaFcntlRecordHead head;
  int64_t start;
  int64_t length;  // 0: to the end of the file
  int32_t isWrite;
  int32_t reserved;
};
static_assert(sizeof(kovaAccessRange_t) == 32);
static_assert(offsetof(kovaAccessRange_t, isWrite) == 24);

// 1002: give a range's byte-range tokens back.
struct kovaFreeRange_t
{
  kovaFcntlRecordHead head;
  int64_t start;
  int64_t length;  // 0: to the end of the file
};
static_assert(sizeof(kovaFreeRange_t) == 24);

// 1003: application-driven prefetch of up to eight ranges, and release of
// up to eight earlier ones.
const int kFcntlMaxRanges = 8;
struct kovaRangeEntry_t
{
  int64_t blockNumber;
  int32_t start;   // inside the block
  int32_t length;
  int32_t isWrite;  // bit 0
  int32_t reserved;
};
static_assert(sizeof(kovaRangeEntry_t) == 24);
struct kovaMultipleAccessRange_t
{
  kovaFcntlRecordHead head;
  int32_t accessCount;  // in; out: how many were accepted
  int32_t releaseCount;
  kovaRangeEntry_t access[kFcntlMaxRanges];
  kovaRangeEntry_t release[kFcntlMaxRanges];
};
static_assert(sizeof(kovaMultipleAccessRange_t) == 400);
static_assert(offsetof(kovaMultipleAccessRange_t, access) == 16);
static_assert(offsetof(kovaMultipleAccessRange_t, release) == 208);

// 2002: start data shipping for this many open instances, on all nodes.
const int32_t kFcntlMaxShipInstances = 2048;
struct kovaDataShipStart_t
{
  kovaFcntlRecordHead head;
  int32_t numInstances;
  int32_t reserved;
};
static_assert(sizeof(kovaDataShipStart_t) == 16);

// 2003: the unit size and the agents' node numbers (4 bytes each from
// offset 16, the record padded to 8 bytes).
struct kovaDataShipMapVariable_t
{
  kovaFcntlRecordHead head;
  int32_t partitionSize;
  int32_t agentCount;
};
static_assert(sizeof(kovaDataShipMapVariable_t) == 16);

// 2005: the file's replication factors; 0 keeps a factor.
struct kovaSetReplication_t
{
  kovaFcntlRecordHead head;
  int32_t metaReplicas;
  int32_t maxMetaReplicas;
  int32_t dataReplicas;
  int32_t maxDataReplicas;
  int32_t reason[3];  // out: the daemon's reason code of a failure
  int32_t reserved;
};
static_assert(sizeof(kovaSetReplication_t) == 40);
static_assert(offsetof(kovaSetReplication_t, reason) == 24);

// 2006: the file's storage pool; the name, NUL-terminated, from offset 24
// to the record's end.
struct kovaSetStoragePool_t
{
  kovaFcntlRecordHead head;
  int32_t reason[3];
  int32_t reserved;
};
static_assert(sizeof(kovaSetStoragePool_t) == 24);
static_assert(offsetof(kovaSetStoragePool_t, reason) == 8);
const int kFcntlPoolNameMax = 255;

// 2007: restripe the file.
struct kovaRestripeData_t
{
  kovaFcntlRecordHead head;
  uint32_t flags;
  int32_t reason[3];
  int32_t reserved[2];
};
static_assert(sizeof(kovaRestripeData_t) == 32);
static_assert(offsetof(kovaRestripeData_t, reason) == 12);

// 3001: the file's replication factors (in the order of 2005) and status.
struct kovaGetReplication_t
{
  kovaFcntlRecordHead head;
  int32_t metaReplicas;
  int32_t maxMetaReplicas;
  int32_t dataReplicas;
  int32_t maxDataReplicas;
  int32_t status;
  int32_t reserved;
};
static_assert(sizeof(kovaGetReplication_t) == 32);
static_assert(offsetof(kovaGetReplication_t, status) == 24);

// 3002, 3003, 3004: a name into the text buffer of record length - 8.
const uint32_t kFcntlNameRecordMin = 8;

// The refusal (22) of the record at offset in a buffer of total bytes, or
// 0: its length below 8, not a multiple of 8, reaching past the buffer or
// not the one its type takes; a data-shipping map also needs a positive
// unit size and agent count and room for every agent (mapAgents the
// record's count, read only for a map).  An unknown type is refused too.
int checkDirectiveRecord(const kovaFcntlRecordHead &head, uint32_t offset, uint32_t total, int32_t mapUnit,
                         int32_t mapAgents);

// The refusal (22) of a multiple-range record's counts, or 0: at most 8
// ranges to access and 8 to release, none below 0.
int checkMultipleRangeCounts(int32_t accessCount, int32_t releaseCount);

// How many of `requested` new ranges a multiple-range record may queue:
// no more than the instance's buffer target leaves after its buffers in
// use and its pending ranges, 8 pending, and 32 pending and in flight;
// never below 0.
int32_t multipleRangesAccepted(int32_t requested, int32_t target, int32_t inUse, int32_t pending, int32_t inFlight);

// Whether a range entry names bytes of one block of blockSize bytes: a
// block number and start not negative, the start, length and their sum
// within the block.
bool rangeEntryFits(const kovaRangeEntry_t &e, int32_t blockSize);

// The bytes a map of agents node numbers takes: 16 + 8 per pair.
uint64_t dataShipMapBytes(int32_t agents);

// The restripe word sent to the daemon for a record's flags; 0 for flags
// that ask for nothing.
int32_t restripeWord(uint32_t flags);

// Whether a record of type next joins an attribute change the record of
// type prev made: after a replication change a pool change or restripe,
// after a pool change a replication change or restripe.
bool joinsAttrChange(uint32_t prev, uint32_t next);

// Whether a record type is a hint (1001 to 1004) or a data-shipping
// directive (2001 to 2004), which a node alone in its cluster refuses.
bool clusterOnlyRecord(uint32_t type);

#endif
