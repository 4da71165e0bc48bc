// The module's DMAPI requests to the daemon (records 48 to 101 of
// qx/dmapi/dmRecords.h): each takes a record, writes its fields, sends it,
// reads the reply and gives the record back.  Reply fields are not
// cleared: the result word is preset to an error, so a reply the daemon
// leaves unwritten never reads as success.
#ifndef QX_KERNEXT_KXDMREQUESTS_H
#define QX_KERNEXT_KXDMREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;

// A reply longer than the caller's buffer (the host's E2BIG).
const Errno E_2BIG = 7;

// `info` holds the caller's string (at most 256 characters and its NUL)
// and, on success, the session's information as the daemon stores it.
[[nodiscard]] Errno kPVXdmCreateSession(KernelOperation *opP, uint64_t oldSid, char *info, uint32_t keepInfo,
                                        uint64_t *newSidP, uint32_t *regForMountP);
[[nodiscard]] Errno kPVXdmDestroySession(KernelOperation *opP, uint64_t sid);
// `idsK`: the kernel address of an array of `capacity` 8-byte ids in the
// segment.  The number of sessions is stored on any reply; E2BIG when it
// exceeds the capacity.
[[nodiscard]] Errno kPVXdmGetAllSessions(KernelOperation *opP, uint32_t idsK, uint32_t capacity,
                                         uint32_t *nSessionsP);

#endif
