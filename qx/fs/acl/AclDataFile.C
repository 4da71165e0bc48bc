// The ACL data file (AclDataFile.h).
#include "qx/fs/acl/AclDataFile.h"

#include "qx/fs/acl/AclBlock.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"

Errno AclDataFile::initFile(StripeGroup *, LLOpenFile *fileP, Buffer *bufP)
{
  const int len = fileP->dataBytesPerFileBlock;
  if (len <= 0 || bufP->getDataLen() < len || aclUsableBytes(static_cast<uint32_t>(len)) <= aclAreaStart(0))
    return E_INVAL;
  aclFormatBlock0(dataOf(bufP), static_cast<uint32_t>(len));
  return fileP->append(bufP, nullptr);
}
