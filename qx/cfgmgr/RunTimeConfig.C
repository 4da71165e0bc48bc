// The run-time configuration commands (see RunTimeConfig.h).
#include "qx/cfgmgr/RunTimeConfig.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/resource.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/idToString.h"
#include "qx/tasking/ConfigExpr.h"
#include "qx/tasking/ConfigFile.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/dmapiTicks.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/classes/basic/logAssert.h"

void (*syncWatchdogMainP)(void *parm) = nullptr;

namespace {

const ThreadName SYNC_WATCHDOG_THREAD = static_cast<ThreadName>(19);

const char *textOrEmpty(const char *p)
{
  return p != nullptr ? p : "";
}

const char *policyName(int policy)
{
  return policy == 1 ? "local" : policy == 2 ? "fastest" : "default";
}

// The settings that can be shown, one printer each.
struct ShowKey
{
  const char *key;
  void (*print)();
};

#define SHOW_INT(key, expr) {key, [] { dprintf("%d\n", static_cast<int>(expr)); }}
#define SHOW_SEG(key, word) {key, [] { dprintf("%d\n", shSeg()->word); }}
#define SHOW_TEXT(key, expr) {key, [] { dprintf("%s\n", textOrEmpty(expr)); }}

const ShowKey showKeys[] = {
  SHOW_INT("autosgloadbalance", autoSgLoadBalance),
  SHOW_INT("assertonstructureerror", AssertOnStructureError),
  SHOW_INT("asyncsocketnotify", socketMethod),
  SHOW_INT("allowremoteconnections", allowRemoteConnections),
  SHOW_INT("allowdummyconnections", allowDummyConnections),
  SHOW_INT("crashdump", CrashDumpLevel),
  {"comm_protocol", [] { dprintf("TCP\n"); }},
  {"clustertype", [] { dprintf("%s\n", cluster_typeToString(clusterType)); }},
  SHOW_TEXT("clustername", myClusterNameP),
  {"clusterid", [] { dprintf("%lld\n", static_cast<long long>(myClusterId)); }},
  {"datastructuredump",
   [] { dprintf("%d %s\n", DumpDataStructuresOnError, textOrEmpty(DumpDataStructuresOnErrorDir)); }},
  {"datastructuredumponsgpanic",
   [] {
     dprintf("%d %s\n", DumpDataStructuresOnSGPanic, textOrEmpty(DumpDataStructuresOnSGPanicDir));
   }},
  SHOW_INT("dmapieventtimeout", MaxDmEventTimeout),
  SHOW_INT("dmapisessionfailuretimeout", MaxDmSessionFailureTimeout),
  SHOW_INT("dmapimounttimeout", MaxDmMountTimeout),
  SHOW_SEG("dmapienable", dmapiEnable),
  SHOW_INT("dmapiworkerthreads", MaxDmEventBoxThreads),
  SHOW_INT("dmapieventbuffers", MaxDmEventBoxes),
  SHOW_TEXT("diskquorum", minQuorumDisksP),
  SHOW_INT("distributedtokenserver", distributedTokenServer),
  SHOW_INT("eewatchdoginterval", eeWatchDogInterval),
  SHOW_INT("eewatchdoghungthreadcutoff", eeWatchDogHungThreadCutoff),
  SHOW_INT("eventsexportertcpport", eventsExporterTcpPort),
  SHOW_SEG("enabletreebasedquotas", enableTreeBasedQuotas),
  SHOW_SEG("enablenfscluster", enableNFSCluster),
  SHOW_SEG("nfsprefetchstrategy", nfsPrefetchStrategy),
  SHOW_SEG("enableuidremap", enableUIDremap),
  SHOW_SEG("enablestatuidremap", enableStatUIDremap),
  SHOW_TEXT("envvar", myEnvVarStringP),
  SHOW_INT("flusheddatatarget", FlushedDataTarget),
  SHOW_INT("flushedinodetarget", FlushedInodeTarget),
  SHOW_INT("hotlistpct", HotListPct),
  SHOW_SEG("ignorereplicaspaceonstat", IgnoreReplicaSpaceOnStat),
  SHOW_INT("iohistorysize", IOHistorySize),
  SHOW_INT("leaseduration", cfgLeaseDuration),
  SHOW_INT("leaserecoverywait", cfgLeaseRecoveryWait),
  SHOW_INT("leasedmstimeout", cfgLeaseDMSTimeout),
  SHOW_INT("listenonallinterfaces", listenOnAllInterfaces),
  SHOW_INT("maxmbps", maxMBpS),
  SHOW_INT("maxfcntlrangesperfile", MaxFcntlRangesPerFile),
  SHOW_INT("maxinodedeallocprefetch", maxInodeDeallocPrefetch),
  SHOW_INT("maxbufferdescs", maxBufferDescs),
  SHOW_INT("maxfilestocache", maxFilesToCache),
  SHOW_INT("maxfilecleaners", MaxFileCleaners),
  SHOW_INT("maxbackgrounddeletionthreads", maxBackgroundDeletionThreads),
  SHOW_INT("maxstatcache", maxStatCache),
  SHOW_INT("maxdiskaddrbuffs", maxDiskAddrBuffs),
  SHOW_INT("multinode", multiNode),
  SHOW_INT("maxdatashippoolsize", DataShipBufSize),
  SHOW_INT("maxinodedeallochistory", maxInodeDeallocHistory),
  SHOW_INT("mmapkprocs", mmapKprocs),
  SHOW_SEG("maxblocksize", maxblocksize),
  SHOW_INT("maxfeaturelevelallowed", maxFeatureLevelAllowed),
  SHOW_INT("maxallocpcttocache", MaxAllocPctToCache),
  SHOW_INT("maxsgdesciobufsize", maxSGDescIOBufSize),
  SHOW_INT("bxsdrservtimeout", bxsdrservTimeout),
  SHOW_INT("bxsdrservworkerpool", bxsdrservWorkerPool),
  SHOW_INT("multitmmountthreshold", multiTMMountThreshold),
  SHOW_INT("maxtokenservers", maxTokenServers),
  SHOW_SEG("maxnfsdelegationtimeout", maxNFSDelegationTimeout),
  SHOW_INT("nsdbufspace", nsdBufSpace),
  SHOW_INT("nsdthreadsperdisk", nsdThreadsPerDisk),
  SHOW_INT("nsdminworkerthreads", nsdMinWorkerThreads),
  SHOW_INT("nsdmaxworkerthreads", nsdMaxWorkerThreads),
  SHOW_INT("nsdservercheckingintervalformount", nsdServerCheckingIntervalForMount),
  SHOW_INT("nsdserverwaitconfig", nsdServerWaitConfig),
  SHOW_INT("nsdserverwaittimeformount", nsdServerWaitTimeForMount),
  SHOW_INT("nsdserverwaittimewindowonmount", nsdServerWaitTimeWindowOnMount),
  {"panicondiskfail", [] { panicOnDiskFail == 2 ? dprintf("meta\n") : dprintf("%d\n", panicOnDiskFail); }},
  SHOW_INT("prefetchtimeout", PrefetchTimeout),
  SHOW_INT("pcttokenmgrstorageuse", TokenMgrStorageUse),
  SHOW_INT("priority", MasterPriority),
  {"pagepool", [] { dprintf("%lld\n", static_cast<long long>(PagePoolSize)); }},
  SHOW_INT("prefetchthreads", MaxPrefetchThreads),
  SHOW_INT("pindaemon", PinDaemonKeyword),
  SHOW_INT("prefetchpct", PrefetchPct),
  {"pinmaster", [] { dprintf("stack:%dK data:%dK\n", shSeg()->pinStackKB, shSeg()->pinDataKB); }},
  {"readreplicapolicy", [] { dprintf("%s\n", policyName(shSeg()->readReplicaPolicy)); }},
  SHOW_SEG("seqdiscardthreshhold", seqDiscardThreshhold),
  SHOW_INT("fluxarlease", FluxarLease),
  SHOW_INT("fluxarleaselong", FluxarLeaseLong),
  SHOW_INT("sharedmemlimit", SharedMemLimit),
  SHOW_INT("stealhistlen", StealHistLen),
  SHOW_INT("syncinterval", syncWatchdogInterval),
  SHOW_INT("socketrcvbuffersize", SocketRcvBufferSize),
  SHOW_INT("socketsndbuffersize", SocketSndBufferSize),
  SHOW_INT("statcachedirpct", statCacheDirPct),
  SHOW_INT("takeovertimeout", takeoverTimeout),
  SHOW_INT("takeoversdrserv", takeOverSdrServ),
  SHOW_INT("tokenmemlimit", TokenMemLimit),
  SHOW_INT("qxctcpport", qxcTcpPort),
  SHOW_INT("qxcworkerpool", qxcWorkerPool),
  {"qxcprimary",
   [] {
     char buf[IPADDR_STRLEN];
     dprintf("%s\n", IpAddr::tostring(qxcPrimary, buf));
   }},
  SHOW_TEXT("tiebreakerdisks", minQuorumDisksP),
  {"unmountondiskfail", [] { panicOnDiskFail == 2 ? dprintf("meta\n") : dprintf("%d\n", panicOnDiskFail); }},
  SHOW_INT("usedisklease", cfgUseDiskLease),
  SHOW_TEXT("uiddomain", myUidDomainP),
  SHOW_SEG("uidexpiration", uidExpiration),
  SHOW_SEG("watchdogtimeout", watchdogtimeout),
  SHOW_INT("worker1threads", MaxWorkerThreads),
  SHOW_INT("worker3threads", MaxInodePrefetchThreads),
  SHOW_INT("wait4rwexd", wait4RWexd),
  SHOW_SEG("writebehindthreshhold", writebehindThreshhold),
  SHOW_INT("writealldescreplicas", writeAllDescReplicas),
};

#undef SHOW_INT
#undef SHOW_SEG
#undef SHOW_TEXT

// Settings that exist but are refused while the daemon runs.
const char *const fixedKeys[] = {
  "asyncsocketnotify", "allowremoteconnections", "allowdummyconnections", "comm_protocol",
  "clustertype", "clustername", "cipherlist", "dmapienable", "dmapiworkerthreads",
  "dmapieventbuffers", "eventsexportertcpport", "enabletreebasedquotas", "enablenfscluster",
  "enableuidremap", "enablestatuidremap", "envvar", "hotlistpct", "leaseduration",
  "leaserecoverywait", "leasedmstimeout", "listenonallinterfaces", "maxbufferdescs",
  "maxfilestocache", "maxstatcache", "maxdiskaddrbuffs", "maxdatashippoolsize",
  "maxinodedeallochistory", "maxsgdesciobufsize", "bxsdrservworkerpool", "nsdthreadsperdisk",
  "nsdminworkerthreads", "nsdmaxworkerthreads", "prefetchthreads", "pindaemon", "pinmaster",
  "prefetchpct", "fluxarlease", "fluxarleaselong", "sharedmemlimit", "stealhistlen",
  "statcachedirpct", "socketrcvbuffersize", "socketsndbuffersize", "tokenmemlimit", "qxctcpport",
  "qxcworkerpool", "qxcprimary", "uiddomain", "uidexpiration", "worker1threads", "worker3threads",
};

// Settings changed as the file sets them, with no follow-up.
const char *const plainKeys[] = {
  "autosgloadbalance", "assertonstructureerror", "takeoversdrserv", "writealldescreplicas",
  "ignorereplicaspaceonstat", "crashdump", "eewatchdoginterval", "eewatchdoghungthreadcutoff",
  "flusheddatatarget", "flushedinodetarget", "maxmbps", "maxfcntlrangesperfile",
  "maxfilecleaners", "maxbackgrounddeletionthreads", "maxallocpcttocache", "bxsdrservtimeout",
  "nsdbufspace", "nsdservercheckingintervalformount", "nsdserverwaitconfig",
  "nsdserverwaittimeformount", "nsdserverwaittimewindowonmount", "prefetchtimeout",
  "pcttokenmgrstorageuse", "seqdiscardthreshhold", "writebehindthreshhold",
  "maxnfsdelegationtimeout", "takeovertimeout", "watchdogtimeout", "datastructuredump",
  "datastructuredumponsgpanic", "iohistorysize",
};

bool inList(const char *const *list, size_t n, const char *key)
{
  for (size_t i = 0; i < n; i++)
    if (strcmp(list[i], key) == 0)
      return true;
  return false;
}

template <size_t N>
bool inList(const char *const (&list)[N], const char *key)
{
  return inList(list, N, key);
}

void unknownName(const char *name)
{
  dprintf(CatGets(18, 29, "Unknown config name: %s\n"), name);
}

// "diskquorum" or "tiebreakerdisks": the list may change, disk quorum may
// not be switched on or off.
Errno changeDiskQuorum(const char *value)
{
  bool wants = value[0] != '\0' && strcmp(value, "No") != 0;
  if (wants != (minQ != 0))
    return E_INVAL;
  if (minQ == 0)
    return E_OK;
  char *copy = strdup(value);
  if (copy == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  cfgReplaceText(&minQuorumDisksP, copy);
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP != nullptr)
    (void)ccP->groupLeader.diskQuorumChange();
  return E_OK;
}

// One name and value pair; the name as given and lower-cased.
Errno setOne(const char *name, const char *key, const char *value)
{
  if (inList(fixedKeys, key))
  {
    dprintf(CatGets(18, 27, "%s cannot be set dynamically.\n"), name);
    return E_INVAL;
  }
  if (strcmp(key, "pagepool") == 0 || strcmp(key, "maxblocksize") == 0)
  {
    dprintf(CatGets(18, 30, "%s must be set using qxchpool command.\n"), name);
    return E_INVAL;
  }
  if (inList(plainKeys, key))
    return cfgApplyKey(key, value);
  if (strcmp(key, "panicondiskfail") == 0 || strcmp(key, "unmountondiskfail") == 0)
  {
    int v = strcasecmp(value, "meta") == 0 ? 2 : booleanWord(value);
    if (v < 0)
    {
      unknownName(name);
      return E_INVAL;
    }
    panicOnDiskFail = v;
    return E_OK;
  }
  if (strcmp(key, "readreplicapolicy") == 0)
  {
    int v = strcasecmp(value, "local") == 0 ? 1 : strcasecmp(value, "default") == 0 ? 0 : -1;
    if (v < 0)
    {
      unknownName(name);
      return E_INVAL;
    }
    shSeg()->readReplicaPolicy = v;
    return E_OK;
  }
  if (strcmp(key, "maxinodedeallocprefetch") == 0)
  {
    int max = maxInodeDeallocHistory < 16 ? maxInodeDeallocHistory : 16;
    if (getValue(&maxInodeDeallocPrefetch, value, "maxInodeDeallocPrefetch", 0, max) != 0)
      return E_INVAL;
    return E_OK;
  }
  if (strcmp(key, "mmapkprocs") == 0)
  {
    if (getValue(&mmapKprocs, value, "mmapKprocs", 2, 10000) != 0)
      return E_INVAL;
    (void)kxMmapControl(3, mmapKprocs);
    return E_OK;
  }
  if (strcmp(key, "maxfeaturelevelallowed") == 0)
  {
    Errno err = cfgApplyKey(key, value);
    if (err != E_OK)
      return err;
    err = PropagatemaxFeatureLevelAllowed(maxFeatureLevelAllowed);
    if (err != E_OK)
      dprintf(CatGets(18, 38, "error propagating %s. \n"), name);
    return err;
  }
  if (strcmp(key, "distributedtokenserver") == 0 || strcmp(key, "multitmmountthreshold") == 0 ||
      strcmp(key, "maxtokenservers") == 0)
  {
    Errno err = cfgApplyKey(key, value);
    if (err != E_OK)
      return err;
    stripeGroupTable().handleMultiTMChange(MultiTMConfigChanged);
    return E_OK;
  }
  if (strcmp(key, "wait4rwexd") == 0)
  {
    Errno err = cfgApplyKey(key, value);
    if (err != E_OK)
      return err;
    (void)Propagatewait4RWexd(wait4RWexd != 0);
    return E_OK;
  }
  if (strcmp(key, "usedisklease") == 0)
  {
    // A word that is not a boolean one changes nothing anywhere: it is
    // refused before anything is sent to the other nodes.
    int v = booleanWord(value);
    if (v < 0)
    {
      cfgBadEntry();
      return E_INVAL;
    }
    ClusterConfiguration *ccP = myClusterCfg();
    TRACE_X(TRACE_cmd, 1, 0x30401402, "setConfig: useDiskLease %d -> %d", cfgUseDiskLease, v);
    if (ccP != nullptr)
      (void)ccP->propagateUseDiskLease(v != 0);
    return E_OK;
  }
  if (strcmp(key, "priority") == 0)
  {
    int old = MasterPriority;
    Errno err = cfgApplyKey(key, value);
    if (err != E_OK)
      return err;
    if (MasterPriority != old && setpriority(PRIO_PGRP, 0, MasterPriority - 60) != 0)
    {
      dprintf("cannot change the priority to %d: %s\n", MasterPriority, strerror(errno));
      MasterPriority = old;
      return -1;
    }
    return E_OK;
  }
  if (strcmp(key, "syncinterval") == 0)
  {
    int old = syncWatchdogInterval;
    Errno err = cfgApplyKey(key, value);
    if (err != E_OK)
      return err;
    if (old == 0 && syncWatchdogInterval != 0 && syncWatchdogMainP != nullptr &&
        newThread(SYNC_WATCHDOG_THREAD, syncWatchdogMainP, nullptr) == nullptr)
      dprintf("cannot start the sync watchdog thread\n");
    return E_OK;
  }
  static const char *const dmapiKeys[3] = {"dmapieventtimeout", "dmapisessionfailuretimeout",
                                           "dmapimounttimeout"};
  int *const dmapiValues[3] = {&MaxDmEventTimeout, &MaxDmSessionFailureTimeout, &MaxDmMountTimeout};
  for (int i = 0; i < 3; i++)
    if (strcmp(key, dmapiKeys[i]) == 0)
    {
      Errno err = cfgApplyKey(key, value);
      if (err != E_OK)
        return err;
      dmapiSetTimer(shSeg(), static_cast<DmapiTimer>(i), *dmapiValues[i]);
      return E_OK;
    }
  if (strcmp(key, "diskquorum") == 0 || strcmp(key, "tiebreakerdisks") == 0)
  {
    Errno err = changeDiskQuorum(value);
    if (err != E_OK)
      dprintf("%s: disk quorum cannot be switched on or off while the daemon runs\n", name);
    return err;
  }
  unknownName(name);
  return E_INVAL;
}

}  // namespace

