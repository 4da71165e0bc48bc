#include "qx/nsd/prepdisk/WaitSignals.h"

#include <signal.h>

namespace {

const int kSignals[3] = {SIGHUP, SIGINT, SIGQUIT};
struct sigaction saved[3];
int depth = 0;  // the tool runs its waits on one thread

}  // namespace

PrepWaitSignals::PrepWaitSignals()
{
  if (depth++ > 0)
    return;
  struct sigaction ign = {};
  ign.sa_handler = SIG_IGN;
  sigemptyset(&ign.sa_mask);
  for (int i = 0; i < 3; i++)
    sigaction(kSignals[i], &ign, &saved[i]);
}

PrepWaitSignals::~PrepWaitSignals()
{
  if (--depth > 0)
    return;
  for (int i = 0; i < 3; i++)
    sigaction(kSignals[i], &saved[i], nullptr);
}
