// The traversal's worker side, its watcher, node failures, reports,
// progress and dump, until their own files come: each answers "not
// supported" or does nothing.  (Removed by the change that brings them.)
#include "qx/fs/pit/PitManager.h"
#include "qx/fs/pit/PitService.h"

Errno PitManager::newWorkerThread(bool)
{
  return KovaNotSupported();
}

void PitManager::signalNewWorkerHasStarted() {}

void PitManager::awaitWorkers() {}

Errno PitManager::pitWorker()
{
  mutex.acquire();
  nWorkThreads--;
  mutex.release();
  return KovaNotSupported();
}

Errno PitManager::doWork(Buffer *, PitWorkItem *, ErrorDetails *)
{
  return KovaNotSupported();
}

Errno PitManager::startWatcher()
{
  return E_OK;
}

void PitManager::stopWatcher() {}

void PitManager::handleNodeFailurePhase3() {}

void PitManager::handleIOErrors(RpcContext *, char *, int, int) {}

void PitManager::printPercentage(bool) {}

void PitManager::display() {}

Errno PIT_ReportIOErrorMH(RpcContext *, char *)
{
  return KovaNotSupported();
}

void PitWorkerThreadBody(void *) {}

void pitInitHooks() {}
