// Credential remapping through the daemon: a caller's credentials, or the
// owner and group of a file, translated between the user-id domain of the
// cluster that owns a file system and the local one.
#ifndef QX_KERNEXT_KXREMAP_H
#define QX_KERNEXT_KXREMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBRemapParms.h"

class KernelOperation;
struct cxiVattr_t;

// The caller's credentials change only on success.
[[nodiscard]] Errno kPVXRemapCredentials(KernelOperation *opP, void *sgP, ext_cred_t *credP);
// Only the ids asked for are written back, and only on success.
[[nodiscard]] Errno kPVXRemapStatIDs(KernelOperation *opP, void *sgP, int nUids, uint32_t *uidP, int nGids,
                       uint32_t *gidP);

// The credential the cluster that owns the operation's file system knows
// the caller by: *usePP is the caller's own when no remapping applies
// (remapping off, a file system of this cluster or of a cluster of the
// same UID domain), else `bufP`, filled from the domain's cache or by the
// daemon.  666 for a panicked file system; the daemon's error, the
// caller's credential untouched, when its mapping fails.
[[nodiscard]] Errno kCheckCredRemap(KernelOperation *kopP, const ext_cred_t *credP, ext_cred_t *bufP,
                                    const ext_cred_t **usePP);
// A file's owner and group as the owning cluster numbers them turned into
// local numbers, from the domain's cache or by the daemon, when stat
// remapping applies; unchanged otherwise and on an error.
[[nodiscard]] Errno kRemapAttrIDs(KernelOperation *kopP, uint32_t *uidP, uint32_t *gidP);

#endif
