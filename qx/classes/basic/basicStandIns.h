// STAND-INS for daemon services that the basic containers need but that are
// not built yet.  Each entry names what it stands for; when that service
// exists, its callers switch to it and the entry goes away.
//
// The header only declares: code that is also built into the kernel module
// may call these, and the module supplies its own versions.  The daemon-side
// versions (basicStandIns.C) use the C library.
#ifndef QX_CLASSES_BASIC_BASICSTANDINS_H
#define QX_CLASSES_BASIC_BASICSTANDINS_H

#include <stddef.h>

// The daemon heap (shared heap pools and the checking allocator): null when
// memory runs out.
void *standInHeapAlloc(size_t len);
void standInHeapFree(void *p);

// RandomInteger: one value of the host generator drawn under randMutex, and
// allocBatch (n values into out).
int standInRandom();
void standInRandomBatch(int n, int *out);

// Test hook of the heap: make it fail after n more successful allocations
// (-1: never).
void standInHeapFailAfter(int n);

#endif
