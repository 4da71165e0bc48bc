// What one file system operation takes on a file, for the DMAPI lock: the
// DMAPI lock mode by the calling thread's operation context and the kind
// of access the operation makes (`OperationLockMode`: 0 needs no DMAPI
// lock, 1 reads, 2 changes).  The table is shared with the module.
#ifndef QX_FS_FSOPERATION_H
#define QX_FS_FSOPERATION_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

// A combination that must never occur.
constexpr int lm_inv = -1;
// The thread's operation context when no one set it.
constexpr int unknownOp = 0;
constexpr int nOpContexts = 9;

// Indexed by context x 3 + OperationLockMode.
constexpr int reqDmLockTable[nOpContexts * 3] = {
  lm_inv, lm_inv, lm_inv,  // 0 unknownOp
  lm_nl,  lm_ro,  lm_rf,   // 1
  lm_nl,  lm_nl,  lm_nl,   // 2
  lm_nl,  lm_ro,  lm_rf,   // 3
  lm_nl,  lm_nl,  lm_nl,   // 4
  lm_nl,  lm_nl,  lm_nl,   // 5
  lm_nl,  lm_ro,  lm_rf,   // 6
  lm_inv, lm_inv, lm_inv,  // 7
  lm_nl,  lm_wf,  lm_xw,   // 8
};

#ifndef KOVA_KERNEL
// The DMAPI lock mode of the table; a context or access kind outside it,
// and a combination marked lm_inv, stop the daemon ("dm != inv"): only
// the daemon's own threads set them.
int reqDmLockMode(int context, int opLockMode);

// The calling thread's operation context: a mailbox worker's is the
// context of the kernel call whose request it serves; unknownOp until
// something sets it.
int threadOpContext();
void setThreadOpContext(int context);

// The context of the daemon's own jobs on files (a background call's).
constexpr int daemonJobOpContext = 3;
// For the life of the object, a thread no caller set runs as one of the
// daemon's jobs: its file locks on a file system with DMAPI take the
// DMAPI lock of a background call (a thread without a context has none
// and must not lock there).  A context already set stays.
class DaemonJobOpContext
{
 public:
  DaemonJobOpContext() : prev(threadOpContext())
  {
    if (prev == unknownOp)
      setThreadOpContext(daemonJobOpContext);
  }
  ~DaemonJobOpContext()
  {
    if (prev == unknownOp)
      setThreadOpContext(prev);
  }
  DaemonJobOpContext(const DaemonJobOpContext &) = delete;
  DaemonJobOpContext &operator=(const DaemonJobOpContext &) = delete;

 private:
  int prev;
};
struct FileUID;
class OpenInstance;
class OpenFile;
// Answers in place of the binding of a new file inside createLockedFile
// when it fails (null or 0: the binding runs).
extern Errno (*createLockedFileInitHookP)(OpenFile *ofP);

class BufferDesc;
class BRLock;
class OpenFile;
class StripeGroup;

// Option flags of acquireBuffer besides the lock manager's own (LO_CREAT,
// LO_NONBLOCK, passed through).
constexpr int fsoFetchBlock = 0x1000;   // fetch the block through the open file
constexpr int fsoRangeRo = 0x2000;      // lock the block's bytes in ro
constexpr int fsoRangeXw = 0x4000;      // lock the block's bytes in xw
constexpr int fsoFlushFlag = 0x8000;    // also take the file's flush flag

// An operation never needs a byte-range lock of a block while another
// block's is held: it takes the whole file's range instead (lockRange).
constexpr Errno E_NEED_RANGE = 240;

// The context of one file system operation in the daemon: what it holds
// (its stripe group in use, its one open file, up to six blocks of that
// file with their block locks and byte-range locks, or one byte-range
// lock over the whole file) so that everything is given back in one place
// and order.  It lives on one thread's stack; the objects it points to are
// shared and guarded by their own mutexes.  Misuse (a seventh distinct
// block, another file, anything still held at destruction) stops the
// daemon: only the daemon's own code drives it.
class FSOperation
{
 public:
  static constexpr int nSlots = 6;

