// The checks of the hint and directive records (see kxDirectiveRecords.h).
#include "qx/kernext/kxDirectiveRecords.h"

namespace {

const int kRefused = 22;

struct RecordSize
{
  uint32_t type;
  uint32_t bytes;
  bool exact;
};

const RecordSize kSizes[] = {
    {FCNTL_ACCESS_RANGE, sizeof(kovaAccessRange_t), true},
    {FCNTL_FREE_RANGE, sizeof(kovaFreeRange_t), true},
    {FCNTL_MULTIPLE_ACCESS_RANGE, sizeof(kovaMultipleAccessRange_t), true},
    {FCNTL_CLEAR_FILE_CACHE, sizeof(kovaFcntlRecordHead), true},
    {FCNTL_CANCEL_HINTS, sizeof(kovaFcntlRecordHead), true},
    {FCNTL_DATA_SHIP_START, sizeof(kovaDataShipStart_t), true},
    {FCNTL_DATA_SHIP_MAP, sizeof(kovaDataShipMapVariable_t), false},
    {FCNTL_DATA_SHIP_STOP, sizeof(kovaFcntlRecordHead), true},
    {FCNTL_SET_REPLICATION, sizeof(kovaSetReplication_t), false},
    {FCNTL_SET_STORAGE_POOL, 16, false},
    {FCNTL_RESTRIPE, sizeof(kovaRestripeData_t), false},
    {FCNTL_GET_REPLICATION, sizeof(kovaGetReplication_t), false},
    {FCNTL_GET_STORAGE_POOL, kFcntlNameRecordMin, false},
    {FCNTL_GET_FILESET_NAME, kFcntlNameRecordMin, false},
    {FCNTL_GET_SNAPSHOT_NAME, kFcntlNameRecordMin, false},
};

}  // namespace

uint64_t dataShipMapBytes(int32_t agents)
{
  const uint64_t n = agents > 0 ? static_cast<uint64_t>(agents) : 0;
  return sizeof(kovaDataShipMapVariable_t) + 8 * ((n + 1) / 2);
}

int checkDirectiveRecord(const kovaFcntlRecordHead &head, uint32_t offset, uint32_t total, int32_t mapUnit,
                         int32_t mapAgents)
{
  const uint64_t end = static_cast<uint64_t>(offset) + head.length;
  if (head.length < sizeof(kovaFcntlRecordHead) || head.length % 8 != 0 || end > total)
    return kRefused;
  for (const RecordSize &s : kSizes)
  {
    if (s.type != head.type)
      continue;
    if (s.exact ? head.length != s.bytes : head.length < s.bytes)
      return kRefused;
    if (s.type == FCNTL_DATA_SHIP_MAP && (mapUnit <= 0 || mapAgents <= 0 || head.length < dataShipMapBytes(mapAgents)))
      return kRefused;
    return 0;
  }
  return kRefused;
}

int checkMultipleRangeCounts(int32_t accessCount, int32_t releaseCount)
{
  return accessCount < 0 || accessCount > kFcntlMaxRanges || releaseCount < 0 || releaseCount > kFcntlMaxRanges
             ? kRefused
             : 0;
}

int32_t multipleRangesAccepted(int32_t requested, int32_t target, int32_t inUse, int32_t pending, int32_t inFlight)
{
  int64_t n = requested;
  const int64_t limits[3] = {int64_t{target} - inUse - pending, int64_t{kFcntlMaxRanges} - pending,
                             32 - int64_t{pending} - inFlight};
  for (int64_t l : limits)
    n = l < n ? l : n;
  return n < 0 ? 0 : static_cast<int32_t>(n);
}

bool rangeEntryFits(const kovaRangeEntry_t &e, int32_t blockSize)
{
  return e.blockNumber >= 0 && e.start >= 0 && e.length >= 0 && e.start <= blockSize && e.length <= blockSize &&
         int64_t{e.start} + e.length <= blockSize;
}

int32_t restripeWord(uint32_t flags)
{
  int32_t w = 0;
  if ((flags & 0x1) != 0)
    w |= 0xC;
  if ((flags & 0x2) != 0)
    w |= 0x10;
  // A full restripe takes the place of the rebalance of bit 0x2.
  if ((flags & 0x8) != 0)
    w = (w & ~0x10) | 0x30;
  if ((flags & 0x4) != 0)
    w |= 0x8000;
  return w;
}

bool joinsAttrChange(uint32_t prev, uint32_t next)
{
  if (prev == FCNTL_SET_REPLICATION)
    return next == FCNTL_SET_STORAGE_POOL || next == FCNTL_RESTRIPE;
  if (prev == FCNTL_SET_STORAGE_POOL)
    return next == FCNTL_SET_REPLICATION || next == FCNTL_RESTRIPE;
  return false;
}

bool clusterOnlyRecord(uint32_t type)
{
  return (type >= FCNTL_ACCESS_RANGE && type <= FCNTL_CLEAR_FILE_CACHE) ||
         (type >= FCNTL_CANCEL_HINTS && type <= FCNTL_DATA_SHIP_STOP);
}
