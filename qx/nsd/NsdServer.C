// The NSD server: served disks and their states, the request queues,
// the start and stop of its workers, buffers, reopening, membership
// changes, suspension and the dump.  Its I/O is NsdServerIO.C, its
// requests NsdServerRequests.C.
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
#include "qx/classes/basic/idToString.h"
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
using nsdserver::maxBlockSize;
using nsdserver::NsdStealIndex;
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
