// The cluster configuration: this daemon's picture of its own cluster or
// of a remote one: the identity (cluster index and id, this node's
// address, the cluster manager), the node table with its lookups, status
// changes and node selections, the node list it is loaded from, the
// cluster configuration service (message service 1) and the dump.  The
// file system records, the group, lease and election state, the
// authentication settings and the user-id domain belong to the subsystems
// that use them and join the object with them.
//
// Lock order: the node table mutex before cfgMutex.
//
// Node table: one NodeInfo per known node, linked in one list (the most
// recently added first) and reachable by address through two slot tables:
// a permanent address (cluster index << 24 | node index) in the slot
// table, a provisional one (cluster index << 24 | 0x10000 | index) in the
// provisional table.  The node table mutex guards the list, the slots, the
// counts and the designations; status, failure counters and single-word
// fields are read without it.
#ifndef QX_CFGMGR_CFGMGR_H
#define QX_CFGMGR_CFGMGR_H

#include <stdint.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "qx/cfgmgr/ClusterInfo.h"
#include "qx/cfgmgr/DiskLease.h"
#include "qx/cfgmgr/MgrMsgs.h"
#include "qx/cfgmgr/GroupLeader.h"
#include "qx/cfgmgr/NodeArray.h"
#include "qx/cfgmgr/NodeFailureCounts.h"
#include "qx/cfgmgr/NodeInfo.h"
#include "qx/cfgmgr/groupsvc.h"
#include "qx/classes/basic/DiskUID.h"
#include "qx/classes/basic/Errno.h"
#include "qx/classes/basic/HiResTime.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/classes/basic/NodeAddr.h"
#include "qx/classes/basic/TickTime.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SXPtr.h"
#include "qx/tasking/synch.h"

const int MAX_NODES = NODEADDR_MAX_NODES;

// Room for getNodeString's text of a node.
const int NODE_STRING_LEN = 64;

// Mutex and condition variable names of the node table.
const MutexName NodeTableMutexName = 5;  // "Cluster configuration client"
const CondvarName NodeTableCondName = 4;  // "Cluster configuration client"
const MutexName CfgMutexName = 4;         // "Cluster configuration mgr"
const CondvarName CfgCondName = 3;        // "Cluster configuration mgr"
const MutexName GpdMutexName = 126;       // "ClusterConfigurationGPDMutex"
const MutexName SecurityMutexName = 181;  // "Security configuration mutex"
const CondvarName GpdMsgHandlerCondName = 130;  // "GPDMsgHandlerCondvar"
const CondvarName GpdIdleCondName = 70;         // "GPDFailurNotifyCondvar"
const CondvarName LeaseWaitCondName = 136;      // "Lease Wait condvar"

// The service number of the cluster configuration's messages.
const int CC_SERVICE = 1;

// Where the administration programs are installed.
// Where the administration programs are installed: "/opt/brix"; tests
// point it elsewhere.
extern const char *kovaInstallDir;

class NodeArray;
class SGInfo;
struct QxcReply;
struct NodeChar;
struct ProbeAttempt;

// An element of the sorted manager list.
struct MNNumAddr
{
  int32_t nodeNumber;
  NodeAddr addr;
};

struct secureConn_t;
class UIDDomain;
struct ext_cred_t;

struct HungThreadInfo;
class ClusterConfiguration : public NodeFailureCounts
{
 public:
  ClusterConfiguration(int clusterIdx, uint64_t clusterId);
  ~ClusterConfiguration();
  ClusterConfiguration(const ClusterConfiguration &) = delete;
  ClusterConfiguration &operator=(const ClusterConfiguration &) = delete;

  // ---- Identity
  int clusterIdx;       // 0 for the local cluster (clusterId: the base's)
  NodeAddr myAddr;      // this node in this configuration
  NodeAddr cfgMgrAddr;  // the cluster manager; -1 while none is known
  int remountWhenReady = 0;  // file systems of this cluster still mounted here
  uint32_t groupSeq = 0;     // gpdSeqNo: the last committed group instance
  SXPtr<char> clusterName = {};  // null: none

  // ---- Authentication settings (CCSecurity.C).  securityMutex guards the
  // default cipher list and the key list; it comes before the node table
  // mutex.
  ThMutex securityMutex;
  char *defaultCipherListP = nullptr;  // none until initSecurity
  ClusterInfoList keyList;             // read from this configuration's key file
  bool isLocal() const { return clusterIdx == 0; }
  // The key file: authorized_keys for the local configuration.
  void keyFilePath(char *bufP, size_t size) const;
  [[nodiscard]] Errno initSecurity();
  // initSecurity of every remote configuration: 0, or the error of the
  // last that failed.
  [[nodiscard]] static Errno refreshAllKnownClusters();
  void resetSecurity();
  bool authIsRequiredM();
  bool authIsRequired();
  static bool securityIsRequired(const char *cipherListP);
  // The list to use between a connecting and an accepting cluster, as a
  // copy (freeCipherListCopy), or null.
  char *getCipherListCopy(const char *connectingP, const char *acceptingP);
  char *getCipherListCopy(const char *clusterNameP);
  static void freeCipherListCopy(char *listP);
  int32_t getKeyGenNumber(const char *clusterNameP);
  // Whether the key the peer presented on `sconnP` is registered under
  // `gen` (0: any committed generation).
  int isAuthorized(secureConn_t *sconnP, int32_t gen);
  // Re-reads authorized_keys into the key list (local configuration
  // only; 22 otherwise) and, on the cluster manager, spreads and enforces
  // it (spreadMemberKeys_m, security mutex held).  The key list keeps
  // what was read before an error.
  [[nodiscard]] Errno refreshAuthorizedKeys();
  [[nodiscard]] Errno spreadMemberKeys_m();
  // The clusters with nodes here (node table mutex): the local one from
  // the start, its keys on the cluster manager only (CCInfoChange.C).
  ClusterInfoList memberClusters;
  [[nodiscard]] Errno addLocalMemberCluster();
  // The info-change message (type 31) of the records from `headP` on, to
  // every other node; no reply is awaited.
  [[nodiscard]] Errno RunInfoChangeProtocol(const ClusterInfo *headP);
  [[nodiscard]] static Errno CCHandleInfoChange(RpcContext *rctxP, char *dataP);
  // The key directory: /var/brix/ssl, another one in tests.
  static const char *sslDir;

