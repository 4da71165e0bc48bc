// The module's requests to the daemon for the event calls on tokens
// (records 61, 62, 64 and 97 of qx/dmapi/shared/dmRecords.h), in the manner of
// kxDmRequests.h: the result word is preset to an error, and reply fields
// are read only where the daemon answers them.
#ifndef QX_KERNEXT_KXDMTOKENREQUESTS_H
#define QX_KERNEXT_KXDMTOKENREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct dmScalar128;

// Request 61: the message of the outstanding event `token` into the
// `bufLen` bytes at `bufK`; its length into *retLenP on 0 and E2BIG, which
// a length past the buffer gives (nothing written then).
[[nodiscard]] Errno kPVXdmFindEventmsg(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t bufLen,
                                       const dmScalar128 &token, uint32_t *retLenP);
// Request 62: a user event of the `msgLen` bytes at `msgK`; the token of
// the record into *tokenP on any reply.
[[nodiscard]] Errno kPVXdmCreateUserevent(KernelOperation *opP, uint64_t sid, uint32_t msgK, uint32_t msgLen,
                                          dmScalar128 *tokenP);
// Request 64: the tokens of the outstanding events into the `capacity`
// tokens at `bufK`; their number into *nP on 0 and E2BIG, which more than
// the capacity gives.
[[nodiscard]] Errno kPVXdmGetAllTokens(KernelOperation *opP, uint64_t sid, uint32_t bufK, uint32_t capacity,
                                       uint32_t *nP);
// Request 97: the outstanding event `token` moved from `srcSid` to
// `targetSid`; its token afterwards into *newTokenP on success.
[[nodiscard]] Errno kPVXdmMoveEvent(KernelOperation *opP, uint64_t srcSid, const dmScalar128 &token,
                                    uint64_t targetSid, dmScalar128 *newTokenP);

#endif
