// The module's global blocking mutexes and the swapper, the kernel process
// that prunes directory-cache entries of invalidated OS nodes.
#ifndef QX_KERNEXT_LINUX_SWAPD_H
#define QX_KERNEXT_LINUX_SWAPD_H

#include "qx/cxi/cxi.h"

// Lock ids of the module's blocking mutexes; the layer keeps statistics
// under these ids and the daemon prints them by name.
enum KernelLockId
{
  kLockPageUsageDecl = 0,
  kLockRecLock = 1,
  kLockRecLockSleeper = 2,
  kLockPinTable = 3,
  kLockVinfoAccess = 4,
  kLockKovaNode = 5,
  kLockQxBuf = 6,
  kLockNFS = 7,
  kLockMountList = 8,
  kLockSharedSegment = 9,
  kLockKernelSynchState = 10,
  kLockPager = 11,
  kLockSharedMemoryAlloc = 12,
  kLockKovaNodeHash = 13,
  kLockMMAP = 14,
  kLockDirectIO = 15,
  kLockIO = 16,
  kLockMMAPKproc = 17,
  kLockMemPool = 18,
  kLockRecLockSleep = 19,
  kLockVinfoList = 20,
  kLockMMAPFlush = 21,
  kLockNFSKprocDone = 22,
  kLockSwapd = 23,
  kLockMMAPFreeQueue = 24,
  kLockIdCount = 25,
};

extern cxiBlockingMutex_t pelix_nfs_lock;
extern cxiBlockingMutex_t pelix_mounts_lock;
extern cxiBlockingMutex_t SegmentLock;
extern cxiBlockingMutex_t MmapLockWord;
extern cxiBlockingMutex_t VinfoListLock;
extern cxiBlockingMutex_t SharedMemoryLock;

// Holds a blocking mutex for a scope; a null mutex holds nothing.
class BlockingLock
{
 public:
  explicit BlockingLock(cxiBlockingMutex_t *mp) : mp_(mp)
  {
    if (mp_ != nullptr)
      cxiBlockingMutexAcquire(mp_);
  }
  ~BlockingLock()
  {
    if (mp_ != nullptr)
      cxiBlockingMutexRelease(mp_);
  }
  BlockingLock(const BlockingLock &) = delete;
  BlockingLock &operator=(const BlockingLock &) = delete;

 private:
  cxiBlockingMutex_t *mp_;
};

void brix_lock_init();
void brix_lock_term();
void brix_nfs_lock();
void brix_nfs_unlock();
void brix_mounts_lock();
void brix_mounts_unlock();

// Prepares a kernel-process descriptor: its mutex, both events, cleared
// flags, no process yet.
void kprocInit(cxiKProcData_t *kp, int lockId, void (*fn)(void *), const char *name);

class kovaNode_t;

extern cxiKProcData_t SwapdKProc;
int kovaSwapdInit();
void kovaSwapdTerm();
int kovaSwapdEnqueue(kovaNode_t *nodeP);
void kovaSwapdDequeue(kovaNode_t *nodeP);
void finishDCachePruning(int sgLocalId);
// The swapper's state (statistics; tests read them): the file system it
// prunes a node of now (-1 none), and the times an uncache waited for it.
struct SwapdStats
{
  int pruning;
  uint32_t uncacheWaits;
};
SwapdStats swapdStats();
#ifdef KOVA_TEST_HOOKS
// Test builds: passed by the swapper with each node it prunes, once the
// node's file system shows as in progress (null: nothing).
extern void (*swapdPruneHoldP)();
#endif

#endif
