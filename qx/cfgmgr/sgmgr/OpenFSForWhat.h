// The purpose of opening a file system on a node, which its join through
// the file system manager carries: the manager's recovery and restore open
// it for their own purposes, the file layer for mounts, the checks and the
// debugger.
#ifndef QX_CFGMGR_SGMGR_OPENFSFORWHAT_H
#define QX_CFGMGR_SGMGR_OPENFSFORWHAT_H

#include <stdint.h>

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

#endif
