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
// The close of an instance still in a run: its stop hint, so that the
// run does not wait for it for good, and the instance out of the run.
// 0 for an instance in no run; else 22 when the stop was sent, 52 when
// the file is no longer in the instance's run (the close's own result
// comes first).
[[nodiscard]] Errno dataShipCloseStop(KernelOperation *opP, OpenInstance *oiP);

#endif
