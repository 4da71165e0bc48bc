// The NSD server: served disks and their states, the request queues and
// workers, buffers, reopening and the moves of the active role, the
// handlers of service 16 and the dump.
#include "qx/nsd/NsdServer.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <vector>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/ServiceRegister.h"
#include "qx/classes/basic/idToString.h"
#include "qx/classes/qxcomm/qxcRecv.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/disk/Disk.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdMsg.h"
#include "qx/nsd/NsdServerLimits.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"

NsdServerState *theNsdServer = nullptr;

namespace {

const MutexName NsdServerMutexName = 147;  // "NsdServerState class mutex"
const CondvarName NsdQueueCondName = 95;   // "NSD queue"
const CondvarName NsdServerCondName = 103; // "NSD server"
const ThreadName NsdWorkerThreadName = 192; // "NSD I/O Worker"
const int IOF_LOCAL_NSD = 0x40;

}  // namespace

void nsdserver::halfSecond() { usleep(500000); }

int nsdserver::clampCfg(int v, int lo, int hi) { return std::min(std::max(v, lo), hi); }

int nsdserver::maxBlockSize()
{
  SharedSeg *s = shSeg();
  int v = s != nullptr ? static_cast<int>(s->maxblocksize) : 0;
  return v > 0 ? v : 1 << 20;
}

int64_t nsdserver::pagePoolBytes() { return PagePoolSize; }

using nsdserver::BtNsdServer;
using nsdserver::clampCfg;
using nsdserver::halfSecond;
using nsdserver::maxBlockSize;
using nsdserver::NsdStealIndex;
using nsdserver::pagePoolBytes;
using nsdserver::W;

const char *nsdServerDiskStatusName(int status)
{
  static const char *const names[] = {"inactive", "opening", "broken", "failed", "moved",
                                      "ready",    "active",  "error",  "deleting"};
  return status >= 0 && status <= 8 ? names[status] : "??";
}

int NsdServerDisk::sectorSize() const { return disk != nullptr ? disk->getSectorSize() : 512; }

int64_t NsdServerDisk::totalSectors() const
{
  if (disk == nullptr)
    return 0;
  return disk->diskSize != DiskSizeUnknown && disk->diskSize > 0 ? disk->diskSize : disk->totalSectors;
}

NsdDiskInfo NsdServerDisk::getDinfo() const
{
  NsdDiskInfo info;
  info.totalSectors = totalSectors();
  info.startPhysicalSector = disk != nullptr ? disk->startPhysicalSector : 0;
  info.sectorSize = sectorSize();
  return info;
}

char *NsdBuffer::data() const { return dataOf(buf); }

void NsdRequest::dump() const
{
  char idText[18], node[64];
  dprintf("    nsdId %s, msg_type %d, from %s, da %d:%lld, nBytes %d, type %s\n", nsdId.toColon(idText),
          header.msg_type, header.sender.tostring(node), diskNum, static_cast<long long>(sector), nBytes,
          BufferTypeToString(bufType));
}

NsdServerState::NsdServerState()
    : mutex(NsdServerMutexName), reqCond(&mutex, NsdQueueCondName), thCond(&mutex, NsdServerCondName),
      allDisks(nullptr)
{
  allDisks.listNext = allDisks.listPrev = &allDisks;
  for (NsdRequest *q : {&reqQueue, &suspQueue, &activeQueue})
    q->next = q->prev = q;
}

NsdServerState::~NsdServerState() = default;

void NsdServerState::enqueue(NsdRequest *headP, NsdRequest *rP)
{
  rP->prev = headP->prev;
  rP->next = headP;
  headP->prev->next = rP;
  headP->prev = rP;
}

void NsdServerState::unlink(NsdRequest *rP)
{
  if (rP->next == nullptr)
    return;
  rP->prev->next = rP->next;
  rP->next->prev = rP->prev;
  rP->next = rP->prev = nullptr;
}

NodeAddr NsdServerState::me(const NsdServerDisk *sdP) const { return sdP->config->thisNode(); }

int NsdServerState::wantedThreads() const
{
  int perDisk = clampCfg(nsdThreadsPerDisk, 1, 128);
  int minT = clampCfg(nsdMinWorkerThreads, 1, 128);
  int maxT = clampCfg(nsdMaxWorkerThreads, 1, 128);
  return std::max(minT, std::min(nServerDisks * perDisk, maxT));
}

// ---- Start and stop

