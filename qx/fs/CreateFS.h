// The daemon's halves of the create and delete file system commands
// (qxcrfs, code 1; qxdelfs, code 3): the options and disk list of a new
// file system, its descriptor filled, its disks made and given their disk
// descriptors, the format and the descriptor written; and the destruction
// of a file system by overwriting the descriptors of all its disks.  The
// stripe group's descriptor-known flag is `sgOpen` (set once the
// descriptor is read or made and valid in memory).
#ifndef QX_FS_CREATEFS_H
#define QX_FS_CREATEFS_H

#include "qx/classes/basic/Errno.h"

class ParsedDiskDescEntryList;
class StripeGroup;

// The catalogue set of both commands' messages.
const int CreateFSMsgSet = 8;

[[nodiscard]] Errno runQXCreateFS(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid);
// On success the permission to run (requester 9) and the "Mount/unmount
// SG" mutex stay held for the caller.
[[nodiscard]] Errno parseCreateFSParams(int argc, char **argv, int fd, StripeGroup *sgP,
                                        ParsedDiskDescEntryList *listP, int toolPid);
void usageQXCRFS(int fd, const char *progPath);
void PrintDiskFormatMsg(StripeGroup *sgP, ParsedDiskDescEntryList *listP, int fd);

[[nodiscard]] Errno runQXDeleteFS(int fd, StripeGroup *sgP, int argc, char **argv);
void usageQXDELFS(int fd, const char *progPath);

// Puts both handlers into the dispatcher's table (daemon start-up).
void registerFSCommands();

#endif
