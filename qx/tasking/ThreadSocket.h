// The settings and the test seam of the socket operations of Thread
// (Thread::socket, read, write, writev, connect, coAccept; ThreadSocket.C).
//
// Sockets are non-blocking: the kernel never makes a thread wait, the
// operations wait in Thread::select and Thread::poll instead.  A write that
// finds the kernel short of buffer memory pauses and retries, a bounded
// number of times in a row; the trigger point "resetOnSocketWrite" makes a
// write that went through look like a reset connection.
#ifndef QX_TASKING_THREADSOCKET_H
#define QX_TASKING_THREADSOCKET_H

#include <stdint.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "qx/classes/basic/BigEndian.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/TriggerPoint.h"

// Retries of one write after a lack of buffer space or memory without
// progress, and the pause before each.
extern int32_t maxSockWriteRetries;
extern HiResTime sockWriteRetryDelay;

// Simulates a connection reset on a socket write: armed with n, the n-th
// write or writev from now hands its data to the kernel and fails with
// Errno 73 (connection reset).
extern TriggerPoint resetOnSocketWrite;

// The most pieces a writev may still have to send after a partial send.
const int MAX_QXC_IOVCOUNT = 11;

// The calls into the host's socket layer; tests replace them.  Each
// returns what the host call returns, with the host errno on failure.
struct ThreadSocketPlatform
{
  ssize_t (*send)(int fd, const void *buf, size_t len, int flags);
  ssize_t (*sendmsg)(int fd, const struct msghdr *msgP, int flags);
  ssize_t (*recv)(int fd, void *buf, size_t len, int flags);
  int (*connect)(int fd, const struct sockaddr *addrP, socklen_t len);
};
extern ThreadSocketPlatform threadSocketPlatform;

// A 64-bit value with its eight bytes in reverse order: the byte-order
// conversion of 64-bit fields in on-disk records and messages.
inline uint64_t _asm_swap64(uint64_t v)
{
  return ByteSwap64(v);
}

#endif
