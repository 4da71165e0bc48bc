// Quota control from the kernel: a process reads, sets or switches quotas
// of a mounted file system through the module (slot 62), which asks the
// daemon with mailbox message 126.  The daemon checks the command and the
// caller's right and asks the file system's quota manager.  Block amounts
// of the caller's record are KB for a read and bytes for a set (the
// module converts).
#ifndef QX_FS_QUOTA_QUOTACONTROL_H
#define QX_FS_QUOTA_QUOTACONTROL_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBQuotactlParms.h"

class StripeGroup;
struct MailboxHeader;

// `PVXQuotactl`: 22 for an unknown subcommand or type and for
// inconsistent limits, 14 for a missing record, 1 for a caller without
// the right (one not root only reads its own user, its primary group or
// any fileset), 2 for a fileset neither in use nor unlinked, the errors of
// finding the manager, 237 and 46 of the manager, and the error of the
// asked type's switch or edit.
[[nodiscard]] Errno PVXQuotactl(StripeGroup *sgP, int cmd, unsigned id, const ext_cred_t &cred, void *bufferP);

// `HandleMBQuotactl`: 52 while the file system layer is not active, 22
// for a stripe group the daemon does not have or a credential of more
// groups than its area holds, 14 for a record outside the shared segment.
void HandleMBQuotactl(MailboxHeader *mbP);
void registerQuotactlHandler();

#endif
