// The debug command's thread and timing test words: a recovery run, a
// busy loop, a long-wait watcher, a thread that hangs for good, stack
// depth, the kernel call's cost and a sleep of the command thread
// (DebugTestCommand.h).  The thread bodies print on the daemon's standard
// output; the timing words on the command's.
#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/synch.h"

namespace {

const int kNotHandled = debugCmdNotHandled;

const ThreadName kLoopThread = 3;             // "Loop"
const ThreadName kRecoveryTestThread = 37;    // "RecoveryTestThread"
const ThreadName kSynchTimeoutThread = 89;    // "Synch timeout"
const ThreadName kTestThread = 113;           // "Test thread"
const MutexName kTestMutex = 90;              // "Test mutex"
const CondvarName kTestCondvar = 64;          // "test condvar"
const int kWaitDelayed = 3;
const int kWaitHungThread = 13313;
const int kWaitDelayForTest = 13317;
const int kStackSize = 262144;

void recoveryTestThreadBody(void *)
{
  printf("initiating failure recovery ...\n");
  fflush(stdout);
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP != nullptr)
  {
    StripeGroupCfg::HandleNodeFailurePhase2(ccP);
    (void)StripeGroupCfg::HandleNodeFailurePhase3(ccP, 1, nullptr);
  }
  printf("StripeGroup recovery complete.\n");
  fflush(stdout);
}

void loopThreadBody(void *parm)
{
  const long seconds = reinterpret_cast<long>(parm);
  const HiResTime start = HiResTime::now();
  while (static_cast<double>(HiResTime::now() - start) < static_cast<double>(seconds))
  {
  }
}

// Exempt from the long-wait check during its own sleeps.
void synchTimeoutThreadBody(void *parm)
{
  const long seconds = reinterpret_cast<long>(parm);
  Thread *selfP = Thread::currentThP();
  for (;;)
  {
    if (selfP != nullptr)
      selfP->status = Thread::statIdle;
    Thread::delayFor(HiResTime(1, 0), kWaitDelayed, "delayed");
    if (selfP != nullptr)
      selfP->status = Thread::statRunning;
    (void)Thread::freezeIfLongWait(HiResTime(static_cast<uint32_t>(seconds), 0));
  }
}

// Waits for good on a condition variable nobody signals, so that the
// hung-thread watchdog has something to report.
void hungThreadTestBody(void *parm)
{
  if (parm != nullptr)
    return;
  auto *mutexP = new ThMutex(kTestMutex);
  auto *condP = new ThCond(mutexP, kTestCondvar);
  if (Thread *selfP = Thread::currentThP())
    selfP->status = Thread::statRunning;
  mutexP->acquire();
  for (;;)
    (void)condP->wait(kWaitHungThread, "hungThread test thread condVar forever");
}

// One level of the stack recursion test.
void testRecursion(char *top, int levels, int level)
{
  char block[2048];
  dprintf("Level %d: used %d bytes of stack at 0x%lX\n", level, static_cast<int>(top - block),
          reinterpret_cast<unsigned long>(block));
  memset(block, level, sizeof block);
  if (level < levels)
  {
    dprintf("calling level %d\n", level + 1);
    testRecursion(top, levels, level + 1);
    dprintf("Returned to level %d\n", level);
  }
  // Keeps the block, and so the stack it takes, from being optimised away.
  __asm__ volatile("" : : "r"(block) : "memory");
}

// Arguments of at most a day: longer is a typing error.
bool scanSeconds(const char *p, const char *format, int *secondsP)
{
  return sscanf(p, format, secondsP) == 1 && *secondsP >= 0 && *secondsP <= 86400;
}

}  // namespace

int debugRecoverCommand(const char *, const char *)
{
  dprintf("starting failure recovery thread\n");
  (void)newThread(kRecoveryTestThread, recoveryTestThreadBody, nullptr);
  return 0;
}

int debugLoopCommand(const char *, const char *after)
{
  int seconds = 0;
  if (!scanSeconds(after, "%d", &seconds))
    return kNotHandled;
  (void)newThread(kLoopThread, loopThreadBody, reinterpret_cast<void *>(static_cast<long>(seconds)));
  return 0;
}

int debugSynchtimeoutCommand(const char *, const char *after)
{
  int seconds = 0;
  if (!scanSeconds(after, "%d", &seconds))
    return kNotHandled;
  (void)newThread(kSynchTimeoutThread, synchTimeoutThreadBody, reinterpret_cast<void *>(static_cast<long>(seconds)));
  return 0;
}

// "recurse N": the levels are bounded so that the test cannot run off its
// command thread's stack.
int debugRecurseCommand(const char *, const char *after)
{
  int levels = 0;
  if (sscanf(after, " %d", &levels) != 1)
  {
    dprintf("missing or invalid parameter\n");
    return 0;
  }
  const int maxLevels = kStackSize / 4096;
  if (levels < 1 || levels > maxLevels)
  {
    dprintf("recurse: levels must be 1 to %d\n", maxLevels);
    return 0;
  }
  char top = 0;
  Thread *selfP = Thread::currentThP();
  dprintf("Thread %d testing recursive calls %d levels deep\n", selfP != nullptr ? static_cast<int>(selfP->handle) : -1, levels);
  dprintf("Stack addresses growing down from 0x%lX stack size %d\n", reinterpret_cast<unsigned long>(&top),
          kStackSize);
  testRecursion(&top, levels, 1);
  dprintf("Recursion test complete\n");
  return 0;
}

int debugKxnoopCommand(const char *, const char *after)
{
  int n = 0;
  if (sscanf(after, " %d", &n) != 1)
    return kNotHandled;
  dprintf("call kxNoOp %d times.\n", n);
  const HiResTime start = HiResTime::now();
  for (int i = 0; i < n; i++)
    (void)kxNoOp(0, 0);
  const HiResTime elapsed = HiResTime::now() - start;
  char text[64];
  dprintf("Time to make %d kxNoOp calls is %s\n", n, elapsed.asString(text, sizeof text));
  return 0;
}

int debugHungThreadCommand(const char *text, const char *)
{
  if (strcmp(text, "hungThread condVar") == 0)
  {
    (void)newThread(kTestThread, hungThreadTestBody, nullptr);
    dprintf("'hungThread condVar' created\n");
  }
  else if (strcmp(text, "hungThread mutex") == 0)
    dprintf("'hungThread mutex' not yet supported\n");
  else
    dprintf("Usage: test hungThread (condVar|mutex)\n");
  return 0;
}

int debugDelayForCommand(const char *text, const char *)
{
  int seconds = 0;
  if (!scanSeconds(text, "%*s %d", &seconds))
  {
    dprintf("Usage: test delayFor seconds\n");
    return 0;
  }
  Thread *selfP = Thread::currentThP();
  if (selfP != nullptr)
    selfP->status = Thread::statIdle;
  Thread::delayFor(HiResTime(static_cast<uint32_t>(seconds), 0), kWaitDelayForTest, "delayFor - test");
  if (selfP != nullptr)
    selfP->status = Thread::statRunning;
  return 0;
}
