// Whole reads and writes on a command tool's connection to the daemon,
// and the data blocks (a 4-byte big-endian length and the bytes) that
// command-specific hooks exchange with the daemon.
#ifndef QX_CFGMGR_CMDSOCKETIO_H
#define QX_CFGMGR_CMDSOCKETIO_H

#include "qx/classes/basic/Errno.h"

// Receives until n bytes have come, repeating interrupted reads: the bytes
// received, fewer when the peer closed or a read failed.
int readFully(int fd, void *buf, int n);
// Sends n bytes, repeating interrupted sends: n, fewer when the peer
// stopped taking data, -1 when a send failed.
int writeFully(int fd, const void *buf, int n);

// The most bytes a data block from the daemon may announce.
const int CMD_TOOL_MAX_BLOCK = 64 << 20;

// 0 or nonzero.
int sendDataBlock(int fd, const void *data, int n);
// Into a new buffer (free()): 2 for an empty block, E_BADMSG when short or
// beyond the limit, 12 without memory.
[[nodiscard]] Errno recvDataBlock(int fd, char **dataP, int *lenP);
// Into the caller's buffer: E_BADMSG above the capacity, 2 when empty.
[[nodiscard]] Errno recvDataBlockInto(int fd, char *buf, int cap, int *lenP);

#endif
