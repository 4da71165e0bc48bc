// The write-ahead state of one cached metadata block.  An update logger is
// embedded in every object that holds a block changed under the recovery
// log; its owner calls it around every logged change and every disk write
// of the block.  It keeps four rules:
//
//  1. While the block holds logged changes that are not on disk, the
//     logger is on its log's logged-update list with the LSN of the first
//     such change, and the log tail may not pass that LSN until the block
//     is written (a wrap writes such blocks through the list).
//  2. Before the block is written, the log is forced up to the last LSN
//     that concerns the block.
//  3. A write of a block with two replicas is announced by a begin record
//     and closed by a done record; replay rewrites every block whose begin
//     record has no later done record to all its replicas.
//  4. After the write of a block with logged changes a done record follows,
//     so that replay skips the block's older records.
//
// Every field of every logger is guarded by the one class mutex, which is
// never held while a log mutex is taken, a record appended, the log forced
// or wrapped.  The record lives in shared records of the module (the
// inode layer's per-file metadata embeds one), so it keeps its pointers in
// 4-byte words and has the 100 bytes the module's structure-size table
// gives; nothing in the record itself may need the C library.
#ifndef QX_LOG_UPDATELOGGER_H
#define QX_LOG_UPDATELOGGER_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#ifndef KOVA_KERNEL
#include "qx/log/LogRecovery.h"
#endif

class Buffer;
class LLCachedRecAddr;
class LogFile;
class LogRecovery;
class StripeGroup;
class UpdateLoggerIterator;

// The kind of a block, which decides the address recorded and the begin
// and done records of its writes.
enum DiskBlockType : int32_t
{
  UnknownBlock = 0,
  FileInodeBlock = 1,
  LLInodeBlock = 2,
  LLIndirectBlock = 3,
  FileDataBlock = 4,
  AllocSegmentBlock = 5,
  InodeAllocSegmentBlock = 6,
  FileIndirectBlock = 7,
};
const char *DiskBlockTypeName(int what);

// The record types of the update logger.
enum : int
{
  AllocSegDoneLogRec = 5,
  IAllocRegionDoneLogRec = 8,
  OldBeginRepInodeWriteLogRec = 9,
  BeginRepLLIndBlockWriteLogRec = 10,
  OldBeginRepDataWriteLogRec = 11,
  UpdateDoneLogRec = 12,
  OldBeginWWInodeWriteLogRec = 13,
  BeginRepInodeWriteLogRec = 25,
  BeginRepDataWriteLogRec = 26,
  BeginRepIndBlockWriteLogRec = 37,
};

// A 64-bit LSN kept at a 4-byte boundary, as the record's format lays it:
// two words, read and written whole through copies, never through a
// reference to a misaligned 64-bit integer.
class UpdateLoggerLsn
{
 public:
  operator int64_t() const
  {
    int64_t v;
    __builtin_memcpy(&v, w, sizeof v);
    return v;
  }
  UpdateLoggerLsn &operator=(int64_t v)
  {
    __builtin_memcpy(w, &v, sizeof v);
    return *this;
  }

 private:
  uint32_t w[2];
};

typedef Errno (*UpdateLoggerFlushRtn)(void *flushArg, Buffer *bufP);
class LogWrapRun;
// The staging form of an owner's flush routine, for blocks a wrap writes
// side by side: the block's image goes into the run (LogWrapRun::add,
// with the result word given), to be written with its neighbours; 0 once
// staged, E_WOULDBLOCK when the block must go through the flush routine
// on its own, another error for a flush that failed.
typedef Errno (*UpdateLoggerStageRtn)(void *flushArg, LogWrapRun *runP, Errno *resultP);

