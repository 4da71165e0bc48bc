// The daemon's half of dm_get_allocinfo: the allocated and unallocated
// extents of one file from an offset, after its dirty data, indirect
// blocks and inode were written, so that the block map walked is the one
// on disk.  The file lock (xw) is held from before that flush to the end
// of the walk.  A file in data-shipping mode is walked by its metanode.
#ifndef QX_DMAPI_DMALLOCINFO_H
#define QX_DMAPI_DMALLOCINFO_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

// Up to nelem (at least 1) extents into extentsP from *offsetP, their
// number in *countP, *offsetP the offset to go on from (0: no more).  A
// real token must carry the shared right.  EINVAL for a file that is not
// a user file, EBADF for a handle of no file here, a file system not open
// here or a lock that fails; with `shipped` (the call came from another
// node) no right check, 235 for a file system not open here and the
// lock's own error.
[[nodiscard]] Errno PVXdmGetAllocinfo(uint64_t sid, const dmHandleRec &h, const dmToken &token, int64_t *offsetP,
                                      dmExtent *extentsP, uint32_t nelem, uint32_t *countP, uint32_t shipped = 0);

// Puts the handler of request 94 behind its mailbox.
void dmRegisterAllocinfoRequest();

#endif
