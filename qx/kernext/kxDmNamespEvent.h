// The DMAPI namespace events the module raises from its directory
// operations: CREATE, REMOVE, RENAME, SYMLINK and LINK before the change
// (synchronous: the application may refuse it) and their post events
// after it (asynchronous, with the change's result).  The directory's own
// event list decides, with the file system's list where the directories
// leave the type out.
#ifndef QX_KERNEXT_KXDMNAMESPEVENT_H
#define QX_KERNEXT_KXDMNAMESPEVENT_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"

class KernelOperation;

// One namespace event of `type` (7 to 16) on the directory `dir1` (a
// RENAME's and a LINK's second object `obj2P`: the target directory or
// the linked file; a post event's the new object) with the names (name2
// for RENAME, SYMLINK and their post events) and `mode` for the types
// that carry one.  0 when the operation goes on; 251 with the
// application's code in *dmrcP when it refused; 684, 685, 687 or an
// error of the exchange otherwise.  A post event carries `retcode` and
// always returns 0.
[[nodiscard]] Errno dmGenerateNamespaceEvent(uint32_t type, KernelOperation *kopP, uint32_t dmFlags,
                                             const FileUID &dir1, const FileUID *obj2P, const char *name1,
                                             const char *name2, uint32_t mode, int32_t *dmrcP, int32_t retcode);

// The operation's event before a change: nothing when it raises no
// events; a refusal as the operation reports it.
[[nodiscard]] Errno dmNamespEventBefore(uint32_t type, KernelOperation *kopP, const FileUID &dir1,
                                        const FileUID *obj2P, const char *name1, const char *name2, uint32_t mode);
// The mode of the object a remove takes away (REMOVE carries it): 0 when
// the operation raises no events or the object cannot be locked.
uint32_t dmObjectMode(KernelOperation *kopP, const FileUID &id);
// Its post event after the change (result `retcode`).
void dmNamespEventAfter(uint32_t type, KernelOperation *kopP, const FileUID &dir1, const FileUID *obj2P,
                        const char *name1, const char *name2, uint32_t mode, Errno retcode);

#endif
