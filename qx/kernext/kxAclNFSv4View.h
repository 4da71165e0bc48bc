// A classic ACL shown as NFSv4 entries: the base entries the file's mode
// gives plus the stored named entries, translated into allow and deny
// entries in a fixed order (owner, named users, owning group, named
// groups, the groups' deny pass, everyone), and for a directory the
// default ACL's translation after it, marked inheritable; and a stored
// NFSv4 ACL shown as the object sees it.  The result is the NFSv4
// transfer form (kxAclFormats.h).
#ifndef QX_KERNEXT_KXACLNFSV4VIEW_H
#define QX_KERNEXT_KXACLNFSV4VIEW_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclLocalEndian;

// The NFSv4 allow mask of a classic permission set.
uint32_t perm_to_v4mask(uint32_t perm, bool isDir);

// The transfer form of a file of this mode whose stored access ACL (and,
// for a directory, default ACL) the views show (null: none).  *neededP
// the form's length; 28 when outSize is short (nothing written), 22 for
// a stored image that is not a whole version 1 image of short entries.
[[nodiscard]] Errno classicToNFSv4(uint32_t mode, const AclLocalEndian *accessP, const AclLocalEndian *defaultP,
                                   char *outP, uint32_t outSize, uint32_t *neededP);

// The transfer form of a stored NFSv4 image as this object shows it: a
// directory leaves out what applies only to files beneath it and not
// through inheritance, a file what is not for files or only inherited.
// *neededP the form's length; 214 for an image that is not whole, 28 when
// outSize is short (nothing written).
[[nodiscard]] Errno storedNFSv4ToXfer(const AclLocalEndian &acl, bool isDir, char *outP, uint32_t outSize,
                                      uint32_t *neededP);

#endif
