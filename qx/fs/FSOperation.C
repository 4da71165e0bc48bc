// The DMAPI lock mode an operation takes and the thread's operation
// context (FSOperation.h).
#include "qx/fs/FSOperation.h"

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/Thread.h"

int reqDmLockMode(int context, int opLockMode)
{
  LOGASSERT_TEXT(context >= 0 && context < nOpContexts && opLockMode >= 0 && opLockMode <= 2, "dm != inv");
  int dm = reqDmLockTable[context * 3 + opLockMode];
  LOGASSERT_TEXT(dm != lm_inv, "dm != inv");
  return dm;
}

namespace {
// Only for a thread without a descriptor.
thread_local int myOpContext = unknownOp;
}  // namespace

// The context is the thread's caller-context word, which a mailbox worker
// sets from each request it serves: the kernel's requests run with the
// context of the kernel call that sent them, and what they send on to a
// metanode carries it.  A thread starting a job has the word reset to -1:
// no caller, as unknownOp.
int threadOpContext()
{
  if (Thread *thP = Thread::currentThP())
  {
    const int context = static_cast<int>(static_cast<uint32_t>(thP->getThGbl(MBW_CALLER_CONTEXT)));
    return context < 0 ? unknownOp : context;
  }
  return myOpContext;
}

void setThreadOpContext(int context)
{
  if (Thread *thP = Thread::currentThP())
    thP->setThGbl(MBW_CALLER_CONTEXT, static_cast<uint32_t>(context));
  else
    myOpContext = context;
}
