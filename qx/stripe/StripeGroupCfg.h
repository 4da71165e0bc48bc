// The stripe group table: every file system the daemon knows, as one
// StripeGroup object each, in order of creation.  Lookups by device name,
// file system id or mount id hand a stripe group out with a use taken
// (StripeGroup::EndUse drops it), creating it when allowed.  The table also
// carries cluster events to the stripe groups of a cluster (node-failure
// recovery phases, quorum loss), remounts after a daemon restart what the
// kernel still has mounted, and prints itself for the dump command.
//
// The table's mutex (SGTableMutex, SGServices.h's neighbour
// SGTableLock.C) guards the table, every stripe group's use count and
// exception flags, the held leave messages and nFailuresPending.  Nothing
// blocks while holding it except the waits on SGTableCond.
#ifndef QX_STRIPE_STRIPEGROUPCFG_H
#define QX_STRIPE_STRIPEGROUPCFG_H

#include <stdint.h>

#include <functional>

#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/qxcomm/QxcMsgHeader.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/stripe/SGHooks.h"

class ClusterConfiguration;
class StripeGroup;

// Lookup flags of useStripeGroup.
enum : int
{
  SG_USE_CREATE = 1,        // create the stripe group (and its cluster) when absent
  SG_USE_WAIT_CLEANUP = 2,  // wait while its clean-up runs
  SG_USE_WAIT_PANIC = 4,    // wait while it is panicked
  // Wait while a close that has taken the file system down already runs
  // here: it would step aside for the use and leave the file system
  // closed while the manager still counts it as opened by its recovery.
  // A close that has not got so far steps aside as for any use.
  SG_USE_WAIT_CLOSE = 8,
};

// A leave message held until the phase-three recovery of this node ends.
struct SGLeaveMsg
{
  QxcMsgHeader hdr;
  RpcContext rctx;  // its msgP points at hdr
  ClusterConfiguration *ccP;
  SGLeaveMsg *nextP;
};

// The kernel's side of the table; tests replace it.
struct SGTableKernelCalls
{
  // `kxGetLocalSGIdCounter`: the local id of a device name in a cluster.
  int (*getLocalSGIdCounter)(const char *devName, uint32_t id0, uint32_t id1);
  // `kxCatalogGetMounts` / `kxGetMountInfoByID` (records of catalogRecords.h).
  int (*catalogGetMounts)(void *replyP);
  int (*getMountInfoByID)(int mountId, void *replyP);
  // `kxRetryRecover`.
  int (*retryRecover)(int queue);
  // `kxCleanupVinfo` of a stripe group's kernel address.
  int (*cleanupVinfo)(StripeGroup *sgP, int snapId, int filesetId);
};

class StripeGroupCfg
{
 public:
  static const int maxStripeGroups = 32;
  // Longest composed "cluster:name" (with its terminating zero).
  static const int maxComposedName = 1036;

  static StripeGroup *stripeGroupP[maxStripeGroups];
  static int nStripeGroups;
  static int nFailuresPending;
  static SGLeaveMsg *SGLeaveMsgP;
  static int InitialRemountFSComplete;
  static SGTableKernelCalls kernel;
  // How the clean-up of a stripe group sleeps (Thread::delayFor); tests
  // count the rounds instead.
  static void (*delayP)(HiResTime duration, int reason, const char *text);

