// STAND-IN until the file system layer exists (see fsLayerStandIn.h).
#include "qx/brixd/fsLayerStandIn.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/DirLogReplay.h"
#include "qx/fs/metadata/FileMetadata.h"
#include "qx/fs/metadata/IndBlockDesc.h"

void PVXInit()
{
  // Only the copies of the format strings can fail, at start.
  Errno err = InitDir();
  LOGASSERT_TEXT(err == E_OK, "InitDir() == E_OK");
  err = FileMetadata::classInit();
  LOGASSERT_TEXT(err == E_OK, "FileMetadata::classInit() == E_OK");
  indBlockDesc::classInit();
}
