// The daemon's half of the access-right calls at the node of the token's
// session (dm_request_right, dm_query_right, dm_upgrade_right,
// dm_downgrade_right, dm_release_right) and the check of a token's right
// that every DM call naming a token makes first.  A right lives in the
// token's event element under the DMAPI session mutex; waiting for a
// file's lock happens only without that mutex.
#ifndef QX_DMAPI_DMRIGHTCALLS_H
#define QX_DMAPI_DMRIGHTCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmRecords.h"

class GlobalFS;

// Bit 0 of a request's flags: wait until the lock can be had.
const uint32_t DM_RR_WAIT = 1;

// 0; 22 no such session here or event of the token; 3 the event is not
// outstanding; 13 exclusive asked with the wait flag while shared is
// held; 16 an upgrade that cannot get its lock at once; 9 the file system
// is not known here, the file cannot be locked (waiting), its generation
// is stale, it is no regular file or a reserved one; 11 without the wait
// flag, a lock that cannot be had at once; 12 no memory.
[[nodiscard]] Errno PVXdmRequestRight(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t right,
                                      uint32_t flags);
// 0 with the level held in *rightP (left alone otherwise); 2 no right.
[[nodiscard]] Errno PVXdmQueryRight(uint64_t sid, const dmHandleRec &h, const dmToken &token, uint32_t *rightP);
// 22 no right on the handle; 1 not shared; 16 not at once; 0 also when
// exclusive already.
[[nodiscard]] Errno PVXdmUpgradeRight(uint64_t sid, const dmHandleRec &h, const dmToken &token);
// 22 no right on the handle; 1 not exclusive.
[[nodiscard]] Errno PVXdmDowngradeRight(uint64_t sid, const dmHandleRec &h, const dmToken &token);
// 13 no right on the handle.
[[nodiscard]] Errno PVXdmReleaseRight(uint64_t sid, const dmHandleRec &h, const dmToken &token);
// 0 when the token holds at least `right` on the handle; 13 when it holds
// less or none; 22 no such session here or event of the token; 3 the
// event is not outstanding.
[[nodiscard]] Errno CheckTokenAccessRight(uint64_t sid, const dmToken &token, const dmHandleRec &h, uint32_t right);

// At the session's node, the answer to another node's fetch of the
// token's rights: every right in a new array (malloc, the caller frees
// it), their count, the level on `h` and the version; a token holding a
// right lists `node` as keeping a copy.  22 no such session or event, 3
// not outstanding, 12 no memory.
[[nodiscard]] Errno dmRightsForCopy(GlobalFS *gP, uint64_t sid, const dmToken &token, const dmHandleRec &h,
                                    uint32_t node, dmFileHandleAndAR **arrayPP, int32_t *countP, uint32_t *rightP,
                                    int32_t *versionP);

// Serves requests 57 and 75 to 79 of the module from here on.
void dmRegisterRightCalls();

#endif
