// brixadm's clean-up and shut-down of the daemon, with the daemon's own
// clean-up routine.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/DaemonAttach.h"
#include "qx/tasking/Cleanup.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/linux/cxiShSeg.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/util/brixadm/BrixAdm.h"

namespace {

const int kShutdownWaitSeconds = 60;

bool segmentLive()
{
  return SharedSegmentBase != nullptr && shSeg()->magic == SHSEG_MAGIC;
}

// The segment mapped whatever became of its daemon: the clean-up is for
// the segment of a daemon that has ended.
bool mapForCleanup(const AdmContext &ctx)
{
  if (kxOpenKova() < 0)
  {
    fprintf(stderr, "%s: %s\n", ctx.progName, strerror(errno));
    return false;
  }
  if (cxiMapShSeg() != 0)
  {
    kxCloseKova();
    fprintf(stderr, "%s: brix daemon not running\n", ctx.progName);
    return false;
  }
  return true;
}

}  // namespace

void admCleanup(const AdmContext &ctx, const char *, const char *)
{
  if (!mapForCleanup(ctx))
    return;
  // A daemon that runs is the host's registered daemon: its segment is
  // not the tool's to tear down (shutdown ends it first).
  const int watch = watchSegmentDaemon();
  if (watch >= 0)
  {
    close(watch);
    fprintf(stderr, "%s: the brix daemon (process %d) is running; cleanup is only for a daemon that has ended\n",
            ctx.progName, shSeg()->daemonPid);
    cxiUnmapShSeg();
    kxCloseKova();
    return;
  }
  printf("Cleaning up!\n");
  fflush(stdout);
  CleanupState("brixadm cleanup command");
  exit(0);
}

void admShutdown(const AdmContext &ctx, const char *, const char *)
{
  printf("Shutting down!\n");
  fflush(stdout);
  if (!admAttach(ctx))
    return;
  (void)unlink("/var/brix/gen/rerunbrixFile");
  const int pid = shSeg()->daemonPid;
  if (pid > 0)
  {
    printf("'shutdown' command about to kill process %d\n", pid);
    fflush(stdout);
    if (kill(pid, SIGINT) != 0)
    {
      const int err = errno;
      perror("sending SIGINT to master process");
      if (err == EPERM)
      {
        printf("Shutdown not done\n");
        detachDaemon();
        return;
      }
      if (err == ESRCH)
      {
        printf("Master not running; cleaning up and exiting\n");
        fflush(stdout);
        CleanupState("brixadm shutdown command (master not running)");
        exit(0);
      }
      printf("Unexpected error killing Master. errno=%d; continuing shutdown \n", err);
    }
  }
  else if (pid != -3)
    printf("Error in shutdown:  master process ID id %d, which is illegal\n", pid);
  fflush(stdout);
  bool attached = true;
  for (int i = 0; i < kShutdownWaitSeconds && attached && segmentLive(); i++)
  {
    detachDaemon();
    sleep(1);
    attached = attachDaemon() == E_OK;
  }
  if (attached && segmentLive())
  {
    printf("Master did not clean up; attempting cleanup now\n");
    fflush(stdout);
  }
  CleanupState("brixadm shutdown command timed out");
  exit(0);
}