Errno NsdServerState::start()
{
  LOGASSERT(!serverStarted);
  mutex.acquire();
  killRequested = reOpenRequested = reOpenInProgress = nsdJoinComplete = false;
  osdRequests = 0;
  curRequests = highestReq = highestActive = 0;
  totRequests = 0;
  nsdMemUse = highMemUse = 0;
  mutex.release();
  NsdDiskConfig::acquireConfigLock();
  Errno err = E_OK;
  for (NsdDiskConfig *p = NsdDiskConfig::nonatomicGetStartOfList(); p != nullptr && err == E_OK; p = p->nextP)
    err = addServerDisk(p);
  NsdDiskConfig::releaseConfigLock();
  if (err != E_OK)
    return err;
  int size = maxBlockSize();
  for (int i = 0; i < 4; i++)
  {
    auto *b = new (std::nothrow) NsdBuffer;
    if (b != nullptr)
      b->buf = newBuffer(size, BtNsdServer, NsdStealIndex, nullptr, 0, 0);
    if (b == nullptr || b->buf == nullptr)
    {
      delete b;
      return E_NOMEM;
    }
    b->permanent = true;
    b->length = b->buf->getDataLen();
    mutex.acquire();
    b->next = availBufP;
    availBufP = b;
    nsdMemUse += b->length;
    highMemUse = std::max(highMemUse, nsdMemUse);
    mutex.release();
  }
  Thread::changeThreadPoolSize(ThPoolNsdWorkers, clampCfg(nsdMaxWorkerThreads, 1, 128));
  mutex.acquire();
  desiredThreads = wantedThreads();
  int want = desiredThreads;
  mutex.release();
  for (int i = 0; i < want; i++)
  {
    mutex.acquire();
    startedThreads++;
    mutex.release();
    if (newThread(NsdWorkerThreadName, workerBody, this, ThPoolNsdWorkers) == nullptr)
    {
      mutex.acquire();
      startedThreads--;
      mutex.release();
      return E_NOMEM;
    }
  }
  mutex.acquire();
  serverStarted = true;
  mutex.release();
  ClusterConfiguration *cc = myClusterCfg();
  if (cc != nullptr && nsdNodeUp(cc, cc->myAddr))
    nsdJoined();
  return E_OK;
}

void NsdServerState::stop()
{
  mutex.acquire();
  if (!serverStarted)
  {
    mutex.release();
    return;
  }
  killRequested = true;
  reqCond.broadcast(E_OK);
  thCond.broadcast(E_OK);  // reopen waits end at the stop
  while (startedThreads > 0)
    thCond.wait(W(6), "waiting for worker threads to exit");
  activeWaiters++;
  while (activeThreads > 0 || activeLocalIO > 0)
    thCond.wait(W(7), "waiting for local I/O to complete");
  activeWaiters--;
  NsdBuffer *b = availBufP;
  availBufP = nullptr;
  // No worker is left to answer what is still queued: it is answered 19
  // as a request that arrives now is, so that no sender waits for ever.
  std::vector<NsdRequest *> dropped;
  for (NsdRequest *q : {&reqQueue, &suspQueue})
    while (!queueEmpty(q))
    {
      NsdRequest *r = q->next;
      unlink(r);
      curRequests--;
      dropped.push_back(r);
    }
  std::vector<NsdDiskConfig *> served;
  for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
    served.push_back(p->config);
  mutex.release();
  for (NsdRequest *r : dropped)
  {
    if (r->state != 1)
      replyError(r, E_NODEV);
    delete r;
  }
  // The served disks go with the server (their devices closed): a later
  // start adds them from the table again and reopens them.
  for (NsdDiskConfig *c : served)
    removeServerDisk(c);
  while (b != nullptr)
  {
    NsdBuffer *n = b->next;
    mutex.acquire();
    nsdMemUse -= b->length;
    mutex.release();
    delete b->buf;
    delete b;
    b = n;
  }
  mutex.acquire();
  serverStarted = false;
  mutex.release();
}

// ---- Served disks

Errno NsdServerState::addServerDisk(NsdDiskConfig *cfgP)
{
  if (!cfgP->isThisNodeAServer(cfgP->thisNode()))
    return E_OK;
  auto *sdP = new (std::nothrow) NsdServerDisk(cfgP);
  if (sdP == nullptr)
    return E_NOMEM;
  cfgP->clientHold();  // the entry lives as long as the served disk
  mutex.acquire();
  int b = static_cast<int>(cfgP->nsdId.word1() % 10);
  sdP->hashNext = hashTable[b];
  hashTable[b] = sdP;
  sdP->listPrev = allDisks.listPrev;
  sdP->listNext = &allDisks;
  allDisks.listPrev->listNext = sdP;
  allDisks.listPrev = sdP;
  nServerDisks++;
  mutex.release();
  adjustThreads();
  return E_OK;
}

void NsdServerState::removeServerDisk(NsdDiskConfig *cfgP)
{
  mutex.acquire();
  int b = static_cast<int>(cfgP->nsdId.word1() % 10);
  NsdServerDisk **pp = &hashTable[b];
  while (*pp != nullptr && (*pp)->config != cfgP)
    pp = &(*pp)->hashNext;
  NsdServerDisk *sdP = *pp;
  if (sdP == nullptr)
  {
    mutex.release();
    return;
  }
  *pp = sdP->hashNext;
  // Queued requests of the disk are answered 19.
  std::vector<NsdRequest *> dropped;
  for (NsdRequest *q : {&reqQueue, &suspQueue})
    for (NsdRequest *r = q->next; r != q;)
    {
      NsdRequest *n = r->next;
      if (r->nsdId == cfgP->nsdId)
      {
        unlink(r);
        curRequests--;
        dropped.push_back(r);
      }
      r = n;
    }
  if (sdP->holdCount > 0)
  {
    sdP->status = nsdDeleting;
    while (sdP->holdCount > 0)
      thCond.wait(W(12), "waiting to delete server disk");
  }
  sdP->listPrev->listNext = sdP->listNext;
  sdP->listNext->listPrev = sdP->listPrev;
  nServerDisks--;
  mutex.release();
  for (NsdRequest *r : dropped)
  {
    replyError(r, E_NODEV);
    delete r;
  }
  adjustThreads();
  nclose(sdP);
  sdP->config->clientRelease();
  delete sdP;
}

