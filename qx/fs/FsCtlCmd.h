// The file system control command (qxfsctl, code 44): suspendandflush,
// resume and include -F DescFile, on the file system manager.
#ifndef QX_FS_FSCTLCMD_H
#define QX_FS_FSCTLCMD_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// 56 for a suspend of a suspended file system or a resume of a running
// one (the resume is sent all the same).
[[nodiscard]] Errno runQXFsCtlCmd(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);

void registerFsCtlCommand();

#endif
