// DiskSched: the I/O scheduler of one disk, allocated with it in the shared
// segment.  `schedule` starts every request in the issuing thread, on one
// of three paths (the module's kernel I/O for a local block device, the NSD
// client for a disk reached through a server, plain reads and writes for a
// disk that is a file: several at once, only transfers of the same sectors
// one of which writes waiting for each other in arrival order), and the
// completed request block lands on its parent's completion queue in the
// module, from which `awaitIOCompletion` collects it, doing the statistics
// and the error handling.  The scheduler also quiesces a disk before its
// device closes.  Statistics: the per-disk fields below and two daemon-wide
// count tables.
#ifndef QX_DISK_DISKSCHED_H
#define QX_DISK_DISKSCHED_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/disk/DiskIOParms.h"
#include "qx/tasking/synch.h"
#ifdef KOVA_KERNEL
#include "qx/cxi/cxi.h"
#endif

class Disk;
class StripeGroup;

// Buffer types 0..20 as the statistics count them.
const int PBT_MAX = 21;
// Whether a disk request may carry the buffer type: one the statistics
// count, the only kind the scheduler takes.
inline bool bufferTypeCounted(int bufType)
{
  return bufType >= 0 && bufType < PBT_MAX;
}
const char *BufferTypeName(int bufType);

enum DiskIOState : int32_t
{
  ioAll = 0,
  ioErrRecoveryOnly = 1,
  ioQuiescing = 2,
};
const char *ioState2String(int32_t s);

// The in-progress list, linking request blocks through qNextP / qPrevP.
struct DiskReqQueue
{
  uint32_t headP;
  uint32_t tailP;
  int32_t nQueued;

  void init() { headP = tailP = 0, nQueued = 0; }
  void enqueue(MBDoDiskIOParms *doioP);
  void remove(MBDoDiskIOParms *doioP);
  bool contains(const MBDoDiskIOParms *doioP) const;
  int getNQueued() const { return nQueued; }
};

// The kernel calls of the scheduler (commands 25, 26, 27, 12); tests
// replace them with the module's steps played in process.
struct DiskKernelCalls
{
  int (*startIO)(MBDoDiskIOParms *doioP, uint64_t sector);
  int (*queueCompletedIO)(MBDoDiskIOParms *doioP, MBIOParms *parentP);
  int (*awaitIOCompletion)(MBIOParms *parentP, MBDoDiskIOParms **doioPP);
  int (*getDiskInfo)(uint64_t devId, DiskInfoReply *replyP);
};

// A file disk's transfers run outside the scheduler's mutex, at most this
// many at once; each holds a slot from arrival to the end of its transfer.
const int FileQueueDepth = 16;
// What a file disk's transfer uses outside the mutex: its descriptors
// (through the host's cache, and direct), the direct descriptor's
// alignment and the bytes a whole disk file holds (0 when the disk's size
// is not known).
struct FileDiskFds
{
  int cachedFd, directFd, align;
  int64_t fullBytes;
};

struct FileTransferSlot
{
  uint64_t seq;    // arrival order on the disk; 0: the slot is free
  int64_t first;   // first sector
  int64_t end;     // the sector past the last
  int32_t op;
  uint32_t doioW;  // the request (stored form)
  int32_t carried; // a FileCarried state
  int32_t carriedErr;  // the request's result, once carried
};
// A waiting write that continues the running one goes in its transfer:
// the running write's thread carries it, and its own thread only collects
// the result.
enum FileCarried : int32_t
{
  fileOwnTransfer = 0,
  fileCarriedRunning = 1,
  fileCarriedDone = 2,
};
// The most a transfer carries: bytes in all, and writes (its own too).
const int64_t FileRunMaxBytes = 1 << 20;

