// The NSD table: loading from the configuration program, merging reloads
// and other clusters' records, lookups, server choice and the dumps.
#include "qx/nsd/NsdDiskConfig.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/nsd/LocalDisk.h"
#include "qx/nsd/NsdPackedRecord.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/synch.h"

NsdDiskConfig *NsdDiskConfig::nsdTabHeadP = nullptr;
bool NsdDiskConfig::configLocked = false;
bool NsdDiskConfig::startingServer = false;
LocalDisk *NsdDiskConfig::ldisksP = nullptr;
bool NsdDiskConfig::ldisksValid = false;
int NsdDiskConfig::nBegin = 0;

StaticThMutex nsdConfigMutex;
StaticThCond nsdConfigCond;

namespace {

bool serverNotStarted() { return false; }
Errno addServerDiskNone(NsdDiskConfig *) { return E_OK; }
void removeServerDiskNone(NsdDiskConfig *) {}
Errno serverStartNone() { return 19; }
void reOpenNone(int) {}

const MutexName NsdConfigMutexName = 153;  // "NSD config mutex"
const CondvarName NsdConfigCondName = 100; // "NSD config"
const int WaitNsdConfigLock = 46 * 1024 + 1;
const int WaitNsdServerInit = 46 * 1024 + 2;

// One field of a configuration line: blanks skipped, up to the next
// colon, tab or newline.  An empty field is allowed.
char *nextField(char **pp)
{
  char *p = *pp;
  while (*p == ' ')
    p++;
  char *start = p;
  while (*p != '\0' && *p != ':' && *p != '\t' && *p != '\n')
    p++;
  if (*p != '\0')
    *p++ = '\0';
  *pp = p;
  return start;
}

bool sameServers(const NsdDiskConfig *a, const NsdDiskConfig *b)
{
  if (a->nServers != b->nServers)
    return false;
  for (int i = 0; i < a->nServers; i++)
    if (a->servers[i] != b->servers[i])
      return false;
  return true;
}

}  // namespace

bool nsdNodeUp(ClusterConfiguration *ccP, NodeAddr a)
{
  return ccP != nullptr && !a.isReserved() && ccP->getNodeStatus(a) == NodeInfo::nodeUp;
}

NsdServerCalls nsdServerCalls = {serverNotStarted, addServerDiskNone, removeServerDiskNone, serverStartNone,
                                 reOpenNone};

NsdDiskConfig::NsdDiskConfig(const char *nameP, const NsdId &id, ClusterConfiguration *ccP,
                             const char *serverText, const char *devType, Errno *errP)
    : nsdId(id), clusterP(ccP)
{
  *errP = E_OK;
  if (nameP == nullptr || nameP[0] == '\0' || strlen(nameP) > NSD_MAX_NAME)
  {
    *errP = E_INVAL;
    return;
  }
  name = strdup(nameP);
  if (name == nullptr)
  {
    *errP = E_NOMEM;
    return;
  }
  // Up to two servers; a third is ignored.
  char text[1025];
  snprintf(text, sizeof text, "%s", serverText != nullptr ? serverText : "");
  char *p = text;
  while (nServers < 2)
  {
    char *tok = nextField(&p);
    if (tok[0] == '\0')
      break;
    NodeAddr a;
    Errno err = a.parse(ccP, tok);
    if (err != E_OK)
    {
      *errP = err;
      return;
    }
    servers[nServers++] = a;
  }
  const char *t = devType != nullptr ? devType : "";
  snprintf(ldevType, sizeof ldevType, "%s", t);
  fenceType = (strcmp(ldevType, "wexd") == 0 && ccP == myClusterCfg()) ? NSD_FT_WEXD : NSD_FT_DLEASE;
}

NsdDiskConfig::~NsdDiskConfig()
{
  free(name);
  free(localDevNameP);
}

void NsdDiskConfig::classInit()
{
  nsdConfigMutex.init(NsdConfigMutexName);
  nsdConfigCond.init(&nsdConfigMutex, NsdConfigCondName);
  nsdTabHeadP = nullptr;
  configLocked = false;
  startingServer = false;
  ldisksP = nullptr;
  ldisksValid = false;
  nBegin = 0;
}

