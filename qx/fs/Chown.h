// A change of a file's owner and group with its quota accounts.
#ifndef QX_FS_CHOWN_H
#define QX_FS_CHOWN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/GenNum.h"
#include "qx/tasking/Mailbox.h"

class OpenFile;
class StripeGroup;
struct ext_cred_t;

// Request flags of a change of owner.
enum : int
{
  CHOWN_KEEP_UID = 0x4,   // the owner stays
  CHOWN_KEEP_GID = 0x20,  // the group stays
  CHOWN_NFS = 0x190,      // an NFS server's thread: the file is flushed before the answer
};

// The file's owner and group (the module holds its lock): 1 for a file
// of a snapshot or a quota file, the inode read's error, or the quota
// error of a charge the new owner or group cannot take (nothing changed).
// A caller other than root clears the set-user-id and set-group-id bits
// of a file that is not a directory.
[[nodiscard]] Errno PVXChown(StripeGroup *sgP, GenNum gen, OpenFile *ofP, int flags, uint32_t newUid,
                             uint32_t newGid, const ext_cred_t *credP);

// Request 45: 22 for a file system or file word that names none, or a
// file of another file system.
void HandleMBChown(MailboxHeader *mbP);

// The subblocks a file is charged for: its full blocks, a partial last
// block times its replicas, and what its buffers assign beyond what is
// committed (the quota check counts files the same way).
int64_t chargedSubblocksOf(OpenFile *ofP);

#endif
