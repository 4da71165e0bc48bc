// STAND-IN for the retrieval of an access control list from a file
// system's ACL data file (`AclDataFile::retrieveAcl`,
// `AclDataFile::releaseAcl`), which comes with access control lists: no
// ACL data file is opened yet, so a retrieval answers "not supported".
// Tests put their own ACLs in place through the table.
#ifndef QX_FS_ACLRETRIEVESTANDIN_H
#define QX_FS_ACLRETRIEVESTANDIN_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

class AclDataFile;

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

struct AclRetrieveStandIn
{
  Errno (*retrieveAcl)(AclDataFile *fileP, uint32_t ref, AclAccess *accessP);
  void (*releaseAcl)(AclDataFile *fileP, AclAccess *accessP);
};
extern AclRetrieveStandIn aclRetrieveStandIn;
void resetAclRetrieveStandIn();

#endif