// What the caller of `schedule` says of a write beyond its buffer's
// type (DiskFlush.h): nothing (the type decides), made behind (a file's
// inode record), fresh (a directory's block at new space: a new
// directory's first block, the blocks of a growth) or an overwrite
// (file data rewritten in place within the size the file's inode on disk
// has), or a log buffer made behind (one that filled up: every other
// write not yet flushed is flushed before it, but the log's own buffers
// made behind).  Data stays data whatever is said.
// A write made behind names the file whose inode record it is in its
// parent's tag64 (the record's number, the inode number); a fresh write
// names its directory in its parent's tag32 (its inode number).
enum class WriteKind
{
  ofType,
  behind,
  fresh,
  overwrite,
  logBehind,
};
// The file a write made behind names when its caller does not know it:
// every fresh write is flushed before it.
const int64_t AnyFileFresh = -1;
// How a local write is made durable (DiskFlush.h).
enum class WriteDurability;

// The disks whose flush failed in a flush of every written disk
// (DiskFlush.h).
struct FailedFlushes;

const int IOCountRows = 289;   // thread names 0..287, then "MsgHandlers"
const int IOSizeRows = 513;    // 0..511 sectors, then 512 or more
const int TimeAtQueueLengths = 10;

class DiskSched
{
 public:
  ThMutex mutex;
  uint32_t dP;
  uint32_t devId[2];
  int32_t nDirectIOs;
  DiskReqQueue inProgress;
  int32_t ioState;
  ThCond quiesceCond;

  // Statistics (one sub-disk).
  int32_t nReadsDone;
  int32_t nWritesDone;
  int64_t bytesTransferred;
  int32_t nFullBlockReads;
  int32_t nFullBlockWrites;
  int64_t fullBlockReadTime;
  int64_t fullBlockWriteTime;
  HiResTime lastUtilUpdate[1];
  HiResTime utilStart;
  int32_t queueDepth[1];
  HiResTime timeAtQueueLength[1][TimeAtQueueLengths];
  int32_t ioCountByType[1][PBT_MAX][2];

  // The file transfers queued or running.
  FileTransferSlot fileSlots[FileQueueDepth];
  uint64_t lastFileSeq;

  // Durability by ordering (DiskFlush.h): the writes of this disk that
  // completed, the count the last successful flush of the device covered,
  // the same two counts of its file data writes alone, and whether a flush
  // failed (it stays failed while the disk is up, what it should have made
  // durable may be lost; once its file system took the disk down it is
  // left out of flushes, and the mark goes when the disk comes back).
  uint64_t writesDone;
  uint64_t writesFlushed;
  uint64_t dataWritesDone;
  uint64_t dataWritesFlushed;
  // The same two counts of every write but the log buffers made behind.
  uint64_t otherWritesDone;
  uint64_t otherWritesFlushed;
  int32_t flushFailed;
  // The flushes of this disk that failed (one failing at once on the mark
  // too): a sync that saw one of its file system's disks fail a flush
  // while it ran fails, whoever met the failure (DiskSched::syncFlushes).
  uint64_t flushFailures;
  // The spans of write counts that failed flushes lost, so that a file's
  // fsync can tell whether its own writes were among them after the disk
  // came back (while the mark is set, every count past writesFlushed is
  // lost): each the count its last good flush covered and the count done
  // when it came back.  Changed under the list of every disk's mutex
  // (DiskFlush.C), the oldest two merged when a new one finds no room;
  // read without it, as a change raises lostSpansVersion to an odd value
  // and then to the next even one, and a reader that saw it move reads
  // again (the readers note file writes, and that list's mutex is held
  // across the flushes of the devices).
  struct LostSpan
  {
    uint64_t after;
    uint64_t upTo;
  };
  static const int LostSpans = 4;
  LostSpan lostSpans[LostSpans];
  int32_t nLostSpans;
  uint32_t lostSpansVersion;
  // The fresh writes of this disk no flush is known to cover yet: each
  // new directory's inode number and the count of writes a flush must
  // cover for it (a slot whose count the flushed count reached is free).
  // Past the slots, freshOverflowUpTo: a flush covering it covers every
  // fresh write of any file.  Under the mutex.  A log buffer's write
  // flushes every disk first, and a busy mkdir makes some sixty new
  // directories between two of them: with fewer slots than that every
  // eviction of an old directory (its inode written behind) flushed both
  // disks for blocks it does not name.
  struct FreshWrite
  {
    int64_t inodeNum;
    uint64_t upTo;
  };
  static const int FreshSlots = 128;
  FreshWrite freshWrites[FreshSlots];
  uint64_t freshOverflowUpTo;

