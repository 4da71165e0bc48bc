// STAND-INS until the low-level metadata files read and write records
// (`LLOpenFile::readRecord`, `LLOpenFile::writeRecord`): an allocation
// segment's record I/O answers "not supported"; the read fails and the
// segment is counted and marked as for any I/O error, and a write never
// reports a success that did not happen.
#include <errno.h>

#include "qx/fs/alloc/AllocSegment.h"

Errno AllocSegment::readRecordIO()
{
  return KovaErrno(ENOSYS);
}

Errno AllocSegment::writeRecordIO()
{
  return KovaErrno(ENOSYS);
}
