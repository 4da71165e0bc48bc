// The recovery log of a node in one file system: a write-ahead log of
// metadata changes that another node replays after this one fails.
//
// A log is one or two replicas, each a reserved metadata file.  Sectors of
// a replica's file, from its start (I = inode size / sector size):
//    0 .. I-1   a copy of the file's own inode
//    I, I+1     log file descriptor, copies 0 and 1
//    I+2, I+3   partial-sector slots 0 and 1
//    I+4 ..     the data area, used as a ring of sectors
// Every data sector starts with a 16-byte LogSectorHeader; the records
// follow each other across sectors.  An LSN is a byte position in the
// log's endless stream, sector headers included: the byte at offset o of
// the sector whose sectorLsn is S has LSN S + o, and sector LSNs are
// multiples of the sector size.
//
// The append side (writelog.C, forcelog.C, wraplog.C) runs under `mutex`;
// the read side (readlog.C, recoverlog.C) is used by one replay thread
// alone.  Lock order: a log's mutex before the stripe group's mutex.
#ifndef QX_LOG_LOGFILE_H
#define QX_LOG_LOGFILE_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/classes/basic/InodeTimeValue.h"
#include "qx/disk/fsDiskAddr.h"
#include "qx/tasking/synch.h"

class DiskSched;

class Buffer;
class StripeGroup;
struct FileUID;
class LLOpenFile;
class BaseAllocMap;
class LogRecovery;
class UpdateLogger;

// Log file descriptor: 52 bytes at the start of its sector, the rest of the
// sector zero, all big-endian.  Checksum: CalcChecksum over the whole
// sector with the word at byte 16; 0x00000042 means unchecked.
struct LogFileDescriptor
{
  Be32 magic;                 // 0x102B875E; not checked on reading
  Be32 formatVersion;         // 1
  InodeTimeValue lastUpdateTime;
  Be32 checksum;
  Be32 status;                // LogDescStatus
  Be32 nLogDataSectorsInUse;  // ring size; 0 when never opened for append
  Be32 tailSectorOffset;      // ring index of the tail sector
  Be64U tailLsn;              // sector LSN of the tail sector
  Be32 lastLogGroupNum;
  Be32 lastLogUser;           // IPv4 address of the last appender, as stored
  Be32 sysFlags;              // bit 0: the appender stored values little-endian
};
static_assert(sizeof(LogFileDescriptor) == 52);
static_assert(offsetof(LogFileDescriptor, lastUpdateTime) == 8);
static_assert(offsetof(LogFileDescriptor, checksum) == 16);
static_assert(offsetof(LogFileDescriptor, status) == 20);
static_assert(offsetof(LogFileDescriptor, nLogDataSectorsInUse) == 24);
static_assert(offsetof(LogFileDescriptor, tailSectorOffset) == 28);
static_assert(offsetof(LogFileDescriptor, tailLsn) == 32);
static_assert(offsetof(LogFileDescriptor, lastLogGroupNum) == 40);
static_assert(offsetof(LogFileDescriptor, lastLogUser) == 44);
static_assert(offsetof(LogFileDescriptor, sysFlags) == 48);

// The one place that checks and computes a log descriptor sector's
// checksum (log.C): `logDescChecksumOK` of the sector read, `sealLogDesc`
// of the sector to write.
bool logDescChecksumOK(const char *sectorP, int sectorSize);
void sealLogDesc(char *sectorP, int sectorSize);

const uint32_t LOG_DESC_MAGIC = 0x102B875E;
const uint32_t LOG_FORMAT_VERSION = 1;
const int LOG_DESC_CHECKSUM_OFFSET = 16;

enum LogDescStatus : uint32_t
{
  logNeedsRecovery = 1,
  logNeedsTokenUnblock = 2,
  logAvailable = 3,
};

// The header of every data sector, big-endian.
struct LogSectorHeader
{
  Be64U sectorLsn;      // LSN of the sector's first byte
  Be16 firstRecOffset;  // first record that begins here; 0: none
  Be16 validLen;        // bytes after the header; sectorSize - 16 when full
  Be32 reserved;        // written as 0
};
static_assert(sizeof(LogSectorHeader) == 16);
static_assert(offsetof(LogSectorHeader, firstRecOffset) == 8);
static_assert(offsetof(LogSectorHeader, validLen) == 10);
static_assert(offsetof(LogSectorHeader, reserved) == 12);

