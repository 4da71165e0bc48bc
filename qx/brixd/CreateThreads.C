// The thread "Daemon startup": every subsystem brought up in its order
// (see brixd.h).  Each step is traced first; a failing step cleans up
// with its reason and ends the daemon with its exit code.
#include <stdio.h>
#include <string.h>

#include <new>

#include "qx/brixd/brixd.h"
#include "qx/brixd/daemonTestSwitches.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/sgmgr/SGCmdCalls.h"
#include "qx/cfgmgr/sgmgr/SGMgrStatus.h"
#include "qx/fs/PerfCommand.h"
#include "qx/fs/ChangeFSCmd.h"
#include "qx/fs/xattr/XAttr.h"
#include "qx/fs/PagePoolCmd.h"
#include "qx/fs/AclConvertCmds.h"
#include "qx/fs/FilesetCommands.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/fs/SnapshotRestore.h"
#include "qx/fs/CreateFS.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/DiskReportCmds.h"
#include "qx/fs/FSReportCmds.h"
#include "qx/pc/PolicyCmds.h"
#include "qx/tasking/dsBufferQ.h"
#include "qx/dmapi/dmInit.h"
#include "qx/fs/pit/PitService.h"
#include "qx/fs/alloc/AllocMsgQueues.h"
#include "qx/defrag/DefragRun.h"
#include "qx/pfsck/FsckCommand.h"
#include "qx/debug/DbCommand.h"
#include "qx/debug/Infect.h"
#include "qx/pfsck/PfsckOnlineAlloc.h"
#include "qx/pfsck/PfsckService.h"
#include "qx/fs/GlobalFS.h"
#include "qx/lockmgr/RecLock/RecLock.h"
#include "qx/lockmgr/BR/BRLock.h"
#include "qx/cfgmgr/PaxosDiskFile.h"
#include "qx/cfgmgr/Pinger.h"
#include "qx/classes/qxcomm/SecurityImp.h"
#include "qx/cfgmgr/EEWatchDog.h"
#include "qx/pagemgr/PerfMonTable.h"
#include "qx/pmon/BxpmonMsg.h"
#include "qx/pmon/EECommand.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/log/LogFile.h"
#include "qx/fluxar/sanInit.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/stripe/StripeGroupDesc.h"
#include "qx/tm/TokenServer.h"
#include "qx/brixd/TryServerReady.h"
#include "qx/fs/xvfsHandlers.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/TickTime.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/nsd/nsd.h"
#include "qx/pfsck/Fsck.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/mbTables.h"
#include "qx/tasking/MsgQueue.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TimeoutWatcher.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

enum : unsigned
{
  HOOK_STARTUP_STEP = 0x305C1110,
};

// Holds the start-up at its n-th step for good (tests of what a signal does
// during start-up).
TriggerPoint startupHold("StartupHold", "Hold the daemon start-up at a step");

// Node messaging's failures print the catalogue line and the error's text.
void printCommError(Errno err)
{
  consprintf(stderr, "%s", CatGets(13, 7, "Could not initialize inter-node communication\n"));
  consprintf(stderr, "%s\n", strerror(KovaToSystemErrno(err)));
}

// Once this node has joined and knows its manager, the NSD server takes
// requests and opens its disks before the rest of the ready steps run.
void (*readyAfterNsdP)(ClusterConfiguration *ccP, NodeAddr mgr) = nullptr;
void nsdThenReady(ClusterConfiguration *ccP, NodeAddr mgr)
{
  nsdThisNodeJoined();
  if (readyAfterNsdP != nullptr)
    readyAfterNsdP(ccP, mgr);
}

// A test tree's daemon fails the start-up step that its switch
// KOVA_STARTUP_FAIL names, as though the step had failed with an I/O
// error, so that the tests walk through the start-up's exit codes; an
// installation's daemon runs every step.
[[nodiscard]] Errno injectedStepFailure(int exitCode, const char *step)
{
#ifdef KOVA_TEST_HOOKS
  if (startupStepFailTestHook(exitCode, step))
    return E_IO;
#endif
  return E_OK;
}

}  // namespace

void TraceStartup(const char *text)
{
  TRACE_X(TRACE_tasking, 1, HOOK_STARTUP_STEP, "%s", text);
  if (startupHold.goesOff())
  {
    consprintf(stdout, "StartupHold trigger at: %s\n", text);
    for (;;)
      Thread::delayFor(HiResTime(3600u, 0u), 0, "StartupHold trigger");
  }
}