NsdServerDisk *NsdServerState::findServerDiskM(const NsdId &id)
{
  if (!serverStarted)
    return nullptr;
  for (NsdServerDisk *p = hashTable[id.word1() % 10]; p != nullptr; p = p->hashNext)
    if (p->config->nsdId == id)
    {
      p->holdCount++;
      return p;
    }
  return nullptr;
}

NsdServerDisk *NsdServerState::findServerDisk(const NsdId &id)
{
  mutex.acquire();
  NsdServerDisk *p = findServerDiskM(id);
  mutex.release();
  return p;
}

bool NsdServerState::isServed(const NsdId &id)
{
  mutex.acquire();
  bool found = false;
  for (NsdServerDisk *p = hashTable[id.word1() % 10]; p != nullptr && !found; p = p->hashNext)
    found = p->config->nsdId == id;
  mutex.release();
  return found;
}

void NsdServerState::releServerDiskM(NsdServerDisk *sdP)
{
  LOGASSERT(sdP->holdCount > 0);
  if (--sdP->holdCount == 0 && sdP->status == nsdDeleting)
    thCond.broadcast(E_OK);
}

void NsdServerState::releServerDisk(NsdServerDisk *sdP)
{
  mutex.acquire();
  releServerDiskM(sdP);
  mutex.release();
}

void NsdServerState::adjustThreads()
{
  mutex.acquire();
  if (!serverStarted || killRequested)
  {
    mutex.release();
    return;
  }
  desiredThreads = wantedThreads();
  int more = desiredThreads - startedThreads;
  if (more > 0)
  {
    startedThreads += more;
    mutex.release();
    int started = 0;
    for (; started < more; started++)
      if (newThread(NsdWorkerThreadName, workerBody, this, ThPoolNsdWorkers) == nullptr)
        break;
    mutex.acquire();
    if (started < more)
    {
      startedThreads -= more - started;
      desiredThreads = std::max(startedThreads, 1);
    }
  }
  else if (more < 0)
    reqCond.broadcast(E_OK);
  mutex.release();
}

// ---- Opening and closing served disks

Errno NsdServerState::nopen(NsdServerDisk *sdP)
{
  NsdDiskConfig *c = sdP->config;
  if (c->localDevNameP == nullptr)
    return E_NODEV;
  Errno err = E_OK;
  bool isFile = strcmp(c->ldevType, "file") == 0;
  Disk *d = new Disk(c->localDevNameP, isFile ? "file" : "disk", 512, nullptr, -1, &err, 0,
                     static_cast<FT>(c->fenceType));
  if (d == nullptr)
    return E_NOMEM;
  if (err == E_OK)
    err = d->devOpen(nullptr,
                     DOPEN_QUIET | DOPEN_KEEP_DISK | DOPEN_DESC_OR_UNFORMATTED |
                         (c->fenceType == NSD_FT_WEXD ? DOPEN_READ_NSD_DESC : 0),
                     nullptr, nullptr, nullptr);
  int64_t size = 0;
  if (err == E_OK)
    err = d->calcDiskSize(&size);
  if (err != E_OK)
  {
    if (d->isOnline())
      (void)d->devClose(0, err);
    delete d;
    return err;
  }
  d->diskSize = size;
  mutex.acquire();
  d->servedByNsdServer = 1;
  sdP->disk = d;
  sdP->status = nsdReady;
  mutex.release();
  return E_OK;
}

void NsdServerState::nclose(NsdServerDisk *sdP)
{
  Disk *d = sdP->disk;
  sdP->disk = nullptr;
  if (d == nullptr)
    return;
  if (d->isOnline())
    (void)d->devClose(0, E_OK);
  delete d;
}

void NsdServerState::openServerDisks()
{
  mutex.acquire();
  if (!serverStarted)
  {
    mutex.release();
    return;
  }
  for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
    if (p->status == nsdBroken)
      p->status = nsdInactive;
  mutex.release();
  NsdDiskConfig::beginOpen();
  for (;;)
  {
    mutex.acquire();
    NsdServerDisk *sdP = allDisks.listNext;
    while (sdP != &allDisks && sdP->status != nsdInactive)
      sdP = sdP->listNext;
    if (sdP == &allDisks)
    {
      mutex.release();
      break;
    }
    sdP->status = nsdOpening;
    sdP->holdCount++;
    mutex.release();
    NsdDiskConfig *c = sdP->config;
    NodeAddr self = me(sdP);
    if (c->nServers > 1 && c->servers[0] == self && nsdNodeUp(c->clusterP, c->servers[1]))
    {
      rpc_nsdMsgUnfenceServer rec{c->nsdId, self};
      NodeAddr dest = c->servers[1];
      QxcReply rep = {};
      (void)qxcSendVa(c->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgUnfenceServer, 1, &dest, &rep,
                      nullptr, rpc_nsdMsgUnfenceServer::MinLen, &rec, QXC_PL_END);
      qxcFreeReplyData(1, &rep);
    }
    Errno err = c->setLocalDevName(0);
    if (err == E_OK)
      err = nopen(sdP);
    mutex.acquire();
    if (err != E_OK)
      sdP->status = nsdBroken;
    releServerDiskM(sdP);
    mutex.release();
  }
  // Virtual-shared-disk unfencing is not available here (109): such disks
  // stay broken.
  NsdDiskConfig::endOpen();
}

