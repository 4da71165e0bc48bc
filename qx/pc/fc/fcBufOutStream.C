#include "qx/pc/fc/fcBufOutStream.h"

#include <string.h>

fcBufOutStream::fcBufOutStream(char *t, int capacity)
  : target(t), cap(capacity < 0 || t == nullptr ? 0 : capacity), count(0), overflow(0)
{
  if (cap > 0)
    target[cap - 1] = '\0';
}

fcOutStream &fcBufOutStream::write(const char *p, int n)
{
  int room = cap - count - 1;
  if (n > 0 && n > room) {
    overflow = 1;
    n = room;
  }
  if (n > 0) {
    memcpy(target + count, p, (size_t)n);
    count += n;
  }
  return *this;
}

fcOutStream &fcBufOutStream::wrEndOfLine()
{
  return write("\n", 1);
}

fcOutStream &fcBufOutStream::wrEndOfString()
{
  return write("", 1);
}
