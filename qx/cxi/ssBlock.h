// The argument block of a control command: five words.  The original 32-bit
// words are widened to 64 bits; both ends of the device are ours.  Kept
// apart from cxi.h so that the daemon's kernel calls can fill a block
// without seeing the layer's own service declarations.
#ifndef QX_CXI_SSBLOCK_H
#define QX_CXI_SSBLOCK_H

#include <stdint.h>

#define SS_BLOCK_WORDS 5
typedef uint64_t ssWord_t;

#endif
