// The cluster manager's record of one file system: its manager, the
// appointment, a pending manager move and the last load statistics.  Only
// the cluster manager keeps records, in the local configuration's list
// (sgiListP, in creation order, under cfgMutex).  A thread works on a
// record with exclusive access (ClusterConfiguration::acquireSGInfo and
// releaseSGInfo); the list holds one use of a linked record, and a record
// whose last use ends is unlinked and deleted.
#ifndef QX_CFGMGR_SGINFO_H
#define QX_CFGMGR_SGINFO_H

#include <stdint.h>

#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/tasking/synch.h"

class ClusterConfiguration;
class Thread;

// No manager appointed; the manager unknown after a cluster manager
// takeover.
const NodeAddr NONE_APPOINTED = NodeAddr(-1);
const NodeAddr MGR_UNKNOWN = NodeAddr(-2);

// Appointment flags (the word of the appointment message).
const uint32_t APPOINT_FIND_BY_NAME = 0x1;
const uint32_t APPOINT_TAKEOVER = 0x2;
const uint32_t APPOINT_START_TAKEOVER = 0x4;

// Migrate states of a manager move.
enum MigrateState : int32_t
{
  mrsNone = 0,
  mrsWaitForResign = 1,
  mrsAppointment = 2,
  mrsComplete = 3,
};

// Marks a record whose file system was deleted or renamed.
const Errno E_SGINFO_GONE = 253;

const CondvarName SGInfoCondName = 74;  // "SGInfoCondvar"
// Wait reasons.
const int WaitCCTakeover = 17402;    // "waiting for cc takeover"
const int WaitSGInfoAccess = 17403;  // "waiting for SGInfo access"
const int WaitChooseNewMgr = 17404;  // "waiting for choose_new_mgr"
const int WaitNewCCMgr = 17405;      // "waiting for new cc mgr"

class SGInfo
{
 public:
  // A record of the local configuration `ccP` (its cfgMutex binds the
  // condition); `create` gives null when there is no memory.
  static SGInfo *create(ClusterConfiguration *ccP, const char *name, const DiskUID *idP);
  static void destroy(SGInfo *sgiP);

  char *name;
  DiskUID id;
  int32_t sgiHold = 0;
  int32_t exAccess = 0;
  Thread *exHolderP = nullptr;
  ThCond cond;
  NodeAddr sgMgr = NONE_APPOINTED;
  uint32_t mgrSeq = 0;
  NodeAddr lastMgr = NONE_APPOINTED;
  HiResTime appointedAt;
  HiResTime failedAt;
  int32_t doneRecovery = 1;
  int32_t migrateState = mrsNone;
  Errno migrateResult = E_OK;
  int32_t migrateClient = -1;
  NodeAddr migrateTarget = NONE_APPOINTED;
  dmDisp *dispP = nullptr;  // null with DMAPI off
  SGInfo *next = nullptr;
  SgNewHomeStats sgStats = {};
  ClusterConfiguration *ccP;

  // Exclusive access; the caller holds cfgMutex (the wait gives it up).
  void acquireAccessM();
  void releseAccessM();

  // Ranks the candidates and appoints the first that accepts (flags F,
  // previous manager P, reason R: a nonzero R never picks P).  With
  // answerP only the best candidate is named, nothing is appointed.  The
  // caller holds the record's exclusive access and no mutex.
  [[nodiscard]] Errno choose_new_mgr(uint32_t flags, NodeAddr prevMgr, Errno reason, SGInfo *gradedP,
                                     NodeAddr *answerP);
  // The appointment message to `newMgr` and, on success, sgMgr and mgrSeq.
  [[nodiscard]] Errno appoint_mgr(NodeAddr newMgr, uint32_t flags, NodeAddr prevMgr);
  // A move is in its wait-for-resign or appointment state.
  bool moveUnderWay() const { return migrateState == mrsWaitForResign || migrateState == mrsAppointment; }
  // Ends a move: the result to the record, the waiters woken (takes
  // cfgMutex).
  void completeMove(Errno result);

 private:
  SGInfo(ClusterConfiguration *ccP, char *nameArg, const DiskUID *idP);
  ~SGInfo() = default;
};

// Two orders of candidate nodes for qsort (NodeInfo**), the best first:
// the move's target, quorum nodes, manager nodes, then fewer managed file
// systems before the lower grade (_stat: the grade first), then the lower
// node number.
int choose_new_mgr_cmp(const void *a, const void *b);
int choose_new_mgr_cmp_stat(const void *a, const void *b);

#endif
