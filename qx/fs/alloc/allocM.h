// The value types and fixed records that the allocation maps of every node
// and the allocation manager talk in: region, segment and manager-cursor
// identifiers, the manager's clocks, a region's status word, failure-group
// masks, a region's balance histogram and the free-space and status
// records that the allocation messages carry.
//
// Integers are held in host byte order, except AllocFlags, which is always
// held as its big-endian image (and so is never converted).  A peer whose
// byte order differs sends its records unchanged; the receiver converts
// each with its cnv routine: 32-bit fields as words, 64-bit fields as whole
// 8-byte values, Booleans rewritten to 0 or 1, pad words left alone.
// Every 64-bit field lies on an 8-byte boundary of its record; the offsets
// below are those of the record as it travels and are checked at compile
// time.
#ifndef QX_FS_ALLOC_ALLOCM_H
#define QX_FS_ALLOC_ALLOCM_H

#include <stddef.h>
#include <stdint.h>

#include "qx/cfgmgr/sgmgr/FreeSpaceCounters.h"
#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"

struct NodeChar;
class SGDescCache;

typedef uint32_t RegionId;      // 0xFFFFFFFF: no region
typedef uint32_t SegmentId;
typedef uint32_t AMCursorId;    // sequence << 16 | slot; 0 none, 0xFFFFFFFF not yet
typedef int64_t AMTime;         // logical time of the allocation protocol
typedef int32_t AMRealTime;     // seconds since the epoch
typedef int32_t Pad32;

// When the manager made the free-space totals an answer or a request of
// its carries: the count of manager changes the node knew then (a new
// manager counts one more) and the manager's logical time, which it
// raises for every message it sends.  mgrChange -1: not known.
struct AllocFiguresTime
{
  int32_t mgrChange = -1;
  AMTime amTime = 0;
  // Made after `o`: by a later manager, or later by the same one.  A time
  // not known is after every other.
  bool after(const AllocFiguresTime &o) const
  {
    return mgrChange < 0 || o.mgrChange < 0 || mgrChange > o.mgrChange ||
           (mgrChange == o.mgrChange && amTime > o.amTime);
  }
};

const RegionId NoRegion = 0xFFFFFFFFu;
const AMCursorId NoAMCursor = 0;
const AMCursorId AMCursorNotYet = 0xFFFFFFFFu;

// The slot of a manager cursor and its open sequence (1 to 65535).
inline int amCursorSlot(AMCursorId c) { return static_cast<int>(c & 0xFFFF); }
inline int amCursorSeq(AMCursorId c) { return static_cast<int>(c >> 16); }
// The sequence that follows `seq` at the next open of its slot.
inline int amCursorNextSeq(int seq) { return seq >= 65535 ? 1 : seq + 1; }

// A region's status word, held as its big-endian image.
class AllocFlags
{
 public:
  enum : uint32_t
  {
    DataLevelMask = 0x7,
    DataPartial = 1u << 3,
    MetaLevelShift = 4,
    MetaLevelMask = 0x7u << 4,
    MetaPartial = 1u << 7,
    UnbalanceShift = 8,
    UnbalanceMask = 0x3u << 8,
    Failed = 1u << 10,         // F
    Assigned = 1u << 11,       // A
    SummaryDirty = 1u << 12,   // D
    RevokePending = 1u << 14,  // P
    Broken = 1u << 15,         // B
    StatusOnly = 1u << 16,     // S
    Revoked = 1u << 20,        // R
    AlreadyOwned = 1u << 21,   // Q
    FragClassShift = 24,
    FragClassMask = 0xFu << 24,
  };

  // The word as stored: bytes of the big-endian value.
  uint32_t image = 0;

  uint32_t get() const { return LoadBe32(&image); }
  void set(uint32_t v) { StoreBe32(&image, v); }
  bool test(uint32_t bits) const { return (get() & bits) != 0; }
  void setBits(uint32_t bits) { set(get() | bits); }
  void clearBits(uint32_t bits) { set(get() & ~bits); }

