// The NSD server's I/O: the worker threads and the requests they run,
// the errors of a served disk and the moves of its active role they
// cause, and the I/O of this node's own client.
#include "qx/nsd/NsdServer.h"

#include <string.h>

#include <algorithm>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdServerLimits.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Thread.h"

namespace {

const int IOF_LOCAL_NSD = 0x40;

}  // namespace

using nsdserver::clampCfg;
using nsdserver::halfSecond;
using nsdserver::pagePoolBytes;
using nsdserver::W;

// ---- Workers

void NsdServerState::workerBody(void *arg) { static_cast<NsdServerState *>(arg)->workerLoop(); }

void NsdServerState::workerLoop()
{
  mutex.acquire();
  nThreads++;
  for (;;)
  {
    for (;;)
    {
      if (reOpenRequested || killRequested || nThreads > desiredThreads)
        break;
      bool noMem = availBufP == nullptr &&
                   nsdMemUse >= (pagePoolBytes() / 100) * clampCfg(nsdBufSpace, 10, 70);
      if (!queueEmpty(&reqQueue) && nsdJoinComplete && !noMem)
        break;
      ExpectedWait idle;
      reqCond.wait(W(10), "waiting for work");
    }
    if (killRequested)
      break;
    if (reOpenRequested)
    {
      reOpenRequested = false;
      doReOpen();
      continue;
    }
    if (nThreads > desiredThreads)
      break;
    activeThreads++;
    highestActive = std::max(highestActive, activeThreads);
    NsdBuffer *bP = getNsdBuff(reqQueue.next != &reqQueue ? reqQueue.next->nBytes : 0);
    if (bP == nullptr)
    {
      activeThreads--;
      mutex.release();
      halfSecond();
      mutex.acquire();
      continue;
    }
    NsdRequest *r = reqQueue.next;
    while (r != &reqQueue && !killRequested && !reOpenRequested)
    {
      if (r->nBytes > bP->length)
      {
        r = r->next;
        continue;
      }
      unlink(r);
      curRequests--;
      totRequests++;
      if (processRequest(r, bP))
        delete r;
      r = reqQueue.next;
    }
    freeNsdBuff(bP);
    activeThreads--;
    if (activeThreads == 0 && activeWaiters > 0)
      thCond.broadcast(E_OK);
  }
  nThreads--;
  startedThreads--;
  if (startedThreads == 0)
    thCond.broadcast(E_OK);
  mutex.release();
}

void NsdServerState::replyError(NsdRequest *rP, Errno err)
{
  RpcContext ctx = {&rP->header, rP->sender, &rP->peer, rP->cc, 0};
  qxcErrorReply(&ctx, err, 0);
}

void NsdServerState::reqDone(NsdServerDisk *sdP, NsdRequest *rP)
{
  bool purged = rP->state == 1;
  unlink(rP);
  if (sdP->ioCount > 0)
    sdP->ioCount--;
  if (((purged || queueEmpty(&activeQueue)) && activeWaiters > 0) || (sdP->ioCount == 0 && sdP->suspended > 0))
    thCond.broadcast(E_OK);
}

Errno NsdServerState::sdoIO(NsdServerDisk *sdP, int op, int diskNum, int64_t sector, int nSectors, Buffer *bufP,
                            int bufType, char *dataP, cxiXmem_t *xmemP, int bufOffset, int ioFlags, int tag32,
                            int64_t tag64)
{
  // Nothing outside the served device.
  int64_t total = sdP->totalSectors();
  if (sector < 0 || nSectors <= 0 || total <= 0 || sector > total - nSectors)
    return E_INVAL;
  return sdP->disk->doIO(op == 0 ? DiskRead : DiskWrite, diskNum, sector, nSectors, bufP, bufType, dataP, xmemP,
                         bufOffset, ioFlags, 0, op == 0 ? 1 : 0, tag32, tag64);
}

