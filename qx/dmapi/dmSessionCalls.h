// The daemon's half of the DMAPI session calls: create (or assume) and
// destroy a session hosted here, list every session of the cluster.  The
// node's own registry hangs off the file system layer's global object,
// under its session mutex, which is never held while the session manager
// is asked.
#ifndef QX_DMAPI_DMSESSIONCALLS_H
#define QX_DMAPI_DMSESSIONCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

struct dmHandleRec;

[[nodiscard]] Errno PVXdmCreateSession(uint64_t oldSid, char *sessInfo, uint32_t keepInfo, uint64_t *newSidP,
                                       uint32_t *regForMountP);
[[nodiscard]] Errno PVXdmDestroySession(uint64_t sid);
[[nodiscard]] Errno PVXdmGetAllSessions(uint64_t *sids, uint32_t nelem, uint32_t *rnelemP);
// On the global handle: the session's mount registration, from the MOUNT
// bit of `events`, kept by the session manager and every node's list.  On
// a file system handle: the file system's table at the session manager
// (22 for a session unknown here when the module could not check it, 9
// for a file system not mounted anywhere, 1 for one without DMAPI).
[[nodiscard]] Errno PVXdmSetDisp(uint64_t sid, const dmHandleRec &handle, uint32_t events, uint32_t sessionChecked);
// Every file system's entry of the session's event set (40 bytes each):
// the needed length into *rlenP, the entries into `buffer` when they fit.
[[nodiscard]] Errno PVXdmGetAllDisp(uint64_t sid, char *buffer, uint64_t buflen, uint64_t *rlenP);

// Serves requests 48, 49, 50, 54, 55 and 83 of the module from here on.
void dmRegisterSessionRequests();

#endif
