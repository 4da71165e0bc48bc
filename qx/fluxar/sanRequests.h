// The daemon's side of the nine SAN file-sharing requests (111 to 119):
// the operations that answer from the file system's and the daemon's
// state (cookies, volume cookie, volume list, leases, version,
// initialisation) and the checks of the map, size and unlock requests.
// Every operation returns an internal Errno, which the module translates
// for the SAN client.
#ifndef QX_FLUXAR_SANREQUESTS_H
#define QX_FLUXAR_SANREQUESTS_H

#include <stdint.h>

#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBSanParms.h"

class StripeGroup;

// Answers of these operations that Errno.h has no name for.
const Errno E_SAN_REMOTE_CLUSTER = 711;  // the file system belongs to another cluster
const Errno E_SAN_BAD_SIZE = 216;        // a size below -1
const Errno E_SAN_NOT_EXPORTED = 46;     // the file system is not exported to SAN clients
// A locked map record needs at least this many bytes.
const int SAN_MAP_MIN_BYTES = 96;

// The service state PVXSanInit answers.
const int32_t SAN_SERVICE_STATE_INIT = 1;

[[nodiscard]] Errno PVXSanGetCookies(const DiskUID &fsId, const sanFileHandle &fh, uint32_t *cookieP);
[[nodiscard]] Errno PVXSanGetMaxLeases(int32_t *firstP, int32_t *secondP);
[[nodiscard]] Errno PVXSanGetVersion(int32_t *versionP);
[[nodiscard]] Errno PVXSanGetVolByCookie(const DiskUID &fsId, uint32_t cookie, const sanSGHandle &sgh, int32_t bufLen,
                                         char *bufP, int32_t *neededP);
[[nodiscard]] Errno PVXSanGetVolCookie(const DiskUID &fsId, uint32_t *cookieP);
[[nodiscard]] Errno PVXSanInit(int32_t *stateP);
// The map, size and unlock requests run their checks, then the work
// behind them (sanLockedMap.h); the map's result is also stored in the
// map's status word.
[[nodiscard]] Errno PVXSanGetLockedMap(const sanSGHandle &sgh, const sanFileHandle &fh, int64_t offset,
                                       int64_t length, uint32_t flags, char *bufP, int32_t bufLen, int32_t *neededP);
[[nodiscard]] Errno PVXSanSetFileSizes(const sanSGHandle &sgh, const sanFileHandle &fh, uint32_t flags,
                                       const int64_t sizes[3]);
[[nodiscard]] Errno PVXSanUnlockMap(const sanSGHandle &sgh, const sanFileHandle &fh);

// The disks of a file system's descriptor, and its volume list for a
// client holding `sgh` (the header, then each disk's entry in the order of
// the descriptor's table) into bufP, which holds the list's length and
// was cleared.  Both run under the file system's descriptor mutex.
int sanCountVolumes(StripeGroup *sgP);
void sanWriteVolList(StripeGroup *sgP, const sanSGHandle &sgh, int nDisks, char *bufP);

// Whether PVXSanInit has run since the daemon started.
bool sanServiceInitialised();

// Sets the operations into the request frame (sanFrame.h).
void sanRegisterRequestOps();

#endif
