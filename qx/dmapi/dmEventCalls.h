// The event calls on the node of a session: events posted to the session
// by other nodes (dmMsgPostEvent) are queued; dm_get_events hands them to
// the application and dm_respond_event sends the application's answer to
// the node where the event waits.  The queue of a session hosted here is
// reached through the node's registry under its session mutex, which is
// given up while a call waits for events and while an answer is sent.
#ifndef QX_DMAPI_DMEVENTCALLS_H
#define QX_DMAPI_DMEVENTCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/dmEventQueue.h"

class GlobalFS;
struct RpcContext;

// An event not outstanding (answered, or on its way).
const Errno E_DM_NOT_OUTSTANDING = 3;

// The queue of the session `sid` hosted here in that status (a session
// state, or any), with the node's session mutex held by the caller; null
// when there is none.
dmEventQueue *dmLocalEventQueue(GlobalFS *gP, uint64_t sid, int32_t status);

// Errors of a posting's receiver.
const Errno E_DM_NO_TOKEN = 675;    // the event's token names no event
const Errno E_DM_BAD_EVENT = 676;   // its type is invalid or disagrees
const Errno E_DM_BAD_SENDER = 677;  // the sender is not known here

// Queues an event at the session `sid` hosted here: 22 for a session not
// hosted here (or being deleted); a reposted event whose token is queued
// already is not queued again.
[[nodiscard]] Errno AddEventToSessionNodeQueue(uint64_t sid, uint32_t repost, const dmEventElement &ev,
                                               const uint8_t *dataP, uint32_t origin, dmEventStatus status);

// Handler of dmMsgPostEvent.
[[nodiscard]] Errno dmHandlePostEventMsg(RpcContext *rctxP, char *dataP);

// dm_get_events: up to *maxMsgsP events (0: as many as `maxLen` holds, at
// least one) laid into `buf`; their length in *lenP, also when it exceeds
// `maxLen` (then nothing is taken).  Bit 0 of `flags` waits for an event;
// without it an empty queue gives 11.  *maxMsgsP ends 1 when more events
// wait after a fill that was not final.
[[nodiscard]] Errno PVXdmGetEvents(uint64_t sid, uint32_t *maxMsgsP, uint32_t flags, uint32_t maxLen, uint8_t *buf,
                                   uint32_t *lenP, bool isLast);
// The events of a delivery the module could not copy out, from `buf`,
// waiting again for delivery (asynchronous ones stay lost).
void PVXdmUndoGetEvents(uint64_t sid, const uint8_t *buf, uint32_t len);
// dm_respond_event: 22 for an unknown session or token, 3 for an event
// not outstanding.
[[nodiscard]] Errno PVXdmRespondEvent(uint64_t sid, const dmToken &token, uint32_t response, int32_t reterror);

// Serves requests 58 and 60 of the module from here on.
void dmRegisterEventCalls();

#endif
