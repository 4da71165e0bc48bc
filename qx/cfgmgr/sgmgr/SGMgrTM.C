// The token servers of a file system as its manager chooses them, and the
// creation of its token domain.
#include "qx/cfgmgr/sgmgr/SGMgr.h"

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgrLayerCalls.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tm/TokenClass.h"

int isNodeInArray(NodeAddr node, const NodeAddr *arrayP, int n)
{
  for (int i = 0; i < n; i++)
    if (arrayP[i] == node)
      return 1;
  return 0;
}

int SGMgrData::makeTMServerList(NodeAddr *listP)
{
  LOGASSERT_TEXT(isSGMgr() || sgP->isPanicked(), "sgP->isSGMgr() || sgP->isPanicked()");
  ClusterConfiguration *ccP = sgP->homeClusterP.get();
  if (!multiTMWanted || ccP == nullptr)
  {
    listP[0] = mgrAddr;
    return 1;
  }
  int limit = maxTokenServers;
  if (limit < 1 || limit > MaxTokenServerList)
    limit = MaxTokenServerList;
  MNNumAddr sorted[MaxTokenServerList];
  int n = ccP->getSortedManagerNodes(sorted, limit);
  int kept = 0;
  mountListMutex.acquire();
  for (int i = 0; i < n; i++)
  {
    NodeAddr a = sorted[i].addr;
    int m = mounts.find(a);
    bool serves = m >= 0 && (mounts.entries.get()[m].value & MountServesTokens) != 0;
    if (a == ccP->myAddr || serves)
    {
      listP[i] = a;
      kept++;
    }
    else
      listP[i] = NodeAddr();
  }
  mountListMutex.release();
  if (kept == 0)
  {
    listP[0] = mgrAddr;
    return 1;
  }
  return n;
}

Errno SGMgrData::createTokenDomains(int n, const NodeAddr *listP)
{
  if (sgP->isPanicked())
    return E_PANIC;
  if (tokenDomain != nullptr && tokenDomain->tcRecoveryState != DOMAIN_DISABLED)
    return E_OK;
  NodeAddr own[MaxTokenServerList];
  if (n == 0)
  {
    // The manager's own choice; a caller away from the manager is refused
    // rather than asserted.
    if (!isSGMgr())
      return E_NOT_MANAGER;
    LOGASSERT_TEXT(mounts.count <= 1 || mgrTakeover != noTakeover, "mounts.getN() <= 1 || mgrTakeover != noTakeover");
    n = makeTMServerList(own);
    listP = own;
  }
  if (n < 0 || n > MaxTokenServerList || listP == nullptr)
    return E_INVAL;
  Errno err = sgMgrLayerCalls.CreateTMDomain(sgP, n, listP, &tokenDomain);
  // The lock manager and the open files find the domain on the stripe
  // group.
  if (err == E_OK)
    sgP->tokenDomainP = tokenDomain;
  return err;
}

bool tokensInUse()
{
  return multiNode && TokenClassTableP != nullptr;
}

Errno CreateTMDomain(StripeGroup *sgP, int n, const NodeAddr *listP, TokenClass **domainPP)
{
  *domainPP = nullptr;
  if (!tokensInUse())
    return E_OK;
  if (n < 0 || n > MaxTokenServerList || listP == nullptr)
    return E_INVAL;
  NodeAddr servers[MaxTokenServerList];
  for (int i = 0; i < n; i++)
    servers[i] = listP[i];
  *domainPP = AddNewDomain(sgP, n, servers);
  return *domainPP != nullptr ? E_OK : E_NOMEM;
}

void DeleteTMDomain(SGMgrData *mgrP)
{
  if (mgrP->tokenDomain != nullptr)
    mgrP->tokenDomain->DeleteDomain();
}
