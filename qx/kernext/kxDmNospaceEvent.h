// The DMAPI no-space event: a write, a create, a preallocation or a
// clear that failed for lack of space tells the session holding the
// NOSPACE disposition, when the file system's event list has it, and
// waits for its answer; the application may give the failure its own
// code.  File event lists do not count for it.
#ifndef QX_KERNEXT_KXDMNOSPACEEVENT_H
#define QX_KERNEXT_KXDMNOSPACEEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;

// The event on the operation's file system: 0 when it is not wanted or
// the application let the failure stand; 251 with the application's code
// in *dmrcP when it gave one; 689 when no session takes it; 683, 684,
// 685 or an error of the exchange otherwise.  `dmFlags` 0x1 posts it
// without waiting.
[[nodiscard]] Errno dmGenerateNospaceEvent(KernelOperation *kopP, uint32_t dmFlags, int32_t *dmrcP,
                                           int32_t *timeoutCounterP);

// The result of an operation that ended with `result`: unchanged unless
// the operation raises events and `result` is a lack of space; then the
// event is raised, and when the application refused with a code of its
// own that code becomes the result if it is a host errno, else 251 when
// `orRefusal` (a write's, a create's), else the lack of space stays (a
// preallocation's, a clear's).  *refusedP (when given) tells whether the
// application refused, after which a namespace operation posts no event
// of its own.
[[nodiscard]] Errno dmNospaceAfter(KernelOperation *kopP, Errno result, bool orRefusal, bool *refusedP);

#endif