void NsdDiskConfig::classTerm()
{
  acquireConfigLock();
  NsdDiskConfig *p = nsdTabHeadP;
  nsdTabHeadP = nullptr;
  while (p != nullptr)
  {
    NsdDiskConfig *next = p->nextP;
    dropEntry(p);
    p = next;
  }
  releaseConfigLock();
}

void NsdDiskConfig::acquireConfigLock()
{
  nsdConfigMutex.acquire();
  while (configLocked)
    nsdConfigCond.wait(WaitNsdConfigLock, "Waiting for access to NSD configuration");
  configLocked = true;
  nsdConfigMutex.release();
}

void NsdDiskConfig::releaseConfigLock()
{
  nsdConfigMutex.acquire();
  LOGASSERT(configLocked);
  configLocked = false;
  nsdConfigCond.broadcast(E_OK);
  nsdConfigMutex.release();
}

void NsdDiskConfig::freeList(NsdDiskConfig *listP)
{
  while (listP != nullptr)
  {
    NsdDiskConfig *next = listP->nextP;
    delete listP;
    listP = next;
  }
}

void NsdDiskConfig::dropEntry(NsdDiskConfig *eP)
{
  nsdConfigMutex.acquire();
  eP->unlinked = true;
  eP->nextP = nullptr;
  bool held = eP->clientCount > 0;
  nsdConfigMutex.release();
  if (!held)
    delete eP;
}

void NsdDiskConfig::clientHold()
{
  nsdConfigMutex.acquire();
  clientCount++;
  nsdConfigMutex.release();
}

void NsdDiskConfig::clientRelease()
{
  nsdConfigMutex.acquire();
  LOGASSERT(clientCount > 0);
  bool last = --clientCount == 0 && unlinked;
  nsdConfigMutex.release();
  if (last)
    delete this;
}

Errno NsdDiskConfig::loadConfig(NsdDiskConfig **listPP)
{
  *listPP = nullptr;
  char cmd[300];
  snprintf(cmd, sizeof cmd, "%s/bin/bxcommon getNsdData", kovaInstallDir);
  int pid = 0;
  FILE *fp = SCN.pipeOpen(cmd, "r", &pid);
  if (fp == nullptr)
  {
    int e = errno;
    return e != 0 ? KovaErrno(e) : E_NOENT;
  }
  Errno err = E_OK;
  NsdDiskConfig *head = nullptr, **tailPP = &head;
  char line[1025];
  while (fgets(line, sizeof line, fp) != nullptr)
  {
    // The rest of an overlong line is no line of its own.
    if (strchr(line, '\n') == nullptr && !feof(fp))
    {
      int c;
      while ((c = fgetc(fp)) != EOF && c != '\n')
        ;
    }
    if (err != E_OK)
      continue;
    char *p = line;
    char *nsdName = nextField(&p);
    char *pvid = nextField(&p);
    char *devType = nextField(&p);
    (void)nextField(&p);  // device name: not used
    // The server list is the rest of the line.
    char *nl = strchr(p, '\n');
    if (nl != nullptr)
      *nl = '\0';
    NsdId id;
    if (!id.parse(pvid))
      continue;
    Errno cerr = E_OK;
    auto *eP = new (std::nothrow) NsdDiskConfig(nsdName, id, myClusterCfg(), p, devType, &cerr);
    if (eP == nullptr || cerr == E_NOMEM)
    {
      delete eP;
      err = E_NOMEM;
      continue;
    }
    if (cerr != E_OK)
    {
      delete eP;
      continue;
    }
    *tailPP = eP;
    tailPP = &eP->nextP;
  }
  int status = SCN.pipeClose(fp, pid);
  if (err == E_OK && status != 0)
    err = status > 0 && WIFEXITED(status) ? KovaErrno(WEXITSTATUS(status)) : E_IO;
  if (err != E_OK)
    freeList(head);
  else
    *listPP = head;
  return err;
}

