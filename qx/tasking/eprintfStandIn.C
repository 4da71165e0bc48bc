// STAND-IN (see eprintfStandIn.h).
#include "qx/tasking/eprintfStandIn.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/tasking/cmdClientStandIn.h"

int eprintf(int client, int set, int num, const char *format, ...)
{
  if (client == -1)
    return 0;
  bool plain = (set == -1 && num == -1) || (set == 0 && num == 0);
  const char *fmt = plain ? format : CatGets(set, num, format);

  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  int len = vasprintf(&text, fmt, ap);
  va_end(ap);
  if (len < 0)
    return len;

  // Delivered as cprintf delivers, the text as it stands.
  int rc = cprintf(client, -1, -1, "%s", text);
  free(text);
  return rc < 0 ? rc : len;
}
