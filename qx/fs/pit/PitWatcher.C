// The command-socket watcher of a traversal's master (PitManager.h): the
// traversal stops when the administrator interrupts the command.
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName CmdSocketWatcherThread = 17;  // "Cmd Socket Watcher"
const int WaitPitWatcher = 33 * 1024 + 6;
const HiResTime WatchInterval(1u, 0u);
const HiResTime StopPoll(0u, 100000000u);
const Errno E_CLIENT_GONE = 50;

// The watcher's thread: every second, whether the tool closed its end.
void PIT_watchForSocketTerm(void *argP)
{
  auto *pitP = static_cast<PitManager *>(argP);
  int expected = PitWatcherStarting;
  (void)pitP->watcher.compare_exchange_strong(expected, PitWatcherRunning);
  while (pitP->watcher.load() == PitWatcherRunning)
  {
    const Errno err = pitP->cmdSock >= 0 ? chk_for_client_term(pitP->cmdSock) : E_OK;
    if (err == E_CLIENT_GONE)
    {
      pitP->pitAbort(err);
      break;
    }
    // The interval, ended early when the watcher is asked to stop.
    HiResTime left = WatchInterval;
    pitP->mutex.acquire();
    while (pitP->watcher.load() == PitWatcherRunning &&
           pitP->cond.waitTimed(WaitPitWatcher, "pit socket", &left) != E_TIMEDOUT)
    {
    }
    pitP->mutex.release();
  }
  // The master may end its traversal once this is seen: nothing of the
  // object is touched after it.
  pitP->watcher.store(PitWatcherStopped);
}

}  // namespace

Errno PitManager::startWatcher()
{
  watcher.store(PitWatcherStarting);
  if (newThread(CmdSocketWatcherThread, PIT_watchForSocketTerm, this) == nullptr)
  {
    watcher.store(PitWatcherStopped);
    return E_NOMEM;
  }
  return E_OK;
}

void PitManager::stopWatcher()
{
  if (watcher.load() != PitWatcherStopped)
  {
    watcher.store(PitWatcherStopping);
    cond.broadcast(E_OK);
  }
  while (watcher.load() != PitWatcherStopped)
  {
    HiResTime left = StopPoll;
    (void)cond.waitTimed(WaitPitWatcher, "pitWatcher", &left);
  }
}