  int dataLevel() const { return static_cast<int>(get() & DataLevelMask); }
  int metaLevel() const { return static_cast<int>((get() & MetaLevelMask) >> MetaLevelShift); }
  int fragClass() const { return static_cast<int>((get() & FragClassMask) >> FragClassShift); }
  int unbalance() const { return static_cast<int>((get() & UnbalanceMask) >> UnbalanceShift); }
  void setUnbalance(int grade);

  // The fullness level of free out of total (0 to 7; 1 at least when
  // anything is free) into bits 0-2 or 4-6.
  void setDataBlocks(int32_t free, int32_t total);
  void setMetaBlocks(int32_t free, int32_t total);
  // The size class of the largest free metadata fragment of n subblocks:
  // its significant bits, at most 15.
  void setMetaFragSubblocks(int32_t n);

  // "ADFPBSRQ" letters ('.' when clear), then data level, data partial,
  // metadata level, metadata partial, fragment class, unbalance grade.
  // bufLen must be 16 at least; without a buffer a per-thread one is used.
  char *printValue(char *buf = nullptr, int bufLen = 0) const;
};
static_assert(sizeof(AllocFlags) == 4);

// A set of up to 32 members: failure groups (index modulo 32) or manager
// cursor slots.
class AllocMask
{
 public:
  uint32_t mask = 0;

  void setBitTrue(int i);
  void setBitFalse(int i);
  bool isSet(int i) const { return i >= 0 && i < 32 && (mask & (1u << i)) != 0; }
  static int ANDCOUNT(AllocMask a, AllocMask b) { return __builtin_popcount(a.mask & b.mask); }
  // The disk's pool-local failure-group position in the copy, modulo 32
  // (a negative one as it is), when the disk may take allocations; else
  // -1.  The pool slot must be 0 to 7 (SGDescCache.C).
  static int getFGIndex(const SGDescCache *cacheP, int poolId, int diskIndex);
  // "0x%08X"; bufLen must be 12 at least; per-thread buffer when none.
  char *printValue(char *buf = nullptr, int bufLen = 0) const;
};
static_assert(sizeof(AllocMask) == 4);

// How evenly a region's free space lies over its data disks (in memory
// only).
struct AllocFlagsBalance
{
  int32_t nItems = 0;
  int32_t items[8] = {};
  int64_t free = 0;
  int64_t total = 0;

  void clear() { *this = AllocFlagsBalance(); }
  // One disk of free out of total subblocks (total above 0).
  void addDisk(int64_t diskFree, int64_t diskTotal);
  // The unbalance grade, 0 to 3.
  int getUnbalancedValue() const;
};

// Text forms of the two clocks: bufLen 32 and 64 at least.
char *printAMTime(AMTime t, char *buf = nullptr, int bufLen = 0);
char *printAMRealTime(AMRealTime t, char *buf = nullptr, int bufLen = 0);

// ---- Records

struct freeInfoPerDisk
{
  int64_t fullblocks;  // free subblocks in wholly free chunks (32 per chunk)
  int64_t subblocks;   // free subblocks in partly used blocks
};
static_assert(sizeof(freeInfoPerDisk) == 16 && offsetof(freeInfoPerDisk, subblocks) == 8);

struct deallocFuncshipElement
{
  int32_t diskIndex;
  int32_t nSubblocks;
  uint32_t allocSubblock;
};
static_assert(sizeof(deallocFuncshipElement) == 12 && offsetof(deallocFuncshipElement, nSubblocks) == 4 &&
              offsetof(deallocFuncshipElement, allocSubblock) == 8);

// The elements of a dealloc-multiple log record, in the writer's byte
// order: a deallocFuncshipElement each with 12-byte disk addresses, this
// compact form with 6-byte ones.
struct deallocCompactElement
{
  int16_t diskIndex;
  int16_t nSubblocks;
  uint32_t allocSubblock;
};
static_assert(sizeof(deallocCompactElement) == 8 && offsetof(deallocCompactElement, nSubblocks) == 2 &&
              offsetof(deallocCompactElement, allocSubblock) == 4);
inline int deallocLogElementLen(int diskAddrSize)
{
  return static_cast<int>(diskAddrSize == 6 ? sizeof(deallocCompactElement) : sizeof(deallocFuncshipElement));
}

