// Byte-range locks: the node's own locks on byte ranges of a file, which
// keep the node's threads apart and guarantee that the node holds the
// file's byte-range token over the locked bytes while the lock is held (a
// revoke of the token must take such a lock itself before it gives
// anything back).  Every open file carries a BRL: four embedded lock
// slots, the lists of held locks by mode and the one token fetch in
// progress; a global pool of 1024 slots serves files that need more.
//
//   BRLock (32, shared segment)
//   +0 next  +4 prev (stored pointers)  +8 range (start, end)
//   +24 tid  +28 isGlobal  +29 brlm (mode held, nl: free)  +30 rel  +31 -
//
// The lock code itself (BRLockCore.C) is built into the daemon and into
// the kernel module, which lock the same objects in the shared segment;
// each side defines what differs between them (marked per build below):
// the caller's thread id, where the global slot pool lies, the file's
// granularity, the token behind a lock and the flush of mapped pages.
// The daemon's side is BRL.C; the module's is qx/kernext/kxBRL.C.
// Range revokes at this node (BRL::Initialize, the range revoke workers,
// the "brt" dump) are RangeRevoke.C.
#ifndef QX_LOCKMGR_BR_BRLOCK_H
#define QX_LOCKMGR_BR_BRLOCK_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"

class CacheObj;
class TokenClass;
struct RevokeReq;

// brFlags of brLock.
enum : int
{
  BRF_REVOKE = 0x001,         // a range revoke's lock; rvkSeqNo not 0
  BRF_FETCH_TO_EOF = 0x002,   // a fetch asks from the stretched start to the end of file
  BRF_FETCH_FROM_0 = 0x004,   // a fetch asks from byte 0 to the stretched end
  BRF_NO_TOKEN_CHECK = 0x010,
  BRF_NO_MMAP_FLUSH = 0x020,
  BRF_RELEASE_LOCK = 0x040,   // keeps fetches out until unlocked
  BRF_NO_CONFLICT_WAIT = 0x100,
  BRF_IGNORED = 0x200,
  BRF_NO_FETCH = 0x400,
  BRF_NO_FETCH_WAIT = 0x800,
  BRF_PAGE_OUT = 0x1000,      // a page-out: granted under a revoke's flush (BRLock::flushGrant)
  BRF_PAGE_IN = 0x2000,       // a page-in of a mapping: may be granted under a revoke's flush
};

// Wait reasons of the lock path.
enum : int
{
  WR_BR_REVOKE_WORKER = 4106,
  WR_BR_FETCH_PENDING = 4107,
  WR_BR_LOCK_FETCH_PENDING = 4108,
  WR_BR_REVOKE_FETCH = 4109,
  WR_BR_RELEASE_FETCH = 4110,
  WR_BR_CONFLICT = 4111,
  WR_BR_SLOT = 4112,
};

class BRLock
{
 public:
  SXPtr<BRLock> next;
  SXPtr<BRLock> prev;
  ByteRange range;
  uint32_t tid;
  uint8_t isGlobal;
  uint8_t brlm;
  uint8_t rel;
  // A revoke's lock while it has the kernel write the range's mapped
  // pages back (the file's mutex not held): whether the node then held
  // the write token of the whole range.  A page-out inside the range is
  // granted under this lock with FLUSH_GRANT_WRITE, without a fetch: the
  // token cannot leave while the revoke holds the lock, and a fetch
  // would wait behind the revoke itself.  With FLUSH_GRANT_READ only a
  // page-out of a part whose write token the node holds is granted.
  uint8_t flushGrant;

  enum : uint8_t
  {
    FLUSH_GRANT_NONE = 0,
    FLUSH_GRANT_READ = 1,
    FLUSH_GRANT_WRITE = 2,
    FLUSH_GRANT_UNDER = 3,  // a page-out's lock granted under such a revoke
  };
  enum BRLockMode : int
  {
    nl = br_nl,
    ro = br_ro,
    xw = br_xw,
    sx = br_sx,
  };
  static const char *lockModeToString(int m);
  void brDump() const;

