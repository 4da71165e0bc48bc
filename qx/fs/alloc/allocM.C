// The allocation value types and records: levels, grades, text forms and
// byte-order converters (allocM.h).
#include "qx/fs/alloc/allocM.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <new>

#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/allocMrpc.h"

namespace {

int fullnessLevel(int32_t free, int32_t total)
{
  if (total <= 0)
    return 0;
  int level = static_cast<int>((static_cast<int64_t>(free) * 8) / total);
  // Computed in 32 bits as the status word's writers always did: a free
  // count near 2^28 subblocks does not overflow here, and the level is
  // capped anyway.
  if (level > 7)
    level = 7;
  if (level <= 0)
    level = free > 0 ? 1 : 0;
  return level;
}

void swap32(void *p)
{
  uint32_t v;
  memcpy(&v, p, 4);
  v = ByteSwap32(v);
  memcpy(p, &v, 4);
}

void swap64(void *p)
{
  uint64_t v;
  memcpy(&v, p, 8);
  v = ByteSwap64(v);
  memcpy(p, &v, 8);
}

}  // namespace

// ---- AllocFlags

void AllocFlags::setUnbalance(int grade)
{
  LOGASSERT(grade >= 0 && grade <= 3);
  set((get() & ~UnbalanceMask) | (static_cast<uint32_t>(grade) << UnbalanceShift));
}

void AllocFlags::setDataBlocks(int32_t free, int32_t total)
{
  set((get() & ~DataLevelMask) | static_cast<uint32_t>(fullnessLevel(free, total)));
}

void AllocFlags::setMetaBlocks(int32_t free, int32_t total)
{
  set((get() & ~MetaLevelMask) | (static_cast<uint32_t>(fullnessLevel(free, total)) << MetaLevelShift));
}

void AllocFlags::setMetaFragSubblocks(int32_t n)
{
  int bits = n <= 0 ? 0 : 32 - __builtin_clz(static_cast<uint32_t>(n));
  if (bits > 15)
    bits = 15;
  set((get() & ~FragClassMask) | (static_cast<uint32_t>(bits) << FragClassShift));
}

char *AllocFlags::printValue(char *buf, int bufLen) const
{
  static thread_local char own[16];
  if (buf == nullptr)
  {
    buf = own;
    bufLen = sizeof own;
  }
  LOGASSERT_TEXT(bufLen >= 16, "bufLen >= 16");
  uint32_t v = get();
  auto letter = [v](uint32_t bit, char c) { return (v & bit) != 0 ? c : '.'; };
  int n = snprintf(buf, static_cast<size_t>(bufLen), "%c%c%c%c%c%c%c%c%1d%1d%1d%1d%1d%1d", letter(Assigned, 'A'),
                   letter(SummaryDirty, 'D'), letter(Failed, 'F'), letter(RevokePending, 'P'), letter(Broken, 'B'),
                   letter(StatusOnly, 'S'), letter(Revoked, 'R'), letter(AlreadyOwned, 'Q'), dataLevel(),
                   (v & DataPartial) != 0 ? 1 : 0, metaLevel(), (v & MetaPartial) != 0 ? 1 : 0, fragClass(),
                   unbalance());
  LOGASSERT_TEXT(n < 16, "bufLen >= 16");
  return buf;
}

// ---- AllocFlagsBalance

void AllocFlagsBalance::addDisk(int64_t diskFree, int64_t diskTotal)
{
  if (diskTotal <= 0)
    return;
  int64_t level = diskFree * 8 / diskTotal;
  if (level > 7)
    level = 7;
  if (level < 0)
    level = 0;
  items[level]++;
  nItems++;
  free += diskFree;
  total += diskTotal;
}

int AllocFlagsBalance::getUnbalancedValue() const
{
  if (nItems <= 0 || total <= 0)
    return 0;
  int64_t avg = free * 8 / total;
  int l = avg > 7 ? 7 : (avg < 0 ? 0 : static_cast<int>(avg));
  int near = items[l];
  if (l > 0)
    near += items[l - 1];
  if (l <= 6)
    near += items[l + 1];
  int grade = (nItems - near) * 4 / nItems;
  if (grade > 3)
    grade = 3;
  if (grade == 0 && ((l > 4 && items[0] > 0) || (l <= 3 && items[7] > 0)))
    grade = 1;
  return grade;
}

// ---- Clocks

char *printAMTime(AMTime t, char *buf, int bufLen)
{
  static thread_local char own[32];
  if (buf == nullptr)
  {
    buf = own;
    bufLen = sizeof own;
  }
  LOGASSERT_TEXT(bufLen >= 32, "bufLen >= 32");
  snprintf(buf, static_cast<size_t>(bufLen), "%lld", static_cast<long long>(t));
  return buf;
}

char *printAMRealTime(AMRealTime t, char *buf, int bufLen)
{
  static thread_local char own[64];
  if (buf == nullptr)
  {
    buf = own;
    bufLen = sizeof own;
  }
  LOGASSERT_TEXT(bufLen >= 64, "bufLen >= 64");
  time_t tt = t;
  char text[64];
  if (ctime_r(&tt, text) == nullptr)
    snprintf(text, sizeof text, "%d", t);
  size_t len = strlen(text);
  if (len > 0 && text[len - 1] == '\n')
    text[len - 1] = '\0';
  snprintf(buf, static_cast<size_t>(bufLen), "%s", text);
  return buf;
}