  // The direct transfers the module made on this disk itself (outside the
  // scheduler, on the caller's pinned buffer) and their bytes.
  uint64_t kernelDirectIOs;
  uint64_t kernelDirectBytes;

  DiskSched(Disk *diskP, Errno *errP);
  ~DiskSched();
  DiskSched(const DiskSched &) = delete;
  DiskSched &operator=(const DiskSched &) = delete;

  static DiskKernelCalls kernelCalls;
  // The request most recently past the start checks.
  static MBDoDiskIOParms *LastIOStartedP;
  // Asked before each transfer through a file disk's direct descriptor
  // (null: nobody; the tests fail transfers through it): a nonzero host
  // errno fails that transfer with it.
  static int (*directTransferGateP)(const MBDoDiskIOParms *doioP);
  // Writes that went in another write's transfer, on every file disk.
  static uint64_t nCarriedWrites;
  // Seconds before a disk switched to its server tries local access again.
  static int retryLclAccessInterval;
  // A disk that reaches its device through a server asks its stripe group
  // whether the last search for local access is old enough, and starts
  // the next search.  The stripe group library sets both when it is part
  // of the program; unset, no search is due.
  static bool (*sgLclAccessRetryDueHookP)(StripeGroup *sgP);
  static void (*sgReDiscoverLocalAccessHookP)(StripeGroup *sgP);
  static int32_t IOCountDetail[IOCountRows][PBT_MAX][2];
  static int32_t IOSizeDetail[IOSizeRows][PBT_MAX][2];

  Disk *getDisk() const;
  void setDiskInfo();
  // kind: what the caller says of a write, the same to both calls.
  void schedule(MBDoDiskIOParms *doioP, WriteKind kind = WriteKind::ofType);
  [[nodiscard]] static Errno awaitIOCompletion(MBIOParms *parentP, MBDoDiskIOParms **doneP,
                                               WriteKind kind = WriteKind::ofType);
  int quiesce(int noWait);
  void resetIOifQuiescing();
  [[nodiscard]] Errno setDiscoveryInProgress(int on);
  [[nodiscard]] Errno haveDiskLease(int wait);
  static int leaseSlot(StripeGroup *sgP);

  // Statistics.
  void updateUtilization(HiResTime t, int delta, int subDisk);
  void resetStats();
  void IOStats(uint64_t *bytesP, uint64_t *readsP, uint64_t *writesP);
  void updateIOTimeEstimatesAndClearStats(double *readSecP, double *writeSecP);
  void dump();
  static void displayIOCountDetail();

