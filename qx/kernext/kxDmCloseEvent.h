// The DMAPI close event of a file's close: wanted when the file's own
// event list (else its file system's) has CLOSE and a session holds the
// CLOSE disposition.  The module asks the daemon (request 56) whether
// another node still has the file open; at the last close in the cluster,
// when this close ends this node's last open of the file, the daemon
// raises the event.  Nothing waits for it.
#ifndef QX_KERNEXT_KXDMCLOSEEVENT_H
#define QX_KERNEXT_KXDMCLOSEEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxDmCall.h"

class KernelOperation;
class OpenFile;

// Request 56 for ofP.  Nothing is sent (0, everything left as it is)
// while the file has two or more opens here.  query 1: *lastCloseP the
// daemon's answer, and the set, handle and locator as it gives them
// back; query 0: the daemon raises the event, and the operation raises
// no more events.
[[nodiscard]] Errno kPVXdmCloseEvent(KernelOperation *kopP, OpenFile *ofP, uint32_t query, uint32_t *eventSetP,
                                     dmHandleRec *handleP, dmSessionLocator *locP, uint32_t *lastCloseP);

// The close event of this close of ofP (before the instance goes), when
// the operation raises events; whatever comes of it, the close goes on.
void dmCloseEventOfClose(KernelOperation *kopP, OpenFile *ofP);

#endif