void NsdServerState::reOpenServerDisks(int bits)
{
  mutex.acquire();
  osdRequests |= bits;
  reOpenRequested = true;
  reqCond.signal();
  mutex.release();
}

void NsdServerState::waitForReOpenM()
{
  while (reOpenRequested || reOpenInProgress || !nsdJoinComplete)
  {
    if (killRequested)
      return;
    thCond.wait(W(17), "waiting for open of server disks");
  }
}

void NsdServerState::waitForReOpen()
{
  mutex.acquire();
  waitForReOpenM();
  mutex.release();
}

void NsdServerState::nsdJoined()
{
  mutex.acquire();
  nsdJoinComplete = true;
  thCond.broadcast(E_OK);
  reqCond.broadcast(E_OK);
  mutex.release();
}

void NsdServerState::doReOpen()
{
  if (reOpenInProgress)
    return;
  reOpenInProgress = true;
  while (osdRequests != 0)
  {
    if (osdRequests & OSD_BREAK_FAILED)
    {
      osdRequests &= ~OSD_BREAK_FAILED;
      for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
        if (p->status == nsdFailed || p->status == nsdMoved)
          p->status = nsdBroken;
      continue;
    }
    if (osdRequests & OSD_OPEN)
    {
      osdRequests &= ~OSD_OPEN;
      mutex.release();
      openServerDisks();
      mutex.acquire();
      continue;
    }
    if (osdRequests & OSD_ACTIVATE_PRIMARY)
    {
      osdRequests &= ~OSD_ACTIVATE_PRIMARY;
      for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
        if (p->status == nsdReady && p->config->nServers > 0 && p->config->servers[0] == me(p))
        {
          p->activeServer = me(p);
          p->status = nsdActive;
        }
      continue;
    }
    if (osdRequests & OSD_SETTLE_BACKUP)
    {
      osdRequests &= ~OSD_SETTLE_BACKUP;
      for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
      {
        NsdDiskConfig *c = p->config;
        if (c->nServers < 2 || c->servers[1] != me(p))
          continue;
        bool primaryUp = nsdNodeUp(c->clusterP, c->servers[0]);
        if (p->status == nsdActive && primaryUp)
        {
          p->activeServer = c->servers[0];
          p->status = nsdReady;
        }
        else if (p->status == nsdReady && !primaryUp)
        {
          p->activeServer = me(p);
          p->status = nsdActive;
        }
      }
      continue;
    }
    osdRequests = 0;
  }
  reOpenInProgress = false;
  thCond.broadcast(E_OK);
}

void NsdServerState::activatePrimary()
{
  mutex.acquire();
  for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
  {
    NsdDiskConfig *c = p->config;
    if (c->nServers > 1 && c->servers[1] == me(p) && nsdNodeUp(c->clusterP, c->servers[0]))
    {
      p->activeServer = c->servers[0];
      if (p->status == nsdActive)
        p->status = nsdReady;
    }
  }
  mutex.release();
}

// ---- Membership

void NsdServerState::PurgeServerReq(NodeAddr node)
{
  mutex.acquire();
  for (NsdRequest *q : {&reqQueue, &suspQueue})
    for (NsdRequest *r = q->next; r != q; r = r->next)
      if (r->header.sender == node)
        r->state = 1;
  for (;;)
  {
    bool found = false;
    for (NsdRequest *r = activeQueue.next; r != &activeQueue; r = r->next)
      if (r->header.sender == node)
      {
        r->state = 1;
        found = true;
      }
    if (!found || killRequested)
      break;
    activeWaiters++;
    thCond.wait(W(18), "waiting for NSD active I/O queue to empty");
    activeWaiters--;
  }
  mutex.release();
}

void NsdServerState::doNsdServerTakeover(NodeAddr node)
{
  int bits = 0;
  mutex.acquire();
  for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
  {
    NsdDiskConfig *c = p->config;
    if (c->nServers < 2)
      continue;
    bool a = c->servers[1] == me(p) && c->servers[0] == node;
    bool b = c->servers[0] == me(p) && c->servers[1] == node;
    NsdServerDiskStatus s = p->status;
    if ((a || b) && s == nsdReady)
    {
      p->activeServer = me(p);
      p->status = nsdActive;
    }
    if (a && s == nsdBroken)
      bits |= OSD_OPEN | OSD_SETTLE_BACKUP;
    if (b)
    {
      if (s == nsdError)
        p->status = nsdBroken;
      if (s != nsdActive && s != nsdReady)
        bits |= OSD_BREAK_FAILED | OSD_OPEN | OSD_ACTIVATE_PRIMARY;
    }
  }
  mutex.release();
  if (bits != 0)
    reOpenServerDisks(bits);
}

void NsdServerState::ReturnServerReq(NodeAddr node)
{
  mutex.acquire();
  for (NsdRequest *q : {&reqQueue, &suspQueue})
    for (NsdRequest *r = q->next; r != q; r = r->next)
    {
      NsdServerDisk *p = hashTable[r->nsdId.word1() % 10];
      while (p != nullptr && p->config->nsdId != r->nsdId)
        p = p->hashNext;
      if (p == nullptr || p->config->nServers < 2)
        continue;
      NsdDiskConfig *c = p->config;
      if ((c->servers[0] == node && c->servers[1] == me(p)) || (c->servers[1] == node && c->servers[0] == me(p)))
        r->state = 2;
    }
  mutex.release();
}

