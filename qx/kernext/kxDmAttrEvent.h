// The DMAPI attribute event the module raises when it sets a file's
// change time (a mode, owner, times or ACL change, a write): asynchronous,
// nothing waits for it and nothing of it reaches the caller.  The file's
// own event list decides, else its file system's (no union); the session
// that holds the ATTRIBUTE disposition receives it.
#ifndef QX_KERNEXT_KXDMATTREVENT_H
#define QX_KERNEXT_KXDMATTREVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class KernelOperation;
class OpenFile;

// The own event list of a file the caller holds locked: *ownP whether it
// has one (its "eventlist" attribute read when the list is stored there).
[[nodiscard]] Errno dmKxOwnEventList(KernelOperation *kopP, OpenFile *ofP, uint32_t *listP, bool *ownP);

// The attribute event of ofP, whose inode lock the caller holds.
void dmGenerateAttributeEvent(KernelOperation *kopP, OpenFile *ofP);

// The same after a change time was set: nothing when the operation
// raises no events.
void dmAttributeEventAfter(KernelOperation *kopP, OpenFile *ofP);

#endif
