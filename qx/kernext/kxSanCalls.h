// The SAN file-sharing calls of control command 118: a SAN client's call
// number (1 to 9) and the address of its argument vector, 64-bit words,
// one per argument.  Each call checks its arguments, finds the mount and
// the file through its path or handles, asks the daemon once and copies
// the answers back; every call but the version answers a SAN error number
// (PelixToSanErrno).  Only the superuser may call: the map, size and
// unlock calls change any file, and two calls size shared memory by the
// caller's word.
#ifndef QX_KERNEXT_KXSANCALLS_H
#define QX_KERNEXT_KXSANCALLS_H

#include <stdint.h>

#include "qx/classes/basic/Errno.h"

// The SAN error number of an internal result; a value not in the table
// passes unchanged.
int PelixToSanErrno(Errno err);

// The largest result buffer a caller may ask the daemon to fill (calls 2
// and 5); a larger length answers as a buffer the module cannot have.
const int32_t SAN_MAX_RESULT_BYTES = 1 << 20;

// How many argument words each call takes (index: the call number).
const int SAN_CALL_WORDS[10] = {0, 3, 9, 3, 0, 3, 2, 0, 9, 2};

#endif
