#include "qx/tasking/SigActionSerialize.h"

#include <signal.h>
#include <stddef.h>

#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/synch.h"

namespace {

// "SigActionMutex".
const MutexName SigActionMutexName = 190;

const int serializedSignals[3] = {SIGHUP, SIGINT, SIGQUIT};

StaticThMutex sigActionMutex;
int sigActionNesting = 0;  // under sigActionMutex
struct sigaction savedActions[3];

}  // namespace

void ignoreTerminalSignals(struct sigaction saved[3])
{
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ignore.sa_flags = 0;
  for (int i = 0; i < 3; i++)
    sigaction(serializedSignals[i], &ignore, &saved[i]);
}

void restoreTerminalSignals(const struct sigaction saved[3])
{
  for (int i = 0; i < 3; i++)
    sigaction(serializedSignals[i], &saved[i], nullptr);
}

void SigActionSerialize_Init()
{
  sigActionMutex.init(SigActionMutexName);
  sigActionNesting = 0;
}

void SigActionSerialize_Save()
{
  sigActionMutex.acquire();
  if (sigActionNesting == 0)
    ignoreTerminalSignals(savedActions);
  sigActionNesting++;
  sigActionMutex.release();
}

void SigActionSerialize_Restore()
{
  sigActionMutex.acquire();
  LOGASSERT_RC(sigActionNesting > 0, sigActionNesting, 0);
  if (sigActionNesting-- == 1)
    restoreTerminalSignals(savedActions);
  sigActionMutex.release();
}