void CreateThreads(void *)
{
  // The queue is served from here on: a shut-down signal during the rest
  // of the start-up, however long a step takes, ends the daemon at once.
  // Commands wait until every subsystem is up.
  TraceStartup("calling Mailbox::startMsgQueueThread");
  registerCmdSGCalls();
  registerFSCommands();
  registerFsckCommand();
  registerDbFSCommand();
  registerInfectCommand();
  registerDefragCommand();
  registerSanRepairCommand();
  registerFSReportCommands();
  registerDiskCommands();
  registerDiskReportCommands();
  registerChangeFSCommand(PVXCreateXAttrFile);
  registerSnapshotCommands();
  registerPerfCommand();
  registerFilesetCommands();
  registerSnapshotRestoreCommand();
  registerAclConvertCommands();
  registerPolicyCommands();
  registerStatusCommands();
  registerPagePoolCommand();
  registerCommandMsgHandlers();
  holdCommands();
  Mailbox::startMsgQueueThread();

  TraceStartup("calling TickTime::classInit");
  TickTime::classInit();

  TraceStartup("calling Mailbox::startThreads");
  Mailbox::startThreads();

  if (mmapKprocs > 0)
  {
    TraceStartup("calling kxMmapControl");
    if (kxMmapControl(0, MasterPriority) != 0)
      startupFailed("Could not start pager kprocs", EXIT_PAGER);
    // Only the start fails this step; the configuration keeps the number
    // within what the module takes.
    (void)kxMmapControl(3, mmapKprocs);
  }

  TraceStartup("calling qxcInitialize");
  Errno err = qxcInitialize();
  if (err != E_OK)
  {
    printCommError(err);
    startupFailed("\n", EXIT_NODE_MSG);
  }

  TraceStartup("calling PaxosDiskFile::pxFileInit");
  err = PaxosDiskFile::pxFileInit();
  if (err != E_OK)
  {
    printCommError(err);
    startupFailed("\n", EXIT_NODE_MSG);
  }

  TraceStartup("calling new SecurityImp");
  secImpP = new (std::nothrow) SecurityImp();
  if (secImpP == nullptr)
    startupFailed("Could not create security implementation", EXIT_SECURITY);

  TraceStartup("calling StartTimeoutWatcherThread");
  StartTimeoutWatcherThread();

  TraceStartup("calling StripeGroupCfg::init");
  if (StripeGroupCfg::init() != E_OK)
    startupFailed("Could not initialize stripe group config", EXIT_STRIPE_GROUP_CFG);

  TraceStartup("calling ClusterConfiguration::init");
  if (ClusterConfiguration::init() != E_OK)
    startupFailed("Could not initialize cluster config", EXIT_CLUSTER_CFG);

  // Tokens exist only between nodes: a daemon of a single-node cluster
  // has no token manager and no token service.
  if (multiNode && clusterType != CLUSTER_TYPE_SINGLE)
  {
    TraceStartup("calling TMInit");
    if (TMInit() != E_OK)
      startupFailed("Could not initialize token manager", EXIT_TOKEN_MGR);
  }

  TraceStartup("calling BRL::Initialize");
  if (BRL::Initialize() != E_OK)
    startupFailed("Could not initialize byte range locks", EXIT_BYTE_RANGE);

  TraceStartup("calling RecLockInitialize");
  if (RecLockInitialize() != E_OK)
    startupFailed("Could not initialize fcntl", EXIT_FCNTL);

  TraceStartup("calling SharedHashTab::Initialize");
  if (SharedHashTab::Initialize() != E_OK)
    startupFailed("Could not initialize shared hash tables", EXIT_SHARED_HASH);

  TraceStartup("calling new Pinger");
  err = E_OK;
  pingerP = new Pinger(&err);
  if (pingerP == nullptr || err != E_OK)
  {
    delete pingerP;
    pingerP = nullptr;
    startupFailed("Could not initialize pinger", EXIT_CLUSTER_CFG);
  }

  TraceStartup("calling DataShipBuffer::classInit");
  DataShipBuffer::classInit();
  static_cast<dsBufferQ *>(shSeg()->dsBufferQueueP.get())->setPoolSize(DataShipBufSize);

  TraceStartup("calling new PerfMonTable");
  // The first blocks of the two tables; the general one publishes itself
  // in the segment's root record.  A table whose first block cannot be had
  // here gets it with its first item.
  (void)new PerfMonTable(true);
  (void)new MBPerfMonTable(true);

  TraceStartup("calling LogConfig::classInit");
  LogConfig::classInit();

  TraceStartup("calling PVXInit");
  PVXInit();
  registerXVFSHandlers();

  TraceStartup("calling StripeGroupDesc::init");
  if (StripeGroupDesc::init() != E_OK)
    startupFailed("Could not initialize stripe group config", EXIT_STRIPE_GROUP_CFG);

  TraceStartup("calling dmInitDmapi");
  if (dmInitDmapi() != E_OK)
    startupFailed("Could not initialize DMAPI", EXIT_DMAPI);

  TraceStartup("calling BRLock::brClassInit");
  if (BRLock::brClassInit() != E_OK)
    startupFailed("Could not initialize byte-range locks", EXIT_BR_CLASSES);

  TraceStartup("calling VGActivation init");
  VGActivationMutex.init(146);
  VGActivationCond.init(&VGActivationMutex, 94);

  TraceStartup("calling diskLeaseInit");
  if (ClusterConfiguration::diskLeaseInit() != E_OK)
    startupFailed("Could not get disk lease thread", EXIT_CONFIG_MGR);

  TraceStartup("calling nsdInit");
  if (nsdInit() != E_OK)
    startupFailed("Could not initialize network shared disks", EXIT_NSD);

  TraceStartup("calling sanInitFluxar");
  if (sanInitFluxar() != E_OK)
    startupFailed("Could not initialize FLUXAR", EXIT_FLUXAR);

  if (clusterType != 0)
  {
    TraceStartup("calling llc_complete_init");
    err = llc_complete_init();
    if (err != E_OK)
    {
      consprintf(stderr, "%s\n", strerror(KovaToSystemErrno(err)));
      startupFailed("Could not complete llcomm initialization", EXIT_NODE_MSG);
    }
  }

  if (MyNodeNumber == -1)
  {
    TraceStartup("calling FindNodeNumber");
    if (FindNodeNumber(llc_my_addr, &MyNodeNumber) != E_OK)
      startupFailed("Could not assign my node number", EXIT_NODE_MSG);
  }

  TraceStartup("calling JoinCluster()");
  readyAfterNsdP = serverReadyOnJoinHook();
  serverReadyHook = nsdThenReady;
  if (ClusterConfiguration *cfgP = shSeg()->clusterCfg.get())
    cfgP->ProbeCluster();

  TraceStartup("calling AllocMsgQueues::init");
  // Before the check's services, whose handlers send on it.
  pfsckOnlineAllocInit();
  if (AllocMsgQueues::init() != E_OK)
    startupFailed("Could not register the online check's allocation messages", EXIT_NODE_MSG);
  Fsck::classInit();
  if (pfsckInitMH() != E_OK)
    startupFailed("Could not register the parallel check's messages", EXIT_NODE_MSG);
  // Its result is not checked: the daemon runs on without traversals.
  (void)PIT_init();

  TraceStartup("calling EventsExporterAnchor::init");
  // The daemon runs without monitor clients when the exporter cannot start.
  (void)EventsExporterAnchor::init(eeFrameResponse);

  TraceStartup("calling bxpmmon_RPC_Init");
  Errno bxpmonErr = injectedStepFailure(EXIT_BXPMON, "bxpmmon_RPC_Init");
  if (bxpmonErr == E_OK)
    bxpmonErr = bxpmmon_RPC_Init();
  if (bxpmonErr != E_OK)
    startupFailed("Could not register BXPMON RPCs", EXIT_BXPMON);

  TraceStartup("calling EEWatchDog::classInit");
  // Without its thread the daemon runs on unwatched, as without the
  // monitor's clients.
  (void)EEWatchDog::classInit();

  TraceStartup("calling letCommandsGo");
  letCommandsGo();
  shSeg()->acceptingNewSessions = 1;
  // From here the module's file requests are served.
  __atomic_store_n(&shSeg()->daemonActive, 1u, __ATOMIC_SEQ_CST);

  TraceStartup("calling TryServerReady");
  TryServerReady();

  TraceStartup("calling StripeGroupCfg::RemountFS");
  (void)StripeGroupCfg::RemountFS(0);
}
