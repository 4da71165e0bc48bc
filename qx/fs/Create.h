// The creation of a file in a directory (Create.C) and the handlers of
// the module's namespace requests (NamespaceHandlers.C).  Daemon only.
#ifndef QX_FS_CREATE_H
#define QX_FS_CREATE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/Mailbox.h"

class OpenFile;
class OpenInstance;
class StripeGroup;
class TriggerPoint;
struct FileUID;
struct ext_cred_t;

// Open flags a create looks at: exclusive, direct I/O.
const int CREATE_EXCL = 0x80;
const int CREATE_DIRECT = 0x4000;
// Create flags: the open file wanted, an instance wanted, an NFS server's
// create (the log forced before the answer).
const int CREATE_WANT_FILE = 0x1;
const int CREATE_WANT_INSTANCE = 0x2;
const int CREATE_NFS = 0x4;

// Creates `name` in directory `dir` with the mode's type and permission
// bits (the umask or the directory's default ACL applied), owned by the
// caller (the directory's group in a set-group-id directory); the entry
// and the new inode are logged as one compound record.  A name that
// exists opens that file instead (*existedP 1) when the caller may open
// it so (13 otherwise, before a truncate), unless the open flags ask for
// an exclusive create (17) or the name is a directory's (21).  *newIdP the file's id; *ofPP (when
// given) the new file's open file still locked xw; *oiPP (when given) an
// open instance of it, handed over to the caller.  inodeStatus 1 (user)
// or 3 (reserved file: no ACL, default placement); recordSize nonzero
// sets the file up for record access.  20 for a parent that is no
// directory, 22 for an inode number of -1 or a bad status, 28 no free
// inode, 214 when the inode map hands out an inode in use or an entry
// names a file that cannot be opened twice; 86/22 for the name as
// checkEntryName answers.  Every failure leaves no entry and gives the
// inode and its quota charge back (except an inode found in use).
[[nodiscard]] Errno PVXCreate(StripeGroup *sgP, const FileUID &dir, const char *name, int openFlags,
                              const ext_cred_t *credP, int inodeStatus, uint32_t mode, uint32_t umask,
                              uint64_t rdev, FileUID *newIdP, OpenFile **ofPP, OpenInstance **oiPP,
                              int createFlags, int recordSize, unsigned *existedP);

extern TriggerPoint PVXCreateAfterAlloc;
extern TriggerPoint PVXCreateForceAndKill;

void HandleMBCreateFile(MailboxHeader *mbP);
void HandleMBLinkFile(MailboxHeader *mbP);
void HandleMBMkdir(MailboxHeader *mbP);
void HandleMBRmdir(MailboxHeader *mbP);
void HandleMBRename(MailboxHeader *mbP);
void HandleMBRemoveFile(MailboxHeader *mbP);
void HandleMBSymlink(MailboxHeader *mbP);
// Puts the handlers behind the registrations of requests 3, 29 to 34.
void registerNamespaceHandlers();

#endif
