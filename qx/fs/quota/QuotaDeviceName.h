// The file system a quota command names: a file system of another cluster
// mounted here under a local device name ("ldev=") is found by that name,
// never taken for a new file system of this cluster of the same name
// (which this node would then try to manage as its own).
#ifndef QX_FS_QUOTA_QUOTADEVICENAME_H
#define QX_FS_QUOTA_QUOTADEVICENAME_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// A use of the file system dev names (a leading "/dev/" ignored): the one
// whose local device name it is, else as useAndVerifyStripeGroup finds
// it; every failure is printed to fd, naming dev.  The use is ended with
// EndUse.
[[nodiscard]] Errno useQuotaDevice(StripeGroup **sgPP, const char *dev, int fd);

#endif
