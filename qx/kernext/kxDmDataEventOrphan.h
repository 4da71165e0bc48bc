// The module's search of the orphans for a retried data event: a timed
// data event (one raised for an NFS request) whose answer came too late
// left its box to the daemon as an orphan and its thread went back with
// 683; the client repeats the request, and the repeated event takes the
// orphan's outcome instead of asking the application again.
#ifndef QX_KERNEXT_KXDMDATAEVENTORPHAN_H
#define QX_KERNEXT_KXDMDATAEVENTORPHAN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelMailbox;
struct dmHandleRec;

// What the search found.
enum dmOrphanSearchStatus : int32_t
{
  dmOrphanNone = 0,        // no orphan of this request
  dmOrphanUnanswered = 1,  // one is there, its session has not answered
  dmOrphanAnswered = 2,    // an answered or failed one, now the caller's
};

// The data-event flag of a write that extends the file: its offset is
// the file size, so the offset is not compared.
const uint32_t DM_DATA_EVENT_APPEND = 0x4;

// Looks for the orphan of a data event of `type` (READ, WRITE or
// TRUNCATE) on the file `h` for the range (`offset`, `length`); `append`
// is the caller's DM_DATA_EVENT_APPEND bit.  An answered one is taken off
// the orphan list and handed over in *boxP: the caller owns it and frees
// it with kFree.  0 and the status; 22 for another type, 307 while the
// mailboxes are not running.
[[nodiscard]] Errno findOrphanDataEvent(uint32_t type, const dmHandleRec &h, int64_t offset, uint64_t length,
                                        uint32_t append, dmOrphanSearchStatus *statusP, KernelMailbox **boxP);

#endif