// A record's header: bits 15-12 the compound kind, 11-0 the type.
const int LOG_RECORD_HEADER_LEN = 2;
const int MAX_LOG_RECORD_TYPE = 56;
const int MAX_LOG_RECORD_BYTES = 18 * 1024;  // a record's fields
const int MAX_LOG_BUFFERS = 3;

enum CompoundLogRecordKind
{
  SingleLogRec = 0,
  BeginCompoundRec = 1,
  ContCompoundRec = 2,
  EndCompoundRec = 3,
};

// Registration and append flags.
enum : int
{
  LRF_RES_REQUIRED = 1,
  LRF_NON_BLOCKING = 2,
  LRF_COMPOUND = 4,
  LRF_DONE = 8,
};

typedef int LogRecordType;

// A record type's recovery routine: stripe group, context, log being read,
// type, the record's LSN, pass (1 or 2), the end-of-log flag.
typedef Errno (*LogRecoverRtn)(StripeGroup *sgP, LogRecovery *recP, class LogFile *lfP, LogRecordType type,
                               int64_t lsn, int pass, int *eofP);

// The registry of record types, filled once at daemon start.
class LogConfig
{
 public:
  struct TypeDesc
  {
    char *fmtP;  // null while unregistered
    LogRecoverRtn recoverRtnP;
    bool resRequired;
    bool nonBlocking;
    bool compound;
    bool doneFlag;
    int fixedLen;  // 2 plus the reserved size of every letter
    bool hasVarField;
  };
  static TypeDesc typeDesc[MAX_LOG_RECORD_TYPE + 1];

  // Clears the registry, starts the log classes and installs the stripe
  // group's log exception handlers.
  static void classInit();
  // 0, or E_NOMEM when the format cannot be copied; misuse is fatal.
  [[nodiscard]] static Errno registerLogRecordFormat(LogRecordType index, const char *fmtP,
                                                     LogRecoverRtn rtnP, int flags);
  // Registration's lock: the log class mutex.
  static StaticThMutex &classMutex();
};

// One extent of the data area: a run of consecutive sectors on each replica.
struct LogExtent
{
  RepDiskAddr addr;  // first sector on each replica
  int nSectors;
};

class LogFile
{
 public:
  enum LFState
  {
    lfNone = 0,
    lfInTransition = 1,
    lfOpenForAppend = 3,
    lfRecovering = 4,
  };
  enum LogAccessType
  {
    accessForRecovery = 0,
    accessForAppend = 1,
  };
  enum RecoveryNeed
  {
    logClean = 0,
    logNeedsMark = 1,
    logDirty = 2,
  };
  // Where the caller of handleIOError met the error.
  enum ErrorDetectedWhere
  {
    errInodeRead = 1,
    errDescRead = 2,
    errDescWrite = 3,
    errLogWrite = 4,
    errSetTail = 5,
  };
  // Which address lists a replica change touches: the inode addresses
  // only (the other lists are not built yet), all of them, or all of them
  // after a copy of the log to the new replica.
  enum UpdateWhat
  {
    updateInodeAddr = 1,
    updateAllAddrs = 2,
    updateAndCopy = 3,
  };
  enum WrapWhat
  {
    wrapWaiter = 0,
    wrapThread = 1,
    wrapSync = 2,
    wrapSyncTimeout = 3,
  };

  struct LogBufDesc
  {
    enum BufState
    {
      invalid = 0,
      unused = 1,
      active = 2,
      full = 3,
      writing = 4,
      activeRecovery = 5,
      error = 6,
    };
    BufState bufState;
    Buffer *bufP;
    int64_t lowLsn;      // LSN of the buffer's first sector
    int64_t lowDataLsn;  // lowest record with bytes here; maxLsn: none
    int extentNum;
    LogExtent *extentP;
    int extentOffset;    // first sector within the extent
    int nSectors;
    bool partialSec;     // the last sector goes to a partial-sector slot
    // Closed early by a force, or starting at a sector a force wrote in
    // place (records forced before are on disk there and nowhere else):
    // written as a flush point, each replica durable before the next is
    // written, instead of behind.
    bool forced;
    bool rewritesForcedSector;
  };

