// The status and availability of a file system's disks, changed only by
// its manager: the change itself with the descriptor's derived data,
// versions and state fields kept consistent, written and sent to the
// mounting nodes before it returns; the rewrite of failure groups and
// roles; the inclusion of excluded disks.
#ifndef QX_FS_SGDISKSTATES_H
#define QX_FS_SGDISKSTATES_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class ParsedDiskDescEntryList;
class StripeGroup;

// Flag bits of changeDiskStates.
const int ChgDiskInvalidate = 0x1;     // invalidate the listed disks made Unavailable
const int ChgDiskMgrMutexHeld = 0x2;   // the caller holds the manager mutex
const int ChgDiskOnlyInService = 0x4;  // InUse/Suspended only for disks in service

// The error of a disk state change that a failed invalidation ended.
const Errno E_INVALIDATE_FAILED = 249;
// A disk that matters is unavailable.
const Errno E_DISK_UNAVAILABLE = 217;

// The array form: for each of the n listed slots the requested status and
// availability (either array may be null; an entry of -1 leaves the
// value).  With ChgDiskOnlyInService a request the disk does not qualify
// for is overwritten with -1 in `statuses`.  0 also when nothing changed
// (nothing is written then); 22 for a slot that is not in the
// descriptor; 231 away from the manager; 666 after a panic.
[[nodiscard]] Errno changeDiskStates(StripeGroup *sgP, int n, const int *indices, int32_t *statuses,
                                     const int32_t *availabilities, int flags);
// One status and one availability for every listed slot.
[[nodiscard]] Errno changeDiskStates(StripeGroup *sgP, int n, const int *indices, int status, int availability,
                                     int flags);

// Opens the listed disks that the mount options exclude and writes the
// descriptor to them, while nothing else uses the file system: 0, 16 in
// use, 22 a disk not excluded, 48 a disk without its label, or the
// error of an open or the write (each after its message to fd).
[[nodiscard]] Errno includeDisks(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int fd);

// New failure groups and data/metadata roles of the listed disks, written
// and sent; the file system is marked unbalanced and ill-replicated.
[[nodiscard]] Errno rearrangeDisks(StripeGroup *sgP, const ParsedDiskDescEntryList *listP);

#endif