void NsdServerState::waitForNsdIO()
{
  mutex.acquire();
  activeWaiters++;
  while (!queueEmpty(&activeQueue))
    thCond.wait(W(16), "waiting for active NSD I/O to finish");
  activeWaiters--;
  mutex.release();
}

// ---- Suspension

void NsdServerState::suspendIO(NsdServerDisk *sdP)
{
  mutex.acquire();
  sdP->suspended++;
  for (NsdRequest *r = reqQueue.next; r != &reqQueue;)
  {
    NsdRequest *n = r->next;
    if (r->nsdId == sdP->config->nsdId)
    {
      unlink(r);
      enqueue(&suspQueue, r);
    }
    r = n;
  }
  while (sdP->ioCount > 0)
    thCond.wait(W(13), "suspendIO waiting for NSD I/O to finish");
  mutex.release();
}

void NsdServerState::resumeIO(NsdServerDisk *sdP)
{
  mutex.acquire();
  if (sdP->suspended > 0)
    sdP->suspended--;
  if (sdP->suspended == 0)
  {
    for (NsdRequest *r = suspQueue.next; r != &suspQueue;)
    {
      NsdRequest *n = r->next;
      if (r->nsdId == sdP->config->nsdId)
      {
        unlink(r);
        enqueue(&reqQueue, r);
        reqCond.signal();
      }
      r = n;
    }
    thCond.broadcast(E_OK);
  }
  mutex.release();
}

// ---- Buffers (mutex held)

NsdBuffer *NsdServerState::getNsdBuff(int size)
{
  if (availBufP != nullptr && availBufP->length >= size)
  {
    NsdBuffer *b = availBufP;
    availBufP = b->next;
    b->next = nullptr;
    return b;
  }
  nsdMemUse += size;
  mutex.release();
  auto *b = new (std::nothrow) NsdBuffer;
  if (b != nullptr)
  {
    b->buf = newBuffer(size, BtNsdServer, NsdStealIndex, nullptr, 0, 0);
    if (b->buf == nullptr)
    {
      delete b;
      b = nullptr;
    }
  }
  mutex.acquire();
  if (b != nullptr)
  {
    b->length = b->buf->getDataLen();
    nsdMemUse += b->length - size;
  }
  else
    nsdMemUse -= size;
  highMemUse = std::max(highMemUse, nsdMemUse);
  return b;
}

void NsdServerState::freeNsdBuff(NsdBuffer *bP)
{
  if (bP->permanent)
  {
    bP->next = availBufP;
    availBufP = bP;
    return;
  }
  nsdMemUse -= bP->length;
  Buffer *buf = bP->buf;
  delete bP;
  mutex.release();
  delete buf;
  mutex.acquire();
}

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

// ---- Handlers

Errno NsdServerState::queueRdwr(RpcContext *rctxP, char *dataP)
{
  if (!serverStarted)
    return E_NODEV;
  rpc_nsdMsgRdwr r;
  if (rpc_nsdMsgRdwr::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &r) != E_OK)
    return E_INVAL;
  if (!r.servable(static_cast<uint32_t>(maxBlockSize())))
    return E_INVAL;
  auto *q = new (std::nothrow) NsdRequest;
  if (q == nullptr)
    return E_NOMEM;
  q->diskNum = r.diskNum;
  q->sector = static_cast<int64_t>(r.sector);
  q->nBytes = static_cast<int32_t>(r.nBytes);
  q->bufType = r.bufType;
  q->tag32 = r.tag32;
  q->tag64 = r.tag64;
  q->header = *rctxP->msgP;
  q->sender = rctxP->sender;
  q->peer = *rctxP->ncP;
  q->cc = rctxP->ccP;
  q->nsdId = r.nsdId;
  mutex.acquire();
  if (!serverStarted || killRequested)
  {
    mutex.release();
    delete q;
    return E_NODEV;
  }
  enqueue(&reqQueue, q);
  curRequests++;
  highestReq = std::max(highestReq, curRequests);
  reqCond.signal();
  mutex.release();
  return E_NSD_REPLY_LATER;
}

Errno NsdServerState::handleGetInfo(RpcContext *rctxP, const NsdId &id)
{
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP == nullptr)
  {
    (void)NsdDiskConfig::reReadConfig();
    sdP = findServerDisk(id);
  }
  if (sdP == nullptr)
    return E_NODEV;
  mutex.acquire();
  if (sdP->status == nsdBroken || sdP->status == nsdFailed)
  {
    mutex.release();
    reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY | (sdP->status == nsdFailed ? OSD_BREAK_FAILED : 0));
    mutex.acquire();
  }
  if (sdP->status != nsdActive)
    waitForReOpenM();
  NsdServerDiskStatus status = sdP->status;
  mutex.release();
  if (status == nsdBroken)
  {
    NodeAddr next = sdP->config->findNextServer();
    if (!next.isReserved() && reqSetActiveServer(sdP, next, nsdMoved) == E_NODEV)
    {
      mutex.acquire();
      sdP->status = nsdFailed;
      mutex.release();
    }
  }
  mutex.acquire();
  status = sdP->status;
  NsdDiskInfo info;
  if (status == nsdActive)
    info = sdP->getDinfo();
  else if (status != nsdMoved && status != nsdReady && status != nsdError)
    printErrMsg(sdP);
  releServerDiskM(sdP);
  mutex.release();
  if (status == nsdActive)
  {
    rpc_nsdReplyGetInfo rec{info};
    qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyGetInfo::MinLen, &rec, QXC_PL_END);
    return E_OK;
  }
  return status == nsdMoved || status == nsdReady || status == nsdError ? E_NSD_NOT_ACTIVE : E_NODEV;
}