class UpdateLogger
{
 public:
  ThCond cond;  // bound to classMutex
  SXPtr<LogFile> lfP;
  int32_t holdCount;
  uint32_t flushRtnWord;  // the owner's flush routine (a daemon address)
  SXPtr<void> flushArg;
  uint16_t spoolDoneRecordPending;
  uint8_t forceBeforeFlush : 1;
  uint8_t updateInProgress : 1;
  uint8_t writeInProgress : 1;
  uint8_t firstLsnSetByUpdate : 1;
  uint8_t spoolDoneRecordInProgress : 1;
  int32_t writeWhat;  // DiskBlockType
  SXPtr<LLCachedRecAddr> writeRecAddrP;
  SXPtr<const RepDiskAddr> writeRepDAP;
  int32_t writeNSectors;
  SXPtr<const RepDiskAddr> doneRepDAP;
  uint8_t beginAndDoneRecordsReserved;
  UpdateLoggerLsn firstUpdateLsn;  // non-zero exactly while on the logged-update list
  UpdateLoggerLsn lastUpdateLsn;
  UpdateLoggerLsn doneLsn;
  SXPtr<UpdateLogger> nextInListP;
  SXPtr<UpdateLogger> prevInListP;
  SXPtr<UpdateLogger> nextLoggedUpdateP;
  SXPtr<UpdateLogger> prevLoggedUpdateP;

#ifndef KOVA_KERNEL
  static StaticThMutex classMutex;  // "UpdateLogger class"
  static UpdateLogger *firstInListP;
  static UpdateLoggerIterator *iteratorHeadP;

  UpdateLogger(UpdateLoggerFlushRtn flushRtnP, void *flushArg, CondvarName condName);
  ~UpdateLogger();
  UpdateLogger(const UpdateLogger &) = delete;
  UpdateLogger &operator=(const UpdateLogger &) = delete;

  // Sets up the class mutex and lists and registers the record types.
  static void classInit();

  // Returns the logger to its unbound, clean state (argument: the file
  // system is panicked).
  void cleanup(unsigned panicked);

  // ---- Around a logged change of the block
  // 0, or E_STALE when the record is being migrated and noWait is given.
  [[nodiscard]] Errno beginUpdate(LogFile *curLfP, DiskBlockType what, LLCachedRecAddr *llRecAddrP,
                                  const RepDiskAddr *repDAP, int nSectors, unsigned noWait);
  void endUpdate(int64_t fuLsn, int64_t luLsn, unsigned force);
  void cancelUpdate();

  // ---- Around a disk write of the block
  [[nodiscard]] Errno intendWrite(LogFile *curLfP, DiskBlockType what, int inodeNum, LLCachedRecAddr *llRecAddrP,
                                  const RepDiskAddr *repDAP, int nSectors);
  [[nodiscard]] Errno beginWrite(LogFile *curLfP, DiskBlockType what, int inodeNum, unsigned replicatedWrite,
                                 unsigned reserved, LLCachedRecAddr *llRecAddrP, const RepDiskAddr *repDAP,
                                 int nSectors);
  [[nodiscard]] Errno endWrite(Errno writeErr, unsigned spoolDone);
  [[nodiscard]] Errno doneUpdate(unsigned clean);
  void waitForWrites();

  // ---- Log space for a write
  [[nodiscard]] static Errno reserveLogSpace(LogFile *lfP, DiskBlockType what);
  static void releaseLogSpace(LogFile *lfP, DiskBlockType what);
  static int beginRecordType(DiskBlockType what);

  // ---- Inspection
  int64_t getUpdateLsnSafe();
  bool isUnused() const;
  void dump(const char *prefix) const;
  static void dumpAll();

  // ---- The logged-update list and the flush passes
  void addToLoggedUpdateList();
  void removeFromLoggedUpdateList();
  // Main mode: 0 or the first flush error; helper mode: EINPROGRESS or the
  // first flush error.
  [[nodiscard]] static Errno LogWrapRtn(LogFile *lfP, int64_t newTailLsn, Buffer *bufP, unsigned helperMode);
  [[nodiscard]] Errno flushForLogWrap(LogFile *wrapLFP, int64_t newTailLsn, Buffer *bufP);
  [[nodiscard]] Errno flushHeldForLogWrap(LogFile *wrapLFP, int64_t newTailLsn, Buffer *bufP);
  // Owners whose flush routine has a staging form register it once at
  // start-up: a wrap then writes such blocks in runs.
  static void registerStageRtn(UpdateLoggerFlushRtn flushRtnP, UpdateLoggerStageRtn stageRtnP);
  // 0 and the LSN up to which the caller must force the log, or an error.
  [[nodiscard]] static Errno LLMigrateRtn(LogFile *lfP, Buffer *bufP, int64_t *forceLsnP);
  [[nodiscard]] Errno flushForLLMigrate(Buffer *bufP, int64_t *forceLsnP);

