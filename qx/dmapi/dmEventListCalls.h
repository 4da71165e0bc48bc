// The daemon's half of dm_set_eventlist and dm_get_eventlist on a file's
// handle.  A file's own list is kept with its inode: a 2-bit summary in
// the DM byte (0 no list of its own, 1 the list is the "eventlist"
// attribute of the DMAPI bookkeeping class, 2 empty, 3 every event), the
// attribute existing exactly while the summary is 1.  The read, write and
// truncate bits of a list always come from the managed-region summaries.
// The lists of file systems: dmSGEventList.h.
#ifndef QX_DMAPI_DMEVENTLISTCALLS_H
#define QX_DMAPI_DMEVENTLISTCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class OpenFile;

// The file's list made `list` (bits 0 to 22 count); a token other than
// DM_NO_TOKEN needs the exclusive right.  A file in data-shipping mode is
// changed by its metanode, where the call runs with `shipped` set.
[[nodiscard]] Errno PVXdmSetFEEventlist(uint64_t sid, const dmHandleRec &h, uint32_t list, const dmToken &token,
                                        uint32_t shipped = 0);
// The file's list and the number of event types it covers: 23 when the
// file has a list of its own, 3 (read, write, truncate) otherwise.
[[nodiscard]] Errno PVXdmGetFEEventlist(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t *listP,
                                        uint32_t *nelemP);

// With the file locked exclusively: its summary and attribute made to
// say `list`, the inode written when the summary changed.  A failed
// attribute change leaves the summary as it was.
[[nodiscard]] Errno dmSetFileEventList(OpenFile *ofP, uint32_t list);
// The file's list; *ownP whether it has one of its own.  A stored list
// of another length than 4 bytes is EIO, logged.
[[nodiscard]] Errno dmGetFileEventList(OpenFile *ofP, uint32_t *listP, bool *ownP);

void dmRegisterEventListRequests();

// The calls on a file system's list (dmSGEventList.h), set by the library
// that serves them; while none is set a file system's handle answers "not
// supported".
struct dmSGEventListCalls
{
  Errno (*set)(uint64_t sid, const DiskUID &fsId, uint32_t list) = nullptr;
  Errno (*get)(uint64_t sid, const DiskUID &fsId, uint32_t *listP, uint32_t *nelemP) = nullptr;
};
extern dmSGEventListCalls dmSGEventListHooks;

#endif
