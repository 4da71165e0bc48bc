// The start and stop of a data-shipping run: the kernel module's start
// hint (91), stop hint (92) and abort of a start (93) on the node of the
// issuing process, the set-up of the run by the first hint, and the
// start-hint and stop-hint messages (service 4, types 2 and 3) at the
// node holding the run state.
#ifndef QX_FS_DATASHIPHINTS_H
#define QX_FS_DATASHIPHINTS_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

struct MailboxHeader;

Errno mhMNStartDSHint(RpcContext *rctxP, char *dataP);
Errno mhMNStopDSHint(RpcContext *rctxP, char *dataP);

void HandleMBDataShipStartHint(MailboxHeader *mbP);
void HandleMBDataShipStopHint(MailboxHeader *mbP);
void HandleMBDataShipAbort(MailboxHeader *mbP);

// The three requests' handlers installed for the mailbox table.
void registerDataShipHintHandlers();

#endif