Errno NsdServerState::handleIOVerify(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgIOVerify v;
  if (rpc_nsdMsgIOVerify::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &v) != E_OK)
    return E_INVAL;
  NsdServerDisk *sdP = findServerDisk(v.nsdId);
  if (sdP == nullptr)
    return E_INVAL;
  mutex.acquire();
  NsdServerDiskStatus s = sdP->status;
  mutex.release();
  if (s == nsdBroken)
    openServerDisks();
  if (s != nsdReady && s != nsdActive)
    waitForReOpen();
  mutex.acquire();
  s = sdP->status;
  mutex.release();
  Errno err = E_OK;
  if (s != nsdReady && s != nsdActive)
    err = E_NODEV;
  else if (v.nBytes > 0)
  {
    int ss = sdP->sectorSize();
    if (v.nBytes % ss != 0 || v.nBytes > maxBlockSize())
      err = E_INVAL;
    for (int tries = 0; err == E_OK; tries++)
    {
      mutex.acquire();
      activeThreads++;
      highestActive = std::max(highestActive, activeThreads);
      NsdBuffer *bP = getNsdBuff(v.nBytes);
      if (bP == nullptr)
      {
        activeThreads--;
        mutex.release();
        if (tries >= 500)
        {
          err = E_NOMEM;
          break;
        }
        halfSecond();
        continue;
      }
      sdP->ioCount++;
      mutex.release();
      err = sdoIO(sdP, 0, -1, v.sector, v.nBytes / ss, bP->buf, static_cast<int>(BtNsdServer), nullptr, nullptr, 0,
                  IOF_NSD_SERVER, -1, 0);
      mutex.acquire();
      if (sdP->ioCount > 0)
        sdP->ioCount--;
      freeNsdBuff(bP);
      activeThreads--;
      if ((activeThreads == 0 && activeWaiters > 0) || (sdP->ioCount == 0 && sdP->suspended > 0))
        thCond.broadcast(E_OK);
      mutex.release();
      break;
    }
  }
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

// The active role of an NSD moves between its servers only: a sender
// outside its server list, or one naming a node outside it, could take
// the disk away from every client.  A node that is not a server is
// refused with a console line naming it and the NSD.
bool NsdServerState::mayMoveActiveServer(const NsdServerDisk *sdP, NodeAddr sender, NodeAddr newActive) const
{
  const NsdDiskConfig *cfg = sdP->config;
  if (sender != cfg->thisNode() && cfg->isThisNodeAServer(sender) && cfg->isThisNodeAServer(newActive))
    return true;
  char from[64], to[64];
  consprintf(stdout, "NSD %s: %s asked to make %s its active server and was refused: only its other server may\n",
             cfg->name, sender.tostring(from), newActive.tostring(to));
  return false;
}

Errno NsdServerState::handleStartServer(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgStartServer m;
  if (rpc_nsdMsgStartServer::cnvmsg(dataP, static_cast<int>(rctxP->msgP->msg_len), rctxP->ncP, &m) != E_OK)
    return E_INVAL;
  m.serverNode = nsdFixClusterIdx(m.serverNode, rctxP->ncP);
  NsdServerDisk *sdP = findServerDisk(m.nsdId);
  if (sdP == nullptr)
    return E_INVAL;
  waitForReOpen();
  mutex.acquire();
  NsdServerDiskStatus s = sdP->status;
  NodeAddr active = sdP->activeServer;
  mutex.release();
  NodeAddr self = me(sdP);
  if (s == nsdBroken)
  {
    reOpenServerDisks(OSD_OPEN | OSD_ACTIVATE_PRIMARY);
    waitForReOpen();
    mutex.acquire();
    s = sdP->status;
    active = sdP->activeServer;
    mutex.release();
  }
  Errno err = E_OK;
  if (s == nsdActive)
    err = m.serverNode == self ? E_OK : E_NODEV;
  else if (s == nsdReady && !mayMoveActiveServer(sdP, rctxP->msgP->sender, m.serverNode))
    err = E_INVAL;
  else if (s == nsdReady)
  {
    if (!active.isReserved() && active != rctxP->msgP->sender && m.serverNode == self)
    {
      QxcReply rep = {};
      (void)qxcSendVa(sdP->config->clusterP, QXC_SVC(NSD_SERVICE, NSD_VERSION), nsdMsgStopServer, 1, &active,
                      &rep, nullptr, NSD_ID_LEN, m.nsdId.b, QXC_PL_END);
      qxcFreeReplyData(1, &rep);
    }
    mutex.acquire();
    if (m.serverNode == self)
    {
      sdP->activeServer = self;
      sdP->status = nsdActive;
    }
    else if (nsdNodeUp(sdP->config->clusterP, m.serverNode))
      sdP->activeServer = m.serverNode;
    else
      err = E_NODE_FAILED;
    mutex.release();
  }
  else
    err = E_NODEV;
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleStopServer(RpcContext *rctxP, const NsdId &id)
{
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP == nullptr)
    return E_INVAL;
  // Only the NSD's other server takes the active role over.
  NodeAddr sender = rctxP->msgP->sender;
  if (!mayMoveActiveServer(sdP, sender, sender))
  {
    releServerDisk(sdP);
    return E_INVAL;
  }
  waitForReOpen();
  mutex.acquire();
  bool active = sdP->status == nsdActive;
  mutex.release();
  Errno err = E_OK;
  if (!active)
    err = E_NSD_NOT_ACTIVE;
  else
  {
    suspendIO(sdP);
    ReturnServerReq(sender);
    mutex.acquire();
    if (nsdNodeUp(sdP->config->clusterP, sender))
    {
      sdP->activeServer = sender;
      sdP->status = nsdReady;
    }
    else
      err = E_NODE_FAILED;
    mutex.release();
    resumeIO(sdP);
  }
  releServerDisk(sdP);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleQueryServer(RpcContext *rctxP, const NsdId &id)
{
  NodeAddr answer;
  NsdServerDisk *sdP = findServerDisk(id);
  if (sdP != nullptr)
  {
    waitForReOpen();
    mutex.acquire();
    answer = sdP->activeServer;
    NsdServerDiskStatus s = sdP->status;
    mutex.release();
    if (s == nsdMoved || s == nsdError)
    {
      NodeAddr cand = answer.isReserved() ? sdP->config->findNextServer() : answer;
      if (!cand.isReserved() && reqSetActiveServer(sdP, cand, s) != E_OK)
        answer = NodeAddr();
      else if (!cand.isReserved())
        answer = cand;
    }
    releServerDisk(sdP);
  }
  rpc_nsdReplyQueryServer rec{answer};
  qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyQueryServer::MinLen, &rec, QXC_PL_END);
  return E_OK;
}

