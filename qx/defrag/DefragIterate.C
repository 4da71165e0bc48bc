// The iterations of a full defragmentation run (DefragRun.h): each plans
// its passes from fresh free-space figures, runs them and prints the
// results, until the target utilisation is reached or the run stops
// making progress.
#include <algorithm>
#include <new>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/defrag/DefragPerDisk.h"
#include "qx/defrag/DefragRun.h"
#include "qx/fs/alloc/allocM.h"
#include "qx/stripe/StripeGroup.h"

void DefragRun::dropPerDiskStates()
{
  for (int i = 0; dPerDiskPP != nullptr && i < ndiskPerPassAllocated; i++)
  {
    delete dPerDiskPP[i];
    dPerDiskPP[i] = nullptr;
  }
}

Errno DefragRun::runPasses(int flags)
{
  Errno result = E_OK;
  for (curPass = 0; curPass <= lastPass; curPass++)
  {
    const int rest = nDisk % MAX_DISKS_PER_PASS;
    const int ndiskPerPass = curPass < lastPass || rest == 0 ? MAX_DISKS_PER_PASS : rest;
    if (flags & DefragVerbose)
      (void)cprintf(sock, DefragMsgSet, 17, "\nPass %d (MAX_DISKS_PER_PASS %d, ndiskPerPass %d)\n", curPass,
                    MAX_DISKS_PER_PASS, ndiskPerPass);
    int slot = 0;
    for (int j = 0; j < nDisk && slot < ndiskPerPassAllocated; j++)
    {
      if (!isThisPass(j))
        continue;
      if (flags & DefragVerbose)
        (void)cprintf(sock, DefragMsgSet, 18, "\nDiskIndex %d\n", j);
      auto *pdP = new (std::nothrow) defragDataPerDisk(16, j);
      if (pdP == nullptr || !pdP->made())
      {
        delete pdP;
        dropPerDiskStates();
        (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
        return E_NOMEM;
      }
      dPerDiskPP[slot++] = pdP;
      if (flags & DefragVerbose)
        pdP->memUsed_sock(sock);
    }
    result = defragInodeTraversal(this);
    dropPerDiskStates();
    if (result == 50 || result == E_PANIC)
      return result;
    // The scan of one pass may fail; the next pass still runs, and the
    // run's result is that of the last scan.
  }
  return result;
}

Errno DefragRun::iterate(int flags, int target)
{
  double previous = 0;
  Errno result = E_OK;
  for (int iteration = 1;; iteration++)
  {
    defrag_getFreeSpaceInfo(freeInfoBefore);
    const double u = diskProcessingPass(target);
    if (target != -1)
    {
      if (u >= target)
      {
        (void)cprintf(sock, DefragMsgSet, 16, "The system has achieved the target utilization percentage: %5.2f\n", u);
        return result;
      }
      if (previous != 0 && u <= previous)
      {
        (void)cprintf(sock, DefragMsgSet, 14, "Stop processing: command is not making progress anymore\n");
        return result;
      }
      previous = u;
    }
    if (lastPass >= 0 && dPerDiskPP == nullptr)
    {
      ndiskPerPassAllocated = lastPass > 0 ? MAX_DISKS_PER_PASS : std::min(nDisk, MAX_DISKS_PER_PASS);
      dPerDiskPP = new (std::nothrow) defragDataPerDisk *[ndiskPerPassAllocated]();
      if (dPerDiskPP == nullptr)
      {
        (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
        return E_NOMEM;
      }
    }
    (void)cprintf(sock, DefragMsgSet, 15, "Start processing: iteration %d\n", iteration);
    result = runPasses(flags);
    if (result == 50 || result == E_PANIC)
      return result;
    if (lastPass >= 0)
      print_FSDefragStat(DefragReportResults);
    if (target == -1)
      return result;
    if (minUtilAfter >= target)
    {
      (void)cprintf(sock, DefragMsgSet, 16, "The system has achieved the target utilization percentage: %5.2f\n",
                    minUtilAfter);
      return result;
    }
  }
}