bool NsdServerState::processRequest(NsdRequest *rP, NsdBuffer *bP)
{
  NsdServerDisk *sdP = findServerDiskM(rP->nsdId);
  if (sdP == nullptr)
  {
    mutex.release();
    replyError(rP, E_NODEV);
    mutex.acquire();
    return true;
  }
  if (sdP->suspended > 0)
  {
    enqueue(&suspQueue, rP);
    curRequests++;
    releServerDiskM(sdP);
    return false;
  }
  if (sdP->status != nsdActive)
    waitForReOpenM();
  sdP->ioCount++;
  enqueue(&activeQueue, rP);
  NsdServerDiskStatus status = sdP->status;
  mutex.release();

  Errno err = E_OK;
  bool replied = false;
  bool done = false;  // left the active queue
  if (status == nsdBroken)
  {
    NodeAddr next = sdP->config->findNextServer();
    if (!next.isReserved() && reqSetActiveServer(sdP, next, nsdMoved) == E_NODEV)
    {
      mutex.acquire();
      sdP->status = nsdFailed;
      mutex.release();
    }
    // A disk moved to the next server sends the client there (311).
    mutex.acquire();
    status = sdP->status;
    mutex.release();
  }
  if (status == nsdActive && rP->state == 0)
  {
    int ss = sdP->sectorSize();
    int type = rP->header.msg_type;
    bool diskIO = false;
    if (rP->nBytes <= 0 || rP->nBytes % ss != 0 || rP->nBytes > bP->length)
      err = E_INVAL;
    else if (type == nsdMsgWrite)
    {
      err = qxcGetData(rP->cc, &rP->header, rP->nBytes, bP->data());
      diskIO = err == E_OK;
      if (diskIO)
        err = sdoIO(sdP, 1, rP->diskNum, rP->sector, rP->nBytes / ss, bP->buf, rP->bufType, nullptr, nullptr, 0,
                    IOF_NSD_SERVER, rP->tag32, rP->tag64);
    }
    else if (type == nsdMsgRead)
    {
      diskIO = true;
      err = sdoIO(sdP, 0, rP->diskNum, rP->sector, rP->nBytes / ss, bP->buf, rP->bufType, nullptr, nullptr, 0,
                  IOF_NSD_SERVER, rP->tag32, rP->tag64);
    }
    else
      err = E_INVAL;
    if (diskIO && (err == E_IO || (err == E_NODEV && strcmp(sdP->config->ldevType, "wexd") == 0)))
    {
      // The request's own I/O is over: the recovery suspends the disk's
      // I/O and waits for its count to drain, this request included.
      mutex.acquire();
      reqDone(sdP, rP);
      mutex.release();
      done = true;
      err = ioErrorRecovery(sdP, err, rP->sector, rP->nBytes / ss);
    }
    if (err == E_OK)
    {
      RpcContext ctx = {&rP->header, rP->sender, &rP->peer, rP->cc, 0};
      if (type == nsdMsgWrite)
        qxcSendReplyVa(&ctx, nullptr, QXC_PL_END);
      else
        qxcSendReplyVa(&ctx, nullptr, rP->nBytes, bP->data(), QXC_PL_END);
      replied = true;
    }
  }
  else if (status == nsdActive && rP->state == 2)
    err = E_NSD_NOT_ACTIVE;
  else if (status == nsdActive)
    replied = true;  // purged: no I/O, no reply
  else
    err = (status == nsdReady || status == nsdError || status == nsdMoved) ? E_NSD_NOT_ACTIVE : E_NODEV;
  if (!replied && err == E_OK)
    err = E_NODEV;
  if (!replied)
    replyError(rP, err);
  mutex.acquire();
  if (!done)
    reqDone(sdP, rP);
  releServerDiskM(sdP);
  return true;
}

// ---- Moving the active role

Errno NsdServerState::reqSetActiveServer(NsdServerDisk *sdP, NodeAddr node, NsdServerDiskStatus status)
{
  rpc_nsdMsgStartServer rec{sdP->config->nsdId, node};
  QxcReply rep = {};
  NodeAddr dest = node;
  (void)qxcSendVa(sdP->config->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgStartServer, 1, &dest, &rep,
                  nullptr, rpc_nsdMsgStartServer::MinLen, &rec, QXC_PL_END);
  Errno err = rep.status == QxcReply::success ? E_OK : (rep.err != E_OK ? rep.err : E_IO);
  qxcFreeReplyData(1, &rep);
  if (err == E_OK)
  {
    mutex.acquire();
    sdP->status = status;
    sdP->activeServer = node;
    mutex.release();
  }
  return err;
}

Errno NsdServerState::verifyIO(NsdServerDisk *sdP, NodeAddr node, int64_t sector, int nBytes)
{
  if (nBytes < 1)
    return E_OK;
  rpc_nsdMsgIOVerify rec{sdP->config->nsdId, sector, nBytes};
  QxcReply rep = {};
  NodeAddr dest = node;
  (void)qxcSendVa(sdP->config->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgIOVerify, 1, &dest, &rep,
                  nullptr, rpc_nsdMsgIOVerify::MinLen, &rec, QXC_PL_END);
  Errno err = rep.status == QxcReply::success ? E_OK : (rep.err != E_OK ? rep.err : E_IO);
  qxcFreeReplyData(1, &rep);
  return err;
}

