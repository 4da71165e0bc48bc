// The resource monitor (see TokenServer.h): the thread "TM Monitor
// Resources" measures, every 30 seconds, the token load this node
// carries.  For every domain it serves, the requests of the last ten
// passes give the domain's request rate, and its tokens and ranges its
// token space, which it reports to the cluster manager; node-wide it
// keeps the token space in use, the request rate and the daemon's share
// of the processor.  The cluster manager weighs these figures when it
// places a file system's manager.  While monitor clients asked for the
// token manager's events ("tmmonitor on"), each pass also writes them
// one line per served domain and one for the node.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include "qx/cfgmgr/LoadStats.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/MonotonicClock.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/stripe/SGHooks.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tm/TokenClass.h"
#include "qx/tm/TokenServer.h"
#include "qx/tm/tmMsgQueue.h"

namespace {

const ThreadName MonitorResourcesThreadName = 160;  // "TM Monitor Resources"
const int RING = 10;
const int PASS_SECONDS = 30;

// One pass's share of a ring: what was counted and over how long.
struct Sample
{
  uint64_t count;
  int64_t ns;
};

// A ring of the last ten passes' samples.
struct Ring
{
  Sample s[RING];
  int next;

  void put(uint64_t count, int64_t ns)
  {
    s[next] = Sample{count, ns};
    next = (next + 1) % RING;
  }
  // The ring's count per second (0 over no time).
  uint32_t perSecond() const
  {
    const int64_t ns = totalNs();
    return ns > 0 ? static_cast<uint32_t>(total() * 1000000000ull / static_cast<uint64_t>(ns)) : 0;
  }
  uint64_t total() const
  {
    uint64_t n = 0;
    for (const Sample &x : s)
      n += x.count;
    return n;
  }
  int64_t totalNs() const
  {
    int64_t ns = 0;
    for (const Sample &x : s)
      ns += x.ns;
    return ns;
  }
};

// One class-table slot's history: the domain it was measured for (a
// slot taken by another domain starts again) and its request total at
// the last pass.
struct DomainHistory
{
  TokenClass *tcP;
  uint64_t lastRequests;
  Ring ring;
};

// Guarded by GlobalClassTableMutex (held only around the arithmetic,
// never over the walk of the class table or a message).
DomainHistory history[TC_TABLE_SLOTS];
Ring nodeRequests;
Ring nodeCpu;  // the daemon's processor time, in ns
int64_t lastPassNs = 0;
int64_t lastCpuNs = 0;
uint64_t passes = 0;
TmLoadFigures figures{};

int64_t cpuNs()
{
  struct rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0)
    return 0;
  auto ns = [](const timeval &t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
  return ns(u.ru_utime) + ns(u.ru_stime);
}

// One served domain as a pass reads it.
struct Served
{
  TokenClass *tcP;
  int slot;
  uint64_t requests;
  int32_t pct;
  SgNewHomeStats stats;
};

// What one pass reads and sends: each served domain's statistics.
struct Pass
{
  int n;
  Served d[TC_TABLE_SLOTS];
};

// Takes the domain's requests since the last pass into its ring: the
// requests of this pass.
uint64_t measureDomain(Served *sP, int64_t ns)
{
  DomainHistory &h = history[sP->slot];
  if (h.tcP != sP->tcP || sP->requests < h.lastRequests)
    h = DomainHistory{sP->tcP, sP->requests, Ring{}};
  const uint64_t delta = sP->requests - h.lastRequests;
  h.lastRequests = sP->requests;
  h.ring.put(delta, ns);
  sP->stats.tmRequests = h.ring.perSecond();
  sP->tcP->tcRequestRate = sP->stats.tmRequests;
  sP->tcP->tcTokenSpace = sP->stats.tmSpace;
  return delta;
}

// The node's figures after this pass's samples.
TmLoadFigures nodeFigures(uint64_t requests, int64_t ns, int64_t cpu)
{
  nodeRequests.put(requests, ns);
  nodeCpu.put(ns > 0 ? static_cast<uint64_t>(cpu - lastCpuNs) : 0, ns);
  lastCpuNs = cpu;
  TmLoadFigures f{};
  f.freeSpace = tmFreeTokenSpace();
  f.pctFreeSpace = static_cast<uint32_t>(percentFreeSpace());
  f.totalTmSpace = tmTokenSpaceInUse();
  f.totalTmRequests = nodeRequests.perSecond();
  const int64_t elapsed = nodeCpu.totalNs();
  f.totalTmTime = elapsed > 0 ? static_cast<uint32_t>(nodeCpu.total() * 100 / static_cast<uint64_t>(elapsed)) : 0;
  f.passes = ++passes;
  return f;
}

// Each served domain's statistics to the cluster manager, and with
// autoSgLoadBalance a new home asked for the manager of the one with the
// smallest file cache share.
void sendReports(Pass *pP, const TmLoadFigures &f)
{
  int lowest = -1;
  for (int i = 0; i < pP->n; i++)
  {
    Served &d = pP->d[i];
    d.stats.freeSpace = f.freeSpace;
    d.stats.cpuUsage = f.totalTmTime;
    d.stats.totalTmRequests = f.totalTmRequests;
    if (d.tcP->tcClusterP != nullptr)
      d.tcP->tcClusterP->sendSgStats(d.stats);
    if (lowest < 0 || d.pct < pP->d[lowest].pct)
      lowest = i;
  }
  if (autoSgLoadBalance && lowest >= 0 && pP->d[lowest].tcP->tcClusterP != nullptr)
    pP->d[lowest].tcP->tcClusterP->findNewHomeForSG(pP->d[lowest].stats);
}

// `bytes` in percent of the token pool's absolute maximum (0 without one).
int pctOfPool(uint64_t bytes)
{
  const MemoryPool &p = shSeg()->tmMallocPool;
  const int64_t max = p.allocatorP.get() != nullptr ? p.allocatorP->absoluteMaxBytes : 0;
  return max > 0 ? static_cast<int>(bytes * 100 / static_cast<uint64_t>(max)) : 0;
}

// This node as the configuration names it, in `buf` (NODE_STRING_LEN).
const char *thisNode(ClusterConfiguration *ccP, char *buf)
{
  const char *s = ccP != nullptr && !ccP->myAddr.isReserved() ? ccP->getNodeString(ccP->myAddr, buf) : nullptr;
  return s != nullptr ? s : "unknown";
}

// The file system's full name, or the domain's uid as text.
const char *domainName(TokenClass *tcP, char *buf, size_t len)
{
  const StripeGroup *sgP = tcP->sgP.get();
  const char *name = sgP != nullptr && sgFullNameHookP != nullptr ? sgFullNameHookP(sgP) : nullptr;
  if (name != nullptr)
    return name;
  return tcP->uid.asString(buf, len) == 0 ? buf : "unknown";
}

// The pass's performance-monitor events, when clients asked for them.
void writeEvents(const Pass *pP, const TmLoadFigures &f)
{
  if (eeTokenMgrEventsFlag.load(std::memory_order_relaxed) == 0)
    return;
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr && pP->n > 0)
    ccP = pP->d[0].tcP->tcClusterP;
  char buf[NODE_STRING_LEN];
  const char *node = thisNode(ccP, buf);
  char line[EventsExporterAnchor::kMaxEventLine + 1];
  for (int i = 0; i < pP->n; i++)
  {
    const Served &d = pP->d[i];
    char uidText[32];
    (void)snprintf(line, sizeof line, "_event_ sgStats _node_ %s _fs_ %s _tmSpace_ %d _tmRequest_ %d\n", node,
                   domainName(d.tcP, uidText, sizeof uidText), pctOfPool(d.stats.tmSpace),
                   static_cast<int>(d.stats.tmRequests));
    tmExportEventP(line);
  }
  (void)snprintf(line, sizeof line,
                 "_event_ nodeStats _node_ %s _freeSpace_ %d _tmSpace_ %d _tmRequest_ %d _daemonTime_ %d\n", node,
                 static_cast<int>(f.pctFreeSpace), pctOfPool(f.totalTmSpace), static_cast<int>(f.totalTmRequests),
                 static_cast<int>(f.totalTmTime));
  tmExportEventP(line);
}

