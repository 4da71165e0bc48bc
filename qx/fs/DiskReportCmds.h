// The daemon's halves of the three read-only disk commands of a file
// system: the list-disk command (qxlsdisk, code 10, run on the file
// system manager: each disk's attributes, status and availability, the
// quorum summary and the warnings about the file system's state), the NSD
// access command (qxnsdaccess, code 48: how this node reaches each disk)
// and the NSD discovery command (qxnsddiscover, code 49: a new search for
// local paths to the disks, in the background).
#ifndef QX_FS_DISKREPORTCMDS_H
#define QX_FS_DISKREPORTCMDS_H

#include "qx/classes/basic/Errno.h"

class StripeGroup;

// The catalogue set of the three commands' messages.
const int DiskReportMsgSet = 1;

// 0; 19 without a file system; 22 for a bad option; the disk list's
// error.  The create runs its "-x" form at its end.
[[nodiscard]] Errno runQXListDisk(int fd, StripeGroup *sgP, int argc, char **argv);
void usageQXListDisk(int fd, const char *progPath);

// 0; 19 without a file system or when it is not online on this node.
[[nodiscard]] Errno runQXNsdAccessInfo(int fd, StripeGroup *sgP, int argc, char **argv);
[[nodiscard]] Errno runQXNsdDiscovery(int fd, StripeGroup *sgP, int argc, char **argv);
void usageNsdAccessInfo(int fd, const char *progPath);

// Puts the three handlers into the dispatcher's table (daemon start-up).
void registerDiskReportCommands();

// Called with the arguments at the start of every listing (null: nobody;
// the create's tests look at the state it is called in).
extern void (*listDiskObserverP)(StripeGroup *sgP, int argc, char **argv);

#endif