  // Durability by ordering (DiskFlush.C).  A local write counted as done
  // (one a flush does not follow at once; counted as data when a write
  // made behind may name it: file data other than an overwrite, a flush
  // point's write that failed); the flush
  // of this disk's device covering every write counted before it (E_OK at
  // once when none is new, unless it is the flush of a flush point's own
  // write, `own`); the flush of every local disk whose count moved since
  // its last flush (with dataOnly, of those whose count of data writes
  // moved; several such disks flushed side by side); whether this disk
  // has writes such a flush would cover (or a failed flush).
  //
  // A fresh write is counted apart from data: a write made behind waits
  // only for the fresh writes of its own file (freshOf, the inode number
  // it names; AnyFileFresh: of every file), since no other inode names
  // a new directory's first block; every flush point, fsync, sync and
  // close still covers them all.
  void countWriteDone(WriteDurability how, WriteKind kind, int64_t freshInodeNum = AnyFileFresh);
  //
  // A flush of every written disk lists the disks whose flush failed in
  // *failedP when it is given.
  [[nodiscard]] Errno flushWrites(bool own = false, bool dataOnly = false);
  [[nodiscard]] static Errno flushWrittenDisks(bool dataOnly = false, int64_t freshOf = AnyFileFresh,
                                               FailedFlushes *failedP = nullptr);
  // The flush of a file's fsync or of a file system's sync: every written
  // disk flushed, and a failed flush of one of sgP's disks fails it (never
  // a success: what it should make durable may be lost) and takes that
  // disk down as a failed write would (its replicas left, the other copies
  // read; a file system that cannot lose it is panicked, E_PANIC), unless
  // the caller holds sgP's descMutex.  Another file system's failed flush
  // is left to its own writers.
  [[nodiscard]] static Errno flushForSync(StripeGroup *sgP);
  // The flushes that failed in a flush of every written disk made for a
  // write of sgP that must be durable before it goes on (no disk of its
  // own: a commit naming blocks written fresh): another file system's,
  // or a disk's no file system holds, are left to their own writers; a
  // disk of sgP whose flush failed on its device is taken down as for a
  // flush point (mayTakeDown), and once down the write goes on (E_OK).
  // One whose flush could not start, one the manager leaves up, and any
  // failure of sgP without mayTakeDown or with descMutex held give their
  // error; a file system that cannot lose the disk is panicked (E_PANIC).
  [[nodiscard]] static Errno settleFlushesOf(StripeGroup *sgP, const FailedFlushes &failed, bool mayTakeDown);
  // The count of failed flushes of sgP's disks, so far.  A sync reads it
  // before its writes and gives it to syncFlushes, which fails it (E_IO)
  // also when a flush of one of those disks failed meanwhile: a flush
  // point among the sync's own writes that met the failure took the disk
  // down and went on, and what the sync wrote there may be lost.
  static uint64_t flushFailuresOf(const StripeGroup *sgP);
  [[nodiscard]] static Errno syncFlushes(StripeGroup *sgP, uint64_t failuresBefore);
  // The flush of every local disk with writes no flush covers yet other
  // than log buffers made behind (the flush before a log buffer made
  // behind: the log's own earlier buffers need no flush before it).
  [[nodiscard]] static Errno flushWrittenDisksButLogBuffers(FailedFlushes *failedP = nullptr);
  // The count of this disk's writes done so far, and the flush of the
  // disks given that makes each one's writes up to such a count durable
  // (a write made behind is counted before its call returns): those a
  // flush covered already are left alone, several others flushed side by
  // side; a disk that is no longer on the list of every disk (gone, its
  // close flushed it) is skipped.  Each disk's own result in errsP[i]
  // (a log replica's failed flush takes that disk alone down; a disk left
  // out of flushes, below: E_DISK_UNAVAIL), the first error returned.
  uint64_t writesDoneCount() const { return __atomic_load_n(&writesDone, __ATOMIC_SEQ_CST); }
  [[nodiscard]] static Errno flushDisksThrough(DiskSched *const *schedsP, const uint64_t *upToP, int n,
                                               Errno *errsP);
  // Whether the flushes of several disks leave this one out: its flush
  // failed and its file system took it down since.  What it holds counts
  // for nothing now (the other copies are what is read, and it is brought
  // back from them), and its failed flush would fail every write after.
  bool leftOutOfFlushes() const;
  // Whether the write this disk counted as `count` (a count read once it
  // was done) was lost to a failed flush: no flush that succeeded covered
  // it before one failed.  A write the disk counted after it came back is
  // not.
  bool writeLost(uint64_t count) const;
  // Whether a flush that succeeded covered it, and none failed before.
  bool writeDurable(uint64_t count) const;
  // The disk is in use again after it was unavailable (its start, or its
  // file system's descriptor saying so): a flush that failed before no
  // longer fails its flushes, and what it held when it went down is owed
  // no flush (its start brings it back from the other copies).  Called
  // before its availability changes, so that no flush point meanwhile
  // takes it for a disk whose flush failed while it was up.
  void cameBack();
  bool flushDue(bool dataOnly) const;
  bool freshDue(int64_t freshOf);
  // The flush at the device's close (mutex held, fileHandle still open).
  [[nodiscard]] Errno flushBeforeClose();
  // Told, in order, of every data or fresh write counted done ('W'), of
  // every write made behind counted done ('B'), of every overwrite
  // counted done ('O'), of every flush point's
  // write done before its own flush ('P') and of every flush of a device
  // that succeeded ('F'); null: nobody (the tests record the order).
  static void (*flushRecordP)(const DiskSched *s, char event);
  // Told when disks of sgP whose flush failed were taken down (what they
  // held may be lost), so that the files with writes among it learn of it
  // before anything else opens them (set by the file layer; no lock of
  // the disk layer held).
  static void (*flushLossFoundP)(StripeGroup *sgP);
  // Told right before each flush of a device begins (null: nobody; the
  // tests see flushes side by side).
  static void (*flushBeginP)(const DiskSched *s);
  // Told when a walk of flushWrittenDisks was called, right before it
  // takes the walks' mutex (null: nobody; the tests queue walks).
  static void (*flushWalkWaitsP)();
  [[nodiscard]] static Errno resetIOCountDetail();
#ifdef KOVA_KERNEL
  // The module's side of the daemon's disk I/O (qx/kernext/linuxIO.C): the
  // switch by which the daemon allows kernel I/O, and the mutex that guards
  // it together with the completion queues.  initModule sets up the mutex
  // and registers both in the symbol table; isIOEnabled reads the switch
  // under the mutex.
  static void initModule();
  static void termModule();
  static int32_t isIOEnabled();
  static cxiBlockingMutex_t linuxIOLock;
  static int32_t ioEnabled;  // nonzero while the daemon allows kernel I/O
#ifdef KOVA_TEST_HOOKS
  // Test hook: run by each kernel transfer while it is counted in flight.
  static void (*transferHoldP)();
#endif
  // A direct transfer the module makes on this disk itself
  // (qx/kernext/kDoDirectio.C): counted in nDirectIOs while it runs, so
  // that a quiesce of the disk waits for it; refused while the disk's I/O
  // is stopped (666 when its file system panicked, else 211).  The end
  // wakes the quiesce at the last one.
  [[nodiscard]] Errno dioStart(bool sgPanicked);
  void dioComplete();
#endif

