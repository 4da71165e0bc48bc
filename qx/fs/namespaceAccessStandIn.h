// STAND-INS for the permission and inheritance checks that namespace
// operations ask of a file's inode until access control lists exist.
#ifndef QX_FS_NAMESPACEACCESSSTANDIN_H
#define QX_FS_NAMESPACEACCESSSTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class OpenFile;
class StripeGroup;
struct ext_cred_t;

// Access bits of `FileMetadata::iaccess`.
constexpr int nsAccessSearch = 0x01;
constexpr int nsAccessWrite = 0x02;
constexpr int nsAccessRead = 0x04;
constexpr int nsAccessAddEntry = 0x10;
constexpr int nsAccessDeleteEntry = 0x20;

// `FileMetadata::iaccess`: whether the caller may access the file (inode
// valid) as the bits ask.  The owner, group or other permission bits of
// the mode decide for a file without an access control list (uid 0
// passes); a file with one answers "not supported" (ACLs cannot be read
// yet).  13 when refused.  The NFSv4 mask counts only for ACLs.
[[nodiscard]] Errno FileMetadata_iaccess(OpenFile *ofP, int accessBits, int nfs4Mask, const ext_cred_t *credP);
// `FileMetadata::getAclParms`: the ACL indexes a new file inherits from
// its parent directory and its mode.  A parent without a default ACL
// passes none and applies the umask; one with a default ACL answers "not
// supported".
[[nodiscard]] Errno FileMetadata_getAclParms(OpenFile *parentP, uint32_t *modeP, uint32_t umask,
                                             uint32_t *accessAclP, uint32_t *defaultAclP);
// `FileMetadata::getAclVersion`: 0 (no file has an ACL yet).
int FileMetadata_getAclVersion(OpenFile *ofP);

struct ACL;
// `AclDataFile::storeAcl`: stores the list in the file system's ACL data
// file, its index in *indexP.  No ACL data file is opened yet: "not
// supported" (tests put their own store in place).
extern Errno (*AclDataFile_storeAcl)(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP);

#endif
