// Quorum loss: a node no longer in a group with quorum forgets the group,
// the cluster manager role and every node's membership, fails every
// message it has outstanding, unmounts the cluster's file systems and
// probes again; the daemon keeps running (see cfgmgr.h).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"

namespace {

const ThreadName HandleQuorumLossThreadName = 228;

// Runs "<config dir>/bxQuorumLossExit" with its path and the cluster name
// when it is executable; waits for it.
void runQuorumLossExit(const char *clusterName)
{
  char path[80];
  int len = snprintf(path, sizeof path, "%s/bxQuorumLossExit", ConfigDirP != nullptr ? ConfigDirP : "");
  // A directory too long for the path runs nothing rather than a
  // truncated name.
  if (len < 0 || static_cast<size_t>(len) >= sizeof path || access(path, X_OK) != 0)
    return;
  char name[256];
  snprintf(name, sizeof name, "%s", clusterName);
  int pid = SCN.fork(path);
  if (pid == 0)
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    errno = 0;
    char *args[] = {path, name, nullptr};
    execvp(path, args);
    int e = errno;
    consprintf_notrace(stderr, CatGets(1, 250, "File %s could not be run:\n"), path);
    fprintf(stderr, "%s\n", strerror(e));
    _exit(e);
  }
  if (pid > 0)
  {
    int status;
    SCN.waitpid(pid, &status);
  }
}

}  // namespace

