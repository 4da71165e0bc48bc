// Opening a file system for a purpose: the declaration every caller uses.
// The whole open (joining through the manager, the log, the allocation
// manager, quotas, the ACL data file) is built with the open and close of
// a file system; until then openFSSeam.C gives the format the minimum it
// needs (see there).
#ifndef QX_FS_OPENFSSEAM_H
#define QX_FS_OPENFSSEAM_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The purpose of an open.
enum OpenFSForWhat : int32_t
{
  OpenForRecovery = 0,
  OpenForROMount = 1,
  OpenForRWMount = 2,
  OpenForRestrictedMount = 3,
  OpenForMgmnt = 4,
  OpenNoLog = 5,
  OpenNoLogForOffLineFSCK = 6,
  OpenForOffLineFSCK = 7,
  OpenForRestoreFS = 8,
  OpenForOffLineFSCKHelper = 9,
  OpenForDebug = 10,
};

// Opens the file system of sgP for `purpose`; noLog suppresses the
// recovery log; errors are printed on the command connection outFd.
[[nodiscard]] Errno PVXOpenFS(StripeGroup *sgP, OpenFSForWhat purpose, unsigned noLog, int outFd);

#endif
