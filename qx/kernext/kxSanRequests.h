// The module's SAN file-sharing requests to the daemon (111 to 119), one
// sender per request: each takes a request record, fills it, waits for the
// daemon's answer and hands back what the record says.  The result is the
// failure of the request machinery or the daemon's internal Errno.
#ifndef QX_KERNEXT_KXSANREQUESTS_H
#define QX_KERNEXT_KXSANREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBSanParms.h"

class KernelOperation;

// The cookie is given back with any answer of the daemon.
[[nodiscard]] Errno kPVXSanGetCookies(KernelOperation *opP, const DiskUID &fsId, uint32_t *cookieP,
                                      const sanFileHandle &fh);
// The needed length is given back with any answer; bufP is a buffer of the
// segment's ephemeral pool.
[[nodiscard]] Errno kPVXSanGetLockedMap(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                                        const ext_cred_t *credP, int64_t offset, int64_t length, uint32_t flags,
                                        int32_t bufLen, void *bufP, int32_t *neededP);
[[nodiscard]] Errno kPVXSanGetMaxLeases(KernelOperation *opP, int32_t *firstP, int32_t *secondP);
[[nodiscard]] Errno kPVXSanGetVersion(KernelOperation *opP, int32_t *versionP);
[[nodiscard]] Errno kPVXSanGetVolByCookie(KernelOperation *opP, const sanSGHandle &sgh, int32_t bufLen, void *bufP,
                                          int32_t *neededP);
[[nodiscard]] Errno kPVXSanGetVolCookie(KernelOperation *opP, const DiskUID &fsId, uint32_t *cookieP);
[[nodiscard]] Errno kPVXSanInit(KernelOperation *opP, int32_t *stateP);
[[nodiscard]] Errno kPVXSanSetFileSizes(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                                        const ext_cred_t *credP, uint32_t flags, const int64_t sizes[3]);
[[nodiscard]] Errno kPVXSanUnlockMap(KernelOperation *opP, const sanSGHandle &sgh, const sanFileHandle &fh,
                                     const ext_cred_t *credP);

#endif
