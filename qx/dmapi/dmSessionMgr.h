// The DMAPI session manager on the cluster manager: the registry of every
// session of the cluster, changed only here, and its client calls, which
// any node (the cluster manager too) sends to whichever node is cluster
// manager, waiting out a change of cluster manager and sending again when
// the one asked failed before it answered.
#ifndef QX_DMAPI_DMSESSIONMGR_H
#define QX_DMAPI_DMSESSIONMGR_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class ClusterConfiguration;
class StaticThMutex;
struct QxcReply;
struct RpcContext;
struct dmSessionLocator;
struct dmSessionsAtNode;

// No cluster manager is known.
const Errno E_NO_CFGMGR = 668;

// The handler of the session-manager types (0, 1, 2, 3, 7, 8, 10, 15 and
// 19 built; the others answer "not supported"); `dataP` has passed the
// length checks of dmHandleMsg.
[[nodiscard]] Errno dmSessMgrHandleMsg(RpcContext *rctxP, int type, char *dataP);

// The session manager's clean-up tick: the running countdowns of the
// registry go down, and the sessions whose time ran out are removed from
// it and from every disposition table, withdrawn from every node's
// session list and given up by their former owners (type 17).  0 when
// this node is not the cluster manager or nothing expired; 12 without
// memory (nothing counted); the withdrawal's error (no type 17 sent).
Errno dmSessMgrCleanupTick(ClusterConfiguration *ccP);

// Makes the sessions of a node that goes down or fails change state.
void dmSessMgrRegister();

// The manager's registry, null while the cluster has no session; read
// under the configuration's manager mutex (the dump).
dmSessionsAtNode *dmSessMgrRegistry();

// The manager mutex, once no takeover of the cluster manager's role runs.
void dmLockSessionMgr(ClusterConfiguration *ccP);
// Held while the session manager's changes go out ("DMAPI session mgr
// mutex"), taken before the manager mutex is released.
StaticThMutex &dmSessMgrSendMutex();
// One request to the cluster manager of the moment, sent again to the next
// one when it fails before answering; the reply (on success) is the
// caller's to free.  668 when no cluster manager is known.
[[nodiscard]] Errno dmToSessionMgr(ClusterConfiguration *ccP, int type, QxcReply *rP, int len1, const void *p1,
                                   int len2 = 0, const void *p2 = nullptr);

// Client calls.  668 when no cluster manager is known.
// A new session (oldSid 0) or an old one assumed; `sessInfo` holds at
// least DM_SESSION_INFO_FIELD bytes and gets the stored string of a
// resumed session.  22 when an old session was not resumed.
[[nodiscard]] Errno dmAddSession(ClusterConfiguration *ccP, char *sessInfo, uint32_t keepInfo, uint64_t *newSidP,
                                 uint64_t oldSid, uint32_t *regForMountP, uint32_t *resumedP);
[[nodiscard]] Errno dmRemoveSession(ClusterConfiguration *ccP, uint64_t sid);
// A session of this node registered for the mount event (`set`) or not.
[[nodiscard]] Errno dmSetMountDisp(ClusterConfiguration *ccP, uint64_t sid, uint32_t set);
// The number of sessions into *countP, their ids into `sids` when they fit
// `capacity`.
[[nodiscard]] Errno dmGetAllSessions(ClusterConfiguration *ccP, uint64_t *sids, uint32_t capacity,
                                     uint32_t *countP);

// The valid sessions registered for the mount event, in a new buffer of
// the segment's pool (the caller's to free; none when there are none).
[[nodiscard]] Errno dmGetAllDispForMount(ClusterConfiguration *ccP, dmSessionLocator **locsPP, int32_t *numP);

#endif
