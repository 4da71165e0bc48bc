// One inode allocation segment: the cached record of one segment of the
// inode allocation map file (InodeAllocRecord.h) and every state change of
// one of its elements, under the recovery log.
//
// Each change follows the write-ahead order: begin an update of the
// segment's update logger, change the state in memory, append the log
// record and end the update with its LSN, so that the record reaches the
// disk only after the log is forced that far.  An append that finds the
// log full (213) undoes the change, wraps the log and tries again; one
// that finds the file system panicked (666) undoes the change too, so
// that no later write carries a change the log does not hold.
//
// A segment is a cached lockable object of the inode allocation table
// (InodeAllocHashTab.h) under its own token (type 11): states are read in
// ro, changed in xw, and the record is formatted, flushed and given back
// to the page pool in lx (local, no token).  A revoke writes the record;
// one down to nl also forces the log and drops it, so that the next node
// to get the token reads what this one changed.  The callers of the state
// operations hold the map's mutex (SGInodeMap.h); a revoke never takes it.
#ifndef QX_FS_ALLOCI_INODEALLOCSEGMENT_H
#define QX_FS_ALLOCI_INODEALLOCSEGMENT_H

#include <stdint.h>

#include "qx/classes/basic/Bitmap.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/FatBitmap.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/fs/LLCachedRecAddr.h"
#include "qx/fs/alloci/InodeAllocRecord.h"
#include "qx/lockmgr/ShHash/SharedHashTab.h"
#include "qx/log/UpdateLogger.h"

class Buffer;
class SGInodeMap;

// Buffer type of segment records in the page pool ("iallocSeg") and the
// page pool's steal slot of their buffers.
const uint32_t btIAllocSegment = 13;
const int IAllocSegStealFunction = 6;

struct RevokeParms;

class InodeAllocSegment : public CacheObj
{
 public:
  LkObj lk;  // type 11; obj_status tells whether dataP holds the record
  SGInodeMap *imP = nullptr;
  int32_t regionNo = -1;
  int32_t segNo = -1;
  FatBitmap *mapP = nullptr;  // the element map over the state words
  Buffer *bufP = nullptr;
  char *dataP = nullptr;      // the record in bufP
  int32_t modified = 0;       // the cached record differs from the disk
  LLCachedRecAddr recda;
  UpdateLogger allocUpdate;
  Bitmap *inodesInTransit = nullptr;  // elements this node is creating
  // The free count this node reports for the segment (-1: not counted)
  // and the time of its last change.
  int32_t clientFree = -1;
  int32_t clientModified = 0;
  HiResTime clientTime{};

  InodeAllocSegment();
  ~InodeAllocSegment();
  InodeAllocSegment(const InodeAllocSegment &) = delete;
  InodeAllocSegment &operator=(const InodeAllocSegment &) = delete;

  void init(SGInodeMap *mapP, int32_t r, int32_t s);
  void recycle();
  int32_t recordNo() const;
  bool isValid() const { return lk.obj_status == LkObj::valid; }

  // Locks the segment in mode (lm_nl: not at all), taking or upgrading
  // the token as needed, and makes the record cached: a buffer and
  // element map, read when not valid and readIfInvalid.  needFree: 28
  // when the record read has no free element (nothing stays cached).  12
  // without memory; a lock or read error.  On success the caller unlocks
  // in mode (unlockIAlloc); on failure nothing stays locked.
  [[nodiscard]] Errno accessIAlloc(int mode, int needFree, int readIfInvalid);
  // Only the lock, in lx (the map's flushes and discards), waiting.
  [[nodiscard]] Errno lockLocal();
  void unlockIAlloc(int mode);
  [[nodiscard]] Errno readIAlloc();
  [[nodiscard]] Errno writeIAlloc();
  static Errno writeIAlloc(void *segP, Buffer *bufP);
  // The record reader's validation: arg is an IAllocValidateArg.
  static Errno validate(const char *dataP, void *arg);
  [[nodiscard]] Errno flushIAlloc(int64_t *doneLsnP);
  // Writes, forces the log to the done LSN and drops the cached record;
  // in a cluster the token goes back too.  The caller holds the segment
  // in lx or xw.
  [[nodiscard]] Errno flushAndDiscard();

  // The token client's revoke of type 11, entered and left with the
  // object mutex held (released while it works): the record written, and
  // for nl the log forced to its done LSN and the record dropped; below
  // xw the free count is no longer this node's to report.
  static Errno token_revoke(CacheObj *cP, LkObj *loP, RevokeParms *parmsP, int *newModeP, uint8_t *flagP);
  // The page pool takes the record's buffer back: the record written
  // first.  A segment locked here, or (unless force) a record stolen and
  // read again lately (16), keeps it; 2 when the buffer is no longer the
  // segment's.
  [[nodiscard]] Errno recycleIAllocBuffer(Buffer *bufP, int force, unsigned short *tagP);

  // bit -1: the segment chooses (the lowest free element of a clustered
  // map, else from a random word); else that element when free (or, with
  // reservedInode, in use), else with exactOnly none, else the next free
  // one after it.  No element: 0 with *bitP -1.
  [[nodiscard]] Errno allocInode(int32_t *bitP, int64_t *lsnP, int32_t *nFreeP, int exactOnly,
                                 int reservedInode);
  // To ToBeDeletedBit or InodeFreeBit.  A free element: *wasFreeP 1, 16
  // unless freeAllowed, and no change.
  [[nodiscard]] Errno markInode(int32_t bit, FatBit newValue, int noServerUpdate, int freeAllowed,
                                int *wasFreeP);
  [[nodiscard]] Errno finishAllocation(int32_t bit, int64_t callerLsn, int markAllocated);
  [[nodiscard]] Errno markInodeRangeFree(int32_t first, int32_t end);
  [[nodiscard]] Errno formatIAlloc(int32_t first, int32_t end);
  [[nodiscard]] Errno selectInodeForPrefetch(int32_t *bitP);
  [[nodiscard]] Errno IsInTransit(int32_t bit) const;
  [[nodiscard]] Errno getNumberOfFreeInodes(int32_t *nP);
  // A free element from a random word on, nothing changed; -1 when none.
  [[nodiscard]] Errno findFreeInode(int32_t *bitP);
  [[nodiscard]] Errno findToBeDeleted(int32_t start, int32_t *bitP, FatBit *stateP);
  [[nodiscard]] Errno queryInode(int32_t bit, FatBit *stateP);
  void display(int level) const;

  // Asked before each append (null: nobody; the tests fail an append
  // through it): a nonzero answer fails the append with it.
  static Errno (*appendGateP)();

 private:
  void freeBuffer();
  // The hint a revoke leaves: free inodes likely or not.
  void downgradeHint(bool hasFree);
  // The client record: counted when the record is read for changes, then
  // kept current by every change; each change lists the segment.
  void initIAllocClient();
  void updateClientDelta(int32_t delta);
  void setHint(int hint);
  void clearInTransit(int32_t bit);
  [[nodiscard]] Errno append(LogRecordType type, int64_t newVersion, int32_t bit, int64_t *lsnP);
  // The log wrap after a 213; the wrap's error when it failed.
  [[nodiscard]] Errno wrapLog();
  int nSectors() const;
};

#endif
