// Quota control in the module (slot 62): a process's request to read, set
// or switch quotas of a mounted file system goes to the daemon as mailbox
// message 126 with the caller's credentials and the caller's 64-byte quota
// record copied into the shared segment.
#ifndef QX_KERNEXT_KXQUOTACTL_H
#define QX_KERNEXT_KXQUOTACTL_H

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBQuotactlParms.h"

class KernelOperation;
struct kovaVfsData_t;

// `kPVXQuotactl`: the request and the daemon's Errno; 22 for a credential
// of more groups than the record holds, or the mailbox's error.
[[nodiscard]] Errno kPVXQuotactl(KernelOperation *opP, int cmd, int id, void *bufferP, const ext_cred_t *credP);

// `kovaQuotactl`: the host error number.  One not the superuser may only
// read (EPERM); an inactive mount gives EBADF.  The record's block
// amounts are KB both ways: a set's are made bytes for the daemon.
int kovaQuotactl(kovaVfsData_t *vfsP, int cmd, int id, void *userRecP, const ext_cred_t *credP);

#endif
