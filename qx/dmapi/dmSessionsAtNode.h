// A DMAPI session registry: the node's own sessions (the file system
// layer's global object points to it; each record is local and owns its
// event queue) or the session manager's sessions of the whole cluster
// (plain records).  The records lie in the segment's unpinned pool
// (dmRecords.h, tags "dmSessionsAtNode" and "dmSessInfo"); the
// caller holds the registry's mutex around every
// call.  A registry exists while it holds a session.
#ifndef QX_DMAPI_DMSESSIONSATNODE_H
#define QX_DMAPI_DMSESSIONSATNODE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/dmEventQueue.h"
#include "qx/dmapi/shared/dmRecords.h"

// What a local record owns in daemon memory.
struct dmSessLocal
{
  dmEventQueue EventQ;
};

// "valid", "deleted", ... for the dump; "unknown" outside the states.
const char *dmSessionStatusText(int32_t status);

// The clean-up count of a session whose countdown is not running: the
// daemon's clean-up ticks and one more.
int32_t dmInactiveCleanupTicks();

// Searches by status take this for any status.
const int32_t dmSessAnyStatus = 8;

struct dmSessionsAtNode : dmSessionsAtNodeRec
{
  // A registry holding one session; `remote` makes it a plain record.
  // Null and 12 when there is no memory.
  static dmSessionsAtNode *create(uint64_t sid, const char *sessInfo, uint32_t regformount,
                                  uint32_t node, bool remote, int32_t cleanupTicks, int32_t status,
                                  Errno *errP);
  // Frees every record, last to first, and the registry itself.
  static void destroy(dmSessionsAtNode *regP);

  // Appends a record; 12 when there is no memory (nothing changes).
  [[nodiscard]] Errno AddSessionToList(uint64_t sid, const char *sessInfo, uint32_t regformount, uint32_t node,
                                       bool remote, int32_t cleanupTicks, int32_t status);
  // The owner of the valid session `sid`; 22 when there is none.
  [[nodiscard]] Errno GetNodeAddr(uint64_t sid, uint32_t *nodeP) const;
  // The first record of `sid` in status `wanted` (dmSessAnyStatus: any);
  // 22 and null when there is none.
  [[nodiscard]] Errno GetSessInfoP(uint64_t sid, dmSessInfo **outP, int32_t wanted) const;
  // Lets `newNode` assume or re-register the session `sid`.  `sessInfo` is
  // the caller's string (at least DM_SESSION_INFO_FIELD bytes), replaced
  // by the stored one when that is kept.  22 when no such session can be
  // taken; then nothing changes.
  [[nodiscard]] Errno ResumeSession(uint64_t sid, uint32_t newNode, char *sessInfo, uint32_t keepInfo,
                                    uint32_t *regformountP, uint32_t *wasRecoveringP, uint32_t *oldNodeP,
                                    uint32_t *changedP, int32_t cleanupTicks);
  // Sets the status of every record owned by `node`; a new down, failed or
  // recover starts a countdown that is not running (`cleanupTicks` is the
  // daemon's clean-up ticks).
  void updateSessionState(uint32_t node, int32_t status, int32_t cleanupTicks);
  // Sets the mount registration of the valid session `sid` owned by
  // `node`, its information string into `sessInfoOut` when given; 22 when
  // there is none.
  [[nodiscard]] Errno SetMountDisp(uint64_t sid, uint32_t set, uint32_t node, char *sessInfoOut);
  // Removes the record of `sid` owned by `node` (any status), its mount
  // registration first into *regformountP when given; 22 when none.
  [[nodiscard]] Errno RemoveSessionFromList(uint64_t sid, uint32_t node, uint32_t *regformountP);
  void RemoveThisSessionFromList(dmSessInfo *recP);

  // The ids of all records in list order into sids (room for *countP);
  // *countP becomes their number.  22 when they do not fit.
  [[nodiscard]] Errno GetAllSid(uint64_t *sids, uint32_t *countP) const;
  // A locator for every valid record registered for mount events.
  void GetAllSessRegForMount(int32_t *numP, dmSessionLocator *out) const;
  // Every record: those registered for mount events from the front, the
  // others from the back of `out` (room for *totalP, the registry's count).
  void GetAllSessRegAndNotRegForMount(int32_t *totalP, int32_t *numRegP, dmSessionLocatorAndInfo *out) const;
  // The down or failed records of `node`, handed out for recovery (their
  // status becomes recover).
  void GetAllFailedSessForNode(int32_t *numP, dmRecoverySessInfo *out, uint32_t node);
  // The valid and recovering records for a new session manager (room for
  // dmNumSessions).
  void dmTakeoverQuery(dmRecoverySessInfo *out, int32_t *numP) const;
  // One clean-up tick of the session manager's registry: every running
  // countdown (a count other than `inactive`) goes down by one, and the
  // sessions whose count falls below 1 leave the registry, their id and
  // owner into `expired` (room for dmNumSessions) at *numP.
  void handleSessionMgrCleanupTimeoutTick(int32_t inactive, dmSessionLocatorAndInfo *expired, int32_t *numP);
  // One clean-up tick of a node's own registry: the running countdowns go
  // down by one (never removing anything: the session manager decides),
  // each changed session's id and new count into `changed` (room for
  // dmNumSessions) at *numP.
  void handleSessionNodeCleanupTimeoutTick(int32_t inactive, dmRecoverySessInfo *changed, int32_t *numP);

  void dump() const;

  static dmSessLocal *localOf(const dmSessInfo *recP)
  {
    return recP->isLocal != 0 ? reinterpret_cast<dmSessLocal *>(static_cast<uintptr_t>(recP->localP)) : nullptr;
  }

 private:
  static dmSessInfo *newRecord(uint64_t sid, const char *sessInfo, uint32_t regformount,
                               uint32_t node, bool remote, int32_t cleanupTicks, int32_t status, Errno *errP);
  static void freeRecord(dmSessInfo *recP);
};

#endif
