// The check object's status word, repair questions, output to the tool and
// the watcher of the tool's connection (Fsck.h).
#include <langinfo.h>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/FSOpen.h"
#include "qx/pfsck/Fsck.h"
#include "qx/pfsck/ParallelFsck.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/Thread.h"

namespace {

// The record room of one output.
const int RemoteOutMax = 4000;
const int WaitBxfsck = 38 * 1024 + 1;  // "bxfsck"
const char *const WatchingText = "Checking bxfsck command socket.";
// How often the watcher asks whether the tool is still there.
const HiResTime WatchInterval(5u, 0u);

}  // namespace

void Fsck::setFsckStatus(int status)
{
  fsckStatus.set(status);
}

void Fsck::maskFsckStatus(int status)
{
  fsckStatus.mask(status);
}

Errno Fsck::rprintf(RemoteOut kind, int catSet, int msgNo, const char *format, ...)
{
  va_list ap;
  va_start(ap, format);
  Errno err = rprintf_v(kind, catSet, msgNo, format, ap);
  va_end(ap);
  return err;
}

Errno Fsck::rprintf_v(RemoteOut kind, int catSet, int msgNo, const char *format, va_list ap)
{
  LOGASSERT_TEXT(sock != -1, "sock != -1");
  LOGASSERT(kind == RemoteStdout || kind == RemoteStderr);
  char buf[RemoteOutMax];
  int len = 0;
  Errno err = kind == RemoteStdout ? cprintFormat(buf, sizeof buf, &len, 0, catSet, msgNo, format, ap)
                                   : eprintFormat(buf, sizeof buf, &len, 0, catSet, msgNo, format, ap);
  if (err != E_OK || len <= 0)
    return err;
  outputMutex.acquire();
  Errno writeErr = E_OK;
  const int n = Thread::write(sock, buf, len, nullptr, nullptr, &writeErr);
  outputMutex.release();
  return n == len ? E_OK : E_BADMSG;
}

int Fsck::getAnswer(int catSet, int msgNo, const char *question, ...)
{
  LOGASSERT_TEXT(sock != -1, "sock != -1");
  if (checkTerminated() != E_OK)
    return 0;
  const unsigned flags = __atomic_load_n(&fsckFlags, __ATOMIC_ACQUIRE);
  va_list ap;
  va_start(ap, question);
  int answer = 0;
  if ((flags & (FsckYesToAll | FsckNoChanges)) != 0)
  {
    // The question as asked, then the answer given for the user in the
    // locale's word, with no exchange with the tool.
    const bool yes = (flags & FsckYesToAll) != 0;
    (void)rprintf_v(RemoteStderr, catSet, msgNo, question, ap);
    (void)rprintf(RemoteStderr, 0, 0, "%s\n", new_nl_langinfo(yes ? YESSTR : NOSTR));
    answer = yes ? 1 : 0;
  }
  else
  {
    int value = 0;
    outputMutex.acquire();
    Errno err = cgetyesno_v(&value, sock, catSet, msgNo, question, ap);
    outputMutex.release();
    if (err != E_OK)
      value = 0;
    if (value == 2)
      __atomic_or_fetch(&fsckFlags, FsckNoChanges, __ATOMIC_ACQ_REL);
    answer = value == 1 ? 1 : 0;
  }
  va_end(ap);
  return answer != 0 ? openRepairLog() : 0;
}

int Fsck::openRepairLog()
{
  if (!__atomic_load_n(&repairLogPending, __ATOMIC_ACQUIRE))
    return 1;
  repairLogMutex.acquire();
  Errno err = E_OK;
  if (repairLogPending)
  {
    err = PVXOpenLogForFsck(sgP);
    if (err != E_OK)
    {
      // No repair without the log: the rest of the check only reports.
      (void)rprintf(RemoteStderr, FsckMsgSet, 92, "File system could not be opened for maintenance.\n");
      (void)printErrnoMsg(sock, err, sgP);
      __atomic_or_fetch(&fsckFlags, FsckNoChanges, __ATOMIC_ACQ_REL);
      setFsckStatus(FsckDamageLeft);
    }
    __atomic_store_n(&repairLogPending, false, __ATOMIC_RELEASE);
  }
  repairLogMutex.release();
  return err == E_OK && (__atomic_load_n(&fsckFlags, __ATOMIC_ACQUIRE) & FsckNoChanges) == 0 ? 1 : 0;
}

Errno Fsck::checkTerminated()
{
  Errno err = E_OK;
  if (sgP->myAddr == cmdNode && sock >= 0)
    err = chk_for_client_term(sock);
  else if (__atomic_load_n(&clientTerm, __ATOMIC_ACQUIRE) != 0)
    err = 50;
  if (err != E_OK)
    setFsckStatus(FsckEndedEarly);
  return err;
}

void Fsck::watchForSocketTerm(void *argP)
{
  auto *fP = static_cast<Fsck *>(argP);
  // The constructor set the state to running before the thread started,
  // so that a stop asked before this runs is not overwritten.
  Thread *thP = Thread::currentThP();
  if (thP != nullptr)
  {
    thP->waitingFor = WatchingText;
    thP->waitStart = HiResTime::now();
  }
  while (__atomic_load_n(&fP->watcherState, __ATOMIC_ACQUIRE) == WATCHER_RUNNING)
  {
    if (fP->checkTerminated() != E_OK)
    {
      __atomic_store_n(&fP->clientTerm, 1, __ATOMIC_RELEASE);
      if (fP->parallelP != nullptr)
      {
        // The other nodes of the scan give up their steps too.
        fP->parallelP->doStop();
        fP->parallelP->wakeExportWaiters();
      }
      break;
    }
    // The interval, ended at once when a stop is asked: the check's end
    // does not wait out a sleep.
    fP->watcherMutex.acquire();
    HiResTime left = WatchInterval;
    Errno err = E_OK;
    while (__atomic_load_n(&fP->watcherState, __ATOMIC_ACQUIRE) == WATCHER_RUNNING && err != E_TIMEDOUT)
      err = fP->watcherCond.waitTimed(WaitBxfsck, "bxfsck", &left);
    fP->watcherMutex.release();
  }
  if (thP != nullptr)
    thP->waitingFor = nullptr;
  fP->watcherMutex.acquire();
  __atomic_store_n(&fP->watcherState, static_cast<int>(WATCHER_STOPPED), __ATOMIC_RELEASE);
  fP->watcherCond.broadcast(E_OK);
  // Nothing of the check is touched after this: its end may follow.
  fP->watcherMutex.release();
}

void Fsck::waitForWatcher()
{
  watcherMutex.acquire();
  int running = WATCHER_RUNNING;
  (void)__atomic_compare_exchange_n(&watcherState, &running, static_cast<int>(WATCHER_STOP_REQUESTED), false,
                                    __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
  watcherCond.broadcast(E_OK);
  while (__atomic_load_n(&watcherState, __ATOMIC_ACQUIRE) != WATCHER_STOPPED)
    (void)watcherCond.wait(WaitBxfsck, WatchingText);
  watcherMutex.release();
}
