// Credential remapping through the daemon: a caller's credentials, or the
// owner and group of a file, translated between the user-id domain of the
// cluster that owns a file system and the local one.
#ifndef QX_KERNEXT_KXREMAP_H
#define QX_KERNEXT_KXREMAP_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"
#include "qx/tasking/MBRemapParms.h"

class KernelOperation;
class StripeGroup;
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
//
// Root squashing comes first: the superuser of a node of another cluster
// whose file system has squashing on becomes the squash ids, with no
// supplementary groups, in `bufP`, and is not remapped further.
[[nodiscard]] Errno kCheckCredRemap(KernelOperation *kopP, const ext_cred_t *credP, ext_cred_t *bufP,
                                    const ext_cred_t **usePP);
// Whether the mode bits alone do not decide a caller's access to the file
// system's files (root squashing, or credentials remapped into another
// UID domain): the attributes' flag 1 then sends the layer's checks here.
bool kIsUidRemapNeeded(const StripeGroup *sgP);
// The owner and group a caller asks for in a chown, as the owning cluster
// numbers them, from the caller's own credential and the one it was
// remapped to: the caller's user and its groups, by position.  22 for an
// id the remapping did not give, which has no known number there.
[[nodiscard]] Errno kRemapChownIDs(const ext_cred_t *ownP, const ext_cred_t *mappedP, bool uidChanges,
                                   uint32_t *uidP, bool gidChanges, uint32_t *gidP);
// A file's owner and group as the owning cluster numbers them turned into
// local numbers, from the domain's cache or by the daemon, when stat
// remapping applies; unchanged otherwise and on an error.
[[nodiscard]] Errno kRemapAttrIDs(KernelOperation *kopP, uint32_t *uidP, uint32_t *gidP);

#endif
