#include "qx/pc/fc/ccStringHeap.h"

#include <string.h>

const char *ccStringHeap::store(const char *text, int n)
{
  if (text == nullptr || n < 0)
    n = 0;
  char *p = pool.alloc(n + 1);
  if (n > 0)
    memcpy(p, text, (size_t)n);
  p[n] = '\0';
  return p;
}

const char *ccStringHeap::store(const char *text)
{
  return store(text, text != nullptr ? (int)strlen(text) : 0);
}
