// STAND-INS for the revoke tables and revoke requests, until the revoke
// workers exist.  A table that needs tokens gets one block per object type
// (named "RevokeTab") in its PendingRevokeTables entry; on a single node no
// revoke request is ever attached to a lock object, so handing one back is
// a fatal error.
#ifndef QX_LOCKMGR_SHHASH_REVOKETABSTANDIN_H
#define QX_LOCKMGR_SHHASH_REVOKETABSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// Revoke request states used by the lock manager.
enum RevokeRequestState : int
{
  rrLockWait = 3,
  rrUnlocked = 4,
};

class RevokeTab
{
 public:
  // `RevokeTab::Initialize`: the revoke tables' start-up (the daemon's
  // stand-in, with its failure knob).
  static Errno Initialize();
  // A revoke table for an object type, or null when memory is short.
  static void *create(int otype);
  // `RevokeTab::disposeRevokeRequest`: requeue a request that waited for
  // local holders.
  static void disposeRevokeRequest(void *rtP, uint32_t reqOffset, int state);
  static void dumpRequest(const char *prefix, uint32_t reqOffset);
  static void dump(void *rtP);
};

#endif
