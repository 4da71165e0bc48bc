// The traversal's message service (service 9, version 1), registered at
// daemon start after the check's services: PIT_Start (master to workers,
// also to restart finished workers after a node failure), PIT_GetInodes
// (a worker's request for work, carrying what it finished), and
// PIT_ReportIOError and PIT_Stop.  Every record is checked before use
// (PitMsgs.h), every sender against what it may ask.
#ifndef QX_FS_PIT_PITSERVICE_H
#define QX_FS_PIT_PITSERVICE_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

class StripeGroup;

// Registers the service and sets the traversal's hooks in the layers
// below it (node failures, panics, the dump); the registry's answer.
Errno PIT_init();
// The service's handler table, four entries.
const QxcMsgDesc *pitMsgTable();

Errno PIT_StartMH(RpcContext *rctxP, char *dataP);
Errno PIT_GetWorkMH(RpcContext *rctxP, char *dataP);
Errno PIT_ReportIOErrorMH(RpcContext *rctxP, char *dataP);
Errno PIT_StopMH(RpcContext *rctxP, char *dataP);

// 666 when the file system panicked here, 52 when it is not mounted
// here, else 0.
[[nodiscard]] Errno verifyStripeGroup(StripeGroup *sgP);

// The body of a "parallel qxrestripefs worker": argP names the stripe
// group (one use held for the thread) and the traversal that started it.
void PitWorkerThreadBody(void *argP);
struct PitThreadArg
{
  StripeGroup *sgP;
  class PitManager *pitP;
};

#endif