  static const int64_t maxLsn = 0x7FFFFFFFFFFFFFFFLL;
  // Forces that started a write, by the forcing thread's name; index 288
  // for message handlers and threads without a name.
  static const int nForceCountDetail = 289;
  static int ForceCountDetail[nForceCountDetail];

  // ---- Object and list
  ThMutex mutex;
  LogFile *nextLogFileP;
  LogFile *prevLogFileP;
  StripeGroup *sgP;
  LFState state;

  // ---- Append right
  bool appendOrReserveInProgress;
  int nAppendsInProgress;
  int nReservesInProgress;
  ThCond writeWaitCond;
  ThCond bufferStateCondVar;

  // ---- Geometry and buffers
  int sectorSize;
  int nExtents;
  LogExtent *extentTab;
  LogBufDesc bdesc[MAX_LOG_BUFFERS];
  int nBuffers;
  int sectorsPerBuffer;

  // ---- Append (and read) cursor
  int curBufferIndex;
  LogBufDesc *curDescP;
  int curSector;
  LogSectorHeader *curSectorHdrP;
  int curOffset;
  char *curPos;

  int whichPartial;
  int whichDesc;
  int nReplicas;
  bool logGroupInconsistent;

  RepDiskAddr inodeAddr;
  RepDiskAddr lfd0Addr;
  RepDiskAddr partialAddr[2];
  int replicaDataSectors[2];

  Buffer *wrapbufP;
  Buffer *migBufferP;
  Buffer *lfdBufferP;

  LogFileDescriptor descriptor;  // on-disk form

  // The update loggers of blocks with logged, unwritten changes, oldest
  // first change first (UpdateLogger.h).
  UpdateLogger *loggedUpdatesHeadP;
  UpdateLogger *loggedUpdatesTailP;
  int nLoggedUpdates;

  bool writebehindActive;
  int firstWritebehindBufferIndex;
  bool setTailInProgress;
  bool writebehindLogIOInProgress;
  ThCond noLogIOInProgressCond;

  bool migrateStarted;
  bool migrateInProgress;
  ThCond migrateCond;

  int64_t lastRecLsn;
  int64_t afterLastRecLsn;
  int64_t lastSectorRecLsn;
  int64_t lastDoneLsn;
  int64_t highestForceLsn;

  // The buffers written behind (no flush of their own, writebehind.C)
  // since the last buffer written as a flush point: the lowest LSN with
  // bytes in them and the LSN past their last sector (0: none; every
  // buffer written is durable), and each replica's disk with the count of
  // its writes done once the newest of them was written.  Buffers are
  // written one at a time in ring order and a disk's count only grows, so
  // flushing each disk through the newest's count makes them all durable.
  int64_t behindLowLsn;
  int64_t behindEndLsn;
  int nBehindReplicas;
  DiskSched *behindScheds[RepDiskAddr::MAX_REPLICAS];
  uint64_t behindUpTo[RepDiskAddr::MAX_REPLICAS];

  int nBytesFree;
  int nBytesReserved;

  bool logWrapActive;
  int64_t logWrapNewTailLsn;
  ThCond logNotFullCond;
  bool logWrapNeeded;
  bool backgroundLogWrapStarted;
  int64_t wrapDelta;

  // ---- Statistics
  int nRecordsSpooled;
  int64_t statsStartLsn;
  int ioSizeHistogramMax;
  int *ioSizeHistogram;
  int nAppendIOWaits, nAppendRightWaits, nAppendWrapWaits, nAppendActiveWaits;
  int nForceCalls, nForceWaitIO, nForceStartIO;
  int nLogWrapWaiters, nLogWrapThread, nLogWrapSync, nLogWrapSyncTimeout, nLogWrapNeeded;

  // ---- Recovery reading
  LogBufDesc *cmpDescP;
  bool readEof;

  LogFile();
  ~LogFile();
  LogFile(const LogFile &) = delete;
  LogFile &operator=(const LogFile &) = delete;
  // Shared segment memory (null when there is none), like the stripe
  // group that points at it.
  static void *operator new(size_t n) noexcept;
  static void operator delete(void *p);