struct InodeSegmentInfo
{
  RegionId iRegionId;
  SegmentId iSegmentId;
  int32_t nFreeInodes;
  HiResTime updateTime;
};
static_assert(sizeof(InodeSegmentInfo) == 20 && offsetof(InodeSegmentInfo, updateTime) == 12);

struct AllocRegionInfo
{
  RegionId regionId;
  NodeAddr owner;  // 0xFFFFFFFF: none
  int64_t freeData;
  int64_t freeMeta;
  AllocFlags status;
  AllocMask dataFGAvail;
  AllocMask metaFGAvail;
  Pad32 pad;
};
static_assert(sizeof(AllocRegionInfo) == 40 && offsetof(AllocRegionInfo, owner) == 4 &&
              offsetof(AllocRegionInfo, freeData) == 8 && offsetof(AllocRegionInfo, freeMeta) == 16 &&
              offsetof(AllocRegionInfo, status) == 24 && offsetof(AllocRegionInfo, dataFGAvail) == 28 &&
              offsetof(AllocRegionInfo, metaFGAvail) == 32 && offsetof(AllocRegionInfo, pad) == 36);

struct allocMStatus
{
  int32_t maxRegs;
  int32_t freeRegs;
  int32_t availRegs;
  int32_t activeRegs;
  int32_t maxClients;
  int32_t activeClients;
  int32_t shipClients;
  AllocMask maxFreeDataFGs;
  AllocMask maxFreeMetaFGs;
  Pad32 pad;
  int64_t totalFreeInodes;
  int64_t totalFreeDataSpace;
  int64_t totalFreeMetaSpace;
};
static_assert(sizeof(allocMStatus) == 64 && offsetof(allocMStatus, maxFreeDataFGs) == 28 &&
              offsetof(allocMStatus, pad) == 36 && offsetof(allocMStatus, totalFreeInodes) == 40 &&
              offsetof(allocMStatus, totalFreeMetaSpace) == 56);

struct allocCStatus
{
  int32_t nFreeRegions;
  int32_t nActiveRegions;
  AllocMask dataFGs;
  AllocMask metaFGs;
};
static_assert(sizeof(allocCStatus) == 16 && offsetof(allocCStatus, metaFGs) == 12);

// The runs one segment update freed, for the region's summary: the lowest
// and highest disk index touched (-1 when none) and how many.
struct AllocFreedRuns
{
  int lowDisk = -1;
  int highDisk = -1;
  int nFreed = 0;
};

// Free-space changes per disk gathered by one deallocation pass (in memory
// only): for disk i, the change of its free subblocks in wholly free
// chunks, then of those in partly used blocks.
class DeltaPerDisk
{
 public:
  DeltaPerDisk *nextP = nullptr;

  // 0 entries when memory runs out (getNDisks tells).
  explicit DeltaPerDisk(int nDisks);
  ~DeltaPerDisk();
  DeltaPerDisk(const DeltaPerDisk &) = delete;
  DeltaPerDisk &operator=(const DeltaPerDisk &) = delete;

  int getNDisks() const { return nDisks; }
  int32_t &unfrag(int i) { return deltaP[2 * i]; }
  int32_t &frag(int i) { return deltaP[2 * i + 1]; }

 private:
  int32_t nDisks;
  int32_t *deltaP;
};

// ---- Converters (in place)
void cnvRegionId(RegionId *p);
void cnvSegmentId(SegmentId *p);
void cnvAMCursorId(AMCursorId *p);
void cnvAMTime(AMTime *p);
void cnvAMRealTime(AMRealTime *p);
void cnvAllocFlags(AllocFlags *p);
void cnvAllocMask(AllocMask *p);
void cnvBoolean(int32_t *p);
void cnvfreeInfoPerDisk(freeInfoPerDisk *p);
void cnvfreeInfoPerPool(freeInfoPerPool *p);
void cnvdeallocFuncshipElement(deallocFuncshipElement *p);
void cnvInodeSegmentInfo(InodeSegmentInfo *p);
void cnvAllocRegionInfo(AllocRegionInfo *p);
void cnvAllocMStatus(allocMStatus *p);
void cnvAllocCStatus(allocCStatus *p);

void setciAllocRegionInfo(AllocRegionInfo *p, const NodeChar *ncP);

#endif