Errno NsdServerState::handleFence(RpcContext *rctxP, char *dataP)
{
  rpc_nsdMsgFence f(dataP, static_cast<int>(rctxP->msgP->msg_len));
  if (f.cnvmsg(rctxP->ncP) != E_OK)
    return E_INVAL;
  std::vector<Errno> results(static_cast<size_t>(f.nNsdIds()), E_OK);
  bool anyDisk = false;
  NsdDiskConfig::beginOpen();
  for (size_t i = 0; i < results.size(); i++)
  {
    NsdId id = f.nsdId(static_cast<int>(i));
    NsdServerDisk *sdP = id.isZero() ? nullptr : findServerDisk(id);
    if (sdP == nullptr || strcmp(sdP->config->ldevType, "wexd") != 0)
    {
      results[i] = E_NODEV;
      if (sdP != nullptr)
        releServerDisk(sdP);
      continue;
    }
    mutex.acquire();
    if (sdP->status != nsdActive)
      waitForReOpenM();
    NsdServerDiskStatus s = sdP->status;
    mutex.release();
    if (s == nsdMoved || s == nsdError)
      results[i] = E_NSD_NOT_ACTIVE;
    else if (s == nsdBroken && sdP->config->setLocalDevName(0) != E_OK)
      results[i] = E_NODEV;
    else if (s == nsdReady || s == nsdActive || s == nsdBroken)
      anyDisk = true;
    else
      results[i] = E_NODEV;
    releServerDisk(sdP);
  }
  NsdDiskConfig::endOpen();
  // The virtual-shared-disk fence does not exist on this platform.
  if (anyDisk)
    std::fill(results.begin(), results.end(), E_NSD_WEXD_FENCE);
  std::vector<char> rep;
  rpc_nsdReplyFence::build(results, &rep);
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(rep.size()), rep.data(), QXC_PL_END);
  return E_OK;
}

// ---- Dump

void NsdServerState::nsdServerDump()
{
  mutex.acquire();
  if (!serverStarted)
  {
    mutex.release();
    return;
  }
  dprintf("\nWorker threads: running %d, started %d, desired %d, active %d, highest %d\n", nThreads,
          startedThreads, desiredThreads, activeThreads, highestActive);
  dprintf("Requests: pending %d, highest pending %d, total processed %lld\n", curRequests, highestReq,
          static_cast<long long>(totRequests));
  dprintf("Buffer use: current %d, highest %d\n", static_cast<int>(nsdMemUse), static_cast<int>(highMemUse));
  dprintf("Server state: suspendCount %d, killRequested %d, activeLocalIO %d\n", suspendCount, killRequested ? 1 : 0,
          activeLocalIO);
  dprintf("  reOpenRequested %d, reOpenInProgress %d, nsdJoinComplete %d, osdRequests 0x%x\n",
          reOpenRequested ? 1 : 0, reOpenInProgress ? 1 : 0, nsdJoinComplete ? 1 : 0, osdRequests);
  const struct
  {
    NsdRequest *q;
    const char *title;
  } queues[] = {{&reqQueue, "\nPending requests:\n"},
                {&suspQueue, "\nSuspended requests:\n"},
                {&activeQueue, "\nActive requests:\n"}};
  for (const auto &q : queues)
    if (!queueEmpty(q.q))
    {
      dprintf("%s", q.title);
      for (NsdRequest *r = q.q->next; r != q.q; r = r->next)
        r->dump();
    }
  if (allDisks.listNext != &allDisks)
  {
    dprintf("\nServer disks:\n\n  Disk name   NsdId              Status    Hold I/O\n"
            "  ----------  -----------------  --------  ---- ---\n");
    char idText[18];
    for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
      dprintf("  %-11s %-18s %-9s %-4d %-3d\n", p->config->name, p->config->nsdId.toColon(idText),
              nsdServerDiskStatusName(p->status), p->holdCount, p->ioCount);
    for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
      if (p->disk != nullptr)
      {
        dprintf("\nNSD %s:", p->config->name);
        p->disk->display();
      }
  }
  dprintf("\n");
  mutex.release();
}

