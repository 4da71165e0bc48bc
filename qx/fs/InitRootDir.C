// The root directory of a new file system (formatFiles.h).
#include <string.h>

#include "qx/fs/Direct.h"
#include "qx/fs/DirLayout.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/formatFiles.h"
#include "qx/fs/metadata/LLOpenFile.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/stripe/StripeGroup.h"

Errno PVXInitRootDir(StripeGroup *sgP, LLOpenFile &f, Buffer *bufP)
{
  const int len = f.dataBytesPerFileBlock;
  if (len <= 0 || bufP->getDataLen() < len)
    return E_INVAL;
  char *dataP = dataOf(bufP);
  memset(dataP, 0, static_cast<size_t>(len));
  DirLayout layout;
  layout.init(&sgP->sgDesc, sgP->sgDesc.subblocksPerDirBlock);
  if (layout.dirBlockSize <= 0 || layout.dirBlockSize > len || layout.sectorSize <= 0 ||
      layout.dirBlockSize % layout.sectorSize != 0)
    return E_INVAL;
  FileUID root;
  root.inodeNum = INODENUM_ROOT_DIR;
  root.gen.set(1);
  Direct dir;
  Errno err = dir.dinitContig(&layout, sgP, root, 0, dataP, len, 0, 1);
  if (err != E_OK)
    return err;
  dir.dmkdir(layout.dirBlockSize, root);
  return f.append(bufP, nullptr);
}