  static void classInit();

  // ---- Descriptor I/O and layout (log.C)
  [[nodiscard]] Errno readLogFileDescriptor(int replica, int copy, LogFileDescriptor *outP);
  [[nodiscard]] Errno writeLogFileDescriptor(const LogFileDescriptor *descP, int replica, int copy);
  static int calcLogHeaderSize(const StripeGroup *sgP);
  // Creates a log file at format time through the metadata-file layer
  // (llmakelog.C): every block allocated and zeroed, the inode copy and
  // both descriptor copies in block 0.  *logBytesP: asked for, then the
  // usable data bytes; out: the inode's generation, block 0's address and
  // the data-area sectors.
  [[nodiscard]] static Errno llCreate(StripeGroup *sgP, LLOpenFile *llfP, Buffer *bufP, BaseAllocMap *allocP,
                                      int inodeNum, int createArg, int64_t *logBytesP, GenNum *genP,
                                      DiskAddr96 *daP, int *nDataSectorsP, int formatFlag);
  // Block 0 of a new log file, which starts with the file's inode image:
  // the two descriptor copies of an available, unowned log after it, and
  // out the inode's generation, block 0's address and the data-area
  // sectors of nBlocks blocks (llmakelog.C).
  static void fillNewLogBlock0(const StripeGroup *sgP, char *blockP, int nBlocks, GenNum *genP, DiskAddr96 *daP,
                               int *nDataSectorsP);
  // Creates a log file on the mounted file system (makelog.C): a log file
  // inode whose blocks all come from diskIndex, allocated and zeroed
  // through the buffer cache, block 0 laid out as llCreate lays it out.
  // *logBytesP: asked for, then the usable data bytes; out: the file's id,
  // block 0's address and the data-area sectors.  The inode stays "being
  // created" in the inode map until the caller finishes its allocation
  // once the descriptor records the file: a daemon killed before that
  // leaves the deferred deletion to remove a file nothing records.  On
  // failure nothing is left and *idP is all ones.
  [[nodiscard]] static Errno create(StripeGroup *sgP, int diskIndex, int64_t *logBytesP, FileUID *idP,
                                    DiskAddr96 *daP, int *nDataSectorsP);
  // Deletes a log file that no log group uses any more (makelog.C): its
  // inode and blocks go with its last close.  22 for an inode that is not
  // a single-link log file; the open's errors.
  [[nodiscard]] static Errno destroy(StripeGroup *sgP, const FileUID &fileId);
  // Gives the file system manager create, destroy and the allocation's
  // finish (makelog.C; the daemon's start).
  static void registerCalls();
  [[nodiscard]] static Errno layoutLogFile(const StripeGroup *sgP, int64_t requestedBytes, int *nBlocksP,
                                           int64_t *dataBytesP);
  int64_t getLogSize() const;
  // The sector size of a stripe group as the log uses it.
  static int sgSectorSize(const StripeGroup *sgP);

  // ---- Append and write-behind (writelog.C)
  [[nodiscard]] Errno append(LogRecordType index, int compKind, int flags, int varLen, int64_t *thisLsnP,
                             const char *fmtP, ...);
  void writebehind();
  int64_t getLastLsn();
  int64_t getLastDoneLsn();
  int64_t getNextLsn();
  int64_t getForceLsn();

  // ---- Force (forcelog.C)
  [[nodiscard]] Errno forceHaveLock(int64_t lsn);
  // The same for a caller that does not hold the mutex: taken for the
  // force only.
  [[nodiscard]] Errno force(int64_t lsn);
  // The same, and nothing when the log is no longer open for appends (a
  // log being closed has nothing left that this node must force).
  [[nodiscard]] Errno forceIfOpen(int64_t lsn);
  static void resetGlobalStats();
  static void displayGlobalStats();

  // ---- Open (openlog.C)
  void calcLogFileDiskAddrs(const char *inodeP, DiskAddr96 *lfd0P, DiskAddr96 *partial0P,
                            DiskAddr96 *partial1P);
  [[nodiscard]] Errno prepareForIO(StripeGroup *sgP, const RepDiskAddr &addr, int nBuffers, int bufSize,
                                   LogAccessType access);
  [[nodiscard]] Errno openForAppend(StripeGroup *sgP, int logGroupNum, const RepDiskAddr &addr, int nBuffers,
                                    int bufSize);
  [[nodiscard]] Errno openForRecovery(StripeGroup *sgP, int logGroupNum, const RepDiskAddr &addr,
                                      RecoveryNeed *needP);

