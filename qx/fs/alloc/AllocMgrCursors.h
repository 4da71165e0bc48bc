// The allocation manager's cursor table and its set of working nodes.
//
// A manager cursor is one of 32 slots that remembers the attributes of a
// stream of region requests (disk, type, size, failure groups, pool), which
// nodes use it, and, through one bit per slot in the manager's node and
// region records, which nodes and regions it has already looked at, so
// that the region search passes over them.  Its id is the slot's open
// sequence (1 to 65535, then 1 again) in the top 16 bits and the slot index
// in the low 16; 0 and 0xFFFFFFFF are never issued.  A slot keeps its
// attributes, id and access marks while inactive and is reused as it was
// by the same attributes; it is given to other attributes only when no
// slot matches, as the least recently activated inactive slot, and then
// its bit is cleared everywhere.
//
// The table lives in the manager and everything here runs under the
// manager's "Alloc Manager Mutex" (closeCursor takes it itself); the
// manager's node and region records are reached through AllocMgrCursorHost.
#ifndef QX_FS_ALLOC_ALLOCMGRCURSORS_H
#define QX_FS_ALLOC_ALLOCMGRCURSORS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/fs/alloc/allocM.h"

// The cursor fields of the manager's record of one node.
struct AllocMgrNodeCursorState
{
  AllocMask cAct;       // slots the node has active
  AllocMask cAcc;       // slots that have already looked at the node
  int32_t working = 0;  // takes part in a free-space collection
};

// Visits node or region records.
class AllocMgrNodeVisitor
{
 public:
  virtual void visit(AllocMgrNodeCursorState *nP) = 0;

 protected:
  ~AllocMgrNodeVisitor() = default;
};
class AllocMgrRegionVisitor
{
 public:
  // accessP: the region's cursor-access mask.
  virtual void visit(NodeAddr owner, AllocMask *accessP) = 0;

 protected:
  ~AllocMgrRegionVisitor() = default;
};

// What the table asks of the manager that holds it.
class AllocMgrCursorHost
{
 public:
  // The node's record (created when `create`); null, with the error when
  // creating failed.
  virtual AllocMgrNodeCursorState *cursorNode(NodeAddr node, bool create, Errno *errP) = 0;
  virtual void forEachCursorNode(AllocMgrNodeVisitor &v) = 0;
  // Node records held (the bound of a slot's active count).
  virtual int cursorNodeCount() = 0;
  // Every region of the pool, or of every pool for AllPools.
  static const int32_t AllPools = -100;
  virtual void forEachCursorRegion(int32_t poolId, AllocMgrRegionVisitor &v) = 0;
  // A node whose status is "AllocShipping" becomes "Allocatable".
  virtual void cursorShippingEnds(NodeAddr node) = 0;
  virtual bool cursorFsPanicked() = 0;
  virtual bool cursorManagerTerminated() = 0;
  // Whether a free-space collection runs.
  virtual bool cursorFreeInfoRunning() = 0;
  virtual AMRealTime cursorNow() = 0;
  // The manager's logical time, advanced by one.
  virtual AMTime cursorTick() = 0;
  virtual void cursorLock() = 0;
  virtual void cursorUnlock() = 0;
  virtual bool cursorLockHeld() = 0;
  // Waits on "Alloc Manager Cond" (the mutex is given up meanwhile).
  virtual void cursorWait(const char *why) = 0;
  virtual void cursorWakeAll() = 0;

 protected:
  ~AllocMgrCursorHost() = default;
};

// One slot.
struct AllocManagerCursor
{
  uint16_t check = 0;  // open sequence, 0 until first assigned
  uint8_t type = 0;
  uint8_t size = 0;
  int32_t disk = -2;
  AllocMask fgMask;
  int32_t poolId = -1;
  int32_t activeCount = 0;
  AMRealTime openTime = 0;
  AMRealTime activeTime = 0;
};

class AllocMgrCursors
{
 public:
  static const int NSlots = 32;

  explicit AllocMgrCursors(AllocMgrCursorHost *hostP) : hostP(hostP) {}
  AllocMgrCursors(const AllocMgrCursors &) = delete;
  AllocMgrCursors &operator=(const AllocMgrCursors &) = delete;

  // The id of the first slot, in index order, whose five attributes equal
  // these, active or not, and that slot; 0 and null when none.
  AMCursorId findCursorId(int disk, int type, int size, AllocMask fgMask, int32_t poolId,
                          AllocManagerCursor **slotPP = nullptr);
  // Opens (or joins) the cursor of these attributes for the node; waits
  // while all 32 slots are active (666 when the file system panicked, 231
  // when the manager terminated).  The node record's error, with id 0.
  [[nodiscard]] Errno doOpenCursor(NodeAddr node, int disk, int type, int size, AllocMask fgMask, int32_t poolId,
                                   AMCursorId *cursorIdP);
  // Closes the cursor for the node's record (without checking the id's
  // sequence); an index above 31 does nothing.
  void doCloseCursor(NodeAddr node, AllocMgrNodeCursorState *nP, AMCursorId cursorId, bool keepAccess);
  // The close-cursor message: 9 for an id that names no live cursor; 0
  // and 0xFFFFFFFF close nothing.  The manager's time advances either way.
  [[nodiscard]] Errno closeCursor(NodeAddr node, AMTime requestTime, AMCursorId cursorId, bool keepAccess,
                                  AMTime *replyTimeP);

  // Access bookkeeping.
  void updateNodeCursorAccess(NodeAddr node, AllocMask regionAccess);
  void checkRegionCursorAccess(int32_t poolId, RegionId regNo, AllocMask *accessP, AllocMask dataFGAvail,
                               AllocMask metaFGAvail);
  void checkNodeCursorAccess(NodeAddr node, AllocMask dataGroups, AllocMask metaGroups);
  // Forgets every access mark of the nodes and of every pool's regions.
  void forgetAllAccess();

  // Working nodes of a free-space collection.
  void addWorkingNode(NodeAddr node);
  void removeWorkingNode(NodeAddr node);
  bool isNodeWorking(NodeAddr node);

  // Checks the invariants (assertions); nCursorsActive.
  int validateCursorsX();

  // The slot's id (0 for a never-assigned slot).
  AMCursorId slotId(int i) const;
  const AllocManagerCursor &slot(int i) const { return cursorInfoP[i]; }
  // A slot to change in place (the tests set a slot's sequence near its
  // wrap).
  AllocManagerCursor &slotToChange(int i) { return cursorInfoP[i]; }
  // "cursor %d id 0x%08X ..." lines of the used slots and the counters.
  void display() const;

  int32_t nCursorsActive = 0;
  int32_t freeInfoWorkingNodes = 0;
  // Counters.
  int32_t max = 0, maxInUse = 0, nOpenReqs = 0, nDisks = 0, nWait = 0, nOpens = 0;
  int32_t nCloseReqs = 0, nAccess = 0, nInvalid = 0, nInactive = 0;

 private:
  void clearSlotEverywhere(int slot);
  void setRegionBits(int32_t poolId, NodeAddr owner, int slot, bool on);

  AllocMgrCursorHost *hostP;
  AllocManagerCursor cursorInfoP[NSlots];
};

#endif