  // ---- The configuration mutex and the manager role
  ThMutex cfgMutex;
  ThCond cfgCond;             // pendingOps fell to 0, a takeover ended
  int32_t takeoverPending = 0;
  int32_t pendingOps = 0;     // file system records held exclusively
  int32_t sgiCount = 0;
  int32_t chooseNewInProgress = 0;
  int32_t ccFluxarExport = 0;  // the SAN service's export flag (propagated)
  int32_t nTakeover = 0;       // manager changes seen (lease statistics)
  bool isCfgMgr() const { return myAddr == cfgMgrAddr; }

  // ---- File system records (SGInfo.h), kept only by the cluster manager
  // of the local configuration, under cfgMutex.
  SGInfo *sgiListP = nullptr;
  // The caller holds cfgMutex: the record of the name (or, without one,
  // of the id), created at the end of the list when asked; null when none
  // (or no memory).  Records of deleted file systems are not found.
  SGInfo *findSGInfo(const char *name, const DiskUID *idP, bool create);
  // The record with a use and exclusive access: 0, 2 none, 12 no memory,
  // 231 this node is not the cluster manager.  Waits for a cluster manager
  // takeover to end unless `noWait`.
  [[nodiscard]] Errno acquireSGInfo(const char *name, const DiskUID *idP, bool create, SGInfo **sgiPP,
                                    bool noWait = false);
  void releaseSGInfo(SGInfo *sgiP);
  // Unlinks the record (cfgMutex held).
  void delSGInfo(SGInfo *sgiP);
  // Lowers the record's uses, deleting it at 0 (cfgMutex held).
  void dropSGInfoUse_m(SGInfo *sgiP);
  // Quorum loss: every record is unlinked (cfgMutex held).
  void dropAllSGInfo_m();
  // The records of every file system "bxcommon getFSNames" lists (cfgMutex
  // held, on the cluster manager).
  void fillSGInfo();
  // The grades of the manager nodes for a record; with `reason` 0 the
  // manager nodes are asked for their statistics first.  Called with the
  // node table mutex held (given up while asking) and chooseNewInProgress.
  void findNodeStats(SGInfo *sgiP, Errno reason);
  void setNodeGrade(SGInfo *sgiP);

  // ---- The cluster manager's side of the manager requests (MgrRequests.C)
  // Waits while the cluster manager is still `last` (not -1): the manager
  // to ask now, -1 when none is known.
  NodeAddr awaitCfgMgr(NodeAddr last);
  [[nodiscard]] Errno query_sgmgr(const char *name, uint32_t flag, uint32_t senderIsLocal, NodeAddr *mgrP,
                                  int32_t *seqP);
  [[nodiscard]] Errno resign_sgmgr(const char *name, NodeAddr sender, uint32_t newMgrNeeded, NodeAddr *mgrP,
                                   int32_t *seqP, Errno reason);
  [[nodiscard]] Errno recovered_sgmgr(const char *name, NodeAddr sender, dmDisp *tableP);
  [[nodiscard]] Errno update_sgid(const char *name, NodeAddr sender, const DiskUID &id);
  // The names of the records, comma-terminated each, then a NUL (new
  // text, free()); null without memory.
  char *sgNamesReply(int *lenP);
  // The names known to the cluster manager (new texts the caller frees).
  void getAllSGNames(int *countP, char ***namesP);
  void updateSgStats(const SgNewHomeStats *sgStatsP, const newHomeStats *nodeStatsP, NodeAddr sender);
  // The resource monitor's reports to the cluster manager (this node
  // included; nothing while none is known; the answer is not waited for
  // beyond its arrival and not looked at): a file system's statistics
  // (type 11, flag 1), with this node's (flag 3), and the request for a
  // better manager node (type 8).
  void sendSgStats(const SgNewHomeStats &sgStats);
  void setSgStats(const SgNewHomeStats &sgStats, const newHomeStats &nodeStats);
  void findNewHomeForSG(const SgNewHomeStats &sgStats);
  void findNewHomeFor(const SgNewHomeStats &stats);
  // The no-manager notice (type 4) to every up or unknown node, this one
  // included: the number of destinations that failed otherwise than by
  // node failure.
  int bcastNoMgr(uint32_t flag, NodeAddr lastMgr, Errno err, const char *name);
  // The manager list and move commands (codes 30 and 31).
  [[nodiscard]] Errno listMgrCmd(int client, char *command, int n, char **devices);
  [[nodiscard]] Errno migrateMgrCmd(int client, const char *name, NodeAddr target, int reason);
  // The handlers of the manager messages of service 1.
  [[nodiscard]] Errno handleMgrMsg(RpcContext *rctxP, char *dataP);

  // ---- Group state, under gpdMutex (lock order: gpdMutex, then the node
  // table mutex).  groupSeq above is the last committed instance.
  ThMutex gpdMutex;
  ThCond gpdMsgHandlerCond;
  ThCond gpdIdleCond;          // the protocol became idle, a thread ended
  GroupId groupId = {};        // 0:0 no group
  HiResTime groupFormationTime = {};
  uint32_t gpdPendingSeqNo = 0;  // groupSeq, or groupSeq + 1 while pending
  int32_t gpdStatus = gpdNoQuorum;
  int32_t gpdPhase = 0;
  NodeAddr gpdLeader;          // -1 none
  bool IamGroupLeader = false;
  bool IHaveJoined = false;
  bool quorumLossStarted = false;
  bool gpdThread1Running = false;
  // A start asked for while the driver was out of gpdMutex (probing or
  // handling a quorum loss) on its way out: the driver looks again.
  bool gpdStartMissed = false;
  bool gpdThread2Running = false;
  bool gpdMsgHandlerRunning = false;
  bool gpdRecoveryRunning = false;
  bool gpdLeaveRestartNeeded = false;
  bool gpdNotifyNeeded = false;
  bool usingQuorumDisks = false;  // quorum disks keep the group, not nodes
  GroupLeader groupLeader;     // the election state

