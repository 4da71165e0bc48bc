// Texts the defragmentation run's traces use (DefragTrace.h).
#include "qx/defrag/DefragTrace.h"

char *int2bitMap(uint32_t value, char *buf, int len)
{
  const int n = len < 0 ? 0 : len > 32 ? 32 : len;
  for (int i = 0; i < n; i++)
    buf[i] = (value >> (n - 1 - i)) & 1 ? '1' : '0';
  buf[n] = '\0';
  return buf;
}

char *is_candidate(int flags, char *buf)
{
  if (flags == 0)
  {
    buf[0] = 'N';
    buf[1] = '\0';
    return buf;
  }
  buf[0] = flags & 1 ? 'B' : 'x';
  buf[1] = flags & 2 ? 'D' : 'x';
  buf[2] = flags & 4 ? 'I' : 'x';
  buf[3] = '\0';
  return buf;
}
