// The module's close request (56) at a file's close: first whether the
// file is still open at another node of the cluster (the query form),
// then, at the last close in the cluster, the close event itself, which
// the daemon raises for the set and the session the module chose.
#ifndef QX_DMAPI_DMCLOSEREQUEST_H
#define QX_DMAPI_DMCLOSEREQUEST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class OpenFile;

// Raises the close event of ofP under its mutex; nothing when the mutex
// cannot be had.  Always 0.
[[nodiscard]] Errno PVXdmCloseEvent(OpenFile *ofP, uint32_t eventSet, const dmHandleRec &handle,
                                    const dmSessionLocator &loc);

// Puts the handler of request 56 behind its mailbox.
void dmRegisterCloseRequest();

#endif
