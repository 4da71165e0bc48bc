#include "qx/pc/fc/fcAlloc.h"

#include <stdio.h>
#include <stdlib.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/pc/fc/fcAssert.h"

void *fcAlloc(const char *file, int line, size_t size, fcAllocFailMode mode)
{
  void *p = malloc(size);
  if (p != nullptr || mode == fcAllocFail_ReturnNull)
    return p;
  fprintf(stderr,
          CatGets(52, 67,
                  "Available memory exceeded on request to allocate %1$lu bytes. "
                  "Trace point %2$s-%3$d.\n"),
          (unsigned long)size, file, line);
  fcAssert::fcAssertFail("qx/pc/fc/fcalloc", 78);
}

void fcFree(void *p)
{
  free(p);
}