Errno NsdDiskConfig::readConfig(int *servesP)
{
  *servesP = 0;
  NsdDiskConfig *listP = nullptr;
  Errno err = loadConfig(&listP);
  if (err != E_OK)
    return err;
  acquireConfigLock();
  NsdDiskConfig **tailPP = &nsdTabHeadP;
  while (*tailPP != nullptr)
    tailPP = &(*tailPP)->nextP;
  *tailPP = listP;
  for (NsdDiskConfig *p = listP; p != nullptr; p = p->nextP)
    if (p->isThisNodeAServer(p->thisNode()))
      *servesP = 1;
  releaseConfigLock();
  return E_OK;
}

Errno NsdDiskConfig::reReadConfig()
{
  nsdConfigMutex.acquire();
  while (startingServer)
    nsdConfigCond.wait(WaitNsdServerInit, "Waiting for NSD server to be initialized");
  startingServer = true;
  nsdConfigMutex.release();

  bool locked = false, reopen = false;
  NsdDiskConfig *newP = nullptr;
  Errno err = loadConfig(&newP);
  if (err == E_OK)
  {
    acquireConfigLock();
    locked = true;
    bool servesSomething = false;
    NsdDiskConfig **linkPP = &nsdTabHeadP;
    while (*linkPP != nullptr)
    {
      NsdDiskConfig *cur = *linkPP;
      NsdDiskConfig **npp = &newP;
      while (*npp != nullptr && !(strcmp((*npp)->name, cur->name) == 0 && (*npp)->clusterP == cur->clusterP))
        npp = &(*npp)->nextP;
      if (*npp != nullptr)
      {
        NsdDiskConfig *n = *npp;
        *npp = n->nextP;
        if (!sameServers(cur, n))
        {
          bool wasServer = cur->isThisNodeAServer(cur->thisNode());
          cur->nServers = n->nServers;
          for (int i = 0; i < 2; i++)
            cur->servers[i] = i < n->nServers ? n->servers[i] : NodeAddr();
          bool isServer = cur->isThisNodeAServer(cur->thisNode());
          if (isServer)
          {
            servesSomething = true;
            if (!wasServer && nsdServerCalls.isStarted())
            {
              Errno e = nsdServerCalls.addServerDisk(cur);
              if (e != E_OK)
                err = e;
            }
          }
          else if (wasServer)
            nsdServerCalls.removeServerDisk(cur);
        }
        else if (cur->isThisNodeAServer(cur->thisNode()))
          servesSomething = true;
        delete n;
        linkPP = &cur->nextP;
      }
      else if (cur->clusterP != myClusterCfg())
        linkPP = &cur->nextP;
      else
      {
        if (cur->isThisNodeAServer(cur->thisNode()))
          nsdServerCalls.removeServerDisk(cur);
        *linkPP = cur->nextP;
        dropEntry(cur);
      }
    }
    if (err != E_OK)
    {
      freeList(newP);
      newP = nullptr;
    }
    else
    {
      // The rest of the new list goes to the end in its order.
      *linkPP = newP;
      for (NsdDiskConfig **pp = linkPP; *pp != nullptr; pp = &(*pp)->nextP)
      {
        NsdDiskConfig *n = *pp;
        if (!n->isThisNodeAServer(n->thisNode()))
          continue;
        servesSomething = true;
        if (!nsdServerCalls.isStarted())
          continue;
        Errno e = nsdServerCalls.addServerDisk(n);
        if (e != E_OK)
        {
          // This entry and all after it leave the table again.
          NsdDiskConfig *rest = *pp;
          *pp = nullptr;
          freeList(rest);
          err = e;
          break;
        }
      }
      newP = nullptr;
    }
    if (err == E_OK)
    {
      releaseConfigLock();
      locked = false;
      if (!nsdServerCalls.isStarted() && servesSomething)
        err = nsdServerCalls.start();
      reopen = true;
    }
  }
  nsdConfigMutex.acquire();
  startingServer = false;
  nsdConfigCond.broadcast(E_OK);
  nsdConfigMutex.release();
  if (reopen)
    nsdServerCalls.reOpenServerDisks(15);
  if (locked)
    releaseConfigLock();
  return err;
}

