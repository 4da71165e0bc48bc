// The NSD server's wait points, its buffer type and the limits it takes
// from the daemon's settings: shared by the server's source files
// (NsdServer.C, NsdServerIO.C, NsdServerRequests.C).
#ifndef QX_NSD_NSDSERVERLIMITS_H
#define QX_NSD_NSDSERVERLIMITS_H

#include <stdint.h>

namespace nsdserver {

inline constexpr uint32_t BtNsdServer = 20;  // buffer type "NSDserver"
inline constexpr int NsdStealIndex = 1;      // never stolen from its holder

// The server's wait points (module 46).
inline int W(int n) { return 46 * 1024 + n; }

// The pause before a request that found no buffer or no disk is tried
// again.
void halfSecond();
int clampCfg(int v, int lo, int hi);
// The largest block of a file system (the daemon's "maxblocksize"), the
// largest request the server takes.
int maxBlockSize();
int64_t pagePoolBytes();

}  // namespace nsdserver

#endif