void ClusterConfiguration::StartQuorumLossShutdown()
{
  LOGASSERT_TEXT(gpdMutex.isLockedByCaller(), "gpdMutex.isLockedByCaller()");
  if (quorumLossStarted)
    return;
  if (newThread(HandleQuorumLossThreadName, HandleQuorumLossThreadBody, this) == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  while (!quorumLossStarted)
    (void)gpdIdleCond.wait(0, "waiting for handle quorum loss thread to start");
}

void ClusterConfiguration::HandleQuorumLossThreadBody(void *arg)
{
  static_cast<ClusterConfiguration *>(arg)->HandleQuorumLoss(OtherThreadCaller);
}

void ClusterConfiguration::HandleQuorumLoss(CallingThreadType kind)
{
  // One clean-up at a time; everything waiting for the group wakes.
  gpdMutex.acquire();
  if (quorumLossStarted)
  {
    gpdMutex.release();
    return;
  }
  quorumLossStarted = true;
  gpdIdleCond.broadcast(E_OK);
  leaseWaitCond.broadcast(E_OK);
  gpdMsgHandlerCond.broadcast(E_OK);
  while (gpdMsgHandlerRunning)
    (void)gpdMsgHandlerCond.wait(0, "quorum loss waiting for protocol msg handler");
  bool joined = IHaveJoined;
  bool leader = IamGroupLeader;
  gpdMutex.release();
  // A leader by the disks steps down there too, so that its challenge
  // thread ends and the next leader need not wait out the challenge.
  if (leader && clusterIdx == 0 && usingQuorumDisks)
    groupLeader.stopChgThread();
  const char *name = clusterName.isNull() ? "" : clusterName.get();

  // The message, the error log and the exit script.
  if (joined && !leavePending)
  {
    char text[200];
    snprintf(text, sizeof text, CatGets(1, 345, "Lost membership in cluster %s. Unmounting file systems.\n"),
             name);
    consprintf(stderr, "%s", text);
    LOGSPECIFIC(ELOG_KIND_SPECIFIC, BRIX_HALDOR, logGetTag(), " Reason code %d Failure Reason = %200s",
                E_QUORUM_LOST, text);
    runQuorumLossExit(name);
  }

  // No cluster manager any more.
  nodeTableMutex.acquire();
  cfgMutex.acquire();
  // Only a cluster manager keeps file system records.
  dropAllSGInfo_m();
  cfgMgrAddr = NODE_NONE;
  takeoverPending = 0;
  cfgCond.broadcast(E_OK);
  nodeTableCond.broadcast(E_OK);
  cfgMutex.release();
  nodeTableMutex.release();

  // Every earlier incarnation of the up nodes counts as failed; every
  // pending message fails, also one to this node: a group message to
  // itself that admission refused because quorum loss started would hold
  // its sender (the driver, which is waited for below) for good.
  gpdMutex.acquire();
  nodeTableMutex.acquire();
  HiResTime now = HiResTime::now();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    // Only a final address has a failure counter.
    if (p->status == NodeInfo::nodeUp && isFinal(p->naddr))
    {
      __atomic_add_fetch(&failureCounts[p->naddr.getNodePart()], 1, __ATOMIC_RELAXED);
      p->lastFailure = now;
    }
    qxcNodeFailed(this, p->naddr);
  }
  nodeTableMutex.release();

  // The driver sees quorum loss and stops.
  if (gpdStatus > gpdIdle)
  {
    StartGroupProtocol();
    while (gpdStatus > gpdIdle)
      (void)gpdIdleCond.wait(0, "waiting for group protocol driver to stop");
  }
  gpdMutex.release();

  // The broken-connection scan of this configuration, and the probe
  // unless it is the caller, end first.
  bchMutex().acquire();
  while (bchScanRequested)
    (void)bchCond().wait(0, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop");
  bchMutex().release();
  gpdMutex.acquire();
  while (kind != ProbeThreadCaller && bchProbeRunning)
    (void)gpdIdleCond.wait(0, "waiting for ProbeCluster and BrokenConnectionHandler threads to stop");

  // No group.
  groupId = {};
  groupSeq = 0;
  gpdPendingSeqNo = 0;
  gpdPhase = 0;
  gpdStatus = gpdNoQuorum;
  IHaveJoined = false;
  gpdIdleCond.broadcast(E_OK);

  // No node is a member.
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
  {
    p->gpnTrans = 0;
    p->gpnStatus = gpsNone;
    // Unknown again: messages may go to the node (the probe's).
    if (p == myNodeInfoP.get())
      __atomic_store_n(&p->status, static_cast<int32_t>(NodeInfo::nodeUnknown), __ATOMIC_RELAXED);
    else
      SetNodeStatusAndRPCs(p, NodeInfo::nodeUnknown);
    p->xaddrsKnown = 0;
    p->joinSeq = 0;
    // Known-cluster records of other clusters go with the known-cluster
    // list.
  }
  // A message that went out once the node's error was cleared here, from
  // a thread that had seen the node up just before, is never answered:
  // the node no longer hears this one as a member and drops it.  Its
  // sender (an NSD write that the panic's disk close then waits for)
  // must not wait for good.
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    qxcFailPending(this, p->naddr);
  nodeTableMutex.release();
  gpdMutex.release();

  // The file systems of this cluster, and the handlers still
  // running for its connections.
  stripeGroupTable().handleQuorumLoss(this);
  llc_wait_handlers(this);

  // Every node back to its provisional address.
  gpdMutex.acquire();
  nodeTableMutex.acquire();
  for (NodeInfo *p = nodeListHead.get(); p != nullptr; p = p->next.get())
    p->pendingAddr = provisionalAddr_m(p);
  nodeTableMutex.release();
  commitAddrs();

  // A remote cluster forgets its id and user-id domain.
  if (clusterIdx != 0)
    clusterId = 0;

  // No leader and no lease; file systems remount once a group forms again.
  IamGroupLeader = false;
  forgetHeldLeaderActions_m();
  gpdLeader = NODE_NONE;
  leaseState.reset();
  remountWhenReady = 1;
  quorumLossStarted = false;
  groupLeader.quorumLoss(clusterIdx == 0);
  if (clusterIdx != 0)
    retryRemountFlag = stripeGroupTable().hasFSMounted(name) > 0;
  gpdIdleCond.broadcast(E_OK);
  gpdMutex.release();

  // Probe for the cluster again unless the node is leaving it.
  if (!leavePending)
  {
    ProbeCluster();
    return;
  }
  // Leaving an unused remote cluster ends here; the caller wakes the
  // lookups waiting for the leave (leaveUnusedClusters).  A use taken
  // meanwhile by a lookup that did not wait finds the cluster without a
  // group and probes it again.
  leavePending = false;
}
