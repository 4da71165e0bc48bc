// The defaults of the fileset root checks (see FilesetRootCheckCalls.h).
#include "qx/fs/FilesetRootCheckCalls.h"

#include <errno.h>

#include "qx/tasking/Trace.h"

namespace {

Errno rootCheckNotSupported(const char *what)
{
  TRACE_X(TRACE_fs, 1, 0x32101103, "%s: not in this program\n", what);
  return KovaErrno(ENOSYS);
}

Errno checkRootInoDefault(StripeGroup *, int, int, int *isRootP)
{
  *isRootP = 0;
  return rootCheckNotSupported("checkFilesetRootIno");
}

Errno lookupDotDotDefault(StripeGroup *, int, int, int *inodeP)
{
  *inodeP = -1;
  return rootCheckNotSupported("lookupFile of \"..\"");
}

const FilesetRootChecks defaults = {checkRootInoDefault, lookupDotDotDefault};

}  // namespace

FilesetRootChecks filesetRootChecks = defaults;

void resetFilesetRootChecks()
{
  filesetRootChecks = defaults;
}