void publishEvent(const char *line)
{
  publishExporterEvent("%s", line);
}

void monitorResources(void *)
{
  for (;;)
  {
    tmMonitorResourcesPauseP();
    tmMonitorResourcesPass();
  }
}

void resourcesPause()
{
  sleep(PASS_SECONDS);  // "delayed"
}

}  // namespace

void (*tmMonitorResourcesPauseP)() = resourcesPause;
void (*tmExportEventP)(const char *line) = publishEvent;

void tmMonitorResourcesPass()
{
  auto *pP = static_cast<Pass *>(malloc(sizeof(Pass)));
  if (pP == nullptr)
    return;  // the next pass measures again
  pP->n = 0;
  tcForEachDomain([&](TokenClass *tcP) {
    if (tcP->tcRecoveryState != DOMAIN_NORMAL || !tcP->servesHere())
      return;
    Served &d = pP->d[pP->n++];
    d.tcP = tcP;
    d.slot = static_cast<int>(tcP->tcSlotP - TokenClassTableP);
    d.requests = __atomic_load_n(&tcP->tcStats.requests, __ATOMIC_RELAXED);
    d.pct = tcP->tcPctMaxFilesToCache;
    d.stats = SgNewHomeStats{};
    d.stats.id = tcP->uid;
    d.stats.tmSpace = tmTokenSpace(tcP->tcTokenCount, tcP->tcNRanges);
  });
  GlobalClassTableMutex.acquire();
  const int64_t now = monotonicNs();
  const int64_t ns = lastPassNs != 0 ? now - lastPassNs : 0;
  lastPassNs = now;
  uint64_t requests = 0;
  for (int i = 0; i < pP->n; i++)
    requests += measureDomain(&pP->d[i], ns);
  const TmLoadFigures f = nodeFigures(requests, ns, cpuNs());
  figures = f;
  GlobalClassTableMutex.release();
  sendReports(pP, f);
  writeEvents(pP, f);
  free(pP);
}

TmLoadFigures tmLoadFigures()
{
  GlobalClassTableMutex.acquire();
  TmLoadFigures f = figures;
  GlobalClassTableMutex.release();
  return f;
}

Errno tmStartResourceMonitor()
{
  return newThread(MonitorResourcesThreadName, monitorResources, nullptr) == nullptr ? E_NOMEM : E_OK;
}