  // ---- Replay of the records above
  static Errno RecoverUpdateDone(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, int recType, int64_t lsn,
                                 int pass, int *eofP);
  static Errno RecoverReplicatedInodeOrLLIndBlock(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, int recType,
                                                  int64_t lsn, int pass, int *eofP);
  static Errno RecoverReplicatedBlockAndInode(StripeGroup *sgP, LogRecovery *recP, LogFile *lfP, int recType,
                                              int64_t lsn, int pass, int *eofP);
  static Errno RepBlockFlushCallback(StripeGroup *sgP, LogRecovery *recP, LogRecovery::FlushCBReason reason,
                                     Buffer *bufP, void *handle, Errno writeErr, void *isIndBlock);

 private:
  UpdateLoggerFlushRtn flushRtn() const;
  LogFile *boundLog() const { return lfP.get(); }
  bool beginOutstanding(int64_t tail) const;
  [[nodiscard]] Errno beginUpdateOrWrite(LogFile *curLfP, DiskBlockType what, LLCachedRecAddr *llRecAddrP,
                                         const RepDiskAddr *repDAP, int nSectors, unsigned noWait,
                                         unsigned mayLog);
  [[nodiscard]] Errno spoolBeginRecord(DiskBlockType what, int inodeNum, LLCachedRecAddr *llRecAddrP,
                                       const RepDiskAddr *repDAP, int nSectors);
  [[nodiscard]] Errno spoolDoneRecord(unsigned reserved);
  [[nodiscard]] Errno flushLocked(Buffer *bufP, bool checkPanic);
  static UpdateLoggerStageRtn stageRtnOf(const UpdateLogger *ulP);
  [[nodiscard]] static Errno flushRunForLogWrap(LogFile *lfP, UpdateLogger *startP, int64_t newTailLsn,
                                                Buffer *bufP, int *nLostP);
  bool dropIfBlockLost(Errno flushErr);
  void clearWriteTarget();
#endif
};
static_assert(sizeof(UpdateLogger) == 100);
static_assert(offsetof(UpdateLogger, lfP) == 16);
static_assert(offsetof(UpdateLogger, spoolDoneRecordPending) == 32);
static_assert(offsetof(UpdateLogger, writeWhat) == 36);
static_assert(offsetof(UpdateLogger, beginAndDoneRecordsReserved) == 56);
static_assert(offsetof(UpdateLogger, firstUpdateLsn) == 60);
static_assert(offsetof(UpdateLogger, nextInListP) == 84);

#ifndef KOVA_KERNEL
// A walk over every update logger that tolerates loggers being destroyed
// under it: the destructor moves a registered iterator that was about to
// return the logger on to its successor.  Lives on the caller's stack;
// everything but construction and destruction with the class mutex held.
class UpdateLoggerIterator
{
 public:
  bool listed = false;
  UpdateLoggerIterator *nextIterP = nullptr;
  UpdateLogger *nextUlP = nullptr;

  UpdateLoggerIterator() = default;
  ~UpdateLoggerIterator();
  UpdateLoggerIterator(const UpdateLoggerIterator &) = delete;
  UpdateLoggerIterator &operator=(const UpdateLoggerIterator &) = delete;

  UpdateLogger *getFirst();
  UpdateLogger *getNext();
  void end();
  static void fix(UpdateLogger *removedP, UpdateLogger *nextP);
};

// The inodes whose replicas replay must make equal again, with the flag
// of a missed update where a final write reached only some replicas.
class InodeRecoveryList
{
 public:
  enum FlagsToSet
  {
    setNoFlag = 0,
    setDataMissed = 1,
    setMetaMissed = 2,
  };
  struct Entry
  {
    int32_t inodeNum;
    int32_t snapId;
    RepDiskAddr addr;
    bool dataMissed;
    bool metaMissed;
  };

  int count = 0;
  int capacity = 0;
  Entry *entriesP = nullptr;

  InodeRecoveryList() = default;
  ~InodeRecoveryList();
  InodeRecoveryList(const InodeRecoveryList &) = delete;
  InodeRecoveryList &operator=(const InodeRecoveryList &) = delete;

  // 0, E_VALIDATE when the inode is listed with another address, E_NOMEM.
  [[nodiscard]] Errno addInode(int inodeNum, int snapId, const RepDiskAddr &addr, FlagsToSet flags);
  // The entry of an inode, or null.
  const Entry *find(int inodeNum, int snapId) const;
  // Rewrites every listed inode to all its replicas with its flags set.
  [[nodiscard]] Errno processInodes(StripeGroup *sgP);
};
#endif

#endif
