// STAND-IN until shipped transfers exist: the agent's handlers of the
// shipped read and write (service 4, types 0 and 1) and of the shipped
// prefetch (type 11).  Each answers "not supported"; a run's clients then
// see the error, nothing is done locally in the agent's place.
#ifndef QX_FS_DATASHIPXFERSTANDIN_H
#define QX_FS_DATASHIPXFERSTANDIN_H

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

Errno mhReadData(RpcContext *rctxP, char *dataP);
Errno mhWriteData(RpcContext *rctxP, char *dataP);
Errno mhDSPrefetch(RpcContext *rctxP, char *dataP);

#endif