bool cfgLowerName(const char *name, char *buf)
{
  size_t len = strlen(name);
  if (len > static_cast<size_t>(CFG_MAX_RUNTIME_NAME))
    return false;
  for (size_t i = 0; i <= len; i++)
    buf[i] = static_cast<char>(tolower(static_cast<unsigned char>(name[i])));
  return true;
}

Errno showConfig(const char *name)
{
  char key[CFG_MAX_RUNTIME_NAME + 1];
  if (name == nullptr || !cfgLowerName(name, key))
    return E_INVAL;
  for (const ShowKey &k : showKeys)
    if (strcmp(k.key, key) == 0)
    {
      k.print();
      return E_OK;
    }
  return E_INVAL;
}

Errno setConfig(int argc, char **argv)
{
  CfgCommandMessages toClient;
  Errno result = E_OK;
  for (int i = 2; i < argc; i += 2)
  {
    const char *name = argv[i];
    char key[CFG_MAX_RUNTIME_NAME + 1];
    if (!cfgLowerName(name, key))
    {
      unknownName(name);
      result = E_INVAL;
      continue;
    }
    if (i + 1 >= argc)
    {
      dprintf(CatGets(18, 28, "%s must have a value.\n"), name);
      result = E_INVAL;
      break;
    }
    Errno err = setOne(name, key, argv[i + 1]);
    if (err != E_OK)
      result = err;
  }
  return result;
}

