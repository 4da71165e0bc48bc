// STAND-IN until the error log exists (see logAssertStandIn.h).
#include "qx/classes/basic/logAssertStandIn.h"

#include <stdio.h>
#include <stdlib.h>

void logAssertFailed(unsigned flags, const char *file, unsigned line, int retCode,
                     int reasonCode, unsigned tag, const char *detail,
                     const char *expression)
{
  fprintf(stderr, "*** Assert exp(%s) in line %u of file %s\n", expression, line, file);
  fprintf(stderr, "*** values %d %d%s%s\n", retCode, reasonCode, detail ? ": " : "",
          detail ? detail : "");
  fflush(stderr);
  abort();
}