  // The global slots, their mutex and condition, and the statistics.
  [[nodiscard]] static Errno brClassInit();
};
static_assert(sizeof(BRLock) == 32);
static_assert(offsetof(BRLock, range) == 8);
static_assert(offsetof(BRLock, tid) == 24);
static_assert(offsetof(BRLock, brlm) == 29);
static_assert(offsetof(BRLock, flushGrant) == 31);

// Twelve counters; approximate (updated without atomics).
struct BRLockStats
{
  uint32_t nLocks[4];  // by mode; nl stays 0
  uint32_t nLocalSlotsUsed;
  uint32_t nGlobalSlotsUsed;
  uint32_t nSlotAllocWaits;
  uint32_t nLockFetchPendingWaits;
  uint32_t nRevokeFetchPendingWaits;
  uint32_t nLockConflictWaits;
  uint32_t nTokenFetches;
  uint32_t nNonBlockingLockFailures;

  void resetCounts();
  void dumpStatistics() const;
};
static_assert(sizeof(BRLockStats) == 48);
#ifndef KOVA_KERNEL
extern BRLockStats *brLockStatsP;
#endif

const int BR_LOCAL_SLOTS = 4;
const int BR_GLOBAL_SLOTS = 1024;

class BRLockList
{
 public:
  BRLock slots[BR_LOCAL_SLOTS];
  SXPtr<BRLock> heldListHeadPP[4];  // nl: the free local slots
  int32_t nSlotWaiters;
  SXPtr<CacheObj> ofP;

  BRLockList();
  void locksInit();
  void brDumpList() const;
};

class BRL : public BRLockList
{
 public:
  SXPtr<TokenClass> tcP;
  uint32_t nRevokes;
  uint32_t nXLocksOrRelinquishes;
  ByteRange fetchRange;
  uint32_t fetchingThread;
  ThCond cond;  // "byte range lock", on the open file's mutex

  explicit BRL(CacheObj *ofP);
  void InitBRL(CacheObj *ofP, TokenClass *tcP);
  void CleanBRL();

  // On 0 *lockPP is the slot, to be passed to the unlock.  brLockM needs
  // the open file's mutex and returns with it held, except on 307.
  [[nodiscard]] Errno brLock(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo,
                             ByteRange *desrangeP);
  [[nodiscard]] Errno brLockM(ByteRange range, int lm, BRLock **lockPP, int brFlags, int64_t rvkSeqNo,
                              ByteRange *desrangeP);
  void brUnlock(ByteRange range, int lm, BRLock *brP);
  void brUnlockM(ByteRange range, int lm, BRLock *brP);

  // The file's byte-range token, under the open file's mutex; release and
  // relinquish always answer 0.  A node alone in its cluster, or a file
  // system without a token domain, holds every byte of every file
  // (tokensLocal): an acquire is granted the desired range at once, a
  // voluntary release has nothing to give back and a lock fetches nothing.
  [[nodiscard]] Errno AcquireBRToken(ByteRange required, ByteRange desired, ByteRange *grantedP, int lm,
                                     int flags, RevokeReq *revokeP);

  bool tokensLocal() const;
  // -1 (ranges are not rounded) while the inode is not valid, else the
  // file's block size.
  int64_t getGranul() const;
  ByteRange stretch(ByteRange r) const;
  // The start a multiple of the granularity, the end all ones or the last
  // byte of a granule; the granularity must be known.
  bool aligned(ByteRange r) const;
  // Fitted to the access direction; may come back with its end below its
  // start, which every caller takes as an empty range.
  ByteRange adjustRange(ByteRange r, unsigned forwardAccess, unsigned reverseAccess) const;
  // tokenLeaves: a revoke's flush, after which the range's token goes.
  [[nodiscard]] Errno flushMappedPages(ByteRange r, bool tokenLeaves = false);
  void xcdb() const;

  CacheObj *file() const { return ofP.get(); }

#ifndef KOVA_KERNEL
  // ---- range revokes (RangeRevoke.C)
  [[nodiscard]] static Errno Initialize();
  static void DumpRevokes();
#endif

