// The DMAPI data events the module raises from its read, write and
// truncate paths: READ, WRITE and TRUNCATE, when the byte range touches a
// managed region of the file that asks for that kind of event.  The
// inode's region summary bits decide first, so that a file without such
// a region costs neither an attribute read nor a word with the daemon.
#ifndef QX_KERNEXT_KXDMDATAEVENT_H
#define QX_KERNEXT_KXDMDATAEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/kernext/kxDmCall.h"  // the event types

class KernelOperation;
class OpenFile;
class kovaNode_t;
struct kovaVfsData_t;

// The data-event flag of a write that needs the file size: the event's
// offset becomes the size read under the lock (kxDmDataEventOrphan.h).
const uint32_t DM_FLAG_CURRENT_SIZE = 0x4;

// The data event of `type` (17 READ, 18 WRITE, 19 TRUNCATE) over the
// range (`offset`, `length`) of the open file `ofP` of `nodeP`; for
// TRUNCATE `offset` is the new size.  0 when the operation goes on (the
// event is not wanted, or the session let it go on); 251 with the
// application's code in *dmrcP when it refused; 683, 684, 685, 688 or an
// error of the exchange otherwise.  The ticks left into *timeoutCounterP,
// the file size into *fileSizeP and whether it is valid into
// *fileSizeValidP, each when given.
[[nodiscard]] Errno dmGenerateDataEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags, kovaVfsData_t *vfsP,
                                        kovaNode_t *nodeP, OpenFile *ofP, int64_t offset, uint64_t length,
                                        int32_t *dmrcP, int32_t *timeoutCounterP, int64_t *fileSizeP,
                                        int *fileSizeValidP);

// The read or write path's event: nothing when the operation raises no
// events; else the event, a failure as the operation reports it.
[[nodiscard]] Errno dmRdWrEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags, kovaVfsData_t *vfsP,
                                kovaNode_t *nodeP, OpenFile *ofP, int64_t offset, int64_t length);

// What a file operation fails with after an event's result: for a
// refusal the application's code when that code is its own host errno,
// else the result itself.
[[nodiscard]] Errno dmEventFailure(Errno err, int32_t dmrc);

#endif
