// The daemon's half of the DMAPI calls on one file's handle besides the DM
// attributes (dmAttrCalls.h): managed regions, set file attributes and
// sync by handle, and the registration of all their requests.
#ifndef QX_DMAPI_DMFILECALLS_H
#define QX_DMAPI_DMFILECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class OpenFile;

// Replaces the file's regions by the nelem records at regionsP (0 removes
// them all); *exactP 1 on success: the regions are kept as given.
[[nodiscard]] Errno PVXdmSetRegion(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t nelem,
                                   const dmRegion *regionsP, uint32_t *exactP, uint32_t shipped = 0);
// The file's regions into regionsP when all fit nelem records; their
// number in *countP in every case of success.
[[nodiscard]] Errno PVXdmGetRegion(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t nelem,
                                   dmRegion *regionsP, uint32_t *countP);
// The stored "region" attribute and the summary bits of a locked file.
// A stored value that is not 1 to 32 whole records is corrupt: EIO.
[[nodiscard]] Errno dmSetRegion(OpenFile *ofP, const dmRegion *regionsP, uint32_t n);
[[nodiscard]] Errno dmGetRegion(OpenFile *ofP, dmRegion *regionsP, uint32_t nelem, uint32_t *countP);
void dmRegisterRegionRequests();

// Mask bits of dm_set_fileattr the daemon acts on.
const uint32_t DM_AT_ATIME = 0x1;
const uint32_t DM_AT_CTIME = 0x4;
const uint32_t DM_AT_DTIME = 0x8;
const uint32_t DM_AT_GID = 0x20;
const uint32_t DM_AT_MODE = 0x80;
const uint32_t DM_AT_MTIME = 0x100;
const uint32_t DM_AT_UID = 0x2000;

// The flag the stored mode word carries once a data-management
// application set the mode.
const uint32_t DM_MODE_SET_FLAG = 0x02000000;

// Owner, group, mode and times of the file as the mask asks; an owner
// change's refusal is returned with the rest applied.  Both changing calls
// have a file in data-shipping mode changed by its metanode (dmDataShip.h),
// where they run with `shipped` set and no right check.
[[nodiscard]] Errno PVXdmSetFileattr(uint64_t sid, const dmHandleRec &h, const dmToken &token,
                                     const dmFileattr64 &attr, uint32_t mask, uint32_t shipped = 0);
// The file's dirty data, indirect blocks and inode written.
[[nodiscard]] Errno PVXdmSyncByHandle(uint64_t sid, const dmToken &token, const dmHandleRec &h);

// The handlers of the requests on a file's handle put behind their
// mailboxes (65, 66, 80, 81, 82, 85, 87, 88, 89, 90, 94, 101).
void dmRegisterFileRequests();

#endif