  // ---- Replica set (migratelog.C)
  // Brings the replicas in line with the disks and the metadata replica
  // count, with spare log files from the manager; the log must be open for
  // append.
  [[nodiscard]] Errno migrate();
  // After an I/O error on replica r (-1: not known): 0 when the caller may
  // retry on the replicas left, else the error to return.
  [[nodiscard]] Errno handleIOError(int replica, Errno err, ErrorDetectedWhere where);
  [[nodiscard]] Errno removeReplica(DiskAddr96 addr, UpdateWhat what, unsigned changeLogGroup);
  // Adds the replica at newAddr (oldAddr invalid) or puts it in the place
  // of oldAddr; with updateAndCopy the log is copied to it first.
  [[nodiscard]] Errno repairReplica(DiskAddr96 oldAddr, DiskAddr96 newAddr, UpdateWhat what,
                                    unsigned changeLogGroup);

  // ---- Reading (readlog.C)
  [[nodiscard]] Errno getNextRecordKindAndType(int *kindP, LogRecordType *typeP, int64_t *lsnP, int *eofP);
  // Pointers per letter: 2 int16_t*, 4 int32_t*, 8 int64_t*, g 4 bytes,
  // d DiskAddr96*, i a buffer of the inode header length, r RepDiskAddr*,
  // v uint16_t* length, char* buffer, int buffer size.
  [[nodiscard]] Errno getNextRecord(LogRecordType index, int *eofP, const char *fmtP, ...);
  [[nodiscard]] Errno getNextBytes(int count, void *destP, int *eofP);
  [[nodiscard]] Errno markAvailable(LFState currentState);
  // Whether the log being read was written little-endian.
  bool writerIsLittleEndian() const { return (descriptor.sysFlags.get() & 1) != 0; }

  // ---- Reservation, wrap and tail (wraplog.C)
  [[nodiscard]] Errno reserve(LogRecordType index, int varLen, int count);
  void releaseReservation(LogRecordType index, int varLen, int count);
  // A record appended on the reservation of a longer one: the difference
  // given back.
  void releaseExcess(LogRecordType reserved, LogRecordType appended);
  int64_t getTail();
  [[nodiscard]] Errno setTail(int64_t newTail);
  [[nodiscard]] Errno advanceLogTail(int64_t lsn);
  [[nodiscard]] Errno wrapLogInternal(WrapWhat what, int64_t lsn);
  void helpLogWrap(int64_t newTail);
  static void wraparoundHelperThreadBody(void *argP);

  // ---- Display (logdump.C)
  static void displayAll();
  void display() const;
  static void resetStatsAll();
  void resetStats();
  static void dump(int channel, StripeGroup *sgP, int inodeNum, const char *inodeP, int flags);

  // The list of every LogFile.
  static LogFile *listHeadP;
  static StaticThMutex classMutex;

  // Ring index of the sector with sector LSN s.
  int ringIndexOf(int64_t sectorLsn) const;
  // Extent and offset of a ring index; false when it lies beyond the table.
  bool locateRingIndex(int ringIndex, int *extentP, int *offsetP) const;

