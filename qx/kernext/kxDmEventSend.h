// The module's sending of the DMAPI events that file operations raise
// (data, namespace and no-space events): one token, an event box taken
// once and posted again while a failed posting may cure, the answer of a
// synchronous event awaited without the operation's page-pool pages, and
// the outcome turned into the operation's result.  Each posting first
// decides again whether the event is wanted and which session holds its
// disposition.
#ifndef QX_KERNEXT_KXDMEVENTSEND_H
#define QX_KERNEXT_KXDMEVENTSEND_H

#include <stddef.h>
#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxDmCall.h"

class KernelOperation;
class StripeGroup;
struct MailboxHeader;

// Results of the file operations' events besides those of the mount
// event (kxDmMountEvent.h); host errno 110 for the first, 5 for the rest.
const Errno E_DM_EVENT_TIMEDOUT = 683;   // the response time ran out, or a forced-async event went out
const Errno E_DM_NO_NAMESP_DISP = 687;   // a namespace event is wanted but no session takes it
const Errno E_DM_NO_DATA_DISP = 688;     // a data event is wanted but no session takes it
const Errno E_DM_NO_NOSPACE_DISP = 689;  // a no-space event is wanted but no session takes it

// The caller's event flags.
const uint32_t DM_FLAG_FORCED_ASYNC = 0x1;  // post it and do not wait
const uint32_t DM_FLAG_TIMEOUT = 0x2;       // an NFS request's event: its answer has a time limit

// How an event waits.
enum dmKxSyncMode
{
  dmKxSync,         // for the session's answer
  dmKxForcedAsync,  // not, by the caller's wish, though its type would
  dmKxASync,        // not: a post event
};

// What one attempt found: whether the event is wanted, whether the
// file's event state could not be read (then every event is wanted, and
// a missing session is no error), and the session that takes it.
struct dmKxAttempt
{
  bool enabled = false;
  bool stateError = false;
  dmSessionLocator loc = {};
};

// One event to send.  `decide` runs before every posting; `fill` writes
// the element (the part of the box after the common head) of the box.
struct dmKxEvent
{
  KernelOperation *kopP = nullptr;
  uint32_t type = 0;
  dmKxSyncMode mode = dmKxSync;
  uint32_t code = 0;     // the box's message code
  size_t boxSize = 0;    // the box's record size
  uint32_t dmFlags = 0;
  int32_t *dmrcP = nullptr;            // the application's code (required when synchronous)
  int32_t *timeoutCounterP = nullptr;  // the ticks left of a timed event (may be null)
  Errno noSession = E_OK;              // the result when no session takes a wanted event
  Errno (*decide)(void *ctxP, dmKxAttempt *aP) = nullptr;
  void (*fill)(void *ctxP, MailboxHeader *mbP, const dmToken &token) = nullptr;
  void *ctxP = nullptr;
  const DiskUID *sgIdP = nullptr;
  // An event that does not wait is posted again when the session's node
  // was busy (the attribute event), within the same limit of reposts.
  bool repostWhenBusy = false;
  // Out: the event went to the daemon at least once.
  bool sent = false;
};

// Sends the event: 0 when the operation goes on (also when the event is
// not wanted), else the result the operation fails with.
[[nodiscard]] Errno dmKxSendEvent(dmKxEvent &ev);

// The session that holds the disposition of `type` on the file system
// as this node's copy of its disposition table says: no session (id 0,
// node all ones) without a table.  An error only when the table's mutex
// cannot be had.
[[nodiscard]] Errno dmKxDispForEvent(StripeGroup *sgP, uint32_t type, dmSessionLocator *locP);

// Whether a locator names a session.
inline bool dmKxNamesSession(const dmSessionLocator &loc)
{
  return loc.sid.get() != 0 && loc.node != 0xFFFFFFFFu;
}

// Whether the operation raises events on its file system: its events on,
// DMAPI enabled and the file system not in the state that stops them.
bool dmKxEventsOn(KernelOperation *kopP);

#endif
