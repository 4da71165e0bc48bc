// What a traversal shows: the master's progress lines on the command's
// terminal and the dump of its state (PitManager.h).
#include <inttypes.h>
#include <stdint.h>

#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/IpAddr.h"
#include "qx/fs/FileIdSearch.h"
#include "qx/fs/pit/PitHooks.h"
#include "qx/fs/pit/PitManager.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"

namespace {

const int PitMsgSet = 1;
// A progress line at most this often, and its hundredths only when the
// whole part stood still this long.
const uint32_t ProgressSeconds = 3;
const uint32_t HundredthsSeconds = 60;
const int NodesPerLine = 16;

const char *watcherName(int state)
{
  switch (state)
  {
    case PitWatcherStopped:
      return "Stopped";
    case PitWatcherStarting:
      return "Starting";
    case PitWatcherRunning:
      return "Running";
    case PitWatcherStopping:
      return "Stopping";
    default:
      return "unknown";
  }
}

const char *nodeText(NodeAddr n, char *buf)
{
  return n.tostring(buf);
}

// " %s" per node, a new line after every 16 and one at the end.
void displayNodes(const char *title, const NodeAddr *nodes, int n)
{
  char buf[IPADDR_STRLEN + 16];
  dprintf("%s", title);
  for (int i = 0; i < n; i++)
  {
    dprintf(" %s", nodeText(nodes[i], buf));
    if ((i + 1) % NodesPerLine == 0 && i + 1 < n)
      dprintf("\n");
  }
  dprintf("\n");
}

void displayList(const char *name, const PitWorkList &list)
{
  dprintf("%s: %s\n", name, list.headP == nullptr ? "is empty" : "");
  char buf[IPADDR_STRLEN + 16];
  for (const PitWorkItem *p = list.headP; p != nullptr; p = p->nextP)
    dprintf("   0x%lX: inode %d %d snap %d blk %lld %lld node %s parP 0x%lX count %d\n",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)), p->startInode, p->endInode, p->snapId,
            static_cast<long long>(p->startBlock), static_cast<long long>(p->endBlock), nodeText(p->node, buf),
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p->parentP)), p->childCount);
}

}  // namespace

void PitManager::printPercentage(bool final)
{
  char when[CONSOLE_TIME_LEN];
  if (final)
  {
    if (pct >= 1 && pct <= 99)
    {
      (void)cprintf(cmdSock, PitMsgSet, 184, " %3d %%  complete on %s\n", 100, consoleTime(when));
      pct = 100;
    }
    return;
  }
  const HiResTime now = HiResTime::now();
  // Before the first line, the time since the traversal began.
  const HiResTime &last = lastPrintTime.tv_sec == 0 && lastPrintTime.tv_nsec == 0 ? time : lastPrintTime;
  const HiResTime since = now - last;
  if (since.tv_sec < ProgressSeconds || nInodesTotal <= 0)
    return;
  const double done = 100.0 * static_cast<double>(inodesComp) / static_cast<double>(nInodesTotal);
  const int whole = static_cast<int>(done);
  if (whole > pct)
  {
    (void)cprintf(cmdSock, PitMsgSet, 184, " %3d %%  complete on %s\n", whole, consoleTime(when));
    pct = whole;
    dec = 0;
    lastPrintTime = now;
  }
  else if (whole == pct && since.tv_sec >= HundredthsSeconds)
  {
    const int hundredths = static_cast<int>((done - whole) * 100.0);
    if (hundredths > dec)
    {
      (void)cprintf(cmdSock, PitMsgSet, 185, " %3d.%02d %%  complete on %s\n", whole, hundredths,
                    consoleTime(when));
      dec = hundredths;
      lastPrintTime = now;
    }
  }
}

void PitManager::display()
{
  char nodeBuf[IPADDR_STRLEN + 16];
  char timeBuf[32];
  dprintf("PIT master %s time %s\n", nodeText(master, nodeBuf), time.asString(timeBuf, sizeof timeBuf));
  dprintf("pitWhat %s (0x%lx) userWhat 0x%lx priority %d\n", PitForWhatName(pitWhat),
          static_cast<unsigned long>(pitWhat), static_cast<unsigned long>(static_cast<uint32_t>(userWhat)), priority);
  char pools[128];
  dprintf("repair %s\n", repairPools.printValue(pools, sizeof pools));
  dprintf("delete %s\n", deletePools.printValue(pools, sizeof pools));
  dprintf("hold %d workComp %d queryStart %d watcher %s error %d\n", holdCount.load(), workComp ? 1 : 0, queryStart ? 1 : 0,
          watcherName(watcher.load()), static_cast<int>(error.load()));
  dprintf("nodes %d comp %d max %d threads %d max %d starting %d started %d\n", nNodesWorking, nNodesComplete,
          maxNodesWorking, nWorkThreads, maxWorkThreads, starting ? 1 : 0, startedNewThread ? 1 : 0);
  if (startedNodesP == nullptr)
    dprintf("nodes started list = NULL\n");
  else
    displayNodes("started:", startedNodesP, nStartedNodes);
  if (nodesCompleteP == nullptr)
    dprintf("nodes complete list = NULL\n");
  else if (nNodesComplete > 0)
    displayNodes("comp:", nodesCompleteP, nNodesComplete);
  dprintf("inodesComp %d max %d pct %d dec %d time %s\n", static_cast<int>(inodesComp), static_cast<int>(nInodesTotal),
          pct, dec, lastPrintTime.asString(timeBuf, sizeof timeBuf));
  displayList("workList", workList);
  displayList("assignedList", assignedList);
  displayList("completedList", completedList);
  displayList("returnList", returnList);
  dprintf("nodeErrors: ");
  nodeErrors.display();
  if (totErrorsP != nullptr)
  {
    dprintf(" totErrors: ");
    totErrorsP->display();
  }
  dprintf("runFileId %d\n", runFileId ? 1 : 0);
  const PitWorkerPacket *pkP = workerPacketP;
  dprintf("workerPacketP 0x%lX nAddrs %d\n", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(pkP)),
          pkP != nullptr ? pkP->nDiskAddr : 0);
  for (int i = 0; pkP != nullptr && i < pkP->nDiskAddr && i < MAX_FIDU_DISK_ADDRESSES; i++)
    dprintf("    diskNum %d addrStart %lld addrEnd %lld\n", pkP->ranges[i].disk,
            static_cast<long long>(pkP->ranges[i].start), static_cast<long long>(pkP->ranges[i].end));
}

void PVXDumpPit()
{
  forEachOpenFileSystem([](StripeGroup *sgP) {
    PitManager *pitP = sgP->pitAcquire();
    if (pitP == nullptr)
      return;
    pitP->display();
    sgP->pitRelease(pitP);
  });
}
