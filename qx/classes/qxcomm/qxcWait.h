// Wait reasons of node messaging (component 5 of the wait-reason names)
// and the allocation that waits for memory instead of failing.
#ifndef QX_CLASSES_QXCOMM_QXCWAIT_H
#define QX_CLASSES_QXCOMM_QXCWAIT_H

#include <stddef.h>
#include <stdlib.h>

#include "qx/classes/basic/HiResTime.h"
#include "qx/tasking/Thread.h"

enum : int
{
  WaitSendMemory = 5 * 1024 + 12,     // "MsgRecord::send waiting for memory"
  WaitFixIov = 5 * 1024 + 13,         // "fix_iov waiting for memory"
  WaitRpcReplies = 5 * 1024 + 14,     // "waiting for RPC replies"
  WaitRecordRelease = 5 * 1024 + 15,  // "waiting for message record release"
  WaitHandlerDelay = 5 * 1024 + 16,   // "message handler trigger delay"
  WaitAllocBuf = 5 * 1024 + 17,       // "MsgDataBuf::allocBuf waiting for memory"
  WaitPerfTest = 5 * 1024 + 18,       // "wait for qxcSend perf test"
  WaitPerfThreads = 5 * 1024 + 19,    // "wait for qxcSend perf test threads"
  WaitTokenPerfTest = 5 * 1024 + 20,     // "wait for token perf test"
  WaitTokenPerfThreads = 5 * 1024 + 21,  // "wait for token perf test threads"
};

// `len` bytes (at least one) from the daemon heap, tried again every half
// second until there is memory.
inline void *qxcAllocRetry(size_t len, int reason, const char *text)
{
  for (;;)
  {
    if (void *p = malloc(len == 0 ? 1 : len))
      return p;
    Thread::delayFor(HiResTime(0, NSEC_PER_SEC / 2), reason, text);
  }
}

#endif