Errno NsdServerState::ioErrorRecovery(NsdServerDisk *sdP, Errno err, int64_t sector, int nSectors)
{
  NodeAddr next = sdP->config->findNextServer();
  if (next.isReserved())
    return err;
  suspendNsdRecovery(sdP);
  mutex.acquire();
  bool active = sdP->status == nsdActive;
  mutex.release();
  Errno result = err;
  if (!active)
    result = E_NSD_NOT_ACTIVE;
  else if (verifyIO(sdP, next, sector, nSectors * sdP->sectorSize()) == E_OK &&
           reqSetActiveServer(sdP, next, nsdError) == E_OK)
    result = E_NSD_NOT_ACTIVE;
  resumeNsdRecovery(sdP);
  return result;
}

void NsdServerState::suspendNsdRecovery(NsdServerDisk *sdP)
{
  suspendIO(sdP);
  mutex.acquire();
  while (sdP->recovering)
    thCond.wait(W(14), "waiting for E_IO recovery to complete");
  sdP->recovering = true;
  mutex.release();
}

void NsdServerState::resumeNsdRecovery(NsdServerDisk *sdP)
{
  mutex.acquire();
  sdP->recovering = false;
  thCond.broadcast(E_OK);
  mutex.release();
  resumeIO(sdP);
}

void NsdServerState::printErrMsg(NsdServerDisk *sdP)
{
  if (sdP->errMsgCount++ % 10 == 0)
    consprintf(stderr, CatGets(46, 2, "I/O to NSD disk, %s, fails. No such NSD locally found.\n"),
               sdP->config->name);
}

// ---- Local I/O for this node's own client

Errno NsdServerState::nsdLocalIO(const NsdId &id, int op, int diskNum, int64_t sector, int nBytes, Buffer *bufP,
                                 char *dataP, cxiXmem_t *xmemP, int bufOffset, int tag32, int64_t tag64)
{
  mutex.acquire();
  NsdServerDisk *sdP = findServerDiskM(id);
  if (sdP == nullptr)
  {
    mutex.release();
    return E_NODEV;
  }
  if (sdP->status != nsdActive)
    waitForReOpenM();
  while (sdP->suspended > 0 && !killRequested)
    thCond.wait(W(8), "waiting for resume NSD I/O");
  NsdServerDiskStatus status = sdP->status;
  Errno err = E_OK;
  if (status == nsdBroken)
  {
    mutex.release();
    NodeAddr next = sdP->config->findNextServer();
    if (!next.isReserved() && reqSetActiveServer(sdP, next, nsdMoved) == E_NODEV)
    {
      mutex.acquire();
      sdP->status = nsdFailed;
      mutex.release();
    }
    mutex.acquire();
    err = E_NSD_NOT_ACTIVE;
  }
  else if (status == nsdActive)
  {
    int ss = sdP->sectorSize();
    if (killRequested)
      err = E_DAEMON_DEATH;
    else if (nBytes <= 0 || nBytes % ss != 0)
      err = E_INVAL;
    else
    {
      activeLocalIO++;
      sdP->ioCount++;
      mutex.release();
      err = sdoIO(sdP, op, diskNum, sector, nBytes / ss, bufP, bufP != nullptr ? static_cast<int>(bufP->getBufferType()) : 6,
                  dataP, xmemP, bufOffset, IOF_LOCAL_NSD, tag32, tag64);
      mutex.acquire();
      activeLocalIO--;
      if (sdP->ioCount > 0)
        sdP->ioCount--;
      if ((activeLocalIO == 0 && activeWaiters > 0) || (sdP->ioCount == 0 && sdP->suspended > 0))
        thCond.broadcast(E_OK);
    }
  }
  else
    err = (status == nsdReady || status == nsdError || status == nsdMoved) ? E_NSD_NOT_ACTIVE : E_NODEV;
  mutex.release();
  if (err == 5 || (err == E_NODEV && strcmp(sdP->config->ldevType, "wexd") == 0))
    err = ioErrorRecovery(sdP, err, sector, nBytes / sdP->sectorSize());
  releServerDisk(sdP);
  return err;
}
