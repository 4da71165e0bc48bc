// Raw memory of the foundation classes, from the C heap.  What fcAlloc
// returned goes back through fcFree and never through operator delete: the
// engine's objects come from the daemon's operator new, a different heap.
#ifndef QX_PC_FC_FCALLOC_H
#define QX_PC_FC_FCALLOC_H

#include <stddef.h>

enum fcAllocFailMode
{
  fcAllocFail_Stop = 0,        // report the exhaustion and stop the process
  fcAllocFail_ReturnNull = 1,  // return null
};

// `size` uninitialised bytes.  The caller's file and line (its trace point)
// appear only in the exhaustion report of mode 0.
void *fcAlloc(const char *file, int line, size_t size, fcAllocFailMode mode);
// Null is ignored.
void fcFree(void *p);

#endif
