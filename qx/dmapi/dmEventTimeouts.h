// Response time-outs and orphans of the DMAPI event boxes: a box sent
// with a response time-out whose answer does not come in time ends its
// kernel thread's wait with 678 and lives on as an orphan, kept by the
// daemon on the segment's orphan list, so that a late answer can still
// be recorded; once its outcome is in, an orphan is freed after the
// orphan time-out.  Everything here runs under the class-7 reply mutex.
#ifndef QX_DMAPI_DMEVENTTIMEOUTS_H
#define QX_DMAPI_DMEVENTTIMEOUTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct MailboxHeader;

// An outcome for an orphan (an answer, or a recovery's failure: a repost
// becomes a failure, no thread is there to post again); the first one
// starts the orphan countdown of `orphanTicks` (-1: none).  The status
// afterwards; an orphan in any other status is left alone.
int32_t dmPostOrphanResponse(MailboxHeader *mbP, uint32_t response, int32_t dmrc, int32_t newStatus,
                             int32_t orphanTicks);

// One pass over the boxes for the due kinds of tick: response time-outs
// (`isTimeout`) over the waiting data and namespace boxes, orphan ticks
// (`isOrphan`) over the orphans.  0, 307 while the mailboxes are not
// running.
[[nodiscard]] Errno DmHandleEventWaitTimeout(bool isTimeout, bool isOrphan);

#endif
