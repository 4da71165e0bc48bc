// Memory of a configuration's records (see cfgAlloc.h).
#include "qx/cfgmgr/cfgAlloc.h"

#include <stdlib.h>
#include <string.h>

#include "qx/tasking/unpinnedAlloc.h"

void *cfgAlloc(size_t len, const char *tag, Errno *errP)
{
  Errno err = E_OK;
  void *p = unpinnedAlloc(len, tag, &err);
  if (p == nullptr)
  {
    if (errP != nullptr)
      *errP = err != E_OK ? err : E_NOMEM;
    return nullptr;
  }
  memset(p, 0, len);
  return p;
}

void cfgFree(void *p)
{
  unpinnedFree(p);
}

char *cfgStrdup(const char *text)
{
  if (text == nullptr)
    return nullptr;
  size_t len = strlen(text) + 1;
  char *p = static_cast<char *>(cfgAlloc(len, "hostName", nullptr));
  if (p != nullptr)
    memcpy(p, text, len);
  return p;
}
