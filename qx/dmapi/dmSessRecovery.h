// The sessions of a node across a restart of its daemon: at start the
// daemon hands the session manager what its module still lists and gets
// back the sessions it owned, in status recover until an application
// resumes them; and the message by which the session manager makes a
// node give up a recovering session that another node took over or that
// expired (type 17).
#ifndef QX_DMAPI_DMSESSRECOVERY_H
#define QX_DMAPI_DMSESSRECOVERY_H

#include "qx/classes/basic/Errno.h"

struct RpcContext;

// The handler of type 17; `dataP` has passed the length checks of
// dmHandleMsg.
[[nodiscard]] Errno dmHandleAbortRecovery(RpcContext *rctxP, char *dataP);

#endif
