// Texts the defragmentation run's traces use: a block's status word as
// bits and an inode's fragment flags as letters.
#ifndef QX_DEFRAG_DEFRAGTRACE_H
#define QX_DEFRAG_DEFRAGTRACE_H

#include <stdint.h>

// The low len bits of value (len from 0 to 32; outside that, as near as
// it is) as '0' and '1', most significant first, ended by a NUL: buf
// holds len + 1 characters.  buf.
char *int2bitMap(uint32_t value, char *buf, int len);

// Room for is_candidate's text.
const int IsCandidateBytes = 4;
// Fragment flags as "N" when none, else three letters 'B', 'D', 'I' with
// 'x' for each flag not set (bits 1, 2, 4).  buf.
char *is_candidate(int flags, char *buf);

#endif
