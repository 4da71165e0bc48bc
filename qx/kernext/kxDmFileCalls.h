// What the module's DMAPI calls on one file's handle share (the DM
// attribute, region, file attribute and sync calls): their arguments from
// either entry form, the first checks, the steps from the handle to a
// begun operation on the file's mount, and the buffers staged in the
// segment for the daemon.
#ifndef QX_KERNEXT_KXDMFILECALLS_H
#define QX_KERNEXT_KXDMFILECALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
// The records (dmToken, dmHandleRec) come with the calls' header.
#include "qx/kernext/kxDmCall.h"

struct dmFileCallArgs
{
  uint64_t sid = 0;
  uint64_t hanp = 0;
  uint64_t hlen = 0;
  dmToken token = {};
};

// The prefix record at the caller's address.
[[nodiscard]] Errno dmCopyInPrefix(uint64_t addr, dmFileCallArgs *aP);
// The session id (field 0) and token (field 3) at their addresses, the
// handle (fields 1 and 2): 0 or the copy's host error, returned negated.
int dmCopyInSidAndToken(const uint64_t *a, dmFileCallArgs *aP);
// The call offered, the superuser, the enabled check.
[[nodiscard]] Errno dmFirstChecks(const dmCallRow &row);
// The first checks, then the token: DM_INVALID_TOKEN is EINVAL.
[[nodiscard]] Errno dmFirstChecksAndToken(const dmCallRow &row, const dmFileCallArgs &fa);
// The handle imported (the constant and file-system handles: EINVAL), its
// mount found (EBADF) and `op` begun on it in the caller's context (a
// stale mount: EBADF), DMAPI on for it (EPERM), a changing call refused
// on a read-only mount (EROFS), then the session check: strict, but a
// session of another node with a cached-token record here passes.
// *vfsPP, when given, the mount found.
[[nodiscard]] Errno dmBeginOnFile(const dmCallRow &row, const dmFileCallArgs &fa, bool change, KernelOperation &op,
                                  dmHandleRec *hP, kovaVfsData_t **vfsPP = nullptr);
// A buffer of the segment's ephemeral pool (ENOMEM in *errP when none).
uint8_t *dmStageBuffer(uint32_t bytes, const char *tag, Errno *errP);
void dmUnstageBuffer(uint8_t *p);

#endif
