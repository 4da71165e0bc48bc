// What the lock manager asks of the token client, which sits above it: the
// acquires and releases of whole-object and byte-range tokens, the cache
// test of a range, the expansion of a compacted range token (it takes this
// node's id in the token domain) and the answer to a revoke.  The token
// client talks to the token servers through node messaging, so the lock
// manager, built into the run-time library, reaches it through these calls,
// which the token client hands over (ClientToken::registerLockManagerCalls):
// the daemon's start-up does so first thing, and so does every test that
// reaches one of them.  A call with nothing registered is a fault of the
// program: it fails its assertion rather than answer for a token client
// that is not there.
#ifndef QX_LOCKMGR_SHHASH_TOKENCLIENTCALLS_H
#define QX_LOCKMGR_SHHASH_TOKENCLIENTCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tm/Conflict.h"

class CacheObj;
class ClientRangeToken;
class ClientToken;
struct RevokeReq;

struct TokenClientCalls
{
  // ClientToken::ctAcquire and ctReleaseTokens.
  Errno (*acquire)(ClientToken *tokP, CacheObj *cP, int mode, int *gotModeP, int flags, RevokeReq *revokeP);
  Errno (*releaseTokens)(ClientToken *tokP, CacheObj *cP, int row, unsigned tell);
  // ClientRangeToken::crtAcquire, crtTestRange and crtExpand.
  Errno (*rangeAcquire)(ClientRangeToken *tokP, CacheObj *cP, int mode, int *newModeP, int flags,
                        ByteRange required, ByteRange desired, ByteRange *grantedP, const void *dataP, int dataLen,
                        RevokeReq *revokeP);
  Errno (*rangeTest)(ClientRangeToken *tokP, CacheObj *cP, ByteRange range, int mode);
  Errno (*rangeExpand)(ClientRangeToken *tokP, CacheObj *cP, uint16_t state);
  // replyRevokeReq.
  void (*replyRevoke)(RevokeReq *rrP, Errno err);
};

// Registers the token client's entry points; callsP lives as long as the
// program.
void setTokenClientCalls(const TokenClientCalls *callsP);

// The registered entry points; fails its assertion when none are.
const TokenClientCalls &tokenClient();

#endif