void dumpConfig()
{
  char ip[IPADDR_STRLEN];
  dprintf("  pagepool %lld\n", static_cast<long long>(PagePoolSize));
  dprintf("  stealHistLen %d\n", StealHistLen);
  dprintf("  prefetchPct %d\n", PrefetchPct);
  dprintf("  hotListPct %d\n", HotListPct);
  dprintf("  maxBufferDescs %d\n", maxBufferDescs);
  dprintf("  maxFilesToCache %d\n", maxFilesToCache);
  dprintf("  maxStatCache %d\n", maxStatCache);
  dprintf("  statCacheDirPct %d\n", statCacheDirPct);
  dprintf("  maxDiskAddrBuffs %d\n", maxDiskAddrBuffs);
  dprintf("  sharedMemLimit %d\n", SharedMemLimit);
  dprintf("  tokenMemLimit %d\n", TokenMemLimit);
  dprintf("  maxAllocPctToCache %d\n", MaxAllocPctToCache);
  dprintf("  autoSgLoadBalance %d\n", autoSgLoadBalance);
  dprintf("  multinode %d\n", multiNode);
  dprintf("  qxcTcpPort %d\n", qxcTcpPort);
  dprintf("  listenOnAllInterfaces %d\n", listenOnAllInterfaces);
  dprintf("  qxcWorkerPool %d\n", qxcWorkerPool);
  dprintf("  qxcPrimary %s\n", IpAddr::tostring(qxcPrimary, ip));
  dprintf("  socketRcvBufferSize %d\n", SocketRcvBufferSize);
  dprintf("  socketSndBufferSize %d\n", SocketSndBufferSize);
  dprintf("  asyncSocketNotify %d\n", socketMethod);
  dprintf("  bxsdrservTimeout %d\n", bxsdrservTimeout);
  dprintf("  bxsdrservWorkerPool %d\n", bxsdrservWorkerPool);
  dprintf("  takeOverSdrServ %d\n", takeOverSdrServ);
  dprintf("  allowRemoteConnections %d\n", allowRemoteConnections);
  dprintf("  allowDummyConnections %d\n", allowDummyConnections);
  dprintf("  maxReceiverThreads %d\n", maxReceiverThreads);
  dprintf("  isBalancerEnabled %d\n", isBalancerEnabled);
  dprintf("  opensslLibName %s\n", textOrEmpty(opensslLibName));
  dprintf("  cipherList %s\n", textOrEmpty(cfgCipherList));
  dprintf("  nsdBufSpace(%% of PagePool)  %d\n", nsdBufSpace);
  dprintf("  nsdThreadsPerDisk %d\n", nsdThreadsPerDisk);
  dprintf("  nsdMinWorkerThreads %d\n", nsdMinWorkerThreads);
  dprintf("  nsdMaxWorkerThreads %d\n", nsdMaxWorkerThreads);
  dprintf("  tiebreakerdisks %s\n", textOrEmpty(minQuorumDisksP));
  dprintf("  useDiskLease %d\n", cfgUseDiskLease);
  dprintf("  leaseDuration %d\n", cfgLeaseDuration);
  dprintf("  leaseRecoveryWait %d\n", cfgLeaseRecoveryWait);
  dprintf("  leaseDMSTimeout %d\n", cfgLeaseDMSTimeout);
  dprintf("  pingPeriod %d\n", cfgPingPeriod);
  dprintf("  totalPingTimeout %d\n", totalPingTimeout);
  dprintf("  minMissedPingTimeout %d\n", minMissedPingTimeout);
  dprintf("  maxMissedPingTimeout %d\n", maxMissedPingTimeout);
  dprintf("  wait4RWexd %d\n", wait4RWexd);
  dprintf("  comm_protocol TCP\n");
  dprintf("  clusterType %s\n", cluster_typeToString(clusterType));
  dprintf("  clusterName %s\n", textOrEmpty(myClusterNameP));
  dprintf("  clusterId %lld\n", static_cast<long long>(myClusterId));
  dprintf("  uidDomain %s\n", textOrEmpty(myUidDomainP));
  dprintf("  crashdump %d\n", CrashDumpLevel);
  dprintf("  dataStructureDump %d %s\n", DumpDataStructuresOnError,
          textOrEmpty(DumpDataStructuresOnErrorDir));
  dprintf("  dataStructureDumpOnSGPanic %d %s\n", DumpDataStructuresOnSGPanic,
          textOrEmpty(DumpDataStructuresOnSGPanicDir));
  dprintf("  assertOnStructureError %d\n", AssertOnStructureError);
  dprintf("  unmountOnDiskFail ");
  if (panicOnDiskFail == 2)
    dprintf("meta\n");
  else
    dprintf("%d\n", panicOnDiskFail);
  dprintf("  writeAllDescReplicas %d\n", writeAllDescReplicas);
  dprintf("  maxMBpS %d\n", maxMBpS);
  dprintf("  prefetchThreads %d\n", MaxPrefetchThreads);
  dprintf("  worker1Threads %d\n", MaxWorkerThreads);
  dprintf("  worker3Threads %d\n", MaxInodePrefetchThreads);
  dprintf("  maxFileCleaners %d\n", MaxFileCleaners);
  dprintf("  ioHistorySize %d\n", IOHistorySize);
  dprintf("  flushedDataTarget %d\n", FlushedDataTarget);
  dprintf("  flushedInodeTarget %d\n", FlushedInodeTarget);
  dprintf("  maxBackgroundDeletionThreads %d\n", maxBackgroundDeletionThreads);
  dprintf("  maxDataShipPoolSize %d\n", DataShipBufSize);
  dprintf("  prefetchTimeout %d\n", PrefetchTimeout);
  dprintf("  pctTokenMgrStorageUse %d\n", TokenMgrStorageUse);
  dprintf("  maxFcntlRangesPerFile %d\n", MaxFcntlRangesPerFile);
  dprintf("  eventsExporterTcpPort %d\n", eventsExporterTcpPort);
  dprintf("  eeWatchDogInterval %d\n", eeWatchDogInterval);
  dprintf("  eeWatchDogHungThreadCutoff %d\n", eeWatchDogHungThreadCutoff);
  dprintf("  priority %d\n", MasterPriority);
  dprintf("  pindaemon %d\n", PinDaemonKeyword);
  SharedSeg *seg = shSeg();
  dprintf("  pinmaster stack:%dK data:%dK\n", seg->pinStackKB, seg->pinDataKB);
  dprintf("  watchdogtimeout %d\n", seg->watchdogtimeout);
  dprintf("  maxInodeDeallocHistory %d\n", maxInodeDeallocHistory);
  dprintf("  maxInodeDeallocPrefetch %d\n", maxInodeDeallocPrefetch);
  dprintf("  takeovertimeout %d\n", takeoverTimeout);
  dprintf("  maxblocksize %d\n", seg->maxblocksize);
  dprintf("  writebehindThreshhold %d\n", seg->writebehindThreshhold);
  dprintf("  seqDiscardThreshhold %d\n", seg->seqDiscardThreshhold);
  dprintf("  syncInterval %d\n", syncWatchdogInterval);
  dprintf("  dmapiEnable %d\n", seg->dmapiEnable);
  dprintf("  dmapiWorkerThreads %d\n", MaxDmEventBoxThreads);
  dprintf("  dmapiEventBuffers %d\n", MaxDmEventBoxes);
  dprintf("  dmapiEventTimeout %d\n", MaxDmEventTimeout);
  dprintf("  dmapiSessionFailureTimeout %d\n", MaxDmSessionFailureTimeout);
  dprintf("  dmapiMountTimeout %d\n", MaxDmMountTimeout);
  dprintf("  FluxarLease %d\n", FluxarLease);
  dprintf("  FluxarLeaseLong %d\n", FluxarLeaseLong);
  dprintf("  mmapKprocs %d\n", mmapKprocs);
  dprintf("  IgnoreReplicaSpaceOnStat %d\n", seg->IgnoreReplicaSpaceOnStat);
  dprintf("  enableTreeBasedQuotas %d\n", seg->enableTreeBasedQuotas);
  dprintf("  enableNFSCluster %d\n", seg->enableNFSCluster);
  dprintf("  nfsPrefetchStrategy %d\n", seg->nfsPrefetchStrategy);
  dprintf("  maxNFSDelegationTimeout %d\n", seg->maxNFSDelegationTimeout);
  dprintf("  enableUIDremap %d\n", seg->enableUIDremap);
  dprintf("  enableStatUIDremap %d\n", seg->enableStatUIDremap);
  dprintf("  uidExpiration %d\n", seg->uidExpiration);
  dprintf("  maxFeatureLevelAllowed %d\n", maxFeatureLevelAllowed);
  dprintf("  envVar %s\n", textOrEmpty(myEnvVarStringP));
  dprintf("  maxSGDescIOBufSize %d\n", maxSGDescIOBufSize);
  dprintf("  distributedTokenServer %d\n", distributedTokenServer);
  dprintf("  multiTMMountThreshold %d\n", multiTMMountThreshold);
  dprintf("  maxTokenServers %d\n", maxTokenServers);
  dprintf("  nsdServerCheckingIntervalForMount %d\n", nsdServerCheckingIntervalForMount);
  dprintf("  nsdServerWaitConfig %d\n", nsdServerWaitConfig);
  dprintf("  nsdServerWaitTimeForMount %d\n", nsdServerWaitTimeForMount);
  dprintf("  nsdServerWaitTimeWindowOnMount %d\n", nsdServerWaitTimeWindowOnMount);
  dprintf("  readReplicaPolicy %s\n", policyName(seg->readReplicaPolicy));
  dprintf("  trace levels: (tracing is %s)\n", "on");
  for (int i = 0; i < TRACE_CLASS_COUNT && TraceNamesP[i].name != nullptr; i++)
    dprintf("    %12s : %2d   (%s)\n", TraceNamesP[i].name, TraceFlagsP[i], TraceNamesP[i].desc);
}
