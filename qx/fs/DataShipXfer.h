// The shipped reads and writes of a data-shipping run: the client node's
// end of the module's transfer request (47), which sends each piece to the
// agent serving its partition, and the agent's handlers of the shipped
// read and write (service 4, types 0 and 1), which perform the piece in
// the agent's buffer cache through its agent instance.
#ifndef QX_FS_DATASHIPXFER_H
#define QX_FS_DATASHIPXFER_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/qxcomm/RpcContext.h"

// The agent refuses a piece of a run it is not shipping in (the file
// system not mounted, another run, the run over): the client looks at its
// state again.
const Errno E_DS_RETRY = 250;

Errno mhReadData(RpcContext *rctxP, char *dataP);
Errno mhWriteData(RpcContext *rctxP, char *dataP);

// The handler of the module's transfer request (47).
void registerDataShipXferHandler();

#endif
