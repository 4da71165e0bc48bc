// Frames on the control device "/dev/ss0" (a SOCK_SEQPACKET socket): one
// request frame per ioctl, answered by one reply frame.  Both ends are ours
// and run on the same machine, so the frames use the native byte order.
//
//   request (72 bytes)                    reply (24 bytes)
//   +0  u32 kind (1 ioctl, 2 interrupt)   +0  u32 kind (3 reply)
//   +4  u32 seq                           +4  u32 seq
//   +8  u32 cmd                           +8  i64 result
//   +12 u32 flags                         +16 i32 err (errno of the call)
//   +16 u64 arg                           +20 u32 flags (bit 0: fd attached)
//   +24 i32 tid (caller's thread)
//   +28 u32 reserved
//   +32 u64 block[5] (prefetched argument block, flag bit 0)
//
// Request flags: bit 0 the block was prefetched, bit 1 `arg` is the
// address of an argument block (the dispatcher's form of the command).
//
// A thread-info frame (a request frame with kind 4, no reply) tells the
// host the calling thread's stack: block[0] its lowest address, block[1]
// one past its highest.  The host answers "which thread owns this stack
// address" from it.
//
// An interrupt frame carries the seq of the request it interrupts; the host
// wakes that request's interruptible wait, which then returns 4.  A file
// descriptor in a reply travels as SCM_RIGHTS ancillary data.
#ifndef QX_CXI_CTLFRAME_H
#define QX_CXI_CTLFRAME_H

// Also included by C programs (the DMAPI library of the tests), so that
// one definition serves the host and every client.
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define CTL_STATIC_ASSERT(cond) static_assert(cond, #cond)
#else
#define CTL_STATIC_ASSERT(cond) _Static_assert(cond, #cond)
#endif

#define CTL_DEVICE_PATH "/dev/ss0"

// Frame kinds.
#define CTL_REQUEST 1u
#define CTL_INTERRUPT 2u
#define CTL_REPLY 3u
#define CTL_THREADINFO 4u  // sent once per connection: the caller's stack

// Request and reply flags.
#define CTL_REQ_BLOCK_PREFETCHED 0x1u  // block[] holds the words at arg
#define CTL_REQ_BLOCK_FORM 0x2u        // arg is the address of an argument block
#define CTL_REPLY_FD 0x1u

typedef struct CtlRequest
{
  uint32_t kind;
  uint32_t seq;
  uint32_t cmd;
  uint32_t flags;
  uint64_t arg;
  int32_t tid;
  uint32_t reserved;
  uint64_t block[5];
} CtlRequest;
CTL_STATIC_ASSERT(sizeof(CtlRequest) == 72);
CTL_STATIC_ASSERT(offsetof(CtlRequest, arg) == 16);
CTL_STATIC_ASSERT(offsetof(CtlRequest, tid) == 24);
CTL_STATIC_ASSERT(offsetof(CtlRequest, block) == 32);

typedef struct CtlReply
{
  uint32_t kind;
  uint32_t seq;
  int64_t result;
  int32_t err;
  uint32_t flags;
} CtlReply;
CTL_STATIC_ASSERT(sizeof(CtlReply) == 24);
CTL_STATIC_ASSERT(offsetof(CtlReply, result) == 8);
CTL_STATIC_ASSERT(offsetof(CtlReply, err) == 16);

#endif
