// The defaults of the fileset file calls (see FilesetFileCalls.h).
#include "qx/fs/FilesetFileCalls.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

namespace {

Errno fileCallNotSupported(const char *what)
{
  TRACE_X(TRACE_fs, 1, 0x32101100, "%s: not in this program\n", what);
  return KovaErrno(ENOSYS);
}

Errno createMetaFileDefault(StripeGroup *, int *inodeP)
{
  *inodeP = -1;
  return fileCallNotSupported("PVXCreateMetaFile");
}

Errno deleteMetaFileDefault(StripeGroup *, int)
{
  return fileCallNotSupported("deleting a reserved metadata file");
}

const FilesetFileSeam seamDefaults = {createMetaFileDefault, deleteMetaFileDefault};

}  // namespace

FilesetFileSeam filesetFileSeam = seamDefaults;

void resetFilesetFileSeam()
{
  filesetFileSeam = seamDefaults;
}
