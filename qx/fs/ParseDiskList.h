// The disks a command names: a list of disk names separated by semicolons
// turned into the slots of the file system's descriptor, each name checked
// against the file system's disks and against the names before it.
#ifndef QX_FS_PARSEDISKLIST_H
#define QX_FS_PARSEDISKLIST_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The most names one list may hold.
const int MaxDiskListNames = 2048;

// The slot indices of the names in `list`, in the order given, into a new
// array (*indicesPP, freed by the caller with delete[]) of *countP
// entries.  Without a list: every slot in use, in slot order.  An unknown
// name prints "Disk '%s' is incorrect.", a name given again "Disk %s is
// specified more than once.", more than MaxDiskListNames names "Too many
// values specified for option '-d'."; each gives 22 after every name was
// looked at.  On any error *indicesPP is null and *countP 0; 12 without
// memory.
[[nodiscard]] Errno ParseDiskList(int fd, StripeGroup *sgP, const char *list, int **indicesPP, int *countP);

#endif
