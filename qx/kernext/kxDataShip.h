// The data-shipping directives of the directive buffer: the start of a
// run for an open instance, which waits until every announced instance
// has joined and the run has begun, and its stop, which waits until the
// run has ended.
#ifndef QX_KERNEXT_KXDATASHIP_H
#define QX_KERNEXT_KXDATASHIP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenInstance;
class kovaNode_t;
struct kovaDataShipMapVariable_t;

// 22 for an instance already in a run; 233 when the file's metanode
// cannot be reached; 4 when interrupted while hints are collected (the
// run is then aborted); the run's result when it did not begin.
[[nodiscard]] Errno dataShipStartDirective(KernelOperation *opP, kovaNode_t *nodeP, OpenInstance *oiP,
                                           int32_t nInstances, const kovaDataShipMapVariable_t *mapP);
// 22 for an instance in no run; 52 when the run is not shipping; 4 when
// interrupted; else the run's result.
[[nodiscard]] Errno dataShipStopDirective(KernelOperation *opP, kovaNode_t *nodeP, OpenInstance *oiP);

#endif