 private:
  void startIO(MBDoDiskIOParms *doioP);
  void completeL(MBDoDiskIOParms *doioP, Errno err);
  void errorRecovery(MBDoDiskIOParms *doioP, bool skipDescTest);
  void failDisk(MBDoDiskIOParms *doioP);
  [[nodiscard]] Errno settleFailedFlushes(const FailedFlushes &failed, bool mayTakeDown);
  [[nodiscard]] Errno nsdTransfer(MBDoDiskIOParms *doioP);
  [[nodiscard]] Errno queuedFileTransfer(MBDoDiskIOParms *doioP, int64_t sector);
  FileTransferSlot *takeFileSlot(MBDoDiskIOParms *doioP, int64_t sector);
  bool fileTransferMustWait(const FileTransferSlot *mine) const;
  [[nodiscard]] static Errno fileTransfer(MBDoDiskIOParms *doioP, const FileDiskFds &fds, int64_t offset);
  int collectCarried(FileTransferSlot *mine, FileTransferSlot **runP);
  bool mayGoEarly(const FileTransferSlot *s, FileTransferSlot *const *runP, int n) const;
  [[nodiscard]] static Errno runTransfer(FileTransferSlot *const *runP, int n, const FileDiskFds &fds,
                                         Errno *errsP);
  void countStart(const MBDoDiskIOParms *doioP, const MBIOParms *parentP);
};

// Record pointers in their stored form, in the daemon's address space.
template <class T>
inline T *ioPtr(uint32_t w)
{
#ifdef KOVA_KERNEL
  return reinterpret_cast<T *>(static_cast<uintptr_t>(w));
#else
  return static_cast<T *>(synchPtr(w));
#endif
}
#ifndef KOVA_KERNEL
inline uint32_t ioWord(const void *p)
{
  return p == nullptr ? 0 : synchForm(p);
}
#endif

#endif
