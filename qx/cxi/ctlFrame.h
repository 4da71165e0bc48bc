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

#include <stddef.h>
#include <stdint.h>

#define CTL_DEVICE_PATH "/dev/ss0"

enum CtlFrameKind : uint32_t
{
  CTL_REQUEST = 1,
  CTL_INTERRUPT = 2,
  CTL_REPLY = 3,
  CTL_THREADINFO = 4,  // sent once per connection: the caller's stack
};

enum : uint32_t
{
  CTL_REQ_BLOCK_PREFETCHED = 0x1,  // block[] holds the words at arg
  CTL_REQ_BLOCK_FORM = 0x2,        // arg is the address of an argument block
  CTL_REPLY_FD = 0x1,
};

struct CtlRequest
{
  uint32_t kind;
  uint32_t seq;
  uint32_t cmd;
  uint32_t flags;
  uint64_t arg;
  int32_t tid;
  uint32_t reserved;
  uint64_t block[5];
};
static_assert(sizeof(CtlRequest) == 72);
static_assert(offsetof(CtlRequest, block) == 32);

struct CtlReply
{
  uint32_t kind;
  uint32_t seq;
  int64_t result;
  int32_t err;
  uint32_t flags;
};
static_assert(sizeof(CtlReply) == 24);

#endif