  // The file system manager's message services 2 and 12, registered at
  // daemon start (qx/cfgmgr/sgmgr/SGMgrService.C).
  [[nodiscard]] static Errno init();
  // The SAN export messages of service 17 (qx/cfgmgr/sgmgr/SGMgrSan.C): types 3
  // and 4 on the manager, types 5 and 6 from the manager on every node.
  [[nodiscard]] static Errno SGHandleSanRPC(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno SGHandleSanUpdate(RpcContext *rctxP, char *dataP);

  // ---- Lookups.  A use taken for the caller is ended with
  // StripeGroup::EndUse.
  [[nodiscard]] static Errno useStripeGroup(StripeGroup **sgPP, const char *sgNameP, const DiskUID *sgIDP,
                                            int mountid, int flags, int localId);
  [[nodiscard]] static Errno useStripeGroupByName(StripeGroup **sgPP, const char *name, int flags,
                                                  ClusterConfiguration *ccP, int localId);
  // For administration commands: a use of the named stripe group (created
  // when absent) with its mount options loaded; every error is printed to
  // msgDest, one of loading the mount options naming the file system.  On
  // an error *sgPP is null.
  [[nodiscard]] static Errno useAndVerifyStripeGroup(StripeGroup **sgPP, const char *name, int msgDest, int flags);
  // Whether dev (a leading "/dev/" ignored) is the local device name of a
  // file system in the table: one of another cluster mounted here with
  // "ldev=" answers to that name on this node only, so a command naming
  // it must find it rather than take the name for a new file system of
  // this cluster.  Its id in *uidP, whether its home is another cluster in
  // *otherClusterP.  Takes the table mutex (LocalDeviceName.C).
  static bool findByLocalDeviceName(const char *dev, DiskUID *uidP, bool *otherClusterP);
  // Before a command that needs a file system nobody uses (its create or
  // delete): the answer to an unmount or to the command before can reach
  // the user while the daemon's kernel unmount or the close of the last
  // use still runs.  Waits, at most `timeout` and holding no use, until
  // the named stripe group has no use and no close running; one mounted
  // here is left to the command's own refusal.
  static void waitForUsesToEnd(const char *name, HiResTime timeout);
  // Holding no use: waits while the stripe group of `uid` keeps this
  // node's recovery log open without its file system (the last use's
  // close, between the two), rechecking at least every `period`.
  static void waitWhileLogOutlivesFS(const DiskUID &uid, HiResTime period);
  // Without a lock or a use: the caller holds SGTableMutex or takes a stale
  // answer.
  static StripeGroup *getStripeGroup(const DiskUID &uid);
  static StripeGroup *getStripeGroup(const char *name);
  // With SGTableMutex held: takes an unused, unkept object out of the table
  // (the others keep their order) and destroys it.
  static void removeSG(StripeGroup *sgP);
  // In-use stripe groups of a cluster (all with null), one use taken on
  // each; *arrayPP is freed by the caller with delete[].  12 without memory.
  [[nodiscard]] static Errno takeSGTableSnapshot(ClusterConfiguration *ccP, StripeGroup ***arrayPP, int *countP);
  [[nodiscard]] static Errno takeSGIDSnapshot(ClusterConfiguration *ccP, DiskUID **arrayPP, int *countP);

  // Splits a device name into its cluster part (empty: none) and its file
  // system name: 0, or 22 for a "//" form without a file system part.
  [[nodiscard]] static Errno splitDeviceName(const char *name, char *clusterBuf, size_t clusterLen,
                                             const char **fsNamePP);

  // ---- Cluster events
  static void HandleNodeFailurePhase1(ClusterConfiguration *ccP, NodeAddr leader);
  static void HandleNodeFailurePhase2(ClusterConfiguration *ccP);
  // 1: the leave was answered or is held to be answered when the recovery
  // here ends; 0 without a leave message.
  static int HandleNodeFailurePhase3(ClusterConfiguration *ccP, int n, RpcContext *rctxP);
  // The end of one stripe group's phase-3 recovery (its exception still
  // running): when no other is pending or running, the failures counted
  // are reported recovered and the held failure notices answered.
  static void phase3RecoveryDone(StripeGroup *sgP);
  static void HandleQuorumLoss(ClusterConfiguration *ccP);
  // The token-server configuration or the set of manager nodes changed:
  // the stripe groups this node manages adjust their token servers.
  static void HandleMultiTMChange(int reason);
  static int hasFSMounted(const char *clusterName);
  static int hasFSMountedInDaemon(const char *clusterName);
  // With SGTableMutex held: stripe groups (only sgP when given, only of
  // ccP when given) on which the exception is pending or running.
  static int nSGExceptionPendingM(int exception, ClusterConfiguration *ccP, StripeGroup *sgP);
  static bool isSGExceptionPending(int exception, ClusterConfiguration *ccP, StripeGroup *sgP = nullptr);

  // Remounts what the kernel still has mounted: with 0 the file systems of
  // every cluster but the local one, else those of that cluster.
  static Errno RemountFS(uint64_t clusterId);

  // The lowest share of the file cache (percent) that the token domain of
  // any stripe group keeps; 100 when none keeps less.
  static int getLowestMaxFilesToCache();

  // Every entry's StripeGroup::display; the stripe groups this node
  // manages and the held leave messages.
  static void dump();
  static void dumpSGMgr();

  // Hands the cluster events and the dump sections above to the cluster
  // configuration (qx/cfgmgr/StripeGroupTableCalls.h).
  static void registerClusterCalls();
};


// Calls fn for each stripe group whose file system is open here, holding
// the table's mutex: the last use of a stripe group closes its file system
// (and what hangs from it) under that mutex, so what fn reads stays while
// it runs.
void forEachOpenFileSystem(const std::function<void(StripeGroup *)> &fn);

#endif
