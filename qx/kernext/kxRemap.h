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
// ACL entries of another cluster's file system (kxRemapAcl.C, kxRemap.C).
// fn is called for the number of each named user (group false) and
// group entry of an ACL in one of the module's internal forms: the
// classic image (xfer false) or the NFSv4 transfer form; what it leaves
// in *idP is stored back.  22 for an image whose entries do not fit its
// length; fn's error ends the walk.
typedef Errno (*AclIdFn)(void *ctxP, bool group, uint32_t *idP);
[[nodiscard]] Errno kForEachAclId(char *aclP, uint32_t len, bool xfer, AclIdFn fn, void *ctxP);
// An ACL a caller puts: its named ids become the owning cluster's by the
// chown rule (the caller's own user and groups only, 22 for any other).
[[nodiscard]] Errno kRemapAclIdsIn(const ext_cred_t *ownP, const ext_cred_t *mappedP, char *aclP, uint32_t len,
                                   bool xfer);
// Whether the ids inside the operation's file system's ACLs are another
// UID domain's: credential remapping on (put) or stat remapping on (get),
// and a file system of a cluster of another domain.
bool kAclIdsRemapped(KernelOperation *kopP, bool forGet);
// An ACL read: its named ids turned into local numbers as the owner and
// group of a file are (the domain's cache, else the daemon); the
// daemon's error when one has no local number.
[[nodiscard]] Errno kRemapAclIdsOut(KernelOperation *kopP, char *aclP, uint32_t len, bool xfer);
// A file's owner and group as the owning cluster numbers them turned into
// local numbers, from the domain's cache or by the daemon, when stat
// remapping applies; unchanged otherwise and on an error.
[[nodiscard]] Errno kRemapAttrIDs(KernelOperation *kopP, uint32_t *uidP, uint32_t *gidP);

#endif
