// The allocation operators that carry the caller's source file and line,
// which every object of the SQL engine and the policy layer is created
// with.  They allocate through the global operator new and never return
// null, also when the caller passes quvRetZero to ask for a null result
// (callers still test for null).  Objects are released with the ordinary
// operator delete.
#ifndef QX_PC_FC_FCNEW_H
#define QX_PC_FC_FCNEW_H

#include <stddef.h>

struct quvRetZeroIndicator
{
};

// Each source file that includes this header holds its own tag.
static const quvRetZeroIndicator quvRetZero{};

void *operator new(size_t size, const char *file, int line, unsigned int);
void *operator new[](size_t size, const char *file, int line, unsigned int);
void *operator new(size_t size, const char *file, int line, const quvRetZeroIndicator &,
                   unsigned int);
void *operator new[](size_t size, const char *file, int line, const quvRetZeroIndicator &,
                     unsigned int);

// Matching forms, used only when a constructor called through the operators
// above does not complete.
void operator delete(void *p, const char *, int, unsigned int) noexcept;
void operator delete[](void *p, const char *, int, unsigned int) noexcept;
void operator delete(void *p, const char *, int, const quvRetZeroIndicator &,
                     unsigned int) noexcept;
void operator delete[](void *p, const char *, int, const quvRetZeroIndicator &,
                       unsigned int) noexcept;

#endif
