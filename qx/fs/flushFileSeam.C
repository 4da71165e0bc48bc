// The per-file flush until the file layer's own is linked in: it writes
// nothing and says so.
#include <errno.h>

#include "qx/fs/metadata/FileMetadata.h"
#include "qx/tasking/Trace.h"

Errno FileMetadata::flushFile(int, ByteRange &, int *, int *, ByteRange *)
{
  TRACE_X(TRACE_fs, 1, 0x32105100, "flushFile: not supported\n");
  return KovaErrno(ENOSYS);
}