  // One block held by the operation; dataBlockNum -1 marks a free slot.  A
  // slot whose block lock is gone (bufLock nl) stays in use while
  // rangeHold is above 0, keeping its byte-range lock.
  struct fsBuff
  {
    int64_t dataBlockNum;
    BufferDesc *bdP;
    int bufLock;
    int32_t rangeHold;
    int brLock;
    ByteRange range;
    BRLock *brHandle;

    void fsbReset()
    {
      dataBlockNum = -1;
      bdP = nullptr;
      bufLock = lm_nl;
      rangeHold = 0;
      brLock = br_nl;
      range = ByteRange{0, 0};
    }
  };

  StripeGroup *sgP;
  OpenFile *fsOfP;
  fsBuff fsBuffTab[nSlots];
  int32_t nBuffs;
  int32_t activeBuff;
  int32_t nRangesLocked;
  int brLock;
  ByteRange range;
  BRLock *brHandle;
  int dmLockMode;
  int lockmode;
  BufferDesc *bgP;
  int bufLock;

  FSOperation();
  ~FSOperation();
  FSOperation(const FSOperation &) = delete;
  FSOperation &operator=(const FSOperation &) = delete;

  // Registers the operation as a user of the stripe group: 52 when it is
  // missing, unformatted, closed or not mounted; 666 when panicked.
  [[nodiscard]] Errno CheckSGUse(StripeGroup *sgArgP);
  // Nothing to set up.
  static void classInit() {}

  // Finds or creates the open file of fileId, locks it (inode lock in
  // mode, the DMAPI lock opLockMode asks for) and makes it the
  // operation's file; *isNewP (when given) 1 when this call bound it.  A
  // binding that fails gives both locks back and leaves no file in the
  // operation.
  [[nodiscard]] Errno createLockedFile(StripeGroup *sgArgP, const FileUID &fileId, int opLockMode, int mode,
                                       OpenFile **ofPP, uint32_t *isNewP, int flags);
  // Locks a file the caller holds a reference to and makes it the
  // operation's file; with 0x1000 reads its inode after locking.  A
  // failure leaves no file lock and no DMAPI lock of this call.
  [[nodiscard]] Errno getFileLock(OpenFile *ofP, int mode, int opLockMode, int flags);
  // Changes the file lock's mode; *droppedP 1 when the lock was given up
  // and taken again on the way (what was read under it must be read
  // again).  A failure leaves no file lock.
  [[nodiscard]] Errno changeFileLock(int mode, uint32_t *droppedP, int flags);
  // Finds or creates the file of fileId locked in mode (the operation
  // holds no file lock yet), reads its inode as purpose allows
  // (OpenInstancePurpose), checks its fileset, prepares record access for
  // a record size other than 0 and attaches a new open instance.  The
  // operation keeps the file lock on success; any failure after the lock
  // gives it up.  2 for an inode the purpose does not accept or of
  // another fileset.
  [[nodiscard]] Errno createOpenInstance(OpenInstance **oiPP, StripeGroup *sgArgP, const FileUID &fileId,
                                         int opLockMode, int mode, int64_t allocLsn, int32_t purpose,
                                         uint32_t *isNewP, int flags, int32_t recSize, uint32_t recFlags);
  // Gives up the file lock and the DMAPI lock; the file stays.
  void relFileLock();
  // Hands the file with its file lock to the caller (null when none).
  OpenFile *detachLockedFile();
  // Every buffer, range and lock; the file is forgotten.
  void relAllLocks();

