// The DMAPI user event the module raises when an application sends a
// message to a session (dm_send_msg): the message goes, through an event
// box, to the node of the session it names, whatever its dispositions.  A
// synchronous message waits for the session's answer; an asynchronous one
// ends once the session's node has queued it.
#ifndef QX_KERNEXT_KXDMUSEREVENT_H
#define QX_KERNEXT_KXDMUSEREVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
struct dmSessionLocator;
struct dmScalar128;

// The message flag of an asynchronous user event.
const uint32_t DM_USER_EVENT_ASYNC = 0x1;

// The user event of the `len` bytes at `msgP` (in the segment; null when
// `len` is 0) to the session `loc`: 0 once a synchronous one's answer
// let it go on or an asynchronous one was queued; 251 when the answer was
// an abort; 7 for a message over 4096 bytes; 684 or 685 when the event
// failed.  The event's token into *tokenP (the invalid token after an
// error other than 251) and the answer's return code into *dmrcP, each
// when given.
[[nodiscard]] Errno dmGenerateUserEvent(KernelOperation *kopP, uint32_t msgFlags, const dmSessionLocator &loc,
                                        void *msgP, uint32_t len, dmScalar128 *tokenP, int32_t *dmrcP);

// Where the session `sid` lives: this node for a session of its registry
// (one in state recover taken over again first), else the node this
// node's session list names; E_INVAL when neither knows it.
[[nodiscard]] Errno dmLocateSession(KernelOperation *opP, uint64_t sid, dmSessionLocator *locP);

#endif
