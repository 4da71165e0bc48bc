// The node's DMAPI number generators over the counters of the shared
// segment (SharedSeg: dmSeqNumMutex, dmLastSeqNum64, dmLastSeqNum32).  The
// daemon and the module run this one code on the same words under the same
// mutex, so that no two tokens or session numbers of a node repeat,
// whichever process made them.  The rules of each step are
// dmNextSeqNum64/32 (dmIdentifiers.h); the clock is read under the mutex.
#ifndef QX_DMAPI_SHARED_DMSEQGEN_H
#define QX_DMAPI_SHARED_DMSEQGEN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/dmapi/shared/dmIdentifiers.h"

struct SharedSeg;

// "DMAPI unique sequence number mutex".
const int DmSeqNumMutexName = 123;

// Seconds since the epoch; tests pass a fake.
typedef uint32_t (*dmSecondsClock)();
// The build's clock: the host's time of day.
uint32_t dmNowSeconds();

#ifndef KOVA_KERNEL
// The daemon's start-up: the mutex constructed, both counters 0 and the
// node number stored, before anything hands out a number.
void dmInitSeqCounters(SharedSeg *segP, int32_t nodeNumber);
#endif

// The next number of each counter with the parity asked for, stored as the
// counter's last.  E_NOTREADY when there is no segment or its counters were
// never set up (a module ahead of the daemon's start-up); E_DAEMON_DEATH
// when the mutex could not be taken (the daemon is going away).  `seq` is
// written only on success.
[[nodiscard]] Errno dmGenUniqueSeqNum64(SharedSeg *segP, parity_t parity, uint64_t &seq,
                                        dmSecondsClock clock = dmNowSeconds);
[[nodiscard]] Errno dmGenUniqueSeqNum32(SharedSeg *segP, parity_t parity, uint32_t &seq,
                                        dmSecondsClock clock = dmNowSeconds);

// A token of node `nodeAddr` from the next 64-bit number; dmInvalidToken
// and the error when no number could be had.
[[nodiscard]] Errno dmGenTokenId(SharedSeg *segP, uint32_t nodeAddr, parity_t parity,
                                 dmToken &token, dmSecondsClock clock = dmNowSeconds);

#endif
