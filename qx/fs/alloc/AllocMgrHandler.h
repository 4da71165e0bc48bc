// The allocation manager's side of the allocation messages: the handler of
// the manager-bound types of service 8, and the relays of a node that pass
// an allocation or a deallocation on to a region's owner.
//
// A call's payload is the file system's DiskUID, then one or more messages
// back to back, each answered by one reply in the call's reply data, in
// order.  Nothing of a payload is trusted: a message whose msgLength is
// below 16 or runs past the payload, a body shorter than its fixed part or
// than its counts need, or a count above 128 ends the call with 22 and no
// reply data (the rest of the call is dropped); so do replies that would
// not fit the 33792-byte reply buffer, before the message's operation
// runs.
#ifndef QX_FS_ALLOC_ALLOCMGRHANDLER_H
#define QX_FS_ALLOC_ALLOCMGRHANDLER_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/fs/alloc/allocMrpc.h"

class AllocManager;
class StripeGroup;

// A region request as the manager's region operation takes it.
struct AllocRegionRequest
{
  AMCursorId cursorId;
  NodeAddr shipNode;  // in this node's numbering
  int32_t type;
  int32_t size;
  AllocMask fgAvail;
  int32_t disk;
  SGPoolId poolId;
  int32_t max;        // at most AllocMsgMaxRegions
};

// One entry of an update, converted, with its per-disk records.
struct AllocUpdateEntry
{
  AllocRegionInfo info;  // owner in this node's numbering
  int32_t nDisksFreeInfo;
  const freeInfoPerDisk *freeInfo;
};

// Everything the handler asks of the stripe group, the file system manager
// and the allocation manager.  The handler's own steps are fixed; the
// daemon's service (AllocMgrService.C) calls the stripe group's manager,
// and tests may script any step.  Every operation gets the manager, the
// sender and the request's time, and gives the manager's new time for the
// reply.
class AllocMgrService
{
 public:
  virtual ~AllocMgrService() = default;

  // The stripe group by its id, held until endUseStripeGroup.
  [[nodiscard]] virtual Errno useStripeGroup(const DiskUID &uid, StripeGroup **sgPP);
  virtual void endUseStripeGroup(StripeGroup *sgP);
  // The file system manager's operation gate at `level`.
  [[nodiscard]] virtual Errno opStart(StripeGroup *sgP, int level);
  virtual void opEnd(StripeGroup *sgP, int level);
  // Whether this node keeps the file system's allocation set and runs its
  // allocation manager.
  virtual bool servesAllocation(StripeGroup *sgP);
  // The sender against the file system manager's membership.
  [[nodiscard]] virtual Errno checkMember(StripeGroup *sgP, NodeIncarnation sender);
  // A use of the allocation manager (231 once it terminates).
  [[nodiscard]] virtual Errno accessManager(StripeGroup *sgP, AllocManager **amPP);
  virtual void releaseManager(StripeGroup *sgP, AllocManager *amP);
  virtual int formatVersion(StripeGroup *sgP);

  // Up to req.max regions into `regions` (AllocMsgMaxRegions places).
  [[nodiscard]] virtual Errno requestRegion(AllocManager *amP, NodeAddr node, AMTime t, const AllocRegionRequest &req,
                                            AMCursorId *cursorIdP, NodeAddr *shipNodeP, int *nRegionsP,
                                            AllocRegionInfo *regions, AMTime *replyTimeP);
  // One record per region asked, in order.
  [[nodiscard]] virtual Errno queryRegions(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId, int n,
                                           const RegionId *regionIds, AllocRegionInfo *out, AMTime *replyTimeP);
  // One error per entry into regErr.
  [[nodiscard]] virtual Errno updateRegion(AllocManager *amP, NodeAddr node, AMTime t, int msgType,
                                           SGPoolId poolId, const allocCStatus &cStatus, int n, int nDisksInMsg,
                                           const AllocUpdateEntry *entries, Errno *regErr,
                                           allocMStatus *mStatusP, AMTime *replyTimeP);
  // Up to maxDisks records into `out`; *nDisksP may say more were needed.
  [[nodiscard]] virtual Errno requestFreeInfo(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId,
                                              bool acceptCached, int maxDisks, freeInfoPerDisk *out,
                                              int *nDisksP, int32_t *nBrokenP, AMRealTime *completedP,
                                              AMTime *replyTimeP);
  [[nodiscard]] virtual Errno requestOwnership(AllocManager *amP, NodeAddr node, AMTime t, SGPoolId poolId,
                                               RegionId regionId, bool force, AllocRegionInfo *out,
                                               AMTime *replyTimeP);
  [[nodiscard]] virtual Errno updateISegment(AllocManager *amP, NodeAddr node, AMTime t, int n,
                                             const InodeSegmentInfo *segs, AMTime *replyTimeP);
  [[nodiscard]] virtual Errno closeCursor(AllocManager *amP, NodeAddr node, AMTime t, AMCursorId cursorId,
                                          bool keepAccess, AMTime *replyTimeP);

  // The call's reply data.
  virtual void sendReply(RpcContext *rctxP, const char *dataP, int len);
  // A relay's call to the region's owner: the failure count of the send
  // (qxcSendVa); the reply record tells the rest.  freeReply releases what
  // a successful call left in it.
  virtual int sendToOwner(ClusterConfiguration *ccP, NodeAddr owner, int msgType, const char *dataP, int len,
                          QxcReply *replyP);
  virtual void freeReply(QxcReply *replyP);
};

// The handler registered for the manager-bound types of service 8 (3 to
// 10, 16, 17, 19 to 25).
[[nodiscard]] Errno AllocManagerHandleMsg(RpcContext *rctxP, char *dataP);
// The handler's body with the service it asks.
[[nodiscard]] Errno allocMgrHandleCall(AllocMgrService *svcP, RpcContext *rctxP, char *dataP);

// The relay types 0 and 1: the payload is the owner's NodeAddr, the DiskUID,
// one header and a dealloc-block (type 0) or alloc-block (type 1) body,
// passed on to the owner as type 30 or 29; the owner's reply comes back as
// the relay's own when its err is 0, else the relay fails with that err.
// A call that fails fails the relay with the owner's handler error, or 233.
[[nodiscard]] Errno AllocClientHandleRelayDeallocMsg(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno AllocClientHandleRelayAllocMsg(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno allocRelayCall(AllocMgrService *svcP, RpcContext *rctxP, char *dataP);

#endif
