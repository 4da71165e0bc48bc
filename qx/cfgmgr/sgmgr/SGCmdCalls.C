// What the command dispatcher (qx/cfgmgr/CmdDispatch.h) needs of stripe
// groups and their manager, registered by the daemon's start-up.
#include "qx/cfgmgr/sgmgr/SGCmdCalls.h"

#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/textParse.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

// Whether name is this node's local device name of another cluster's
// file system.  Looked up by that name, it is no file system of this
// cluster and would be made one: this node would appoint itself its
// manager, fail to take it over and end the mount of the real one.
bool otherClustersLocalName(const char *name)
{
  DiskUID uid;
  bool otherCluster = false;
  return StripeGroupCfg::findByLocalDeviceName(name, &uid, &otherCluster) && otherCluster;
}

// A command about a file system runs on its manager or the cluster
// manager, which for another cluster's file system know it by its own
// name only: refused on the tool's node, saying why.
bool refuseOtherClustersName(const char *name, int fd)
{
  if (!otherClustersLocalName(name))
    return false;
  if (fd != -1)
    (void)eprintf(fd, 0, 0,
                  "%s: the file system of another cluster mounted here under this name; "
                  "run this command on a node of that cluster.\n",
                  bypassDevPrefix(name));
  return true;
}

Errno useAndVerify(StripeGroup **sgPP, const char *name, int fd, bool waitClose)
{
  if (refuseOtherClustersName(name, fd))
  {
    *sgPP = nullptr;
    return 1;
  }
  // A close that runs here (the previous command's end) and has taken the
  // file system down is waited for, not interrupted: stepping aside it
  // left the file system closed while the manager still counted it as
  // opened by its recovery, and the command failed to open it.
  return StripeGroupCfg::useAndVerifyStripeGroup(sgPP, name, fd, waitClose ? SG_USE_WAIT_CLOSE : 0);
}

// A new file system never takes the name another cluster's already has here.
Errno useByName(StripeGroup **sgPP, const char *name, bool create)
{
  if (create && otherClustersLocalName(name))
  {
    *sgPP = nullptr;
    return E_EXIST;
  }
  return StripeGroupCfg::useStripeGroupByName(sgPP, name, create ? SG_USE_CREATE : 0, nullptr, -1);
}

Errno useById(StripeGroup **sgPP, const char *idText)
{
  int bad = 0;
  DiskUID id = DiskUID::parse(idText, &bad);
  if (bad != 0)
    return E_INVAL;
  return StripeGroupCfg::useStripeGroup(sgPP, nullptr, &id, 0, 0, -1);
}

void waitForUsesToEnd(const char *name)
{
  StripeGroupCfg::waitForUsesToEnd(name, HiResTime(30u, 0u));
}

void endUse(StripeGroup *sgP)
{
  sgP->EndUse();
}

ClusterConfiguration *clusterOf(StripeGroup *sgP)
{
  return sgP->homeClusterP.get();
}

NodeAddr myAddrOf(StripeGroup *sgP)
{
  return sgP->myAddr;
}

Errno rpcStart(StripeGroup *sgP, NodeAddr *mgrP, int32_t *genP, Errno prev, int flags)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  mgrDataP->clientMutex.acquire();
  Errno err = mgrDataP->sgm_rpc_start(mgrP, genP, prev, flags);
  if (err != E_OK)
    *mgrP = mgrDataP->mgrAddr;
  mgrDataP->clientMutex.release();
  return err;
}

Errno opStart(StripeGroup *sgP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  mgrDataP->mgrMutex.acquire();
  Errno err = mgrDataP->sgm_op_start(1, 0);
  mgrDataP->mgrMutex.release();
  return err;
}

void opEnd(StripeGroup *sgP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  mgrDataP->mgrMutex.acquire();
  mgrDataP->sgm_op_end(1, 0);
  mgrDataP->mgrMutex.release();
}

// Whether this node, the manager, lists another node's use, or a mount
// of its own: then the file system is in use beyond this node's commands.
bool usedBeyondOwnCommands(StripeGroup *sgP)
{
  SGMgrData *mgrP = sgP->sgMgrDataP;
  bool beyond = false;
  if (mgrP == nullptr)
    return false;
  // The mutex is held whatever the answer: a panicked or resigned manager
  // still releases it.
  if (mgrP->acquireMgrMutex() == E_OK)
  {
    const NodeEntry *eP = mgrP->mounts.entries.get();
    for (int i = 0; mgrP->isSGMgr() && eP != nullptr && i < mgrP->mounts.count && !beyond; i++)
      beyond = eP[i].addr != sgP->myAddr || (eP[i].value & 0x7) != 0;
  }
  mgrP->releaseMgrMutex();
  return beyond;
}

Errno closeLeftOpen(StripeGroup *sgP, int fd)
{
  // Open, or a close met after the file system had gone, whose mark the
  // check's use would keep up for as long as it lasts (and with it every
  // other node's mount at this manager, a helper of the check's too).
  if (sgP->fsP.get() == nullptr && sgP->cleanupInProgress == 0)
    return E_OK;
  // A close that met the check's use tells the manager of this node's
  // unmount before it steps aside: only then does the mount list say
  // whether other nodes still use the file system.
  sgP->waitForRunningClose(HiResTime(30u, 0u));
  if (sgP->mountedHere != 0 || usedBeyondOwnCommands(sgP) || !sgP->closeAsLastUse(HiResTime(30u, 0u)))
    return E_OK;
  // The clean-up dropped what the lookup cached.
  return sgP->cacheMountOptions(fd, 1, 0);
}

Errno mgrInit(StripeGroup *sgP, int fd, unsigned flag)
{
  return SGMgrInit(sgP, fd, flag);
}

}  // namespace

void registerCmdSGCalls()
{
  cmdSGCalls = {useAndVerify, useByName, useById, endUse, clusterOf, myAddrOf, rpcStart, opStart, opEnd, mgrInit,
                waitForUsesToEnd, closeLeftOpen, refuseOtherClustersName};
}
