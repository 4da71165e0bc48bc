// The table of cluster configurations beyond the local one: a remote
// cluster is found by name, added through its contact nodes and joined
// by the probe, which this node then waits for.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <new>

#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/cfgAlloc.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"

int ClusterConfiguration::getContactListPending = 0;
void (*ClusterConfiguration::getContactListP)(const char *, char **, int *, int *) = getContactList;

namespace {

// Wait reasons: component 1.
const int WaitContactList = 1024 + 25;   // "waiting for pending getContactList"
const int WaitClusterLeave = 1024 + 26;  // "waiting for pending cluster leave"
const int WaitRemoteJoin = 1024 + 27;    // "waiting to join remote cluster"
const Errno E_2BIG = 7;

// The contact list of `name`, fetched with SGTableMutex released; at
// most one fetch runs in the daemon at a time.  False when another fetch
// was waited for instead (the caller looks again).
bool fetchContacts(const char *name, char **listP, int *portP, int *methodP)
{
  if (ClusterConfiguration::getContactListPending)
  {
    (void)SGTableCond().wait(WaitContactList, "waiting for pending getContactList");
    return false;
  }
  ClusterConfiguration::getContactListPending = 1;
  SGTableMutex().release();
  ClusterConfiguration::getContactListP(name, listP, portP, methodP);
  SGTableMutex().acquire();
  ClusterConfiguration::getContactListPending = 0;
  SGTableCond().broadcast(E_OK);
  return true;
}

// Entries beyond nClusters are never set (tests set the local one alone).
ClusterConfiguration *findEntry(const char *name)
{
  for (int i = 0; i < ClusterConfiguration::maxClusters; i++)
  {
    ClusterConfiguration *ccP = ClusterConfiguration::ClusterTablePP[i];
    if (ccP != nullptr && ccP->clusterName.get() != nullptr && strcmp(ccP->clusterName.get(), name) == 0)
      return ccP;
  }
  return nullptr;
}

void destroyConfiguration(ClusterConfiguration *ccP)
{
  ccP->~ClusterConfiguration();
  cfgFree(ccP);
}

}  // namespace

ClusterConfiguration *ClusterConfiguration::findClusterByID(uint64_t id)
{
  for (int i = 0; i < maxClusters; i++)
    if (ClusterTablePP[i] != nullptr && ClusterTablePP[i]->clusterId == id)
      return ClusterTablePP[i];
  return nullptr;
}

bool ClusterConfiguration::hasJoined()
{
  gpdMutex.acquire();
  bool j = IHaveJoined;
  gpdMutex.release();
  return j;
}

Errno ClusterConfiguration::AddCluster(const char *name, const char *contacts, int port, int refreshMethod,
                                       ClusterConfiguration **ccPP)
{
  *ccPP = nullptr;
  ClusterConfiguration *local = myClusterCfg();
  if (local == nullptr || local->clusterName.get() == nullptr || local->clusterName.get()[0] == '\0' ||
      myClusterId == 1)
  {
    consprintf(stderr, "Local cluster name or cluster ID missing.\n"
                       "Run \"bxchcluster -C <name>\" to set a cluster name and ID.\n");
    return E_CONFIG_INVALID;
  }
  if (nClusters >= maxClusters)
  {
    consprintf(stderr, "Cluster %s cannot be added: this node already knows %d clusters.\n", name, maxClusters);
    return E_2BIG;
  }
  Errno err = E_OK;
  void *p = cfgAlloc(sizeof(ClusterConfiguration), "ClusterConfiguration", &err);
  if (p == nullptr)
    return err != E_OK ? err : E_NOMEM;
  // Its id is learnt at the join; 0 until then.
  auto *ccP = new (p) ClusterConfiguration(nClusters, 0);
  ccP->clusterName = cfgStrdup(name);
  if (ccP->clusterName.isNull())
    err = E_NOMEM;
  if (err == E_OK)
    err = ccP->initSecurity();
  if (err != E_OK)
  {
    destroyConfiguration(ccP);
    return err;
  }
  ClusterTablePP[nClusters++] = ccP;
  err = ccP->addContacts(contacts, port, refreshMethod);
  if (err != E_OK)
  {
    ClusterTablePP[--nClusters] = nullptr;
    destroyConfiguration(ccP);
    return err;
  }
  *ccPP = ccP;
  return E_OK;
}

// The wait for the probe of steps 7 to 12: bchMutex held on entry and
// exit (here the configuration's group mutex, under which the probe
// keeps its state).
namespace {
Errno waitForJoin(ClusterConfiguration *ccP, bool *announcedP)
{
  ccP->gpdMutex.acquire();
  if (!ccP->bchProbeRunning && !ccP->IHaveJoined)
  {
    ccP->gpdMutex.release();
    ccP->ProbeCluster();
    ccP->gpdMutex.acquire();
    consprintf(stdout, CatGets(1, 177, "Waiting to join remote cluster %s\n"), ccP->clusterName.get());
    *announcedP = true;
  }
  while (ccP->bchProbeRunning && !ccP->IHaveJoined)
    (void)ccP->gpdIdleCond.wait(WaitRemoteJoin, "waiting to join remote cluster");
  Errno rc;
  if (ccP->IHaveJoined)
    rc = E_OK;
  else if (ccP->joinRetryLater)
    rc = E_AGAIN;
  else
    rc = ccP->bchProbeRc != E_OK ? ccP->bchProbeRc : E_TIMEDOUT;
  ccP->gpdMutex.release();
  return rc;
}
}  // namespace

