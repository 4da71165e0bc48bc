// STAND-IN for `runQXListDisk`, the list-disk command: the disk listing
// commands are not built yet.  The create command runs its "-x" form (the
// disks not in their normal state, without headings) at its end; the
// stand-in lists nothing and answers "not supported" (ENOSYS), which the
// create ignores as it ignores the listing's own result.
#ifndef QX_FS_LISTDISKSTANDIN_H
#define QX_FS_LISTDISKSTANDIN_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// Lists the disks of the file system on the command connection fd.
[[nodiscard]] Errno runQXListDisk(int fd, StripeGroup *sgP, int argc, char **argv);

#ifdef KOVA_TEST_HOOKS
// What the calls looked like, for the tests: how many, the last call's
// arguments joined by '|', and whether the caller still held the stripe
// group's "Mount/unmount SG" mutex and its permission to run a create.
struct ListDiskStandInRecord
{
  int calls = 0;
  char args[64] = {};
  bool mountMutexHeld = false;
  int createsRunning = 0;
};
extern ListDiskStandInRecord listDiskStandInRecord;
#endif

#endif
