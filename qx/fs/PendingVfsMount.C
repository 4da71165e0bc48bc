// The mount helper's command and its pending mount (see PVXMount.h).
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/fs/PVXMount.h"
#include "qx/stripe/SGDescRecords.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"

namespace {

const ThreadName CmdSocketWatcherThread = 17;  // "Cmd Socket Watcher"
const int WaitVmountDone = 21102;              // "waiting for vmount to complete"
const int WaitRunQXMount = 21103;              // "runQXMount"
const unsigned HOOK_PENDING = 0x32210401;

const PendingMountCalls defaultCalls = {chk_for_client_term, Thread::delayFor};

// The stripe group's registered pending mount for the helper, when it is
// that helper's (SGTableMutex held).
PendingVfsMount *pendingFor(StripeGroup *sgP, int helperPid)
{
  PendingVfsMount *pmP = sgP->pendingVfsMountP.get();
  return pmP != nullptr && pmP->mountHelperPid == helperPid ? pmP : nullptr;
}

// A process id in decimal, the whole text; negative ones are no process.
bool readPid(const char *s, int *pidP)
{
  if (s == nullptr || *s < '0' || *s > '9')
    return false;
  errno = 0;
  char *end = nullptr;
  long v = strtol(s, &end, 10);
  if (errno != 0 || *end != '\0' || v > 0x7FFFFFFFL)
    return false;
  *pidP = static_cast<int>(v);
  return true;
}

}  // namespace

PendingMountCalls pendingMountCalls = defaultCalls;

void resetPendingMountCalls()
{
  pendingMountCalls = defaultCalls;
}

PendingVfsMount::PendingVfsMount(StripeGroup *sgArgP, int sock, int helperPid)
  : sgP(sgArgP),
    socket(sock),
    mountHelperPid(helperPid),
    refCount(0),
    running(0),
    mbMountMsg(0),
    err(E_OK)
{
}

void PendingVfsMount::classInit()
{
  StripeGroup::pendingMountDumpP = [](const PendingVfsMount *pmP) { pmP->dump(); };
}

void PendingVfsMount::dump() const
{
  dprintf("  PendingVfsMount: socket %d mountHelperPid %d refCount %d running %d mbMountMsg %d err %d\n", socket,
          mountHelperPid, refCount, running, mbMountMsg, err);
}

void PendingVfsMount::beginUse()
{
  refCount++;
}

void PendingVfsMount::endUse()
{
  LOGASSERT_TEXT(refCount > 0, "refCount > 0");
  if (--refCount > 0)
    return;
  this->~PendingVfsMount();
  sgSharedFree(this);
}

void PendingVfsMount::doneInternal(Errno e)
{
  if (!running)
    return;
  running = 0;
  if (sgP->pendingVfsMountP.get() == this)
    sgP->pendingVfsMountP = nullptr;
  err = e;
  SGTableCond().broadcast(E_OK);
}

Errno PendingVfsMount::run()
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  // The caller's holder; the file system now has a mount pending.
  beginUse();
  running = 1;
  sgP->pendingVfsMountP = this;
  // The watcher's holder is taken before it can run.
  beginUse();
  Thread *t = newThread(CmdSocketWatcherThread, SocketWatcherThread, this);
  if (t == nullptr)
  {
    refCount--;
    running = 0;
    sgP->pendingVfsMountP = nullptr;
    err = E_NOMEM;
  }
  else
  {
    tm.release();
    // A broken connection shows at the watcher's next check.
    (void)CmdCallback(socket, socket);
    tm.acquire();
    // Until the kernel's mount or the watcher ends the wait.
    while (running)
      (void)SGTableCond().wait(WaitVmountDone, "waiting for vmount to complete");
  }
  Errno result = err;
  endUse();
  tm.release();
  return result;
}

void PendingVfsMount::SocketWatcherThread(void *argP)
{
  auto *pmP = static_cast<PendingVfsMount *>(argP);
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  for (int i = 0; pmP->running; i++)
  {
    Errno e = E_OK;
    if (!pmP->mbMountMsg && i >= PendingMountChecks)
      e = E_PENDING_MOUNT_TIMEOUT;
    else
      e = pendingMountCalls.checkClient(pmP->socket);
    if (e != E_OK)
    {
      TRACE_X(TRACE_fs, 1, HOOK_PENDING, "pending mount of pid %d ends at check %d: %d\n", pmP->mountHelperPid, i,
              e);
      pmP->doneInternal(e);
      break;
    }
    tm.release();
    pendingMountCalls.pause(HiResTime(1, 0), WaitRunQXMount, "runQXMount");
    tm.acquire();
  }
  pmP->endUse();
  tm.release();
}

int PendingVfsMount::getMsgSock(StripeGroup *sgP, int helperPid)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  int sock = -1;
  PendingVfsMount *pmP = pendingFor(sgP, helperPid);
  if (pmP != nullptr && pmP->running)
  {
    pmP->mbMountMsg = 1;
    sock = pmP->socket;
  }
  tm.release();
  return sock;
}

int PendingVfsMount::killed(StripeGroup *sgP, int helperPid)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  int gone = 1;
  PendingVfsMount *pmP = pendingFor(sgP, helperPid);
  if (pmP != nullptr)
  {
    if (pmP->running)
    {
      Errno e = pendingMountCalls.checkClient(pmP->socket);
      if (e != E_OK)
        pmP->doneInternal(e);
    }
    gone = pmP->running ? 0 : 1;
  }
  tm.release();
  return gone;
}

void PendingVfsMount::done(StripeGroup *sgP, int helperPid, Errno e)
{
  ThMutex &tm = SGTableMutex();
  tm.acquire();
  PendingVfsMount *pmP = pendingFor(sgP, helperPid);
  if (pmP != nullptr && pmP->running)
    pmP->doneInternal(e);
  tm.release();
}

Errno runQXMount(int sock, int argc, char **argv)
{
  // The mount helper's process id.
  int helperPid = -1;
  if (argc < 3 || !readPid(argv[2], &helperPid))
    return E_INVAL;
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, argv[1], SG_USE_CREATE | SG_USE_WAIT_CLEANUP | SG_USE_WAIT_PANIC,
                                                   nullptr, -1);
  if (err != E_OK || sgP == nullptr)
    return err != E_OK ? err : E_NOENT;
  bool permitted = false;
  if (sgP->mountedHere)
    err = E_BUSY;
  // Mount commands of the file system run one at a time.
  if (err == E_OK)
  {
    err = getPermissionToRun(sgP, sock, RunReqMount);
    permitted = err == E_OK;
  }
  // The wait for the kernel's mount, which the helper asks for.
  if (err == E_OK)
  {
    void *p = sgSharedAlloc(sizeof(PendingVfsMount));
    if (p == nullptr)
      err = E_NOMEM;
    else
      err = (new (p) PendingVfsMount(sgP, sock, helperPid))->run();
  }
  if (permitted)
    relPermissionToRun(sgP, sock, RunReqMount);
  sgP->EndUse();
  return err;
}

void registerMountCommand()
{
  setCmdHandler(CMD_MOUNT, cmdHandlerNoSG<runQXMount>);
  PendingVfsMount::classInit();
}