  // Whether `nodes` hold node quorum: quorum nodes with a record that are
  // not new, at least the override when it is 1 or more, else more than
  // half of the quorum nodes.  `locked`: the caller holds the node table
  // mutex.
  bool isQuorum(const NodeArray *nodes, bool locked);
  // Whether enough quorum nodes are joined members (nodes marked for a
  // transition do not count); the count to *countP when given.
  bool isNodeQuorumJoined(int *countP);
  // The node and quorum counts of "clusternodeinfo"; 16 when no local
  // node is active.
  [[nodiscard]] Errno printClusterNodeInfo();
  // Whether a message whose sender committed instance `senderSeq` must
  // wait until this node's pending join commits.
  bool isEarlyMessage(uint32_t senderSeq);
  // The caller holds gpdMutex.
  void SetGroupProtocolIdle();
  // Makes sure the group protocol driver runs; the caller holds gpdMutex.
  void StartGroupProtocol();
  // This node, elected, forms a new group of `nodes` as its leader: they
  // are marked to join and the driver runs the join.  E_EXIST, forming
  // nothing, when the group state moved on since the probe chose to elect.
  [[nodiscard]] Errno FormGroup(const NodeArray *nodes);
  // Under gpdMutex: this node is no longer in no group (a join pending or
  // done, or a quorum loss running).
  bool groupStateMovedOn_m() const;
  // The ProbeHoldBeforeElection trigger point.
  void holdBeforeElection();
  // This node's election by the probe: by disk Paxos when quorum disks
  // are in use (a failure marks this node as failed to elect), else over
  // the network among the responders.
  [[nodiscard]] Errno runElection(const NodeArray *responders, bool joined);
  // With quorum disks: when this node failed to elect and no responder
  // may elect, every node may again.
  void clearElectFailedWithoutElectable(const NodeArray *responders);
  static void RunGroupProtocolThreadBody(void *arg);
  // Exit routine of the driver and failure notification threads: gpdMutex
  // goes with the thread.
  static void GPDThreadExitRtn(void *arg);
  // The driver loop and its instances; gpdMutex held, released around
  // every send.
  void RunGroupProtocol();
  [[nodiscard]] Errno RunNullProtocol(int nJoined);
  [[nodiscard]] Errno RunJoinProtocol(int nSame, int nJoin, bool restart);
  // The join's cluster section: this cluster's record, then those of the
  // member-cluster list of other clusters.
  void encodeMemberClusters(std::vector<char> *outP);
  // The cluster records of a join taken into the member-cluster list (an
  // id already there keeps its record); the caller holds neither mutex.
  [[nodiscard]] Errno addJoinClusters(const std::vector<JoinClusterInfo> &clusters);
  // The group messages 23 to 25 on every node.
  [[nodiscard]] static Errno CCHandleGroupMsg(RpcContext *rctxP, char *dataP);
  // Admission of a group message of the newest ballot: 0 (handler mode
  // until gpdMsgHandlerEnd), 231 or 303.
  [[nodiscard]] Errno gpdMsgHandlerBegin(NodeAddr sender, BallotNum ballot, int phase = 0);
  // Leaves recovery mode (`recovery`) or handler mode.
  void gpdMsgHandlerEnd(bool recovery = false);
  // gpdMutex held: commits or aborts the pending instance.
  void finishPendingProtocol(const GroupChange *gcP, bool joining, RpcContext *rctxP);
  // Commits the pending join; a granted lease starts this joining node's
  // first lease.
  void JoinFinal(RpcContext *rctxP, const GroupChange *gcP, bool leaseGranted);
  // A joining node adopts the leader's configuration section; 669 for
  // lease settings out of range.
  [[nodiscard]] Errno adoptJoinCfg(const JoinClusterCfg &cfg, const GroupChange *gcP, HiResTime formationDelta);
  // The leader watches a member's lease from `now` on (first time only).
  void startLeaseWatch(NodeInfo *p, TickTime now);
  [[nodiscard]] Errno gpnStatusUpdate(const GroupChange *gcP, const std::vector<JNIEntry> &list);
  // ---- Final addresses of the join (node table mutex held)
  // The leader's numbering: the final address of provisional `prov` in the
  // next free slot above *lastP (-1 at the start of an instance).
  NodeAddr nextFinalAddr_m(NodeAddr prov, int *lastP);
  // A member frees the slots the leader's numbering of `list` needs: a
  // down or unknown node in such a slot, and a listed node whose final
  // address differs, get provisional pending addresses (commitAddrs
  // applies them).  A slot held by this node or an up node stops the
  // daemon.
  void freeJoinAddrs_m(const std::vector<JNIEntry> &list);
  // The provisional address of the record's place in the provisional table.
  NodeAddr provisionalAddr_m(NodeInfo *p);
  // Cluster message 20: tells a prober whether a group and its leader
  // exist; the leader marks a prober in no group to join.
  [[nodiscard]] static Errno CCHandleProbeCluster(RpcContext *rctxP, char *dataP);
  [[nodiscard]] Errno handleProbe(RpcContext *rctxP, const ProbeMsg &m);
  // Type 27, node attribute changes: converted, checked, its addresses
  // given this node's index for the sender's cluster, then applied by
  // updateNodeAttrs and answered.
  [[nodiscard]] Errno handleNodeChange(RpcContext *rctxP, char *dataP);
  // The leader's side (NodeChangeMsg.C): whether a node's designations
  // changed while it was joining or joined (node table mutex held); the
  // changed nodes' quorum designations sent to the nodes of other
  // clusters that are up (the marks cleared; 80 when one did not answer);
  // and the driver's pass that sends them, the group mutex held on entry
  // and exit.
  bool nodeAttrsChanged_m();
  [[nodiscard]] Errno sendNodeChangeMsg();
  [[nodiscard]] Errno RunAttrProtocol();
  // Only from the group leader: each listed node that has a record here
  // takes its quorum designation from the attributes; from anyone else
  // nothing changes.  Returns 0 (the caller replies).
  Errno updateNodeAttrs(RpcContext *rctxP, size_t count, const NodeChangeInfo *infoP);

  // ---- Disk leases (DiskLease.h), under gpdMutex
  MyLeaseState leaseState;
  TickTime nextLeaseCheck = {UINT32_MAX, UINT32_MAX};  // never: no check planned
  bool leasingSuspended = false;   // debug: lease updates are ignored
  bool retryRemountFlag = false;
  ThCond leaseWaitCond;            // this node's lease changed, quorum loss began
  // Completion of a lease request (qxcSendWithCallback).
  static void CCHandleLeaseReply(void *cbArgP, ClusterConfiguration *ccP, int n, NodeAddr *dests,
                                 QxcReply *replies);
  // The disk I/O check: 0 while the lease is valid or leases are off;
  // else 714 without waiting, or waits for a renewal (668 when quorum
  // loss handling starts meanwhile).
  [[nodiscard]] Errno checkLeaseForIO(bool wait);
  void checkAndRenewLease(TickTime now);
  void retryRemount();
  // The disk lease thread's body.
  static void RunLeaseChecks(void *unused);
  // Sends the use-disk-lease switch to every up or unknown node, this one
  // included; the failure count.  When switched on, waits (at most 120 s)
  // until this node's lease was renewed.
  int propagateUseDiskLease(bool v);
  // Debug changes of "test lease suspend|resume|expire".
  enum LeaseChange
  {
    LeaseSuspend = 1,
    LeaseResume = 2,
    LeaseExpire = 3,
  };
  void changeLease(int option);
  static void changeLeases(int option, int clusterIdx);
  // The leader side of message 14: 0 granted, 668 no valid lease here, 248
  // for a sender that is no joining or joined member.
  [[nodiscard]] Errno processLeaseRequest(RpcContext *rctxP, int32_t seconds);
  [[nodiscard]] Errno handleDiskLease(RpcContext *rctxP, char *dataP);
  [[nodiscard]] Errno handleChangeDiskLease(RpcContext *rctxP, char *dataP);
  // The lease quorum changed; on the leader the renewal list follows and
  // the driver runs.  quorumChangedM expects gpdMutex held.
  void quorumChangedM(int32_t q);
  void quorumChanged(int32_t q);
  // The lease quorum: the override when at least 1, else a majority of
  // the quorum nodes.
  int32_t leaseQuorumThreshold() const;
  // A member whose lease is more than twice the lease duration old
  // reports the leader's connection broken; every configuration.
  void checkLeaseLoss(TickTime now);
  static void CheckLeaseLoss(TickTime now);
  // Pings the nodes: results[i] 1 when node i answered within `wait`
  // seconds, else 0.
  void pingSend(int n, const NodeAddr *nodes, int *results, double wait);

