// The daemon's half of dm_set_eventlist and dm_get_eventlist on a file
// system's handle.  A file system's event list is the descriptor's
// dmSGEventList word: only its manager changes it (dmSGEventListMsgs.h),
// so every node that mounts the file system reads it from its own copy; a
// node that does not know the file system asks through the session
// manager.
#ifndef QX_DMAPI_DMSGEVENTLIST_H
#define QX_DMAPI_DMSGEVENTLIST_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// The list of the file system `fsId` made `list` (bits 0 to 22 count):
// 1 when DMAPI is not enabled for it, 9 when it is not known or mounted
// anywhere.
[[nodiscard]] Errno PVXdmSetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t list);
// Its list and 23, the number of event types a file system's list covers.
[[nodiscard]] Errno PVXdmGetSGEventlist(uint64_t sid, const DiskUID &fsId, uint32_t *listP, uint32_t *nelemP);

// The two calls made the event-list requests' calls on file systems.
void dmRegisterSGEventListCalls();

#endif
