// The directory inode prefetch: a long listing looks up one name after
// another, and each lookup of an uncached file makes the module ask the
// daemon for its inode, one synchronous read at a time.  The daemon notices
// the fifth lookup within half a second in one directory block, then reads
// the directory block by block in hash order and has a few worker threads
// fetch the inodes of the current block's entries ahead of the lister.  It
// pauses when the lister lags (the module resumes it as the lister uses the
// inodes), and ends at the end of the directory, when cancelled, or after a
// long pause.
//
// The statics and the 8 instances live in the shared segment, found through
// the segment's root record: the module reads which blocks an instance
// covers, counts the inodes the lister uses and resumes paused instances.
// Every field is guarded by the statics' mutex except `used` and
// `totalUsed`, which the module raises atomically without it.
#ifndef QX_FS_INODEPREFETCH_H
#define QX_FS_INODEPREFETCH_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/FileUID.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/synch.h"

class OpenFile;
class StripeGroup;
struct InodeFetchStats;
struct LookupDetails;
struct InodePrefetchArray;

constexpr int kInodePrefetchInstances = 8;
constexpr int kMaxInodePrefetchDepth = 64;
// The detection window: the fifth lookup in one block, each within this
// time of the one before, starts a prefetch.
constexpr double kInodePrefetchWindow = 0.5;
constexpr int kInodePrefetchLookups = 5;
// The longest pause before RecyclePausedInstances ends an instance.
constexpr uint32_t kInodePrefetchMaxPauseSecs = 300;

struct InodePrefetchStatics
{
  ThMutex mutex;  // "InodePrefetchMutex"
  ThCond cond;    // "InodePrefetchCondVar", on mutex
  int32_t active;
  int32_t paused;
  int32_t wanted;   // the depth: 0 to 64, 0 turns the feature off
  int32_t threads;  // worker threads alive
  int32_t nStarted;
  int32_t nCompleted;
  int32_t nCanceled;
  int32_t nDirJump;  // nothing counts it
  int32_t nTooMany;
  int32_t nPause;
  int32_t nResume;
  int32_t totalFetched;
  int32_t totalUsed;  // raised by the module, atomically

#ifndef KOVA_KERNEL
  InodePrefetchStatics();
  // Threads wanted: none while nothing is active, one while every active
  // instance is paused, else the depth.
  int threadsNeeded() const { return active == 0 ? 0 : paused == active ? 1 : wanted; }
#endif
};

class InodePrefetchInstance
{
 public:
  int32_t index;
  KPtr<StripeGroup> sgP;  // null while inactive
  FileUID dirId;          // inode number -1 while inactive
  int32_t prevBlock;
  int32_t curBlock;
  int32_t nextBlock;
  int32_t fetched;
  int32_t used;  // raised by the module, atomically
  int32_t eof;
  int32_t pendingBlk;
  int32_t pendingIno;
  int32_t paused;
  HiResTime pauseTime;
  int32_t canceled;
  uint64_t listHeadW;  // daemon-private InodePrefetchArray addresses
  uint64_t listTailW;

  bool isInactive() const { return dirId.inodeNum == -1; }
  bool isBusy() const { return pendingBlk != 0 || pendingIno > 0; }
  // The lister has used enough of the current block for the next one to
  // be worth reading.  The daemon's workers and the module's resume decide
  // by this one definition.
  bool readyForNextDirBlock() const
  {
    const int32_t f = __atomic_load_n(&fetched, __ATOMIC_RELAXED);
    const int32_t u = __atomic_load_n(&used, __ATOMIC_RELAXED);
    return f - u <= 9 || u >= f / 2;
  }

  // The statics and instance i (0 to 7) from the segment's root record;
  // null before ClassInit, or in the module for an address outside the
  // segment.
  static InodePrefetchStatics *statics();
  static InodePrefetchInstance *instance(int i);

  // The module: the lister obtained the attributes of a file whose lookup
  // recorded an instance index of 0 or more (details); counts the use and
  // resumes the instance when it is paused and ready for its next block.
  // Details naming no instance, or another directory or block, count
  // nothing.
  static void inodeUsed(const LookupDetails &details);

#ifndef KOVA_KERNEL
  explicit InodePrefetchInstance(int i);

  // ---- Class operations (InodePrefetch.C)
  static void ClassInit();
  static void setInodePrefetchDepth(int n);
  static int getInodePrefetchDepth();
  // The index of the instance now prefetching the directory from block, or
  // -1.  A non-null dirIndexP (the directory's fetchStats.prefetchIndex)
  // is given the index before the workers are woken: a worker that finds
  // its directory naming another instance, or none, cancels itself.
  static int StartInodePrefetch(StripeGroup *sgP, const FileUID &dirId, int block, int32_t *dirIndexP = nullptr);
  static void StopAllPrefetchesForSG(StripeGroup *sgP);
  static void RecyclePausedInstances();
  static bool isPrefetching(const OpenFile *dirP, int block);
  static void DumpAll();
  // The debug command's "inodepref [N]": sets a depth of 0 or more, then
  // prints the depth.
  static void debugCommand(const char *argsP);

  // ---- Mutex held (InodePrefetch.C, InodePrefetchWork.C)
  static void startOrStopThreads();
  void activate(StripeGroup *sgArgP, const FileUID &dir, int block);
  void deactivate(StripeGroup **sgPP);
  void cancelInodePrefetch();
  void endInodePrefetch();
  void add(InodePrefetchArray *aP);
  [[nodiscard]] Errno getNextDirBlock();
  bool workNeeded() const;
  void doWork();
  void dump() const;

 private:
  InodePrefetchArray *head() const { return reinterpret_cast<InodePrefetchArray *>(listHeadW); }
  void freeQueue();
  void pause();
  void fetchOneInode();
  static void WorkerThreadBody(void *);
#endif
};

// ---- The steps of the detection and of the walk, without locks (unit
// tested on their own).

// Counts a lookup at time now in directory block blk in the directory's
// four lookup streams: true from the fifth lookup in one block, each
// within the window of the one before.
bool ipsCountLookup(InodeFetchStats *statsP, int32_t blk, const HiResTime &now);

// The block after b in the walk of a directory of `buckets` (a power of
// two) hash buckets, where level is the hash-tree level of block b (for a
// missing block the position of its highest set bit): buckets in hash
// order, then the blocks past them one by one.
int64_t ipsNextDirBlock(int64_t b, int level, int64_t buckets);
// The level a missing block b below the buckets stands for.
int ipsMissingBlockLevel(int64_t b);

#ifndef KOVA_KERNEL
// The open-file fetch of an inode object for the module: the lookup
// details of the request (its words, as the module sent them) are counted
// in the directory's streams.  Any failure is ignored.
void ipsInodeFetched(StripeGroup *sgP, const int32_t detailWords[6]);
#endif

#endif
