// The directory check's entries (DotDotArray.h).
#include "qx/pfsck/DotDotArray.h"

Errno DotDotArray::init(int rowLen, int64_t nElements, const char *dir, int64_t *bytesOutP, unsigned lockFlag,
                        int64_t windowSize)
{
  const int64_t c = pa.setDimRow(nElements, static_cast<int>(sizeof(DirCheckEntry)), rowLen);
  int64_t size = 0;
  Errno err = E_INVAL;
  if (c >= 0)
  {
    size = c * static_cast<int64_t>(sizeof(DirCheckEntry));
    err = pa.createBackingFile(size, dir, lockFlag, windowSize);
  }
  if (bytesOutP != nullptr)
    *bytesOutP = size;
  return err;
}

int64_t DotDotArray::positionOf(int64_t n) const
{
  const int64_t r = pa.getRowLen();
  if (r <= 0 || n < 0)
    return -1;
  return n % r * (pa.getCapacity() / r) + n / r;
}
