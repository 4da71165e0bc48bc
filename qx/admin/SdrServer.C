// The daemon's repository server (see SdrServer.h).
#include "qx/admin/SdrServer.h"

#include <stdarg.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>

#include "qx/admin/sdrServ.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"

SdrServer *theSdrServer;

namespace {

const MutexName SdrQueueMutexName = 188;
const MutexName SdrStateMutexName = 189;
const CondvarName SdrQueueCondName = 138;
const CondvarName SdrStateCondName = 139;
const ThreadName SdrWorkerThreadName = 264;
const ThreadPoolName SdrWorkerPool = 11;
const int WaitForWork = 17404;
const int WaitStateLock = 17405;

int consolePrint(const char *format, ...)
{
  char text[1024];
  va_list ap;
  va_start(ap, format);
  vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  return consprintf(stderr, "%s", text);
}

}  // namespace

SdrServer::SdrServer(Errno *errP)
  : queueMutex(SdrQueueMutexName), queueCond(&queueMutex, SdrQueueCondName), stateMutex(SdrStateMutexName),
    stateCond(&stateMutex, SdrStateCondName), maxWorkers(bxsdrservWorkerPool)
{
  int timeoutMs = bxsdrservTimeout * 1000;
  sdrIoTimeoutMs = timeoutMs;
  *errP = initSdrServ(lockServerStateMutex, unlockServerStateMutex, consolePrint, qxcTcpPort, timeoutMs);
  if (*errP != E_OK)
    return;
  Thread::changeThreadPoolSize(SdrWorkerPool, maxWorkers);
  queueMutex.acquire();
  bool started = startWorker();
  queueMutex.release();
  if (!started)
  {
    *errP = E_NOMEM;
    termSdrServ();
  }
}

SdrServer::~SdrServer()
{
  queueMutex.acquire();
  stopping = true;
  queueCond.broadcast(E_OK);
  while (head != nullptr)
  {
    QueuedSock *q = head;
    head = q->next;
    close(q->sock);
    delete q;
  }
  tail = nullptr;
  // The workers end before their locks go.
  while (nWorkers > 0)
    queueCond.wait(WaitForWork, "waiting for SDR server workers to end");
  queueMutex.release();
}

bool SdrServer::startWorker()
{
  nWorkers++;
  if (newThread(SdrWorkerThreadName, workerThrBody, this, SdrWorkerPool) == nullptr)
  {
    nWorkers--;
    return false;
  }
  return true;
}

Errno SdrServer::serviceConnection(int sock)
{
  auto *q = new (std::nothrow) QueuedSock{sock, nullptr};
  if (q == nullptr)
    return E_NOMEM;
  queueMutex.acquire();
  if (tail != nullptr)
    tail->next = q;
  else
    head = q;
  tail = q;
  if (nIdle > 0)
    queueCond.signal();
  else if (nWorkers < maxWorkers)
    startWorker();
  queueMutex.release();
  return E_OK;
}

void SdrServer::workerThrBody(void *argP)
{
  static_cast<SdrServer *>(argP)->workerMain();
}

void SdrServer::workerMain()
{
  queueMutex.acquire();
  for (;;)
  {
    if (head != nullptr)
    {
      QueuedSock *q = head;
      head = q->next;
      if (head == nullptr)
        tail = nullptr;
      queueMutex.release();
      struct linger lg = {1, 10};
      setsockopt(q->sock, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      if (takeOverSdrServ)
        handleRpcReq(q->sock);
      else
        sendErrReply(q->sock, SDR_DISABLED);
      shutdown(q->sock, SHUT_RDWR);
      close(q->sock);
      delete q;
      queueMutex.acquire();
      continue;
    }
    if (stopping || nWorkers > 1)
      break;
    nIdle++;
    {
      ExpectedWait idle;
      queueCond.wait(WaitForWork, "idle waiting for work");
    }
    nIdle--;
  }
  nWorkers--;
  if (stopping)
    queueCond.broadcast(E_OK);
  queueMutex.release();
}

void SdrServer::lockServerStateMutex(int mode)
{
  theSdrServer->lockState(mode);
}

void SdrServer::unlockServerStateMutex(int mode)
{
  theSdrServer->unlockState(mode);
}

void SdrServer::lockState(int mode)
{
  stateMutex.acquire();
  if (mode == 0)
  {
    while (writers > 0)
      stateCond.wait(WaitStateLock, "waiting for SDR server state lock");
    readers++;
  }
  else
  {
    LOGASSERT(mode == 1);
    while (readers > 0 || writers > 0)
      stateCond.wait(WaitStateLock, "waiting for SDR server state lock");
    writers++;
  }
  stateMutex.release();
}

void SdrServer::unlockState(int mode)
{
  stateMutex.acquire();
  LOGASSERT(mode == 0 || mode == 1);
  if (mode == 0)
    readers--;
  else
    writers--;
  stateCond.broadcast(E_OK);
  stateMutex.release();
}

void killSdrServDaemon()
{
  if (!takeOverSdrServ || access("/var/brix/gen/bxsdrservPid", F_OK) != 0)
    return;
  char cmd[256];
  snprintf(cmd, sizeof cmd, "%s/bin/bxcommon killSdrServ 2>/dev/null", kovaInstallDir);
  int pid = 0;
  FILE *f = SCN.pipeOpen(cmd, "r", &pid);
  int rc = f != nullptr ? SCN.pipeClose(f, pid) : -1;
  if (rc != 0)
    consprintf(stderr, CatGets(5, 24, "Could not run command %s, err %d\n"), cmd, rc);
}