  // ---- Failure handling, shared by the failure, quorum-loss and lease code
  enum CallingThreadType
  {
    ProbeThreadCaller = 0,  // the probe thread of this configuration
    OtherThreadCaller = 1,
  };
  // On the group leader: declares `nodes` failed as the reporter saw them
  // in instance `seqNo` (nodes that joined later are left alone).
  // NodeFailed takes gpdMutex; NodeFailedM expects it held.
  void NodeFailed(uint32_t seqNo, int n, const NodeAddr *nodes);
  void NodeFailedM(uint32_t seqNo, int n, const NodeAddr *nodes);
  // A console line for one action of this node as group leader, with its
  // elected ballot and the time of day: `what`, then the node it concerns
  // (none: NODE_NONE).
  void noteLeaderAction(const char *what, NodeAddr node);
  // ---- The leader's own check before it acts (LeaderAction.C), under
  // gpdMutex.  A leader acts only while its own lease is valid by its own
  // tick clock, or within one lease duration of taking the group (its
  // election is the quorum's word until the first renewals come in): a
  // leader that was stopped or cut off past that may have been replaced
  // without hearing of it.
  TickTime leaderSince = {};   // when this node formed or took over the group
  bool leaderMayAct_m(TickTime now) const;
  // The end of what leaderMayAct_m allows.
  TickTime leaderAuthorityEnd_m() const;
  // Failures declared while this leader could not act, kept with the
  // reporter's sequence number until it can (or forgotten with the group),
  // and a group protocol start held back for the same reason (with the
  // null instance a failed join still owes, when that was the one).
  std::vector<std::pair<NodeAddr, uint32_t>> heldFailures;
  bool heldDriverStart = false;
  bool heldNullInstance = false;
  void holdFailures_m(uint32_t seqNo, int n, const NodeAddr *nodes);
  // True, and the start kept for later, when the driver may not start an
  // instance now; `nullInstance`: the instance was the null one.
  bool holdDriverStart_m(bool nullInstance);
  // Once the leader may act again: the held failures and start.
  void resumeHeldLeaderActions_m();
  // Whether the leader's authority ran out more than two lease durations
  // ago: no quorum renews with it, and members that lost it look for a new
  // leader by then.
  bool leaderLeaseLost_m(TickTime now) const;
  // When it is: says so and starts quorum loss handling (true).
  bool giveUpLostLead_m(TickTime now);
  void forgetHeldLeaderActions_m();
  // Forgets the group and starts again from probing; the caller holds
  // none of gpdMutex, the node table mutex, bchMutex or SGTableMutex.
  void HandleQuorumLoss(CallingThreadType kind);
  // The same from a thread that holds gpdMutex: runs it on a thread of
  // its own.
  void StartQuorumLossShutdown();
  static void HandleQuorumLossThreadBody(void *arg);
  bool leavePending = false;       // the configuration is left as unused

  // Node status changes; the caller holds the node table mutex (the
  // NodeAddr forms take it and ignore an unknown address).  Failed counts
  // a failure of an up node with a final address and completes the
  // messages pending to it; up and unknown allow messages to it again.
  void SetNodeStatusAndRPCs(NodeInfo *nodeP, NodeInfo::NodeStatus status);
  void markNodeFailedAndAbortRPCs(NodeInfo *nodeP);
  void markNodeUpAndEnableRPCs(NodeInfo *nodeP);
  void markNodeFailedAndAbortRPCs(NodeAddr addr);
  void markNodeUpAndEnableRPCs(NodeAddr addr);

  // A connection to `node` broke or stays broken (the link layer, with
  // its locks held): a scan of the broken connections runs, and a probe
  // when the node is the leader.
  void ConnectionBroke(NodeAddr node);
  // Requests a scan of this configuration's broken connections; `wait`:
  // until it has been done.
  void RunBrokenConnectionHandler(bool wait);
  static void BrokenConnectionHandlerThreadBody(void *arg);
  static void BCHThreadExitRtn(void *arg);
  // One scan; entered and left with bchMutex held.
  void BrokenConnectionHandler();
  // The same with bchMutex held.
  void requestScanM(bool wait);
  bool bchOnScanList = false;      // under bchMutex
  bool bchProbeWanted = false;     // the scan requests a probe
  bool bchScanRequested = false;
  ClusterConfiguration *bchScanNext = nullptr;
  // The broken-connection and probe threads of all configurations.
  static ThMutex &bchMutex();
  static ThCond &bchCond();

  // The known-cluster record of a prober of another cluster, added or
  // updated, linked to its node (node table mutex held); 215 for a port
  // that changed while nodes of that cluster are in the group.
  [[nodiscard]] Errno linkProberCluster_m(NodeInfo *np, const JoinClusterInfo &c);
  // Cluster message 21 on the leader: a member asks to expel nodes it
  // cannot reach; the leader expels them or the requester.
  [[nodiscard]] static Errno CCHandleExpelRequest(RpcContext *rctxP, char *dataP);
  void handleExpelRequest(RpcContext *rctxP, uint32_t seqNo, int n, const NodeAddr *nodes);
  // The nodes of a request this leader weighs (gpdMutex held; it is
  // released while the leader pings): none of a requester that is not a
  // joined member, never the leader itself.  Of those, into *sparedP, the
  // ones the leader has no evidence against: a node may be expelled only
  // when its lease ran out or the leader's own ping of it goes unanswered.
  // A spared node can still cost the requester its place, as the decision
  // table says: that is the requester's word about itself.
  std::vector<NodeAddr> vetExpelRequest(NodeAddr requester, int n, const NodeAddr *nodes,
                                        std::vector<NodeAddr> *sparedP);
  // Whether `node` answers this node's ping within the send timeout.
  bool answersPing(NodeAddr node);
  // The decision (node table mutex held): the nodes to expel of those
  // `requester` (record `reqP`) listed as of instance `seqNo`, into
  // out (room for n); the count.  `print`: the expel lines.  A node of
  // `spared` is never chosen itself.
  int chooseNodesToExpel(uint32_t seqNo, NodeAddr requester, NodeInfo *reqP, int n, const NodeAddr *nodes,
                         NodeAddr *out, bool print, const std::vector<NodeAddr> &spared = {});
  // On the cluster manager: new managers for file systems whose manager
  // failed.
  [[nodiscard]] Errno DoNodeFailureRecovery();

