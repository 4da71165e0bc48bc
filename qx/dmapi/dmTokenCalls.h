// The event calls that work on the tokens of a session's outstanding
// events, on the session's node: dm_find_eventmsg, dm_move_event,
// dm_create_userevent and dm_getall_tokens.  Like the other event calls
// they reach the queue of a session hosted here through the node's
// registry under its session mutex.
#ifndef QX_DMAPI_DMTOKENCALLS_H
#define QX_DMAPI_DMTOKENCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// dm_find_eventmsg: the message of the outstanding event `token` into
// `buf` when its length (*lenP, also when larger) fits `bufLen`, as the
// last message.  22 for an unknown session or token, 3 for an event not
// outstanding.
[[nodiscard]] Errno PVXdmFindEventmsg(uint64_t sid, uint32_t bufLen, uint8_t *buf, uint32_t *lenP,
                                      const dmToken &token);
// dm_move_event: the outstanding event `token` of `srcSid` handed to
// `targetSid`, both hosted here, with its token (into *outP; the invalid
// token when nothing moved).  22 for an unknown session, 2 when the
// source has no such outstanding event; the same session twice moves
// nothing and answers 0.
[[nodiscard]] Errno PVXdmMoveEvent(uint64_t srcSid, const dmToken &token, uint64_t targetSid, dmToken *outP);
// dm_create_userevent: an outstanding user event at `sid` that waits for
// the application's answer, its token into *tokenP.  22 for an unknown
// session or a message over DM_USER_MSG_MAX bytes, 12 without memory.
[[nodiscard]] Errno PVXdmCreateUserevent(uint64_t sid, const uint8_t *msg, uint32_t msgLen, dmToken *tokenP);
// dm_getall_tokens: the tokens of the session's outstanding events, up
// to `capacity` stored; *countP is their number, also when larger.
[[nodiscard]] Errno PVXdmGetAllTokens(dmToken *tokens, uint64_t sid, uint32_t capacity, uint32_t *countP);

// Serves requests 61, 62, 64 and 97 of the module from here on.
void dmRegisterTokenCalls();

#endif
