#include "qx/pc/fc/fcAssert.h"

#include <stdio.h>
#include <stdlib.h>

void fcAssert::fcAssertFail(const char *file, int line)
{
  fprintf(stderr, "Assertion failed in file %s line %d\n", file, line);
  fflush(nullptr);
  abort();
}
