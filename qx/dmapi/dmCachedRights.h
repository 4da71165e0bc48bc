// Copies of a token's access rights at the nodes other than its
// session's node.  A DM call here names the token of a session that lives
// elsewhere: the first check fetches the token's rights from the session's
// node (service 14 type 21), which then lists this node and sends it every
// change (type 23) before the changing call returns.  The copies live in
// daemon memory, one per token, under the DMAPI session mutex; a session's
// record in the segment (dmCachedSessionTokens) counts them.
#ifndef QX_DMAPI_DMCACHEDRIGHTS_H
#define QX_DMAPI_DMCACHEDRIGHTS_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class GlobalFS;
class AccessRights;
class StripeGroup;
struct RpcContext;

// The kinds of a type-23 update (ARUpdateType).
enum ARUpdateType : uint32_t
{
  arAddRight = 0,
  arUpgradeRight = 1,
  arReleaseRight = 2,
  arDowngradeRight = 3,
  arDropToken = 4,
  arDropFileSystem = 5,
};

// The check of a session of another node, without the session mutex:
// 22 when the session is not registered here; 0 or 13 from this node's
// copy of the token's rights, fetched first from the session's node when
// there is none (22 when that node failed, its error, 13 when the token
// holds no right, 12 without memory).
[[nodiscard]] Errno dmCheckCachedAccessRight(GlobalFS *gP, uint64_t sid, const dmToken &token,
                                             const dmHandleRec &h, uint32_t right);

// At the session's node, with the session mutex held and the element's
// change mark clear: sends the change just made to the nodes listed in
// `ar` with the change mark set and the mutex given back meanwhile,
// forgetting the nodes that did not apply it.  Returns with the mutex
// held again.  `markP` is the element's change mark.
void dmBcastUpdateAR(GlobalFS *gP, AccessRights &ar, bool *markP, uint32_t type, uint64_t sid,
                     const dmToken &token, const dmHandleRec &h, uint32_t right);

// Tells the nodes that kept a copy of an answered token's rights that
// they are gone (`arDropToken` with the final version); without the mutex.
void dmSendDropToken(const uint32_t *nodes, int32_t n, uint64_t sid, const dmToken &token, int32_t version);

// Every copy of the sessions of `node` dropped (the node went down);
// with the session mutex held.
void dmDropCachedRightsOfNode(GlobalFS *gP, uint32_t node);

// The file system `fsId` gave up rights at the session node `node` (a
// forced unmount or a panic there): every entry of that file system in
// this node's copies of the listed tokens of `node`'s sessions goes, for
// the copies older than the list's version; with the session mutex held.
void dmDropCachedRightsOfFileSystem(GlobalFS *gP, uint32_t node, const DiskUID &fsId, const dmSidTokVer *list,
                                    int32_t count);
// Tells `nodes` that the listed tokens gave up their rights on the
// file system of `sgP` (`arDropFileSystem`); without the mutex.  What
// they answer is not looked at: a node that did not apply it drops its
// copies when this node goes down or the events are answered.
void dmSendDropFileSystem(StripeGroup *sgP, const uint32_t *nodes, int32_t nNodes, const dmSidTokVer *list,
                          int32_t count);

// The handlers of types 21 and 23.
[[nodiscard]] Errno dmHandleGetAccessRights(RpcContext *rctxP, char *dataP);
[[nodiscard]] Errno dmHandleUpdateAccessRights(RpcContext *rctxP, char *dataP);

// The number of fetches sent, for the DMAPI dump; with the session mutex
// held.
void dmDumpCachedRights(GlobalFS *gP);
// The cached-token record of the session `sid` of another node with every
// copy of a token's rights kept here ("Cached tokens list:"), for the
// session's entry in the dump's node list, when it holds a copy; with the
// session mutex held.
void dmDumpCachedTokensOf(GlobalFS *gP, uint64_t sid);

#endif
