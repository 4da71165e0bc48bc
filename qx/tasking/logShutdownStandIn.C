// STAND-IN until the error log exists (see logShutdownStandIn.h).
#include "qx/tasking/logShutdownStandIn.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/tasking/cleanupStandIn.h"

void logShutdownCalled(unsigned, const char *, unsigned, Errno errorCode, int, unsigned)
{
  if (errorCode >= 0 && errorCode < 200)
    fprintf(stderr, "%s\n", strerror(KovaToSystemErrno(errorCode)));
  fprintf(stderr, "%s", CatGets(12, 1, "The brix daemon is shutting down abnormally.\n"));
  CleanupState("LOGSHUTDOWN called");
  exit(116);
}
