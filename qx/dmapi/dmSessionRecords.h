// The session registry's records, which lie in the shared segment and which
// the daemon and the module both read: a list of session records with its
// two ends and its count.  The records are plain (no virtual functions, no
// constructor): the module follows the same links, and what a record of the
// node's own sessions owns beyond them (the event queue, its mutex and
// condition) the daemon reaches through `localP`, telling the two kinds
// apart by `isLocal`.
#ifndef QX_DMAPI_DMSESSIONRECORDS_H
#define QX_DMAPI_DMSESSIONRECORDS_H

#include <stddef.h>
#include <stdint.h>

#include "qx/dmapi/dmRecords.h"
#include "qx/tasking/SXPtr.h"

struct dmSessInfo
{
  int32_t status;  // dmSessionStatus
  dmWord64 sid;
  char sessInfo[DM_SESSION_INFO_FIELD];  // NUL-terminated, at most 256 characters
  uint32_t node;                         // NodeAddr of the owner
  uint32_t regformount;                  // Boolean
  int32_t cleanupTicks;  // the clean-up ticks and one more: not counting
  SXPtr<dmSessInfo> next;
  SXPtr<dmSessInfo> prev;
  uint32_t isLocal;  // Boolean: a session hosted here, with its queue
  uint32_t localP;   // daemon address of that queue's state; 0 otherwise
};
static_assert(sizeof(dmSessInfo) == 300);
static_assert(offsetof(dmSessInfo, sid) == 4);
static_assert(offsetof(dmSessInfo, sessInfo) == 12);
static_assert(offsetof(dmSessInfo, node) == 272);
static_assert(offsetof(dmSessInfo, regformount) == 276);
static_assert(offsetof(dmSessInfo, cleanupTicks) == 280);
static_assert(offsetof(dmSessInfo, next) == 284);
static_assert(offsetof(dmSessInfo, prev) == 288);
static_assert(offsetof(dmSessInfo, isLocal) == 292);
static_assert(offsetof(dmSessInfo, localP) == 296);

struct dmSessionsAtNodeRec
{
  SXPtr<dmSessInfo> firstSession;
  SXPtr<dmSessInfo> lastSession;  // new records are appended here
  int32_t dmNumSessions;
};
static_assert(sizeof(dmSessionsAtNodeRec) == 12);
static_assert(offsetof(dmSessionsAtNodeRec, lastSession) == 4);
static_assert(offsetof(dmSessionsAtNodeRec, dmNumSessions) == 8);

// "valid", "deleted", ... for the dump; "unknown" outside the states.
const char *dmSessionStatusText(int32_t status);

#endif