Errno NsdDiskConfig::mergeConfig(ClusterConfiguration *, NsdDiskConfig *listP)
{
  if (listP == nullptr)
    return E_INVAL;
  acquireConfigLock();
  NsdDiskConfig *rest = nullptr, **restTail = &rest;
  while (listP != nullptr)
  {
    NsdDiskConfig *n = listP;
    listP = n->nextP;
    n->nextP = nullptr;
    NsdDiskConfig *t = nsdTabHeadP;
    while (t != nullptr && !(strcmp(t->name, n->name) == 0 && t->clusterP == n->clusterP))
      t = t->nextP;
    if (t != nullptr)
    {
      t->nsdId = n->nsdId;
      t->nServers = n->nServers;
      t->servers[0] = n->servers[0];
      t->servers[1] = n->servers[1];
      delete n;
    }
    else
    {
      *restTail = n;
      restTail = &n->nextP;
    }
  }
  NsdDiskConfig **tailPP = &nsdTabHeadP;
  while (*tailPP != nullptr)
    tailPP = &(*tailPP)->nextP;
  *tailPP = rest;
  releaseConfigLock();
  return E_OK;
}

Errno NsdDiskConfig::mergeRemoteNsdConfig(ClusterConfiguration *ccP, bool otherByteOrder, const char *bufP, int len)
{
  NsdDiskConfig *head = nullptr, **tailPP = &head;
  Errno err = E_OK;
  int off = 0;
  while (off < len)
  {
    NsdPackedInfo info;
    int recLen = nsdUnpackRecord(bufP + off, len - off, otherByteOrder, &info);
    if (recLen == 0)
    {
      // Nothing after a bad record can be placed: the rest is dropped.
      err = E_INVAL;
      break;
    }
    off += recLen;
    char name[NSD_MAX_NAME + 1], idText[40], type[12];
    NsdId id;
    if (!nsdSplitText(info.text, name, sizeof name, idText, sizeof idText, type, sizeof type) ||
        !id.parse(idText))
      continue;
    char serverText[64] = "";
    for (int i = 0; i < info.nServers; i++)
    {
      char one[24];
      struct in_addr ia;
      ia.s_addr = info.serverIps[i];
      snprintf(one, sizeof one, "%s:", inet_ntoa(ia));
      strncat(serverText, one, sizeof serverText - strlen(serverText) - 1);
    }
    Errno cerr = E_OK;
    auto *eP = new (std::nothrow) NsdDiskConfig(name, id, ccP, serverText, type, &cerr);
    if (eP == nullptr || cerr == E_NOMEM)
    {
      delete eP;
      freeList(head);
      return E_NOMEM;
    }
    if (cerr != E_OK)
    {
      delete eP;
      continue;
    }
    *tailPP = eP;
    tailPP = &eP->nextP;
  }
  if (head != nullptr)
    (void)mergeConfig(ccP, head);
  return err;
}

void NsdDiskConfig::changeAddr(ClusterConfiguration *ccP, NodeAddr oldAddr, NodeAddr newAddr)
{
  acquireConfigLock();
  for (NsdDiskConfig *p = nsdTabHeadP; p != nullptr; p = p->nextP)
    if (p->clusterP == ccP)
      for (auto &s : p->servers)
        if (s == oldAddr)
          s = newAddr;
  releaseConfigLock();
}

NsdDiskConfig *NsdDiskConfig::nsdLookup(ClusterConfiguration *ccP, const char *nameP)
{
  acquireConfigLock();
  NsdDiskConfig *p = nsdTabHeadP;
  while (p != nullptr && !(p->clusterP == ccP && strcmp(p->name, nameP) == 0))
    p = p->nextP;
  releaseConfigLock();
  return p;
}

bool NsdDiskConfig::isLocalNsd(const char *nameP)
{
  ClusterConfiguration *ccP = myClusterCfg();
  return ccP != nullptr && nameP != nullptr && nsdLookup(ccP, nameP) != nullptr;
}

NsdDiskConfig *NsdDiskConfig::lookupAndHold(ClusterConfiguration *ccP, const char *nameP)
{
  acquireConfigLock();
  NsdDiskConfig *p = nsdTabHeadP;
  while (p != nullptr && !(p->clusterP == ccP && strcmp(p->name, nameP) == 0))
    p = p->nextP;
  if (p != nullptr)
    p->clientHold();
  releaseConfigLock();
  return p;
}

