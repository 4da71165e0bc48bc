// The module's DMAPI state: its copy of the sessions created at this node.
#ifndef QX_KERNEXT_KXDMAPI_H
#define QX_KERNEXT_KXDMAPI_H

#include "qx/dmapi/shared/dmKxSessionList.h"

// Constructed with the module's statics, over pinned memory.
extern dmKxSessionList dmKxSession;

#endif
