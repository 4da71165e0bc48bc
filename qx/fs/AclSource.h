// What the file system layer asks of a file system's stored access
// control lists (the ACL data file, qx/fs/acl/AclDataFile.h, which the
// mount opens): an ACL read by its index, one stored, and the module's
// fetch of a block of them.  The layers below the mount reach the file
// through this interface only.
#ifndef QX_FS_ACLSOURCE_H
#define QX_FS_ACLSOURCE_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class FSOperation;
struct ACL;

// No ACL data file to read from or store into.
const Errno E_ACL_NOT_SUPPORTED = 109;

// One retrieved ACL: its length in bytes, its image in the cached block,
// whether the image is in the other byte order, the block's descriptor
// (held in ro until the release) and the record's unreferenced mark.
struct AclAccess
{
  int32_t aclLen = 0;
  const char *aclP = nullptr;
  bool otherByteOrder = false;
  void *bufDescP = nullptr;
  bool unreferenced = false;
};

class AclSource
{
 public:
  virtual ~AclSource() = default;
  // The ACL of index, held until releaseAcl: 214 for index 0 or a record
  // that is not whole.
  [[nodiscard]] virtual Errno retrieveAcl(uint32_t index, AclAccess *accessP) = 0;
  virtual void releaseAcl(AclAccess *accessP) = 0;
  // Stores the image (local byte order, len bytes) and names its record.
  [[nodiscard]] virtual Errno storeAcl(uint32_t len, const ACL *aclP, uint32_t *indexP) = 0;
  // Block `block` made valid and handed out locked in mode through the
  // operation, for the module's fetch.
  [[nodiscard]] virtual Errno fetchAclBuffer(int64_t block, int mode, FSOperation *opP) = 0;
};

#endif
