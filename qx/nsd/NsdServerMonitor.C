#include "qx/nsd/NsdServerMonitor.h"

#include <stdio.h>
#include <string.h>

#include "qx/classes/basic/IpAddr.h"
#include "qx/nsd/NsdDiskConfig.h"
#include "qx/nsd/NsdServer.h"

NsdBxpmonInfo *NsdServerState::pmonInfo(NsdBxpmonInfo *infoP)
{
  mutex.acquire();
  infoP->allDisksP = &allDisks;
  infoP->mutexP = &mutex;
  infoP->totRequests = totRequests;
  infoP->nsdMemUse = nsdMemUse;
  infoP->highMemUse = highMemUse;
  infoP->curRequests = curRequests;
  infoP->highestReq = highestReq;
  infoP->nServerDisks = nServerDisks;
  infoP->nThreads = nThreads;
  infoP->startedThreads = startedThreads;
  infoP->desiredThreads = desiredThreads;
  infoP->activeThreads = activeThreads;
  infoP->highestActive = highestActive;
  infoP->activeLocalIO = activeLocalIO;
  infoP->activeWaiters = activeWaiters;
  infoP->suspendCount = suspendCount;
  infoP->serverStartedP = &serverStarted;
  mutex.release();
  return infoP;
}

void NsdServerState::eeDiskInfo(const char *name, NsdEeDiskInfo *outP)
{
  mutex.acquire();
  if (serverStarted)
    for (NsdServerDisk *p = allDisks.listNext; p != &allDisks; p = p->listNext)
      if (strcmp(p->config->name, name) == 0)
      {
        outP->status = nsdServerDiskStatusName(p->status);
        outP->ioCount = p->ioCount;
        if (p->disk != nullptr)
          outP->sizeMiB = p->totalSectors() / ((1 << 20) / p->sectorSize());
        if (p->config->nServers > 0)
          outP->primary = p->config->servers[0];
        if (p->config->nServers > 1)
          outP->backup = p->config->servers[1];
        break;
      }
  mutex.release();
}

NsdBxpmonInfo *nsdServerPmonInfo(NsdBxpmonInfo *infoP)
{
  if (infoP == nullptr)
    return nullptr;
  if (theNsdServer == nullptr)
  {
    *infoP = NsdBxpmonInfo();
    return infoP;
  }
  return theNsdServer->pmonInfo(infoP);
}

int eeNsdDiskInfoDump(const char *name, char *bufP, int size)
{
  if (bufP == nullptr || size <= 0)
    return 0;
  NsdEeDiskInfo d;
  if (theNsdServer != nullptr)
    theNsdServer->eeDiskInfo(name, &d);
  char pri[IPADDR_STRLEN], bak[IPADDR_STRLEN];
  return snprintf(bufP, static_cast<size_t>(size),
                  "_nsddisk_ _name_ %s _dstatus_ %s _iocnt_ %d _size_ %d _addrpri_ %s _addrbak_ %s\n", name, d.status,
                  d.ioCount, static_cast<int>(d.sizeMiB), d.primary.tostring(pri), d.backup.tostring(bak));
}
