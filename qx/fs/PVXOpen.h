// Open by file id and the drop of the module's reference to a file, with
// the handlers of requests 1, 104 and 105 (PVXOpen.C).
#ifndef QX_FS_PVXOPEN_H
#define QX_FS_PVXOPEN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/fs/FileUID.h"
#include "qx/tasking/Mailbox.h"

class OpenInstance;
class StripeGroup;
struct FileUID;
struct ext_cred_t;
struct MBFileUID;

// Open modes: an ordinary kernel open, and a second mode that the
// instance remembers (its callers give it meaning).
const int OPEN_FOR_VFS = 0;
const int OPEN_SECOND_MODE = 1;
const Errno E_PERM = 1;

// One of the file system's user, group or fileset quota files.
bool isQuotaFile(const StripeGroup *sgP, int32_t inodeNum);

// A new open instance of the file *fileIdP names, its generation written
// back into *fileIdP; with the truncate flag 0x200 the file is truncated
// to 0 first.  22 for no inode number or a truncating open of mode 1; 1
// for a file of a snapshot opened for truncation or without read, and for
// the truncation of a quota file; the errors of the lookup, the inode
// read and the truncation (which is repeated after a snapshot copy).  No
// access check is made.  dmCaller: on behalf of a data-management
// application (no times set at open).
[[nodiscard]] Errno PVXOpen(StripeGroup *sgP, FileUID *fileIdP, int flags, int mode, const ext_cred_t *credP,
                            void *mmapDataP, OpenInstance **oiPP, uint32_t dmCaller, int32_t recordSize,
                            uint32_t recordFlags);
// PVXOpen (mode 0, no memory map, not for a data-management application)
// that first checks the caller's permission for the open's access (read;
// write for a write, append or truncate) under the inode lock, before
// the open changes the file: for a create that finds its name made, an
// open the kernel's own checks never saw.  13 when refused; no
// credential is the daemon's own caller, which passes.  A directory is
// not checked (the create refuses it).
[[nodiscard]] Errno PVXOpenAsCaller(StripeGroup *sgP, FileUID *fileIdP, int flags, const ext_cred_t *credP,
                                    OpenInstance **oiPP, int32_t recordSize, uint32_t recordFlags);
// The module's reference to the file given back through a short-lived
// instance, whose deletion releases the file (an unlinked one is then
// destroyed).  22 for no inode number; the lookup's errors; else 0.
[[nodiscard]] Errno PVXInodeDelete(StripeGroup *sgP, FileUID *fileIdP, int flags, int mode,
                                   const ext_cred_t *credP);

// A file id as a request record carries it.
FileUID fileUIDFrom(const MBFileUID &u);

void HandleMBOpenFile(MailboxHeader *mbP);
void HandleMBInodeDelete(MailboxHeader *mbP);
// Puts the two handlers behind the registrations of requests 1, 104 and
// 105.
void registerOpenHandlers();

#endif