 private:
  static void releaseAppendRight(LogFile *lfP);
  [[nodiscard]] Errno appendField(const void *bytesP, int len, int64_t recLsn, int *writtenP);
  [[nodiscard]] Errno advanceToNextWriteSector();
  [[nodiscard]] Errno advanceToNextWriteBuffer();
  void startBufferWrite(int index, LogBufDesc *descP);
  void writebehindInternal();
  // Write-behind of one buffer (writebehind.C): its write, mutex
  // released (behind: without a flush of its own; the replicas' disks and
  // their counts of writes done after it in schedsP and upToP); the notes
  // of a successful one, mutex held; and the flush a force makes of the
  // buffers written behind that hold records up to target, mutex held
  // (released across the flush).
  struct BufferWrite
  {
    Buffer *bufP;
    RepDiskAddr target;
    RepDiskAddr slot;
    int nSectors;
    bool partial;
    bool behind;
    int nReplicas;
    DiskSched *scheds[RepDiskAddr::MAX_REPLICAS];
    uint64_t upTo[RepDiskAddr::MAX_REPLICAS];
  };
  [[nodiscard]] Errno writeBuffer(BufferWrite *wP);
  void noteBufferWritten(const LogBufDesc *d, const BufferWrite &w);
  [[nodiscard]] Errno flushWrittenBehind(int64_t target);
  // After the flush of the replicas' disks scheds (results errs): E_OK
  // when every one succeeded, or when some did and each that failed took
  // its disk down and left the log; else the error.  Mutex held.
  [[nodiscard]] Errno dropFailedFlushes(DiskSched *const *scheds, const Errno *errs, int n);
  [[nodiscard]] Errno forceActiveBuffer(int64_t lsn);
  // The oldest buffer (in writing order) that holds a record up to target
  // and is not on disk yet, or null; E_PANIC for a buffer whose write
  // failed.  Mutex held.
  [[nodiscard]] Errno oldestUnwrittenUpTo(int64_t target, LogBufDesc **needPP);
  [[nodiscard]] Errno advanceToNextReadSector(int *eofP);
  [[nodiscard]] Errno advanceToNextReadBuffer(int *eofP);
  [[nodiscard]] Errno readBuffer();
  // Whether a log file's inode copy read at da may be used: its number
  // of full blocks in *nBlocksP.
  bool logInodeAcceptable(const char *ip, DiskAddr96 da, int64_t *nBlocksP) const;
  [[nodiscard]] Errno copyLogToReplica(const char *newInodeP, DiskAddr96 newAddr, int oldIndex);
  [[nodiscard]] Errno newReplicaIOError(DiskAddr96 newAddr, Errno err);
  [[nodiscard]] Errno readNewestDescriptor(int replica, LogFileDescriptor *outP, Errno *lastErrP);
  void nextExtentAfter(LogBufDesc *fromP, LogBufDesc *toP) const;
  char *bufData(const LogBufDesc *d) const;
  LogSectorHeader *sectorOf(const LogBufDesc *d, int sector) const;
  void reportDamage(const char *what, const LogBufDesc *d, int sector);

  friend class LogRecovery;
};

// The pool of log wrap helper threads and their wrap buffers, shared by
// every log of the daemon (one instance, LWH).  A wrap hands itself to
// every idle helper; each helper (and each thread that asks for space
// while the wrap runs) flushes with a wrap buffer of its own.
class LogWrapHelper
{
 public:
  static const int nHelpers = 8;
  static const int nWrapBufs = 16;
  static const int wrapBufSize = 4096;

  struct HelperStuff
  {
    ThMutex *hMutexP;
    ThCond *hCondP;
    void *hThP;  // the helper's Thread; null when none
    LogFile *hLfP;  // the log it helps; null while idle
    int64_t hNewTailLsn;
  };

  StaticThMutex classMutex;
  bool running;
  int nextWrapBuf = nWrapBufs;
  Buffer *logWrapHelperBuf[nWrapBufs];
  int nLogWraps, nHelpTries, nBufObtained, nBufUnavail, nWaitLogWrap, nAssistLogWrap, bufHWM;
  int nHelpersStarted, nThreadUnavail, threadHWM;
  HelperStuff helpers[nHelpers];

  static void classInit();
  static void classTerm();
  Buffer *newWrapBuf();
  void deleteWrapBuf(Buffer *bufP);
  void startHelper(LogFile *lfP, int64_t newTail);
  LogFile *waitForWork(int helpId, int64_t *newTailP);
  void display();
  void resetStats();
  // Waits until no helper works on lfP (a log about to be destroyed).
  void waitNotHelping(LogFile *lfP);
};
extern LogWrapHelper LWH;

// Byte reader over the log being read, for RepDiskAddr::importDA.
Errno LogByteReader(void *ctx, unsigned *statusP, int n, void *dest);

// The page-pool buffer types of the log.
enum : uint32_t
{
  btLogData = 14,
  btLogDesc = 15,
  btLogRecov = 16,
  btLogWrap = 17,
};

#endif
