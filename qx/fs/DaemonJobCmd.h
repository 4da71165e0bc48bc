// A command handler run as one of the daemon's jobs on files: the
// command thread has no caller's operation context, and on a file system
// with DMAPI every file lock takes the DMAPI lock of one (a thread
// without a context must not lock there).
#ifndef QX_FS_DAEMONJOBCMD_H
#define QX_FS_DAEMONJOBCMD_H

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/classes/basic/Errno.h"
#include "qx/fs/FSOperation.h"

template <Errno (*handler)(CmdRun &run)>
Errno daemonJobCmd(CmdRun &run)
{
  DaemonJobOpContext job;
  return handler(run);
}

#endif
