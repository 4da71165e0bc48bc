// The ready work (see brixd.h): the manager taken on, the ready word, the
// ready script, the remount, the administration program told that the
// node is up, and the line "brixd ready".
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qx/brixd/brixd.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/idToString.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"

namespace {

enum : unsigned
{
  HOOK_SERVER_READY = 0x305C1120,
  HOOK_PRIORITY = 0x305C1121,
};

const char kRespawnLog[] = "/var/brix/gen/runbrix.respawnlog";

// Once armed, the ready work of a join is held before the cluster manager
// is taken on, until disarmed: the node is a member but knows no cluster
// manager yet, so a test can ask for a file system's manager meanwhile.
TriggerPoint holdReadyBeforeMgr("HoldReadyBeforeMgr",
                                "Hold a join's ready work before the cluster manager is known until disarmed");

void holdBeforeMgr()
{
  if (!holdReadyBeforeMgr.goesOffStanding())
    return;
  consprintf(stdout, "HoldReadyBeforeMgr trigger wait\n");
  while (holdReadyBeforeMgr.isEnabled())
    Thread::delayFor(HiResTime(0u, 10000000u), 0, "HoldReadyBeforeMgr trigger");
}

// A registered child running `args[0]` with `args`; the child ends with
// the host error number when the program cannot be run.  The child's
// process id, or -1.
int startChild(const char *description, char *const args[])
{
  int pid = SCN.fork(description);
  if (pid == 0)
  {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args);
    int e = errno;
    consprintf(stderr, CatGets(13, 2, "Initialization file %s could not be run:\n"), args[0]);
    fprintf(stderr, "%s\n", strerror(e));
    _exit(e);
  }
  return pid;
}

}  // namespace

void ServerReady(void *arg)
{
  TRACE_X(TRACE_tasking, 1, HOOK_SERVER_READY, "ServerReady called");
  auto *recP = static_cast<ServerReadyArg *>(arg);
  ClusterConfiguration *cfgP = recP->cfgP;
  NodeAddr mgr = recP->mgrAddr;
  delete recP;

  if (cfgP != nullptr && cfgP->clusterIdx != 0)
  {
    if (cfgP->remountWhenReady)
      (void)StripeGroupCfg::RemountFS(cfgP->clusterId);
    return;
  }

  holdBeforeMgr();
  if (cfgP == nullptr || cfgP->changeMgr(mgr) != E_OK)
    startupFailed("Could not initialize config manager", EXIT_CONFIG_MGR);

  SharedSeg *segP = shSeg();
  if (segP->dmapiEnable)
    (void)cfgP->dmGetSessRecoveryInfo();

  segP->ready = 1;
  segP->dmapiRecovery = 0;
  // The module's DMAPI requests are served from here on.
  __atomic_store_n(&segP->daemonServing, 1, __ATOMIC_RELEASE);

  // The ready script of the configuration directory, when executable (and
  // none when the segment kept no directory, rather than one at the root).
  char scriptPath[1024];
  const char *configDir = segP->configDirP.get();
  int len = snprintf(scriptPath, sizeof(scriptPath), "%s/kovaready",
                     configDir != nullptr ? configDir : "");
  if (configDir != nullptr && len < static_cast<int>(sizeof(scriptPath)) &&
      access(scriptPath, X_OK) == 0)
  {
    char zero[] = "0";
    char typeName[32];
    snprintf(typeName, sizeof(typeName), "%s", cluster_typeToString(clusterType));
    char *const args[] = {scriptPath, zero, typeName, nullptr};
    int pid = startChild("kovaready", args);
    if (pid > 0)
    {
      int status = 0;
      SCN.waitpid(pid, &status);
    }
  }

  (void)StripeGroupCfg::RemountFS(cfgP->clusterId);
  ServerHasStarted = 1;

  // The administration program records the node as up.
  char upPath[256];
  snprintf(upPath, sizeof(upPath), BxcommonFormat, BRIX_INSTALL_DIR);
  char brixup[] = "brixup";
  char myText[IPADDR_STRLEN], mgrText[IPADDR_STRLEN];
  myNodeAddr.tostring(myText);
  cfgP->cfgMgrAddr.tostring(mgrText);
  char *const upArgs[] = {upPath, brixup, myText, mgrText, nullptr};
  int upPid = startChild("bxcommon brixup", upArgs);

  unlink(kRespawnLog);
  if (setpriority(PRIO_PGRP, 0, MasterPriority - 60) != 0)
  {
    int e = errno;
    TRACE_X(TRACE_tasking, 1, HOOK_PRIORITY, "ServerReady: setpriority error %d", e);
    logGenIF(1, __FILE__, __LINE__, -1, e, nullptr, nullptr, 0);
  }

  consprintf(stdout, CatGets(13, 1, "%sd ready\n"), "brix");
  fflush(stdout);

  if (upPid > 0)
  {
    int status = 0;
    SCN.waitpid(upPid, &status);
  }
}
