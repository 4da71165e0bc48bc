// STAND-IN for the assertion report: prints and aborts (see assertStandIn.h).
#include "qx/classes/basic/assertStandIn.h"

#include <stdio.h>
#include <stdlib.h>

void logAssertFailedStandIn(const char *file, int line, const char *exprText)
{
  fprintf(stderr, "assert failed: %s (%s:%d)\n", exprText, file, line);
  fflush(stderr);
  abort();
}