void NsdServerState::nsdStatsReset()
{
  mutex.acquire();
  if (serverStarted)
    for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
      if (p->disk != nullptr)
        p->disk->resetStats();
  mutex.release();
}

void nsdStatsReset()
{
  if (theNsdServer != nullptr)
    theNsdServer->nsdStatsReset();
}

// ---- Service 16

namespace {

Errno nsdMsgHandler(RpcContext *rctxP, char *dataP)
{
  if (rctxP->ccP != myClusterCfg())
    return E_NSD_FOREIGN;
  NsdServerState *s = theNsdServer;
  int type = rctxP->msgP->msg_type;
  if (s == nullptr)
    return E_NODEV;
  int len = static_cast<int>(rctxP->msgP->msg_len);
  NsdId id;
  switch (type)
  {
    case nsdMsgRead:
    case nsdMsgWrite:
      return s->queueRdwr(rctxP, dataP);
    case nsdMsgGetInfo:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->isStarted() ? s->handleGetInfo(rctxP, id) : E_NODEV;
    case nsdMsgFence:
      return s->handleFence(rctxP, dataP);
    default:
      return E_INVAL;
  }
}

Errno nsdHndlCntlMsg(RpcContext *rctxP, char *dataP)
{
  if (rctxP->ccP != myClusterCfg())
    return E_NSD_FOREIGN;
  NsdServerState *s = theNsdServer;
  int type = rctxP->msgP->msg_type;
  int len = static_cast<int>(rctxP->msgP->msg_len);
  NsdId id;
  if (type < nsdMsgIOVerify || type > nsdMsgUnfenceServer)
    return E_INVAL;
  if (type == nsdMsgUnfenceServer)
  {
    rpc_nsdMsgUnfenceServer m;
    if (rpc_nsdMsgUnfenceServer::cnvmsg(dataP, len, rctxP->ncP, &m) != E_OK)
      return E_INVAL;
    qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
    return E_OK;
  }
  if (s == nullptr || !s->isStarted())
  {
    if (type == nsdMsgQueryServer)
    {
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      rpc_nsdReplyQueryServer rec{NodeAddr()};
      qxcSendReplyVa(rctxP, nullptr, rpc_nsdReplyQueryServer::MinLen, &rec, QXC_PL_END);
      return E_OK;
    }
    return type == nsdMsgIOVerify || type == nsdMsgStartServer || type == nsdMsgStopServer ? E_INVAL : E_NODEV;
  }
  switch (type)
  {
    case nsdMsgIOVerify:
      return s->handleIOVerify(rctxP, dataP);
    case nsdMsgStartServer:
      return s->handleStartServer(rctxP, dataP);
    case nsdMsgStopServer:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->handleStopServer(rctxP, id);
    default:
      if (!nsdTakeId(dataP, len, &id))
        return E_INVAL;
      return s->handleQueryServer(rctxP, id);
  }
}

const QxcMsgDesc msgHandlers[nsdMsgTypeCount] = {
  {nsdMsgHandler, "nsdMsgRead", QXC_HANDLE_DIRECTLY},
  {nsdMsgHandler, "nsdMsgWrite", QXC_HANDLE_DIRECTLY},
  {nsdMsgHandler, "nsdMsgGetInfo", 0},
  {nsdHndlCntlMsg, "nsdMsgIOVerify", 0},
  {nsdHndlCntlMsg, "nsdMsgStartServer", 0},
  {nsdHndlCntlMsg, "nsdMsgStopServer", 0},
  {nsdHndlCntlMsg, "nsdMsgQueryServer", 0},
  {nsdHndlCntlMsg, "nsdMsgUnfenceServer", 0},
  {nsdMsgHandler, "nsdMsgFence", 0},
};

bool serverStartedCall() { return isNsdServerStarted(); }
Errno addCall(NsdDiskConfig *e) { return theNsdServer != nullptr ? theNsdServer->addServerDisk(e) : E_OK; }
void removeCall(NsdDiskConfig *e)
{
  if (theNsdServer != nullptr)
    theNsdServer->removeServerDisk(e);
}
Errno startCall() { return nsdServerStart(); }
void reopenCall(int bits)
{
  if (theNsdServer != nullptr && theNsdServer->isStarted())
    theNsdServer->reOpenServerDisks(bits);
}

}  // namespace

Errno nsdServerInit()
{
  if (theNsdServer == nullptr)
  {
    theNsdServer = new (std::nothrow) NsdServerState;
    if (theNsdServer == nullptr)
      return E_NOMEM;
  }
  nsdServerCalls = {serverStartedCall, addCall, removeCall, startCall, reopenCall};
  return qxcRegisterService(NSD_SERVICE, NSD_VERSION, nsdMsgTypeCount, msgHandlers);
}

Errno nsdServerStart() { return theNsdServer != nullptr ? theNsdServer->start() : E_NODEV; }

void nsdServerStop()
{
  if (theNsdServer != nullptr)
    theNsdServer->stop();
}

bool isNsdServerStarted() { return theNsdServer != nullptr && theNsdServer->isStarted(); }
