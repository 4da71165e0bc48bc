// The daemon's side of an event box on the node where the event was
// raised: the box's handler posts the event to the node of the session
// that holds its disposition (message dmMsgPostEvent of service 14) and
// records the posting's outcome in the box; the session's answer comes
// back as dmMsgDmRespondEvent and is recorded in the box whose kernel
// thread waits, which is then woken once.  Built for the mount event.
#ifndef QX_DMAPI_DMEVENTBOX_H
#define QX_DMAPI_DMEVENTBOX_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class dmEventElement;
struct MailboxHeader;
struct RpcContext;

// Posts the event with its variable data to the session's node: the
// box status it gives (event posted, busy retry or busy abandon).
int32_t sendEventMsgToSessionNode(const dmEventElement &ev, const uint8_t *dataP, uint32_t dataLen,
                                  const dmSessionLocator &loc, uint32_t repost, const DiskUID &sgId);

// The answer `r` from the node `sender` recorded in the waiting box of
// its token when the event was posted to a session of that node: 0 (also
// when no box takes it: the answer is dropped), 307 while the mailboxes
// are not running.
[[nodiscard]] Errno DmDeliverResponseToClient(const RespondEventStruct &r, uint32_t sender);

// An outcome for the waiting box `mbP` (an answer with its response and
// code, or a recovery's failed repost or failed quit): recorded where the
// box still takes it, and the kernel thread woken at once when it was
// already waiting; a box still being posted gets it from its worker's
// conditional reply.  The caller holds the class-7 reply mutex.  The
// box's status afterwards.
int32_t dmPostResponseAndReply(MailboxHeader *mbP, uint32_t response, int32_t dmrc, int32_t newStatus);
// The box's session-failure countdown ended (its flag cleared and the
// running countdowns' counter lowered), under the class-7 reply mutex.
void dmEndRecoveryCountdown(dmEventBoxHead *hP);

// fn(mbP, argP) for each event box waiting for its answer, under the
// class-7 reply mutex, until fn answers true; the next box is read first,
// since a woken thread may take its box off the list.  307 while the
// mailboxes are not running.
[[nodiscard]] Errno dmForEachWaitingEventBox(bool (*fn)(MailboxHeader *mbP, void *argP), void *argP);

// fn(mbP, argP) for each orphan (a box whose answer's time ran out, kept
// by the daemon), under the class-7 reply mutex, until fn answers true;
// the next orphan is read first, since fn may discard the box.  307 while
// the mailboxes are not running.
[[nodiscard]] Errno dmForEachOrphanEventBox(bool (*fn)(MailboxHeader *mbP, void *argP), void *argP);

// Handler of dmMsgDmRespondEvent: 22 for a token that names no event or
// an unknown status; otherwise an empty reply whatever the delivery found.
[[nodiscard]] Errno dmHandleRespondEventMsg(RpcContext *rctxP, char *dataP);

// Serves the mount event's box (72) from here on.
void dmRegisterEventBoxes();

#endif
