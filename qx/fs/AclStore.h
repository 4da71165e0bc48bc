// Storing an access control list in the file system's ACL data file,
// through a pointer that tests replace.
#ifndef QX_FS_ACLSTORE_H
#define QX_FS_ACLSTORE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class StripeGroup;
struct ACL;

// `AclDataFile::storeAcl`: stores the list in the file system's ACL data
// file, its index in *indexP ("not supported" when the file system has
// none open).  Tests put their own store in place.
extern Errno (*AclDataFile_storeAcl)(StripeGroup *sgP, const ACL *aclP, uint32_t *indexP);

#endif