Errno ClusterConfiguration::findClusterByName(ClusterConfiguration **ccPP, const char *name, unsigned join)
{
  LOGASSERT_TEXT(SGTableMutex().isLockedByCaller() || logShutdownEntered, "SGTableMutexHeld");
  *ccPP = nullptr;
  char *list = nullptr;
  int port = qxcTcpPort, method = 0;
  bool fetched = false, usedForNew = false;
  ClusterConfiguration *ccP;
  for (;;)
  {
    ccP = findEntry(name);
    if (ccP != nullptr && (join == 0 || (ccP->hasJoined() && !ccP->leavePending)))
    {
      *ccPP = ccP;
      free(list);
      return E_OK;
    }
    if (join == 0)
      return E_NOENT;
    if (!fetched && (ccP == nullptr || ccP->contactRefreshMethod == 1))
    {
      if (!fetchContacts(name, &list, &port, &method))
        continue;
      fetched = true;
      if (list == nullptr || list[0] == '\0')
      {
        free(list);
        return E_INVAL;
      }
      continue;
    }
    if (ccP == nullptr)
    {
      Errno err = AddCluster(name, list != nullptr ? list : "", port, method, &ccP);
      if (err != E_OK)
      {
        free(list);
        return err;
      }
      usedForNew = true;
    }
    if (ccP->leavePending)
    {
      (void)SGTableCond().wait(WaitClusterLeave, "waiting for pending cluster leave");
      continue;
    }
    break;
  }
  ccP->incrCCUseCount();
  SGTableMutex().release();
  if (fetched && !usedForNew)
    (void)ccP->addContacts(list, port, method);
  bool announced = false;
  Errno rc = waitForJoin(ccP, &announced);
  if (announced && rc == E_OK)
    consprintf(stdout, CatGets(1, 178, "Joined remote cluster %s\n"), name);
  else if (announced && rc != E_AGAIN)
    consprintf(stderr, CatGets(1, 225, "Failed to join remote cluster %s\n"), name);
  free(list);
  SGTableMutex().acquire();
  ccP->decrCCUseCount();
  if (rc == E_OK)
    *ccPP = ccP;
  return rc;
}

Errno ClusterConfiguration::useClusterByName(ClusterConfiguration **ccPP, const char *name)
{
  SGTableMutex().acquire();
  Errno err = findClusterByName(ccPP, name, 1);
  if (err == E_OK)
    (*ccPP)->incrCCUseCount();
  SGTableMutex().release();
  return err;
}

void ClusterConfiguration::endUse(ClusterConfiguration *ccP)
{
  SGTableMutex().acquire();
  ccP->decrCCUseCount();
  SGTableMutex().release();
}

void ClusterConfiguration::refresh_contacts(const char *name)
{
  SGTableMutex().acquire();
  ClusterConfiguration *ccP = findEntry(name);
  if (ccP == nullptr)
  {
    SGTableMutex().release();
    return;
  }
  ccP->incrCCUseCount();
  while (getContactListPending)
    (void)SGTableCond().wait(WaitContactList, "waiting for pending getContactList");
  getContactListPending = 1;
  SGTableMutex().release();
  char *list = nullptr;
  int port = qxcTcpPort, method = 0;
  getContactListP(name, &list, &port, &method);
  if (list != nullptr && list[0] != '\0')
    (void)ccP->addContacts(list, port, method);
  free(list);
  SGTableMutex().acquire();
  getContactListPending = 0;
  SGTableCond().broadcast(E_OK);
  ccP->decrCCUseCount();
  SGTableMutex().release();
}

int ClusterConfiguration::unusedLeaveSecs = 300;

void ClusterConfiguration::leaveUnusedClusters(TickTime now)
{
  SGTableMutex().acquire();
  for (int i = 1; i < nClusters; i++)
  {
    ClusterConfiguration *ccP = ClusterTablePP[i];
    if (ccP == nullptr || ccP->ccUseCount != 0 || ccP->leavePending || tickIsNever(ccP->unusedSince) ||
        tickDiffSecs(now, ccP->unusedSince) <= unusedLeaveSecs)
      continue;
    // The group state is the group protocol's; a configuration without a
    // group has nothing to leave (read without its mutex, which this
    // thread never holds together with the table's).
    if (__atomic_load_n(&ccP->gpdStatus, __ATOMIC_RELAXED) == gpdNoQuorum)
      continue;
    ccP->leavePending = true;
    SGTableMutex().release();
    consprintf(stdout, CatGets(1, 179, "Leaving remote cluster %s\n"),
               ccP->clusterName.isNull() ? "" : ccP->clusterName.get());
    ccP->HandleQuorumLoss(OtherThreadCaller);
    SGTableMutex().acquire();
    // Lookups waiting for the end of the leave go on.
    ccP->leavePending = false;
    SGTableCond().broadcast(E_OK);
  }
  SGTableMutex().release();
}

void ClusterConfiguration::refreshContactsWhileProbing(int pass)
{
  if (isLocal() || contactRefreshMethod != 1 || clusterName.isNull())
    return;
  const int64_t now = static_cast<int64_t>(time(nullptr));
  if (now - lastContactMerge < (pass < 16 ? 300 : 1800))
    return;
  // The attempt counts as a refresh: a script that gives nothing is not
  // asked again at every pass.
  lastContactMerge = now;
  refresh_contacts(clusterName.get());
}
