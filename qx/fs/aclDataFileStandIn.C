// STAND-IN: see aclDataFileStandIn.h.
#include "qx/fs/aclDataFileStandIn.h"

#include <string.h>

#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"

Errno AclDataFile::initFile(StripeGroup *, LLOpenFile *fileP, Buffer *bufP)
{
  int len = fileP->dataBytesPerFileBlock;
  if (len <= 0 || bufP->getDataLen() < len)
    return E_INVAL;
  memset(dataOf(bufP), 0, static_cast<size_t>(len));
  return fileP->append(bufP, nullptr);
}
