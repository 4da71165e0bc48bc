// STAND-INS (see loggerStandIns.h).
#include "qx/tasking/loggerStandIns.h"

#include <stdio.h>

#include "qx/classes/basic/Console.h"

void dump_trace_back(const char *message, const char *file, int line)
{
  consprintf(stderr, "*** Assert exp(%s) in line %d of file %s\n", message, line, file);
}
