// STAND-IN for the kernel unmount of a file system (`PVXUnmountFS`, the
// file system lifecycle's mount and unmount): it unmounts nothing and
// answers "not supported".  The daemon's stop calls it for every file
// system mounted here, and none is mounted yet.
#ifndef QX_FS_UNMOUNTSTANDIN_H
#define QX_FS_UNMOUNTSTANDIN_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

[[nodiscard]] Errno PVXUnmountFS(StripeGroup *sgP, unsigned forced);

#endif
