// The heap pools' request for room to the token manager, which sits above
// them: when a pool runs past its hard limit in a cluster of several
// nodes, the allocator asks for cached tokens to be reclaimed.  The token
// manager sets the hook at its start-up (qx/tm/TokenReclaim.C); in a
// program without one there is no token storage to reclaim and the
// request does nothing.  The module's copy of the allocator has its own
// ReclaimIfNeeded, which only traces.
#ifndef QX_PAGEMGR_RECLAIMREQUEST_H
#define QX_PAGEMGR_RECLAIMREQUEST_H

// Level 0 to 5 of aggressiveness; `client` 0 for the token server's pool,
// else the client side.  Never waits for the reclaim itself.
void ReclaimIfNeeded(int level, int client);
extern void (*reclaimIfNeededHookP)(int level, int client);

#endif