  // Block blockNum of ofP into a slot, locked in mode, made active (bgP,
  // bufLock); the option flags above.  240 when a second block byte-range
  // lock would be needed; 2 when the buffer is not cached; the lock
  // manager's errors (54 with LO_NONBLOCK) unchanged.  A failing call
  // gives back what it took and leaves earlier slots as they were.
  [[nodiscard]] Errno acquireBuffer(int64_t blockNum, int mode, OpenFile *ofP, int flags);
  // Releases the active slot; with done, the buffer goes to the done list.
  // A keep mode other than nl hands the block out locked in that mode.
  void releaseBuffer(uint32_t done, int keepMode);
  // Gives the active buffer's data block back (one still busy stays, and
  // is no error) and, unless a prefetch or write-behind holds the buffer,
  // cleans and releases it.
  [[nodiscard]] Errno deallocActiveBlock();
  // Releases the slot holding blockNum (nothing when none does); with
  // keepRange its byte-range lock stays with the slot.
  void releaseBuffer(int64_t blockNum, uint32_t done, int keepMode, uint32_t keepRange);
  // Weakens the block lock of the slot holding blockNum.
  void downgradeBufLock(int64_t blockNum, int finalMode);
  // Releases every buffer and locks the whole file's bytes in mode.
  [[nodiscard]] Errno lockRange(int mode);
  void relBuff(int slot, uint32_t done, int keepMode, uint32_t keepRange);
  void clearActive();
  // Every slot; without keepRanges every byte-range lock too.
  void relAllBuffers(uint32_t keepRanges);

  // The buffer code's conversion of the held block lock, which must
  // include ww, to xw (lx stays).
  void changeBufLockToXw(BufferDesc *bdP);

  // ---- Size changes of the operation's file, which the caller holds in
  // xw on its metanode (Truncate.C, ClearFile.C).
  // The size set to newSize: blocks beyond it freed from the end (kept
  // with keepBlocks), the new last block's tail zeroed, a growth cleared.
  // 9 without write access, 22 for a negative size, 310 after the
  // snapshot copy (every lock given up; retried skips the copy).
  [[nodiscard]] Errno truncFile(OpenFile *ofP, int flags, int64_t newSize, int noTimeUpdate, int retried,
                                int keepBlocks);
  // The data of [start, start + len) removed: whole blocks freed, partial
  // ones zeroed, the size raised to the range's end when it passes the
  // end of file.  310 after the snapshot copy (the byte-range lock stays).
  [[nodiscard]] Errno clearFile(OpenFile *ofP, int flags, int64_t start, int64_t len, int noTimeUpdate,
                                int retried, int trace);
  // The file's last block, which must be blockToExpand (22 otherwise),
  // made a full block when it is a fragment; the caller holds the file
  // lock in a mode with wa.  flags 1 (preallocation): the initialised
  // length is kept and the new address committed at once.
  [[nodiscard]] Errno expandLastBlock(OpenFile *ofP, int64_t blockToExpand, int flags);
  // The same for a caller that holds the file's flush flag.
  [[nodiscard]] Errno expandLastBlockFlagHeld(OpenFile *ofP, int64_t blockToExpand, int flags);
  // The blocks between the size and newFileSize made ready for SAN
  // clients (the caller holds the file in xw and truncates afterwards): a
  // shrink flags the blocks left beyond the new size, a growth unflags the
  // blocks brought inside (the size raised, at most to curAllocSize);
  // clearBeyond 1 (no client holds the map) frees the blocks from the new
  // size to curAllocSize.  A target past curAllocSize is capped at it.  9
  // without write access, 22 for a negative size.
  [[nodiscard]] Errno sanTruncFile(OpenFile *ofP, int flags, int64_t newFileSize, int64_t curAllocSize,
                                   int clearBeyond);
  // The real addresses of [start, start + len) flagged as beyond the size
  // (unmark 0) or unflagged (unmark 1) on every replica; the inode
  // flagged hyper-allocated when a block is newly flagged; the size raised
  // to each piece's end, at most to curAllocSize.  Under the byte-range
  // lock and the flush flag.
  [[nodiscard]] Errno sanClearPhantom(OpenFile *ofP, int flags, int64_t start, int64_t len, int64_t curAllocSize,
                                      int64_t traceValue, int unmark);
  // Every hole block of [start, start + len) given a full block marked
  // phantom on every replica, the size raised to the range's end.
  [[nodiscard]] Errno preAllocFile(OpenInstance *oiP, int flags, int64_t start, int64_t len);

 private:
  void makeActive(int slot);
};
#endif

#endif