  // ---- Leaves and failure notices (gpdMutex held unless said)
  [[nodiscard]] Errno RunLeaveProtocol(int nSame, int nFail);
  void RunFailureNotify();
  static void FailureNotifyThreadBody(void *arg);
  // Types 26 (leave) and 22 (failure notice) on every member.
  [[nodiscard]] static Errno CCHandleGroupLeave(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno CCHandleFailureNotify(RpcContext *rctxP, char *dataP);
  // Without gpdMutex; the reply sent (or left to recovery: 306).
  [[nodiscard]] Errno handleGroupLeave(RpcContext *rctxP, const GroupChange *gcP, const NodeAddr *nodes,
                                       int32_t failedLeaseAge);
  void handleFailureNotify(const GroupChange *gcP, const NodeAddr *nodes, int32_t failedLeaseAge);
  // A member elected leader takes the group over (group id kept).
  void TakeoverGroup();
  // The message handler modes: recovery mode lets messages of phases 0
  // and 1 in while a long recovery phase runs.
  void gpdMsgHandlerSwitchToRecovery();

  // ---- User-id remapping (UidRemap.C); the domain is `uidDomain`
  // (NodeFailureCounts.h).
  // Sets the domain of that name (empty: one without a name): one of
  // another configuration when there is one, else a new one.  22 when a
  // domain of another name is set already, 12.
  [[nodiscard]] Errno setupUidDomain(const char *name);
  // A domain of that name with a use taken, or null (also for "").
  static UIDDomain *findUidDomainByName(const char *name);
  int getUidDomainLen();
  // At each file system sync: stale entries go, crowded tables grow.
  static void cleanAndRebalanceUidRemapCache();
  // Sends a request of type 28 or 29 (`request`: its data) to this
  // cluster's manager, again to a new manager when it failed or was no
  // manager: the numbers of a type-28 reply, the names text of a type-29
  // one.  212 without a manager, 22 for a reply that does not hold what
  // it should, or the reply's error.
  [[nodiscard]] Errno sendUidRemapRPC(int type, std::vector<uint32_t> *numbersP, std::string *namesP,
                                      const std::string &request);
  // A caller's credential replaced by this cluster's (the owner of the
  // file system), and cached under the caller's user number; the
  // environment block goes to the mapping program.  On an error the
  // credential is unchanged.
  [[nodiscard]] Errno remapCredentials(ext_cred_t *credP, void *envP, int envSize);
  // This cluster's owner and group numbers (each asked for when its count
  // is 1) replaced by local ones and cached; unchanged on an error.
  [[nodiscard]] Errno remapStatIDPair(int nUids, int nGids, uint32_t *uidP, uint32_t *gidP);

  // ---- Use count
  int32_t ccUseCount = 0;
  TickTime unusedSince = {UINT32_MAX, UINT32_MAX};  // never while in use
  void incrCCUseCount();
  void decrCCUseCount();

  // The end of the lock recovery grace period (graceEnd) from now on.
  void setGraceEnd();

  // ---- Node table
  ThMutex nodeTableMutex;
  ThCond nodeTableCond;       // a new manager, a refresh ended
  int32_t nodeCount = 0;
  int32_t localCount = 0;
  int32_t newCount = 0;
  int32_t quorumCount = 0;    // quorum nodes that are not new
  int32_t quorumOverride = 0; // below 1: quorum = quorumCount / 2 + 1
  SXPtr<NodeInfo> nodeSlots[MAX_NODES] = {};      // by node index
  SXPtr<NodeInfo> provNodeSlots[MAX_NODES] = {};  // by provisional index
  SXPtr<NodeInfo> nodeListHead = {};
  SXPtr<NodeInfo> myNodeInfoP = {};
  int32_t quorumAddrChanged = 0;  // a quorum node's extra addresses changed
  SXPtr<char> domainSuffix = {};  // common suffix cut off host names; null until read
  int32_t refreshInProgress = 0;  // a node-list read is under way

  // The record of a node of this configuration, or null: a reserved
  // address is an index as a whole, an index of 4096 or more or an empty
  // slot has none.  Another cluster's address is a failed check.
  NodeInfo *addr2NodeInfo(NodeAddr addr);
  // The same, null also for an address of another configuration.
  NodeInfo *findNodeInfo(NodeAddr addr);
  // Whether the address is a node of this configuration, the node table
  // mutex taken for the lookup: the check of a message's sender.
  bool isMemberNode(NodeAddr addr);

  // Puts a record into the list and the slot of its `naddr`, and counts
  // it (the node table mutex is taken).
  void insertNodeInfo(NodeInfo *nodeP);
  // Recounts local, new and quorum nodes; the caller holds the mutex.
  void updateCounts();

  // ---- Lookups; only those that say so take the mutex
  NodeInfo::NodeStatus getNodeStatus(NodeAddr addr);  // unknown without a record
  // 1 when the connection to the node runs on this node's subnet, else 0
  // (also without a connection).
  int isDestSameSubnet(NodeAddr addr);
  // Whether the node failed since it had `failureCount` failures: false for
  // a provisional address; true without a record, when it is failed or
  // down, or when its failure counter moved on.
  bool hasFailed(NodeAddr addr, int failureCount);
  int getTcpPort(NodeAddr addr);         // -1 without a record
  const char *getNodeName(NodeAddr addr);  // the record's own name, or null
  char *getNodeString(NodeAddr addr);    // a copy of the name (free()), or null
  // The node for messages, at most NODE_STRING_LEN bytes: "address (name)",
  // or with the name of the node's cluster when it is another one.
  char *getNodeString(NodeAddr addr, char *buf);
  // 0 and the node's number; 2 and -1 when unknown (verbose: a console line).
  [[nodiscard]] Errno getNodeNo(NodeAddr addr, int *numberP, bool verbose);
  // 0 and the address of this cluster's node `number`; 2 when none, 22 for
  // a negative number (verbose: a console line); takes the mutex.
  [[nodiscard]] Errno getNodeAddr(int number, NodeAddr *addrP, bool verbose);
  bool isQuorumNode(NodeAddr addr);
  bool isLocalNode(NodeAddr addr);
  // The name of the cluster a node of this table belongs to into buf
  // (room bytes): "" for this configuration's own cluster; 2 for a node
  // not in the table or of a cluster whose name is not known here, 22
  // when the name does not fit.  A node of another cluster that joined
  // this group is numbered as one of this table.  Takes the mutex.
  [[nodiscard]] Errno nodeClusterName(NodeAddr addr, char *buf, size_t room);
  bool isNewNode(NodeAddr addr);
  bool isPreferredAdminNode(NodeAddr addr);  // takes the mutex
  bool isPreferredAdminNodeNoMutex(NodeAddr addr);
  bool IamPreferredAdminNode();
  NodeAddr findIpAddr(IpAddr ip);    // by primary address; -1; takes the mutex
  NodeAddr findIpAddr_m(IpAddr ip);  // the caller holds the mutex
  // A node as a user names it: a node number, a dotted address or a host
  // name.  A failure goes to command client `client` unless it is -1.
  [[nodiscard]] Errno parseNodeAddr(const char *text, NodeAddr *addrP, int client);
  // The node of this cluster's own list with that host name (without the
  // common domain suffix): 0, or 2 when there is none; takes the mutex.
  [[nodiscard]] Errno findHostName(const char *name, NodeAddr *addrP);

  // ---- Changes
  void SetNodeStatus(NodeAddr addr, NodeInfo::NodeStatus status);
  void setNewNode(NodeAddr addr, bool isNew);
  void updateNodeInfo(NodeInfo *nodeP, uint64_t hclusterId, int nodeNumber, const char *name,
                      const CommAddr *addrs, int count);

  // ---- Node selections; each walks the list under the mutex.
  // `out` has room for every record.
  void getBcastDests(NodeAddr *out, int *countP, bool includeSelf);
  void getLocalBcastDests(NodeAddr *out, int *countP, bool includeSelf);
  void getBcastDestsHelper(NodeAddr *out, int *countP, bool includeSelf);
  void getBcastDestsPreferred(NodeAddr *out, int *countP);
  void getFailedNodes(NodeAddr *out, int *countP);
  void getFailedLocalNodes(NodeAddr *out, int *countP);
  bool anyRemoteNodeFailed();
  int getDiskQuorumNodes(int numbers[8]);  // -1 beyond eight
  int getSortedManagerNodes(MNNumAddr *out, int limit);
  bool getNewPreferred();
  void resetNewPreferred();

  // The configuration registered under a cluster index, or null.
  static ClusterConfiguration *findClusterByIndex(int clusterIdx);
  // The table of configurations by cluster index and how many there are;
  // entry 0 is the local cluster.  Entries are only appended (an entry
  // whose set-up failed goes again at once), under SGTableMutex; readers
  // that only look need no lock.
  static const int maxClusters = 32;
  static ClusterConfiguration *ClusterTablePP[maxClusters];
  static int nClusters;

  // ---- Remote clusters (RemoteClusters.C, ContactNodes.C)
  // The first configuration of that cluster id, or null; no lock.
  static ClusterConfiguration *findClusterByID(uint64_t id);
  // The configuration of the cluster named `name`: with `join` set, one
  // not known yet is added through its contact nodes and joined, and one
  // not joined is waited for.  0 and *ccPP; 2 without `join` for an
  // unknown name, 22 when no contact nodes are known, the join's error.
  // The caller holds SGTableMutex, which is released while waiting.
  [[nodiscard]] static Errno findClusterByName(ClusterConfiguration **ccPP, const char *name, unsigned join);
  // The same with the mutex taken here and a use of the configuration
  // taken on success; endUse gives it back.
  [[nodiscard]] static Errno useClusterByName(ClusterConfiguration **ccPP, const char *name);
  static void endUse(ClusterConfiguration *ccP);
  // Creates and enters a remote cluster; the caller holds SGTableMutex.
  // 215 without a local name and id, 7 with a full table, 12, or the
  // security set-up's or the contact merge's error.
  [[nodiscard]] static Errno AddCluster(const char *name, const char *contacts, int port, int refreshMethod,
                                        ClusterConfiguration **ccPP);
  // Merges a contact list (NUL-separated entries ended by an empty one)
  // into this remote cluster's node table: 0 when at least one contact
  // was merged, else the last entry's conversion error.
  [[nodiscard]] Errno addContacts(const char *contacts, int port, int refreshMethod);
  // Fetches the named cluster's contact list again and merges it.
  static void refresh_contacts(const char *name);
  // The disk lease thread's pass over the remote clusters: one no use
  // has held for more than `unusedLeaveSecs` seconds, and which still
  // has a group, is left ("Leaving remote cluster %s"), its group state
  // dropped as at quorum loss, without a new probe.  Takes SGTableMutex.
  static void leaveUnusedClusters(TickTime now);
  static int unusedLeaveSecs;  // 300; test trees may shorten it
  // The probe's pass `pass` over this remote cluster: with refresh method
  // 1 its contact list is fetched again and merged once 300 seconds
  // (1,800 from pass 16 on) have passed since the last merge or attempt.
  void refreshContactsWhileProbing(int pass);
  // A node of another cluster learnt from a message or a connection; flag
  // bits 0 manager, 1 local, 2 quorum node, 3 new node.
  [[nodiscard]] Errno addForeignNode(IpAddr ip, int port, unsigned flags, uint64_t hclusterId, const char *name);
  // A placeholder for an address that connected without being known.
  [[nodiscard]] Errno addDummyNode(IpAddr ip);
  // The contact address cache, /var/brix/gen/cacache.<name>; the caller
  // holds the node table mutex.
  void writeContactAddrCache();
  void readContactAddrCache();
  // The IPv4 address a trace record shows for a node address.
  static uint32_t NodeAddr2IpAddrForTrace(NodeAddr addr);
  bool hasJoined();
  static const char *contactCacheDir;  // "/var/brix/gen"; tests point it elsewhere
  static int getContactListPending;    // under SGTableMutex
  int contactRefreshMethod = 0;        // 1: fetched again at every lookup not joined
  int64_t lastContactMerge = 0;        // seconds
  bool joinRetryLater = false;         // under gpdMutex: the join must be tried later
  // Runs the contact list action (Repository queries); tests replace it.
  static void (*getContactListP)(const char *cluster, char **list, int *tcpPort, int *refreshMethod);

  // ---- Start-up and the manager role
  // Creates the local configuration: registers service 1 and loads the
  // node table.  Any failure drops the object again.
  [[nodiscard]] static Errno init();
  // The local node table: the node list, or this node alone with
  // "clustertype single"; 215 without an electable quorum node.
  [[nodiscard]] Errno init_nodes();
  // Makes `mgr` the cluster manager; this node replacing another manager
  // runs the takeover.
  [[nodiscard]] Errno changeMgr(NodeAddr mgr);
  // The new cluster manager's takeover: every node that is up or unknown
  // (this one included) is asked what it knows and adopts this node as
  // its cluster manager; the file system records are rebuilt from the
  // answers.  0, or 231 when this node stopped being the cluster manager.
  [[nodiscard]] Errno cc_mgr_takeover();
  // The answer of one node to the takeover query of `newMgr`.
  void takeover_query(RpcContext *rctxP, NodeAddr newMgr);
  // The caller holds the node table mutex: waits until the manager answers.
  [[nodiscard]] Errno wait_for_mgr();
  // Applies the pending addresses of the records.
  void commitAddrs();
  // Runs "<config dir>/kovarecovernode.scr" with the phase, this node's
  // address and the names, when it is executable.
  [[nodiscard]] Errno CallRecoveryHookScript(int phase, const char *nodeNames);
  // The nodes' primary addresses, comma-separated (free()), or null.
  char *newNodeStr(NodeArray *nodes);
  // The configuration's state and node table for the dump command.
  void dump();
  // Every configuration.
  static void DumpAll();

  // ---- The node list (local configuration)
  // `forPeer`: a list without this node is an error, not a fatal stop.
  [[nodiscard]] Errno read_clustfile(bool refresh, bool forPeer = false);
  void refresh_clustfile(bool refresh);
  // A peer announced an address the node table does not have as a local
  // node: the node list is read again on a thread of its own, at most one
  // read at a time and at most one every 10 seconds, never on the caller's
  // thread; a failure is reported on the console, never fatal.
  void requestPeerRefresh();
  int32_t peerRefreshBusy = 0;
  int64_t peerRefreshLast = 0;  // seconds
  // Creates or updates the record of an entry; the caller holds the mutex.
  [[nodiscard]] Errno mergeNodeInfo(TmpNodeInfo *entryP);

  // ---- Service 1 (cluster configuration service)
  [[nodiscard]] Errno init_cc_comm();
  [[nodiscard]] static Errno CCHandleMsg(RpcContext *rctxP, char *dataP);

  // ---- Hung-thread reports (HungThreadReports.C).  Hands this node's
  // report to the cluster manager (nothing while none is known; sent
  // without waiting when it is another node); 0.
  [[nodiscard]] Errno updateHungThreadInfo(const HungThreadInfo &report);
  // The cluster manager's handler of type 13: a report of 168 bytes from a
  // member is stored as that node's; no reply.
  [[nodiscard]] Errno handleCCMsgUpdateHTInfo(RpcContext *rctxP, char *dataP);
  // Stores or removes a node's report; 0.
  [[nodiscard]] Errno update_hung_thread_info(const HungThreadInfo &report);
  [[nodiscard]] Errno handleCCMsg(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno CCHandleCmd(RpcContext *rctxP, char *dataP);
  [[nodiscard]] static Errno CCHandleAssert(RpcContext *rctxP, char *dataP);
  // Runs `command` on the nodes (or, without nodes, flag 2: this
  // cluster's own, flag 4: all; flag 1: asynchronous) and prints each
  // node's result to the client; the sum of the synchronous statuses.
  int bxRemote(int client, NodeAddr *nodes, int n, int flags, const char *command);

  // Starts the disk lease thread: 0, or 12 when it cannot be started.
  [[nodiscard]] static Errno diskLeaseInit();
  // Starts the probe thread unless it runs; it probes again when asked
  // meanwhile.  The daemon's start-up join.
  void ProbeCluster();
  static void ProbeClusterThreadBody(void *arg);
  // Probes until this node joined or formed the group.
  [[nodiscard]] Errno RunProbeCluster();
  [[nodiscard]] Errno probeOne(NodeAddr dest, bool check, ProbeReply *rP);
  [[nodiscard]] Errno joinedProbeFinished(NodeArray *responders);
  // A node not yet joined whose join is pending: true when the leader of
  // that join no longer answers for it.
  bool pendingJoinLeaderFailed();
  // Drops that join (the state reset as after a quorum loss, which costs
  // a node that never joined no membership); the probe then starts again.
  [[nodiscard]] Errno abandonPendingJoin();
  // The probes of one round (the try list's entries at `which`), each on a
  // thread of its own; waits for them up to the probe's bound.  Those not
  // done by then go on `*inFlightP`.
  std::vector<std::shared_ptr<ProbeAttempt>> startProbes(const std::vector<NodeAddr> &tryList,
                                                         const std::vector<size_t> &which,
                                                         std::vector<std::shared_ptr<ProbeAttempt>> *inFlightP);
  // Whether a probe of `dest` held up earlier still runs (drops the ended).
  bool probeInFlight(std::vector<std::shared_ptr<ProbeAttempt>> &inFlight, NodeAddr dest);
  // The probe's pings of its try list.
  bool pingTryList(const std::vector<NodeAddr> &tryList, std::vector<uint8_t> *answeredP);
  void cancelPings(const std::vector<NodeAddr> &tryList);
  bool bchProbeRunning = false;  // under gpdMutex
  bool bchProbeAgain = false;
  Errno bchProbeRc = E_OK;
  // At daemon start: the sessions this node still owns back from the
  // session manager, with the cluster's session list (dmSessRecovery.C).
  Errno dmGetSessRecoveryInfo();

 private:
  // The walk of the selections: every record that `pick` takes, this node
  // only when `includeSelf`.
  template <class Pick>
  void select(NodeAddr *out, int *countP, bool includeSelf, Pick pick);
};
// The module reads the failure counters at the start of the record.
static_assert(!std::is_polymorphic_v<ClusterConfiguration>);

// The local configuration (cluster index 0), or null.
ClusterConfiguration *myClusterCfg();

// Service 1 types 28 and 29, the user-id remapping requests of other
// clusters, on this cluster's own configuration: set by the daemon's
// start-up (installUidRemapHandlers, which runs the mapping programs);
// without it, or without the configuration's UID domain, whose caches
// keep the answers and of which the call holds a use, they are answered
// 231.
extern Errno (*uidRemapMsgHandlerP)(RpcContext *rctxP, char *dataP, UIDDomain *domP);
void installUidRemapHandlers();

// Runs the readiness step once this node joined and knows the manager
// (set by the daemon).
extern void (*serverReadyHook)(ClusterConfiguration *ccP, NodeAddr mgr);
// Told of every node address that commitAddrs changed, after it released
// the node table mutex (the NSD table follows its servers' addresses).
extern void (*nodeAddrChangeHookP)(ClusterConfiguration *ccP, NodeAddr oldA, NodeAddr newA);
// The NSD layer's join steps for other nodes of the local cluster that a
// join made up (set when it starts; null: no NSD layer runs).  Called at
// the commit of the join, under the group protocol mutex.
extern void (*nsdNodeJoinP)(const NodeArray *joined);

// Set once this node's record in the local configuration is a quorum node.
extern int IamAQuorumNode;
// This node's number (-1 until known).
extern int MyNodeNumber;

// Runs the node-list command "/opt/brix/bin/bxcommon getNodeList" and
// parses its lines into `entries` (room for MAX_NODES; the caller owns
// them on success); computes the common domain suffix when *suffixPP is
// null.
[[nodiscard]] Errno getNodeList(bool refresh, char **suffixPP, TmpNodeInfo **entries, int *countP);
// The node number of an address, also through the host's other addresses;
// 2 and -1 when it belongs to no node.
[[nodiscard]] Errno FindNodeNumber(IpAddr addr, int *numberP);
// Marks the nodes old in the repository: 0 when that succeeded, else 1.
int ChgNewNodeStatusInSDR(NodeArray *nodes);

// Gives the addresses of a list received from a node of another cluster
// this node's index for that cluster (ncP: the sender).
void setSenderClusterIndex(const NodeChar *ncP, NodeAddr *nodes, size_t n);
// A final node address: below the reserved range and not provisional.
bool isFinal(NodeAddr a);
// The index of a provisional address in the provisional table.
inline uint32_t provisionalIndex(NodeAddr a)
{
  return a.value() & ~(NODEADDR_PROVISIONAL | 0xFF000000u);
}

// 0, or 231 when some destination of a group message refused this node as
// leader (the send result `rc`, n replies).
[[nodiscard]] Errno CheckGroupChangeReplies(int rc, int n, const QxcReply *replies);

// ---- Node recovery phases
// Runs recovery phase 1 to 3 of a leave on this member (`leader` sent
// it, `n` nodes are recovered): 1 when the phase took over the reply to
// the leave message `rctxP` (phase 3), else 0.
int QXRecovery(ClusterConfiguration *ccP, int phase, NodeAddr leader, int n, RpcContext *rctxP);
// Whether a phase-2 recovery of the cluster still runs.
bool IsPreviousRecoveryPhaseRunning(ClusterConfiguration *ccP);
// Waits up to 10 seconds for it: 0, or 16 when it still runs.
[[nodiscard]] Errno WaitForPreviousRecoveryPhase(ClusterConfiguration *ccP);
// "Recovered %d nodes." (with the cluster name when given).
void RecoveryDoneMsg(int n, const char *clusterName);
// The debug command "quorum reset|N": on the group leader the quorum
// override N (reset: -1, and the node list is read again); anything but
// "reset" or a number above 0 prints the valid arguments (22).
[[nodiscard]] Errno SetNodeQuorum(int argc, const char *args);
// The nodes' addresses separated by blanks, a node of another cluster
// with its cluster's name or id; null for none (free()).
char *FormatNodeNames(ClusterConfiguration *ccP, const NodeArray *nodes);

// Node status changes reach DMAPI: sessions of a node that went down or
// failed.
void SetDMDownStatus(ClusterConfiguration *ccP, NodeAddr node, NodeInfo::NodeStatus status);
// What DMAPI does with them on every node (the events waiting for the
// node's sessions end their wait; on the session manager its sessions of
// the node go down, 3, or failed, 4), set by DMAPI's start-up; the caller
// holds no lock of the configuration.
extern void (*dmNodeDownHookP)(ClusterConfiguration *ccP, NodeAddr node, int32_t sessionStatus);
// What every node does with the copies of access rights of the sessions
// of a node that went down or failed, set by DMAPI's start-up.
extern void (*dmRightsNodeDownHookP)(NodeAddr node);
// The sessions in a cluster manager takeover, set by DMAPI's start-up:
// `query` gives this node's answer part (the count, the 280-byte records
// of its valid and recovering sessions, 4 unused bytes; a new buffer the
// caller frees) for the local configuration, none for a remote one;
// `begin` drops what a new manager held of sessions before, and `add`
// takes one answered record with its owner into its registry.
struct DmTakeoverCalls
{
  Errno (*query)(char **bufP, int *lenP, bool local);
  void (*begin)(ClusterConfiguration *ccP);
  Errno (*add)(ClusterConfiguration *ccP, NodeAddr owner, const char *recP);
};
extern DmTakeoverCalls dmTakeoverCalls;

// A tick time for dumps: zeroText for 0, neverText for the largest value,
// else "%08.2f" of its seconds modulo 100000; written into buf (32 bytes).
char *sPrintTimeStamp(char *buf, TickTime t, const char *zeroText, const char *neverText);

// qxlsmgr (code 30): "[Device[ Device...]]"; qxchmgr (code 31): "Device
// [NodeName|-r]".  Both run on the cluster manager.
[[nodiscard]] Errno runQXListMgr(int client, int argc, char **argv);
[[nodiscard]] Errno runQXChangeMgr(int client, int argc, char **argv);
// qxdsh (command code 32): "[-w nodes] [-A] [-C .|all] command ...".
[[nodiscard]] Errno runQXRemote(int client, int argc, char **argv);
// Sends an assertion failure to `node`, then fails here the same way.
[[noreturn]] void RemoteLogAssert(ClusterConfiguration *ccP, NodeAddr node, const char *text,
                                  const char *file, int line, int v1, int v2, int v3);
// Setting propagation to every up or unknown node, this one included.
int PropagateCCFluxarExport(ClusterConfiguration *ccP, bool value);
int Propagatewait4RWexd(bool value);
[[nodiscard]] Errno PropagatemaxFeatureLevelAllowed(int value);

// Told where the group protocol's driver is out of gpdMutex on its way out
// (null: nobody; a test asks for a start in that gap), and when a scan has
// taken the broken connections (null: nobody; a test may add to them as
// the link layer would).
extern void (*groupDriverOutOfMutexHook)(ClusterConfiguration *ccP);
extern void (*brokenConnectionsHook)(ClusterConfiguration *ccP, NodeArray *brokenP);

#endif