// ---- DeltaPerDisk

DeltaPerDisk::DeltaPerDisk(int n) : nDisks(0), deltaP(nullptr)
{
  if (n > 0)
  {
    deltaP = new (std::nothrow) int32_t[2 * static_cast<size_t>(n)]();
    if (deltaP != nullptr)
      nDisks = n;
  }
}

DeltaPerDisk::~DeltaPerDisk()
{
  delete[] deltaP;
}

// ---- Converters

void cnvRegionId(RegionId *p) { swap32(p); }
void cnvSegmentId(SegmentId *p) { swap32(p); }
void cnvAMCursorId(AMCursorId *p) { swap32(p); }
void cnvAMTime(AMTime *p) { swap64(p); }
void cnvAMRealTime(AMRealTime *p) { swap32(p); }
void cnvAllocFlags(AllocFlags *) {}
void cnvAllocMask(AllocMask *p) { swap32(&p->mask); }

void cnvBoolean(int32_t *p)
{
  *p = *p != 0 ? 1 : 0;
}

void cnvfreeInfoPerDisk(freeInfoPerDisk *p)
{
  swap64(&p->fullblocks);
  swap64(&p->subblocks);
}

void cnvfreeInfoPerPool(freeInfoPerPool *p)
{
  swap32(&p->poolId);
  swap64(&p->freeDataSpace);
  swap64(&p->freeMetaSpace);
}

void cnvdeallocFuncshipElement(deallocFuncshipElement *p)
{
  swap32(&p->diskIndex);
  swap32(&p->nSubblocks);
  swap32(&p->allocSubblock);
}

void cnvInodeSegmentInfo(InodeSegmentInfo *p)
{
  swap32(&p->iRegionId);
  swap32(&p->iSegmentId);
  swap32(&p->nFreeInodes);
  cnvHiResTime(&p->updateTime);
}

void cnvAllocRegionInfo(AllocRegionInfo *p)
{
  swap32(&p->regionId);
  swap32(&p->owner);
  swap64(&p->freeData);
  swap64(&p->freeMeta);
  cnvAllocMask(&p->dataFGAvail);
  cnvAllocMask(&p->metaFGAvail);
}

void cnvAllocMStatus(allocMStatus *p)
{
  swap32(&p->maxRegs);
  swap32(&p->freeRegs);
  swap32(&p->availRegs);
  swap32(&p->activeRegs);
  swap32(&p->maxClients);
  swap32(&p->activeClients);
  swap32(&p->shipClients);
  cnvAllocMask(&p->maxFreeDataFGs);
  cnvAllocMask(&p->maxFreeMetaFGs);
  swap64(&p->totalFreeInodes);
  swap64(&p->totalFreeDataSpace);
  swap64(&p->totalFreeMetaSpace);
}

void cnvAllocCStatus(allocCStatus *p)
{
  swap32(&p->nFreeRegions);
  swap32(&p->nActiveRegions);
  cnvAllocMask(&p->dataFGs);
  cnvAllocMask(&p->metaFGs);
}

void setciAllocRegionInfo(AllocRegionInfo *p, const NodeChar *ncP)
{
  p->owner = rewriteNodeAddr(p->owner, ncP);
}

// ---- Message headers (allocMrpc.h)

const char *AllocMsgTypeName(int type)
{
  static const char *const names[AllocMsgTypes] = {
    "allocMsgRelayDealloc",
    "allocMsgRelayAlloc",
    "UNUSED: was almMsgDeallocFuncship",
    "allocMsgTypeOldRequestRegion",
    "allocMsgTypeOldQueryRegion",
    "allocMsgTypeOldUpdateRegion",
    "allocMsgTypeOldDeclareRegion",
    "allocMsgTypeOldRelinquishRegion",
    "allocMsgTypeOldRequestFreeSpace",
    "allocMsgTypeOldRequestOwnership",
    "allocMsgTypeUpdateISegment",
    "allocMsgTypeBeginFullRecovery",
    "allocMsgTypeOldReduceRegions",
    "allocMsgTypeOldRevokeOwnership",
    "UNUSED: was allocMsgTypeOldAllocBlock",
    "UNUSED: was allocMsgTypeOldDeallocBlock",
    "UNUSED: was allocMsgTypeOpenCursor",
    "allocMsgTypeCloseCursor",
    "allocMsgTypeFlushDealloc",
    "allocMsgTypeRequestRegion",
    "allocMsgTypeQueryRegion",
    "allocMsgTypeUpdateRegion",
    "allocMsgTypeDeclareRegion",
    "allocMsgTypeRelinquishRegion",
    "allocMsgTypeRequestFreeSpace",
    "allocMsgTypeRequestOwnership",
    "allocMsgTypeReduceRegions",
    "allocMsgTypeBeginPoolRecovery",
    "allocMsgTypeRevokeOwnership",
    "allocMsgTypeAllocBlock",
    "allocMsgTypeDeallocBlock",
  };
  return type >= 0 && type < AllocMsgTypes ? names[type] : "??";
}

void cnvAllocMsgHeader(allocMsgHeader *p)
{
  swap32(&p->msgType);
  swap32(&p->msgLength);
  swap64(&p->amTime);
}

void cnvAllocReplyGeneric(allocReplyGeneric *p)
{
  swap32(&p->msgType);
  swap32(&p->msgLength);
  swap64(&p->amTime);
  swap32(&p->err);
}