 private:
  // Per build, for the lock path (the file's mutex held).  tokenTest:
  // 0 when the node's byte-range token covers the range in mode lm, 239
  // when a fetch is needed; `fetched` tells that this lock call fetched
  // since its last test.  tokenSeqNo and tokenSeqStep: the token's
  // sequence number, which a fetch steps before it lets the mutex go.
  // tokenFetch (the mutex not held): `OpenFile::acquireBRT`.
  [[nodiscard]] Errno tokenTest(ByteRange range, int lm, bool fetched);
  int64_t tokenSeqNo();
  void tokenSeqStep();
  [[nodiscard]] Errno tokenFetch(ByteRange required, ByteRange desired, int lm);
  // Whether a lock just granted must first write back the range's mapped
  // pages (flushMappedPages, the mutex not held).
  bool mappedPagesToFlush(int lm, int brFlags) const;

  // The steps of brLockM (BRLockCore.C), the file's mutex held: on to the
  // next step, the round begun again, the call ended (its error set), or
  // the daemon died (the mutex not held).
  enum class LockStep
  {
    go,
    again,
    stop,
    died
  };
  struct LockCall;
  LockStep lockTokenStep(LockCall &c);
  LockStep lockFetchWaits(LockCall &c);
  LockStep lockConflictStep(LockCall &c);
  LockStep lockTakeSlot(LockCall &c, BRLock **brPP);
  LockStep lockFillSlot(LockCall &c, BRLock *brP);
  // The held revoke lock in its flush that covers r, if any; whether a
  // page-out's lock granted under a flush overlaps r.
  BRLock *flushLockCovering(ByteRange r) const;
  bool pageOutUnder(ByteRange r) const;
  // Whether the flush of fP grants a page-out of r: the node held the
  // whole range's write token at the revoke, or holds r's.
  bool flushGrantsPageOut(const BRLock *fP, ByteRange r);
  // Whether a page-in of r goes under a revoke's flush (see
  // pageInUnderFlush in BRLockCore.C); any flush lock held, whether one
  // overlaps r.
  bool pageInUnderFlush(ByteRange r, int lm);
  // Whether the flush of fP grants a page-in of r in mode lm.
  bool flushGrantsPageIn(const BRLock *fP, ByteRange r, int lm);
  bool flushLockHeld() const;
  // Per build: whether the host lets this thread's page-in go under the
  // flush (grantable), or is told it waits behind one (not grantable).
  static bool hostGrantsPageIn(bool grantable);
};

// Embedded in every open file in the shared segment.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(sizeof(BRL) == 208);
static_assert(offsetof(BRL, tcP) == 152);
static_assert(offsetof(BRL, fetchRange) == 168);
static_assert(offsetof(BRL, cond) == 188);
#pragma GCC diagnostic pop

// The class state: the global slots' free list, its mutex and the
// condition on it, and the statistics; one record in the shared segment,
// found through the root record's byte-range lock anchor.
struct BRLockClass
{
  StaticThMutex mutex;  // "BRLock class mutex"
  ThCond freeCond;      // "BRLock free list", on mutex
  SXPtr<BRLock> freeListP;
  BRLockStats stats;
#ifndef KOVA_KERNEL
  // The mutex is set up before the condition is bound to it.
  BRLockClass(MutexName mutexName, CondvarName condName)
    : freeCond((mutex.init(mutexName), &mutex), condName)
  {
  }
#endif
};
static_assert(offsetof(BRLockClass, freeCond) == 24);
static_assert(offsetof(BRLockClass, stats) == 44);
static_assert(sizeof(BRLockClass) == 92);

// Per build: the class state (null before the daemon set it up) and the
// calling thread's id as the lock slots record it.
BRLockClass *brLockClass();
uint32_t brLockThreadId();

// Which of two ranges overlap.
inline bool brOverlaps(const ByteRange &a, const ByteRange &b)
{
  return a.start <= b.end && b.start <= a.end;
}

#endif
