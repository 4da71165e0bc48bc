#include "qx/pmon/exporter/EERequestCache.h"

#include <string.h>

void EERequestCache::received(size_t n, void (*lineFn)(void *arg, char *line), void *arg)
{
  if (n > receiveRoom())
    n = receiveRoom();
  size_t end = nCached + n;
  size_t start = 0;
  for (size_t i = nCached; i < end; i++)
  {
    if (buf[i] != '\n')
      continue;
    buf[i] = '\0';
    lineFn(arg, buf + start);
    start = i + 1;
  }
  size_t rest = end - start;
  if (rest > kMaxCached)
    rest = 0;
  if (rest > 0 && start > 0)
    memmove(buf, buf + start, rest);
  nCached = rest;
}