bool NsdDiskConfig::isThisNodeAServer(NodeAddr addr) const
{
  if (addr.isReserved())
    return false;
  for (int i = 0; i < nServers && i < 2; i++)
    if (servers[i] == addr)
      return true;
  return false;
}

NodeAddr NsdDiskConfig::thisNode() const
{
  return clusterP != nullptr ? clusterP->myAddr : NodeAddr();
}

NodeAddr NsdDiskConfig::findNextServer() const
{
  NodeAddr me = thisNode();
  int i = 0;
  while (i < nServers && servers[i] != me)
    i++;
  if (i >= nServers)
    return NodeAddr();
  for (i++; i < nServers; i++)
    if (nsdNodeUp(clusterP, servers[i]))
      return servers[i];
  return NodeAddr();
}

Errno NsdDiskConfig::isServerIsUpNow() const
{
  for (int i = 0; i < nServers; i++)
    if (nsdNodeUp(clusterP, servers[i]))
      return E_OK;
  return 19;
}

int NsdDiskConfig::findMostRecentLastFailedServerTime(HiResTime *timeP) const
{
  HiResTime latest;
  int allFailed = 1;
  for (int i = 0; i < nServers; i++)
  {
    if (nsdNodeUp(clusterP, servers[i]))
    {
      latest = *HiResTime::neverP;
      allFailed = 0;
      break;
    }
    NodeInfo *ni = clusterP != nullptr ? clusterP->findNodeInfo(servers[i]) : nullptr;
    HiResTime failed = ni != nullptr ? ni->lastFailure : *HiResTime::neverP;
    if (failed == *HiResTime::neverP)
      allFailed = 0;
    else if (latest < failed)
      latest = failed;
  }
  *timeP = latest;
  return allFailed;
}

void NsdDiskConfig::packNsdInfoForRpc(char *outP, int room, int *lenP) const
{
  char text[NSD_PACKED_MAX], hex[17];
  snprintf(text, sizeof text, "%s:%s:%s", name, nsdId.toHex(hex), ldevType);
  uint32_t ips[2];
  for (int i = 0; i < nServers && i < 2; i++)
  {
    IpAddr ip = servers[i].toIpAddr();
    ips[i] = ip.isNone() ? 0xFFFFFFFFu : ip.value();
  }
  *lenP = nsdPackRecord(outP, room, text, nServers, ips);
}

int NsdDiskConfig::packedNsdInfo(const ClusterConfiguration *ccP, const char *name, char *outP, int room)
{
  int len = 0;
  acquireConfigLock();
  NsdDiskConfig *p = nsdTabHeadP;
  while (p != nullptr && !(p->clusterP == ccP && strcmp(p->name, name) == 0))
    p = p->nextP;
  if (p != nullptr)
    p->packNsdInfoForRpc(outP, room, &len);
  releaseConfigLock();
  return len;
}

void NsdDiskConfig::cfgDump() const
{
  char idText[18], node[64];
  dprintf("  NsdId %s", nsdId.toColon(idText));
  if (localDevNameP != nullptr)
    dprintf(", local dev %s", localDevNameP);
  dprintf(", servers");
  for (int i = 0; i < nServers; i++)
    dprintf(" %s", servers[i].tostring(node));
  dprintf("\n");
}

void NsdDiskConfig::cfgAllDump()
{
  acquireConfigLock();
  if (nsdTabHeadP != nullptr)
  {
    dprintf(
               "\nNSD configuration:\n\n  Disk name   NsdId              Cl  Local dev   Servers\n"
               "  ----------  -----------------  --  ----------  --------------------------------\n");
    char idText[18], node[64];
    for (NsdDiskConfig *p = nsdTabHeadP; p != nullptr; p = p->nextP)
    {
      dprintf("  %-11s %-18s %2d  %-11s", p->name, p->nsdId.toColon(idText),
                 p->clusterP != nullptr ? p->clusterP->clusterIdx : -1,
                 p->localDevNameP != nullptr ? p->localDevNameP : " ");
      for (int i = 0; i < p->nServers; i++)
        dprintf(" %s", p->servers[i].tostring(node));
      dprintf("\n");
    }
  }
  releaseConfigLock();
}
