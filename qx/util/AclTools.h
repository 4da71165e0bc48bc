// The ACL tools qxputacl and qxgetacl (also installed as bxputacl and
// bxgetacl, the names the daemon starts in remote mode for a command
// relayed from another cluster).  Both are installed set-user-id root and
// keep the discipline of RootRights.h.  Each returns the process's exit
// status; the programs' mains only call them.
#ifndef QX_UTIL_ACLTOOLS_H
#define QX_UTIL_ACLTOOLS_H

#include <stdint.h>

#include <string>

#include "qx/cfgmgr/CommandObj.h"

int putAclTool(int argc, char **argv);
int getAclTool(int argc, char **argv);

// The last part of a path.
const char *toolBaseName(const char *path);
// The relay's argument: words 1 and 2 of the file record, "%08X:%08X".
std::string remoteStatArgument(const void *remStatP);
// A relay's command exchange with the daemon, which sends it to the
// cluster that owns the file: root rights only around the attach and the
// exchange, then given up for good.  Returns runCommand's result, or -1
// (with a message naming prog) when root cannot be had.
int runRelayAsRoot(const char *prog, int code, const void *remStatP, int argc, char **argv,
                   CommandObj::Hook hook);

#endif
