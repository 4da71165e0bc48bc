// The layer's side of page I/O buffers (cxibuf_t): their completion and
// their file position.
#include "qx/cxi/cxi.h"

extern "C" void IoDone(struct _cxibuf_t *bufP)
{
  if (bufP != nullptr && bufP->b_iodone != nullptr)
    bufP->b_iodone(bufP);
}

extern "C" int64_t getFilePos(const struct _cxibuf_t *bufP)
{
  return bufP->b_filePos;
}
