// STAND-INS until open files and instances exist (see openFileStandIn.h).
#include "qx/fs/openFileStandIn.h"

#include <errno.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FileCache.h"
#include "qx/fs/GlobalFS.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/OpenInstance.h"
#include "qx/lockmgr/ShHash/LkObj.h"

int inodeLockTries = 0;

Errno OpenFile_tryLockInodeRo(OpenFile *)
{
  inodeLockTries++;
  return KovaErrno(ENOSYS);
}

void OpenFile_unlockInodeRo(OpenFile *) {}
