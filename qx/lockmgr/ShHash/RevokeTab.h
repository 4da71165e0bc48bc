// Revokes of whole-object tokens at a holder.  A revoke message becomes a
// RevokeRequest queued on the revoke table of its object type; revoke
// worker threads take requests in order, wait (parked on the lock object)
// while local holders block the lowering, lower the token to the
// strongest mode that no longer conflicts and let the token client answer
// the revoking node.
//
// The revoke mutex guards every table's queue and counts and every
// request's state; it is taken after an object's mutex, never before.
#ifndef QX_LOCKMGR_SHHASH_REVOKETAB_H
#define QX_LOCKMGR_SHHASH_REVOKETAB_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/lockmgr/ShHash/RevokeQueue.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"
#include "qx/tm/Conflict.h"

class SharedHashTab;
class CacheObj;
class TokenClass;
class StripeGroup;
struct RevokeReq;

const char *revokeRequestStateName(int s);

const int MAX_REVOKE_WORKERS = 20;
// The most workers one table had, and all tables together.
extern int highRevokeWorkers;
extern int highRevokeWorkersTotal;
// A revoke that waited this often lowers the kernel's mode at once.
const int REVOKE_CAP_WAITS = 16;

// What a revoke callback sees of a request.
struct RevokeParms
{
  NodeAddr fromAddr;
  NodeAddr reqAddr;
  int32_t reqMode;
  uint32_t reqFlags;
};

class RevokeTab;

// Its state and ready-queue link first, where the module finds them.
class RevokeRequest : public RevokeRequestLink
{
 public:
  RevokeParms parms;
  TokenClass *tcP;
  RevokeReq *revokeReqP;
  TokenID_t id;
  ObjKey key;
  uint16_t objType;
  CacheObj *cP;
  int64_t sequence_number;
  int32_t nLockWaits;
  int32_t capLowered;

  // 1 when the request is finished (rrDone), 0 when it was parked.
  int handle(RevokeTab *rtP);
  void dump(const char *prefix) const;
};

class RevokeTab
{
 public:
  RevokeQueue q;  // first: the module reaches it through the table's anchor
  SharedHashTab *htP;
  int32_t nRevokeWorkers;

  RevokeTab(SharedHashTab *htP, int otype);

  // The revoke mutex, passed to the module; on a cluster the revoke
  // workers' pool grows.
  [[nodiscard]] static Errno Initialize();
  static ThMutex *revokeMutexP;
  static int32_t nRevokeWorkersTotal;

  // A table for an object type of `htP` in the segment, or null when
  // memory is short.
  static void *create(int otype, SharedHashTab *htP);
  static void destroy(void *rtP);
  // The only way a request changes state; `reqOffset` is its stored form.
  static void disposeRevokeRequest(void *rtP, uint32_t reqOffset, int state);
  void disposeRevokeRequest(RevokeRequest *rP, int state);
  void startRevokeWorker();
  void startRevokeWorkerMutexHeld();
  static void RevokeWorkerThread(void *rtP);
  void RevokeWorker();

  static void dumpRequest(const char *prefix, uint32_t reqOffset);
  static void dump(void *rtP);
  void dump() const;
};
static_assert(offsetof(RevokeTab, q) == 0);
// The module walks requests through their link alone, so the link must
// open the request; a derived class is not standard-layout, which makes
// offsetof conditionally supported (g++ supports it).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
static_assert(offsetof(RevokeRequest, state) == 0 && offsetof(RevokeRequest, nextW) == 4);
#pragma GCC diagnostic pop

// The downgrade choices of a type: a count and up to 16 modes, weakest
// first.
struct RevokeDowngradeChoices
{
  int32_t count;
  uint8_t modes[16];
};
extern const RevokeDowngradeChoices *const RevokeDowngradeTable[objTypeMax];
// By the mode lowered to: the lock-state bits that must all be clear.
extern const uint64_t *const RevokeConflictMaskP;
// The strongest choice the held mode covers that does not conflict with
// the requested mode; nl when none.
int findRevokeChoice(const RevokeDowngradeChoices *choicesP, int held, int requested);

#endif
