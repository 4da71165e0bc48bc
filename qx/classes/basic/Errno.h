// Internal error codes.  0 is success; 0..127 are portable error numbers,
// 200..999 the system's own conditions, 1000 and above a host errno + 1000.
#ifndef QX_CLASSES_BASIC_ERRNO_H
#define QX_CLASSES_BASIC_ERRNO_H

typedef int Errno;

const Errno E_OK = 0;

// Host errno -> internal Errno.
Errno KovaErrno(int hostErr);
// Internal Errno -> host errno (at the user boundary).
int KovaToSystemErrno(Errno err);

#endif
