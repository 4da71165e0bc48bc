// Reading the configuration file: the key table, the two passes, node
// lists and the adjustments of dependent settings.
#include "qx/tasking/ConfigFile.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "qx/classes/basic/Catalog.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/NodeInterfaces.h"
#include "qx/classes/basic/idToStringTables.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/tasking/ConfigExpr.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/tasking/traceCommand.h"

namespace {

// Keywords are compared in a lower-cased copy of this many characters at
// most; a longer keyword is unknown.
const int CFG_MAX_KEYWORD = 255;

// The most prefetch and worker threads together.
const int CFG_MAX_PREFETCH_AND_WORKERS = 164;

// Limits of the words of an "envvar" and a "trigger" value.
const int CFG_MAX_ENV_WORD = 256;
const int CFG_MAX_TRIGGER_NAME = 255;
const int CFG_MAX_TRIGGER_COUNT = 31;

bool isSpace(char c)
{
  return isspace(static_cast<unsigned char>(c)) != 0;
}

bool isBlank(char c)
{
  return c == ' ' || c == '\t';
}

// ---------------------------------------------------------------------
// The key table

enum CfgKind : unsigned char
{
  CK_RANGED,      // 32-bit integer within bounds
  CK_PLAIN,       // 32-bit integer
  CK_INT64,       // 64-bit integer within bounds
  CK_UINT64,      // unsigned 64-bit integer within bounds
  CK_BOOL,        // boolean
  CK_TEXT,        // text copy
  CK_SEG_RANGED,  // segment word, 32-bit integer within bounds
  CK_SEG_PLAIN,   // segment word, 32-bit integer
  CK_SEG_BOOL,    // segment word, boolean
  CK_SPECIAL,     // a handler of its own
  CK_IGNORED,     // accepted in both passes, no effect
};

struct CfgKey
{
  const char *key;  // lower case
  int pass;         // 1 or 2; 0 for an ignored key
  CfgKind kind;
  int *intP;
  int64_t *int64P;
  uint64_t *uint64P;
  char **textP;
  int32_t SharedSeg::*segWord;
  const char *displayName;  // quoted by the range message
  int64_t min;
  int64_t max;
  int noLimitAbove;  // nonzero: a value above it becomes -1
  // False when the value was not applied (its message printed).
  bool (*handler)(const char *value);
  // The value is a boolean word: at run time another word is refused
  // before anything changes.
  bool booleanValue;
};

CfgKey row(const char *key, int pass, CfgKind kind)
{
  return CfgKey{key,     pass,    kind,    nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, 0,       0,       0,       nullptr, kind == CK_BOOL || kind == CK_SEG_BOOL};
}

// A row whose value must lie within [min, max].
CfgKey bounded(CfgKey k, const char *displayName, int64_t min, int64_t max)
{
  k.displayName = displayName;
  k.min = min;
  k.max = max;
  return k;
}

CfgKey ranged(const char *key, int pass, int *p, const char *displayName, int min, int max,
              int noLimitAbove = 0)
{
  CfgKey k = row(key, pass, CK_RANGED);
  k.intP = p;
  k.noLimitAbove = noLimitAbove;
  return bounded(k, displayName, min, max);
}

CfgKey plain(const char *key, int pass, int *p)
{
  CfgKey k = row(key, pass, CK_PLAIN);
  k.intP = p;
  k.displayName = key;
  return k;
}

CfgKey ranged64(const char *key, int pass, int64_t *p, const char *displayName, int64_t min,
                int64_t max)
{
  CfgKey k = row(key, pass, CK_INT64);
  k.int64P = p;
  return bounded(k, displayName, min, max);
}

CfgKey rangedU64(const char *key, int pass, uint64_t *p, const char *displayName)
{
  CfgKey k = row(key, pass, CK_UINT64);
  k.uint64P = p;
  k.displayName = displayName;
  return k;
}

CfgKey boolean(const char *key, int pass, int *p)
{
  CfgKey k = row(key, pass, CK_BOOL);
  k.intP = p;
  return k;
}

CfgKey text(const char *key, int pass, char **p)
{
  CfgKey k = row(key, pass, CK_TEXT);
  k.textP = p;
  return k;
}

// Segment words are pass-2 keys.
CfgKey segWord(const char *key, CfgKind kind, int32_t SharedSeg::*w)
{
  CfgKey k = row(key, 2, kind);
  k.segWord = w;
  k.displayName = key;
  return k;
}

CfgKey segRanged(const char *key, int32_t SharedSeg::*w, const char *displayName, int min,
                 int max)
{
  return bounded(segWord(key, CK_SEG_RANGED, w), displayName, min, max);
}

CfgKey special(const char *key, int pass, bool (*handler)(const char *))
{
  CfgKey k = row(key, pass, CK_SPECIAL);
  k.handler = handler;
  return k;
}

// A special key whose value is a boolean word.
CfgKey specialBoolean(const char *key, int pass, bool (*handler)(const char *))
{
  CfgKey k = special(key, pass, handler);
  k.booleanValue = true;
  return k;
}

CfgKey ignored(const char *key)
{
  return row(key, 0, CK_IGNORED);
}

// A text setting takes a new copy of the value; without memory it keeps
// what it had.
bool setText(char **settingP, const char *value)
{
  char *copy = strdup(value);
  if (copy == nullptr)
    return false;
  cfgReplaceText(settingP, copy);
  return true;
}

bool setMaxStatCache(const char *value)
{
  // A bad value leaves the preset.
  maxStatCache = 4 * maxFilesToCache;
  return getValue(&maxStatCache, value, "maxStatCache", 0, 10000000) == 0;
}

bool setQxcPrimary(const char *value)
{
  qxcPrimary = parseIpAddr(value);
  if (qxcPrimary.value() != 0 && !qxcPrimary.isNone())
    fprintf(stderr, "obsolete qxcPrimary specified\n");
  return !qxcPrimary.isNone();
}

bool setAsyncSocketNotify(const char *value)
{
  socketMethod = getBooleanValue(value, 0) ? 1 : 2;
  return booleanWord(value) >= 0;
}

bool setAllowRemoteConnections(const char *value)
{
  allowRemoteConnections = getBooleanValue(value, 0);
  allowRemoteConnectionsDefaulted = 0;
  return booleanWord(value) >= 0;
}

bool setWait4RWexd(const char *value)
{
  wait4RWexd = getBooleanValue(value, 0);
  wait4RWexddefaulted = 0;
  return booleanWord(value) >= 0;
}

bool setDiskQuorum(const char *value)
{
  char *copy = strdup(value);
  if (copy == nullptr)
    logShutdownCalled(ELOG_FLAG_FATAL, __FILE__, __LINE__, E_NOMEM, 0, 0);
  cfgReplaceText(&minQuorumDisksP, copy);
  // Only the exact word "No" (as the administration scripts write it)
  // keeps disk quorum off; an empty list names no disks.
  if (value[0] != '\0' && strcmp(value, "No") != 0)
    minQ = 1;
  return true;
}

bool setClusterType(const char *value)
{
  // Another word leaves the type as it is, without a message.
#define KOVA_CFG_CLUSTER_TYPE(number, name)                                    \
  if (strcasecmp(value, name) == 0)                                            \
  {                                                                            \
    clusterType = number;                                                      \
    return true;                                                               \
  }
  KOVA_NAMES_cluster_type(KOVA_CFG_CLUSTER_TYPE)
#undef KOVA_CFG_CLUSTER_TYPE
  return false;
}

bool setClusterName(const char *value)
{
  bool name = setText(&myClusterNameP, value);
  bool domain = setText(&myUidDomainP, value);
  return name && domain;
}

bool setEnvVar(const char *value)
{
  bool kept = setText(&myEnvVarStringP, value);
  setEnvvars(value);
  return kept;
}

bool setDumpSetting(const char *value, unsigned *flagP, char **dirP)
{
  if (value[0] == '\0')
  {
    cfgBadEntry();
    return false;
  }
  if (!isBooleanOrString(value, flagP))
    return setText(dirP, value);
  return true;
}

bool setDataStructureDump(const char *value)
{
  return setDumpSetting(value, &DumpDataStructuresOnError, &DumpDataStructuresOnErrorDir);
}

bool setDataStructureDumpOnSGPanic(const char *value)
{
  return setDumpSetting(value, &DumpDataStructuresOnSGPanic, &DumpDataStructuresOnSGPanicDir);
}

bool setPanicOnDiskFail(const char *value)
{
  if (strcasecmp(value, "meta") == 0)
  {
    panicOnDiskFail = 2;
    return true;
  }
  panicOnDiskFail = getBooleanValue(value, 0);
  return booleanWord(value) >= 0;
}

bool setPinDaemon(const char *value)
{
  if (getBooleanValue(value, 0))
    PinDaemonKeyword = 1;
  return booleanWord(value) >= 0;
}

bool setTrace(const char *value)
{
  traceCommand(value);
  return true;
}

bool setTrigger(const char *value)
{
  triggerCommand(value);
  return true;
}

// One word of a "pinmaster" value after its label, as scanf's "%s" reads
// it: white space skipped, then everything up to the next white space.
const char *pinWord(const char *p, const char *label, char *word, size_t room)
{
  size_t labelLen = strlen(label);
  if (strncmp(p, label, labelLen) != 0)
    return nullptr;
  p += labelLen;
  while (isSpace(*p))
    p++;
  size_t len = 0;
  while (p[len] != '\0' && !isSpace(p[len]))
    len++;
  if (len == 0 || len >= room)
    return nullptr;
  memcpy(word, p, len);
  word[len] = '\0';
  return p + len;
}

bool setPinMaster(const char *value)
{
  // "stack:S data:D" or "stack:S"; any other form is ignored.  The words
  // are at most as long as the value, which a line bounds.
  size_t room = strlen(value) + 1;
  bool applied = false;
  char *stack = static_cast<char *>(malloc(room));
  char *data = static_cast<char *>(malloc(room));
  if (stack != nullptr && data != nullptr)
  {
    const char *p = pinWord(value, "stack:", stack, room);
    bool haveData = false;
    if (p != nullptr)
    {
      while (isSpace(*p))
        p++;
      haveData = pinWord(p, "data:", data, room) != nullptr;
    }
    int size;
    if (haveData && getValue(&size, data, "pinmaster data:", 65536, 134217728) == 0)
      shSeg()->pinDataKB = size / 1024;
    if (p != nullptr && getValue(&size, stack, "pinmaster stack:", 65536, 4194304) == 0)
    {
      shSeg()->pinStackKB = size / 1024;
      applied = true;
    }
  }
  free(stack);
  free(data);
  return applied;
}

bool setMaxInodeDeallocHistory(const char *value)
{
  return getValue(&maxInodeDeallocHistory, value, "maxInodeDeallocHistory", 0, maxFilesToCache) ==
         0;
}

bool setDmapiEnable(const char *value)
{
  shSeg()->dmapiEnable = 1;
  return true;
}

bool setReadReplicaPolicy(const char *value)
{
  if (strcasecmp(value, "local") == 0)
    shSeg()->readReplicaPolicy = 1;
  else if (strcasecmp(value, "default") == 0)
    shSeg()->readReplicaPolicy = 0;
  else
  {
    cfgBadEntry();
    return false;
  }
  return true;
}

const CfgKey cfgKeys[] = {
  ranged64("pagepool", 1, &PagePoolSize, "pagepool", 4194304, INT64_MAX),
  ranged64("minpagepool", 2, &minPagePoolSize, "minpagepool", 4194304, INT64_MAX),
  ranged("prefetchpct", 1, &PrefetchPct, "prefetchpct", 0, 60),
  ranged("hotlistpct", 1, &HotListPct, "hotlistpct", 0, 60),
  ranged("stealhistlen", 1, &StealHistLen, "stealhistlen", 128, 32768),
  ranged("nsdbufspace", 1, &nsdBufSpace, "nsdbufspace", 10, 70),
  ranged("nsdthreadsperdisk", 1, &nsdThreadsPerDisk, "nsdthreadsperdisk", 1, 128),
  ranged("nsdminworkerthreads", 1, &nsdMinWorkerThreads, "nsdminworkerthreads", 1, 128),
  ranged("nsdmaxworkerthreads", 1, &nsdMaxWorkerThreads, "nsdmaxworkerthreads", 1, 128),
  ranged("maxbufferdescs", 1, &maxBufferDescs, "maxBufferDescs", 512, 1000000),
  ranged("maxfilestocache", 1, &maxFilesToCache, "maxFilesToCache", 1, 100000),
  special("maxstatcache", 1, setMaxStatCache),
  ranged("statcachedirpct", 1, &statCacheDirPct, "statCacheDirPct", 0, 90),
  ranged("maxdiskaddrbuffs", 1, &maxDiskAddrBuffs, "maxDiskAddrBuffs", 0, 1000000),
  ranged("sharedmemlimit", 1, &SharedMemLimit, "sharedMemLimit", 0, 2146435072),
  ranged("tokenmemlimit", 1, &TokenMemLimit, "tokenMemLimit", 268435456, 268435456),
  ranged("maxbackgrounddeletionthreads", 1, &maxBackgroundDeletionThreads,
         "maxBackgroundDeletionThreads", 0, 8),
  ranged("prefetchthreads", 1, &MaxPrefetchThreads, "prefetchThreads", 2, 163),
  ranged("worker1threads", 1, &MaxWorkerThreads, "worker1Threads", 1, 162),
  ranged("worker3threads", 1, &MaxInodePrefetchThreads, "worker3Threads", 0, 64),
  ranged("maxdatashippoolsize", 1, &DataShipBufSize, "maxDataShipPoolSize", 32768, 1048576),
  ranged("prefetchtimeout", 1, &PrefetchTimeout, "prefetchTimeout", 1, 30),
  ranged("pcttokenmgrstorageuse", 1, &TokenMgrStorageUse, "pctTokenMgrStorageUse", 1, 90),
  ranged("maxfcntlrangesperfile", 1, &MaxFcntlRangesPerFile, "maxFcntlRangesPerFile", 10, 200000),
  ranged("maxmbps", 1, &maxMBpS, "maxMBpS", 1, 100000),
  ranged("maxfeaturelevelallowed", 1, &maxFeatureLevelAllowed, "maxFeatureLevelAllowed", 0,
         MAX_FEATURE_LEVEL_ALLOWED),
  ranged("mmapkprocs", 1, &mmapKprocs, "mmapKprocs", 0, 10000),
  boolean("autosgloadbalance", 1, &autoSgLoadBalance),
  plain("qxctcpport", 1, &qxcTcpPort),
  boolean("listenonallinterfaces", 1, &listenOnAllInterfaces),
  text("subnets", 1, &qxcSubnetsP),
  ranged("qxcworkerpool", 1, &qxcWorkerPool, "qxcWorkerPool", 0, 8192),
  special("qxcprimary", 1, setQxcPrimary),
  ranged("socketrcvbuffersize", 1, &SocketRcvBufferSize, "socketrcvbuffersize", 0, INT_MAX),
  ranged("socketsndbuffersize", 1, &SocketSndBufferSize, "socketsndbuffersize", 0, INT_MAX),
  specialBoolean("asyncsocketnotify", 1, setAsyncSocketNotify),
  ranged("maxreceiverthreads", 1, &maxReceiverThreads, "maxreceiverthreads", 1, 16),
  boolean("isbalancerenabled", 1, &isBalancerEnabled),
  specialBoolean("allowremoteconnections", 1, setAllowRemoteConnections),
  boolean("allowdummyconnections", 1, &allowDummyConnections),
  text("openssllibname", 1, &opensslLibName),
  text("cipherlist", 1, &cfgCipherList),
  ranged("bxsdrservtimeout", 1, &bxsdrservTimeout, "bxsdrservTimeout", 1, 3600),
  ranged("bxsdrservworkerpool", 1, &bxsdrservWorkerPool, "bxsdrservWorkerPool", 1, 4096),
  boolean("takeoversdrserv", 1, &takeOverSdrServ),
  specialBoolean("wait4rwexd", 1, setWait4RWexd),
  boolean("trelmwexd", 1, &trelmWexd),
  special("tiebreakerdisks", 1, setDiskQuorum),
  special("diskquorum", 1, setDiskQuorum),
  ranged("minquorumnodes", 1, &cfgMinQuorumNodes, "minQuorumNodes", 1, 5),
  boolean("usedisklease", 1, &cfgUseDiskLease),
  ranged("leaseduration", 1, &cfgLeaseDuration, "leaseDuration", 5, 1800),
  ranged("leaserecoverywait", 1, &cfgLeaseRecoveryWait, "leaseRecoveryWait", 1, 1800),
  ranged("leasedmstimeout", 1, &cfgLeaseDMSTimeout, "leaseDMSTimeout", -1, 1800),
  ranged("jointimeout", 1, &cfgJoinTimeout, "joinTimeout", 1, 600),
  ranged("sendtimeout", 1, &cfgSendTimeout, "sendTimeout", 1, 300),
  ranged("pingperiod", 1, &cfgPingPeriod, "pingPeriod", 1, 10),
  ranged("totalpingtimeout", 1, &totalPingTimeout, "totalPingTimeout", 0, 1800),
  ranged("minmissedpingtimeout", 1, &minMissedPingTimeout, "minMissedPingTimeout", 0, 60),
  ranged("maxmissedpingtimeout", 1, &maxMissedPingTimeout, "maxMissedPingTimeout", 0, 60),
  ranged("fluxarlease", 1, &FluxarLease, "FluxarLease", 1, 600),
  ranged("fluxarleaselong", 1, &FluxarLeaseLong, "FluxarLeaseLong", 1, 1000000),
  special("clustertype", 1, setClusterType),
  special("clustername", 1, setClusterName),
  text("uiddomain", 1, &myUidDomainP),
  rangedU64("clusterid", 1, &myClusterId, "clusterid"),
  special("envvar", 1, setEnvVar),
  ranged("crashdump", 1, &CrashDumpLevel, "crashdump", 0, 1),
  special("datastructuredump", 1, setDataStructureDump),
  special("datastructuredumponsgpanic", 1, setDataStructureDumpOnSGPanic),
  boolean("assertonstructureerror", 1, &AssertOnStructureError),
  special("panicondiskfail", 1, setPanicOnDiskFail),
  special("unmountondiskfail", 1, setPanicOnDiskFail),
  boolean("writealldescreplicas", 1, &writeAllDescReplicas),
  plain("eventsexportertcpport", 1, &eventsExporterTcpPort),
  ranged("eewatchdoginterval", 1, &eeWatchDogInterval, "eeWatchDogInterval", 0, INT_MAX),
  ranged("eewatchdoghungthreadcutoff", 1, &eeWatchDogHungThreadCutoff,
         "eeWatchDogHungThreadCutoff", 0, INT_MAX),
  specialBoolean("pindaemon", 1, setPinDaemon),
  special("trace", 1, setTrace),
  ranged("dmapiworkerthreads", 1, &MaxDmEventBoxThreads, "dmapiWorkerThreads", 1, 24),
  ranged("dmapieventbuffers", 1, &MaxDmEventBoxes, "dmapiEventBuffers", 1, 128),
  ranged("dmapieventtimeout", 1, &MaxDmEventTimeout, "dmapiEventTimeout", 0, INT_MAX, 86399999),
  ranged("dmapisessionfailuretimeout", 1, &MaxDmSessionFailureTimeout,
         "dmapiSessionFailureTimeout", 0, INT_MAX, 86399),
  ranged("dmapimounttimeout", 1, &MaxDmMountTimeout, "dmapiMountTimeout", 0, INT_MAX, 86399),
  boolean("distributedtokenserver", 1, &distributedTokenServer),
  ranged("multitmmountthreshold", 1, &multiTMMountThreshold, "multiTMMountThreshold", 1, 4096),
  ranged("maxtokenservers", 1, &maxTokenServers, "maxTokenServers", 1, 256),
  ranged("nsdservercheckingintervalformount", 1, &nsdServerCheckingIntervalForMount,
         "nsdServerCheckingIntervalForMount", 1, 60),
  ranged("nsdserverwaitconfig", 1, &nsdServerWaitConfig, "nsdServerWaitConfig", 0, 2),
  ranged("nsdserverwaittimeformount", 1, &nsdServerWaitTimeForMount, "nsdServerWaitTimeForMount",
         0, 1200),
  ranged("nsdserverwaittimewindowonmount", 1, &nsdServerWaitTimeWindowOnMount,
         "nsdServerWaitTimeWindowOnMount", 1, 1200),

  ranged("priority", 2, &MasterPriority, "priority", 1, 99),
  special("pinmaster", 2, setPinMaster),
  special("trigger", 2, setTrigger),
  segWord("watchdogtimeout", CK_SEG_PLAIN, &SharedSeg::watchdogtimeout),
  plain("takeovertimeout", 2, &takeoverTimeout),
  special("maxinodedeallochistory", 2, setMaxInodeDeallocHistory),
  ranged("maxinodedeallocprefetch", 2, &maxInodeDeallocPrefetch, "maxInodeDeallocPrefetch", 0,
         16),
  segRanged("maxblocksize", &SharedSeg::maxblocksize, "maxblocksize", 16384, 16777216),
  segRanged("writebehindthreshhold", &SharedSeg::writebehindThreshhold, "writebehindThreshhold",
            16384, 1073741824),
  segRanged("seqdiscardthreshhold", &SharedSeg::seqDiscardThreshhold, "seqDiscardThreshhold",
            16384, 1073741824),
  ranged("syncinterval", 2, &syncWatchdogInterval, "syncInterval", 0, 3600),
  ranged("maxfilecleaners", 2, &MaxFileCleaners, "maxFileCleaners", 0, 32),
  ranged("iohistorysize", 2, &IOHistorySize, "ioHistorySize", 32, 32768),
  ranged("flusheddatatarget", 2, &FlushedDataTarget, "flushedDataTarget", 0, 256),
  ranged("flushedinodetarget", 2, &FlushedInodeTarget, "flushedInodeTarget", 0, 256),
  ranged("maxallocpcttocache", 2, &MaxAllocPctToCache, "maxAllocPctToCache", 0, 100),
  special("dmapienable", 2, setDmapiEnable),
  segWord("ignorereplicaspaceonstat", CK_SEG_BOOL, &SharedSeg::IgnoreReplicaSpaceOnStat),
  segWord("enabletreebasedquotas", CK_SEG_BOOL, &SharedSeg::enableTreeBasedQuotas),
  segWord("enablenfscluster", CK_SEG_BOOL, &SharedSeg::enableNFSCluster),
  segRanged("nfsprefetchstrategy", &SharedSeg::nfsPrefetchStrategy, "nfsPrefetchStrategy", 0,
            10),
  segRanged("maxnfsdelegationtimeout", &SharedSeg::maxNFSDelegationTimeout,
            "maxNFSDelegationTimeout", 3, 3600),
  segWord("enableuidremap", CK_SEG_BOOL, &SharedSeg::enableUIDremap),
  segWord("enablestatuidremap", CK_SEG_BOOL, &SharedSeg::enableStatUIDremap),
  segRanged("uidexpiration", &SharedSeg::uidExpiration, "uidExpiration", 0, INT_MAX),
  ranged("maxsgdesciobufsize", 2, &maxSGDescIOBufSize, "maxsgdesciobufsize", 262144, 2097152),
  special("readreplicapolicy", 2, setReadReplicaPolicy),

  ignored("mallocsize"),
  ignored("multinode"),
  ignored("usezyqsecurity"),
  ignored("group"),
  ignored("recgroup"),
  ignored("comm_protocol"),
  ignored("logdir"),
  ignored("usesinglenodequorum"),
  ignored("twonodeshutdowndelay"),
  ignored("usessafence"),
  ignored("worker2threads"),
  ignored("autoload"),
  ignored("automountdir"),
  ignored("locktableversion"),
};

const CfgKey *findKey(const char *lowerKey)
{
  for (const CfgKey &k : cfgKeys)
    if (strcmp(k.key, lowerKey) == 0)
      return &k;
  return nullptr;
}

// True when the value was applied; false after its message, the setting
// as it was (a bad boolean word in the file gives 0, as the file always
// has).
bool applyKey(const CfgKey &k, const char *value)
{
  // Segment words are pass-2 keys: the segment exists by then.
  int *wordP = k.segWord != nullptr ? &(shSeg()->*k.segWord) : nullptr;
  switch (k.kind)
  {
    case CK_RANGED:
      if (getValue(k.intP, value, k.displayName, static_cast<int>(k.min),
                   static_cast<int>(k.max)) != 0)
        return false;
      if (k.noLimitAbove != 0 && *k.intP > k.noLimitAbove)
        *k.intP = -1;
      return true;
    case CK_PLAIN:
      return getValue(k.intP, value, k.displayName) == 0;
    case CK_INT64:
      return getValue64(k.int64P, value, k.displayName, k.min, k.max) == 0;
    case CK_UINT64:
      // The one unsigned key, "clusterid", takes any nonzero value.
      return getValueU64(k.uint64P, value, k.displayName, 1, UINT64_MAX) == 0;
    case CK_BOOL:
      *k.intP = getBooleanValue(value, 0);
      return booleanWord(value) >= 0;
    case CK_TEXT:
      return setText(k.textP, value);
    case CK_SEG_RANGED:
      return getValue(wordP, value, k.displayName, static_cast<int>(k.min),
                      static_cast<int>(k.max)) == 0;
    case CK_SEG_PLAIN:
      return getValue(wordP, value, k.displayName) == 0;
    case CK_SEG_BOOL:
      *wordP = getBooleanValue(value, 0);
      return booleanWord(value) >= 0;
    case CK_SPECIAL:
      return k.handler(value);
    case CK_IGNORED:
      return true;
  }
  return false;
}

}  // namespace

Errno cfgApplyKey(const char *lowerKey, const char *value)
{
  const CfgKey *k = findKey(lowerKey);
  if (k == nullptr || k->kind == CK_IGNORED)
    return E_NOENT;
  // A running daemon keeps a setting whose new word is not a boolean one
  // instead of turning it off.
  if (k->booleanValue && booleanWord(value) < 0)
  {
    cfgBadEntry();
    return E_INVAL;
  }
  return applyKey(*k, value) ? E_OK : E_INVAL;
}

namespace {

// ---------------------------------------------------------------------
// Reading a pass

// One line of the file (its end is NUL): a comment, a node list or a key
// line.
void readLine(char *text, int pass, unsigned *appliesP)
{
  char *p = text;
  while (isSpace(*p))
    p++;
  if (*p == '\0' || *p == '#')
    return;
  if (*p == '[')
  {
    handleMultiNodeOverrideLine(p, appliesP);
    return;
  }

  // The keyword and the one character after it, whatever it is.
  char *keyword = p;
  while (isalnum(static_cast<unsigned char>(*p)) || *p == '_')
    p++;
  size_t keywordLen = p - keyword;
  if (*p != '\0')
    *p++ = '\0';
  while (isSpace(*p))
    p++;
  char *value = p;
  if (*value == '#')
    *value = '\0';
  char *end = value + strlen(value);
  while (end > value && isSpace(end[-1]))
    *--end = '\0';

  const CfgKey *k = nullptr;
  if (keywordLen < static_cast<size_t>(CFG_MAX_KEYWORD))
  {
    char lower[CFG_MAX_KEYWORD];
    memcpy(lower, keyword, keywordLen + 1);
    k = findKey(strToLower(lower));
  }
  if (k == nullptr)
  {
    // Pass 2 keeps quiet: pass 1 has said it.
    if (pass == 1)
      consprintf(stderr, CatGets(18, 8, "Unknown config parameter \"%s\" in %s, line %d.\n"),
                 keyword, cfgFileName(), line);
    return;
  }
  if (k->pass == pass && *appliesP)
    (void)applyKey(*k, value);
}

// The whole file, NUL after its data; null after message 18/5.  Only a
// regular file is read: opened without waiting (a FIFO or a device would
// hold the daemon in open or read), anything else is refused as missing.
char *readConfigFile(size_t *sizeP)
{
  int fd = open(configFileNameP, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char *buf = nullptr;
  bool ok = false;
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
      static_cast<uint64_t>(st.st_size) < SIZE_MAX - 2 &&
      (buf = static_cast<char *>(malloc(static_cast<size_t>(st.st_size) + 2))) != nullptr)
  {
    size_t want = static_cast<size_t>(st.st_size);
    size_t got = 0;
    ok = true;
    while (got < want)
    {
      ssize_t n = read(fd, buf + got, want - got);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        ok = false;
      if (n <= 0)
        break;
      got += n;
    }
    buf[got] = '\0';
    buf[got + 1] = '\0';
    *sizeP = got;
  }
  if (fd >= 0)
    close(fd);
  if (!ok)
  {
    consprintf(stderr, CatGets(18, 5, "Cannot open configuration file %s.\n"), configFileNameP);
    free(buf);
    return nullptr;
  }
  return buf;
}

// Prefetch and worker threads share one limit; scale both down to it.
void limitPrefetchAndWorkers()
{
  int sum = MaxPrefetchThreads + MaxWorkerThreads;
  if (sum <= CFG_MAX_PREFETCH_AND_WORKERS)
    return;
  int newPrefetch =
      static_cast<int>(static_cast<double>(CFG_MAX_PREFETCH_AND_WORKERS) / sum * MaxPrefetchThreads);
  if (newPrefetch <= 1)
    newPrefetch = 2;
  int newWorkers = CFG_MAX_PREFETCH_AND_WORKERS - newPrefetch;
  consprintf(stderr,
             CatGets(18, 39,
                     "Sum of prefetchthreads(%d) and worker1threads(%d) exceeds %d. "
                     "Reducing them to %d and %d\n"),
             MaxPrefetchThreads, MaxWorkerThreads, CFG_MAX_PREFETCH_AND_WORKERS, newPrefetch,
             newWorkers);
  MaxPrefetchThreads = newPrefetch;
  MaxWorkerThreads = newWorkers;
}

// One word of an "envvar" value: blanks and tabs end it unless it is
// quoted; the quotes go.  At most CFG_MAX_ENV_WORD characters are kept.
// False at the end of the value.
bool envWord(const char **pp, char *word)
{
  const char *p = *pp;
  while (isBlank(*p))
    p++;
  if (*p == '\0')
    return false;
  size_t len = 0;
  if (*p == '"' || *p == '\'')
  {
    char quote = *p++;
    for (; *p != '\0' && *p != quote; p++)
      if (len < static_cast<size_t>(CFG_MAX_ENV_WORD))
        word[len++] = *p;
    if (*p == quote)
      p++;
  }
  else
  {
    for (; *p != '\0' && !isBlank(*p); p++)
      if (len < static_cast<size_t>(CFG_MAX_ENV_WORD))
        word[len++] = *p;
  }
  word[len] = '\0';
  *pp = p;
  return true;
}

// One white-space-separated word of a "trigger" value into word (room for
// maxLen characters).  0 at the end of the value, -1 when the word is
// longer, else its length.
int triggerWord(const char **pp, char *word, int maxLen)
{
  const char *p = *pp;
  while (isSpace(*p))
    p++;
  int len = 0;
  while (p[len] != '\0' && !isSpace(p[len]))
    len++;
  if (len > maxLen)
    return -1;
  memcpy(word, p, len);
  word[len] = '\0';
  *pp = p + len;
  return len;
}

}  // namespace

void handleMultiNodeOverrideLine(char *text, unsigned *appliesP)
{
  *appliesP = 0;
  if (llc_my_interfaces.count() == 0 && llc_init_interfaces() != E_OK)
    return;
  char *p = text;
  if (*p == '[')
    p++;
  for (bool first = true;; first = false)
  {
    while (isSpace(*p) || *p == ',')
      p++;
    if (*p == '\0' || *p == ']')
      return;
    char *item = p;
    while (*p != '\0' && *p != ',' && *p != ']' && !isSpace(*p))
      p++;
    char saved = *p;
    *p = '\0';
    IpAddr addr;
    if (first && strcmp(item, "common") == 0)
      *appliesP = 1;
    else if (addr.parse(item) != E_OK)
      cfgBadEntry();
    else if (llc_my_interfaces.find(addr) >= 0)
      *appliesP = 1;
    *p = saved;
    if (*appliesP)
      return;
  }
}

int setEnvvars(const char *value)
{
  char name[CFG_MAX_ENV_WORD + 1];
  char envValue[CFG_MAX_ENV_WORD + 1];
  const char *p = value;
  while (envWord(&p, name))
  {
    // A name without a value is set to the empty text.
    bool haveValue = envWord(&p, envValue);
    setenv(name, haveValue ? envValue : "", 1);
    if (!haveValue)
      break;
  }
  return 0;
}

void triggerCommand(const char *value)
{
  char name[CFG_MAX_TRIGGER_NAME + 1];
  char count[CFG_MAX_TRIGGER_COUNT + 1];
  const char *p = value;
  for (;;)
  {
    int nameLen = triggerWord(&p, name, CFG_MAX_TRIGGER_NAME);
    int countLen = nameLen > 0 ? triggerWord(&p, count, CFG_MAX_TRIGGER_COUNT) : 0;
    if (nameLen < 0 || countLen < 0)
      cfgBadEntry();
    if (nameLen <= 0 || countLen <= 0)
      return;
    printf("trigger '%s' count '%s'\n", name, count);
    long n = strtol(count, nullptr, 10);
    TriggerPoint::arm(name, n > INT_MAX ? INT_MAX : n < INT_MIN ? INT_MIN : static_cast<int>(n));
  }
}

int parse_cfg(const char *fileName, int pass)
{
  if (fileName == nullptr)
    return 0;
  // Pass 2 runs once the shared segment exists.
  LOGASSERT(pass != 2 || shSeg() != nullptr);
  if (configFileNameP == nullptr)
  {
    const char *dir = ConfigDirP != nullptr ? ConfigDirP : "";
    size_t len = strlen(dir) + 1 + strlen(fileName) + 1;
    configFileNameP = static_cast<char *>(malloc(len));
    if (configFileNameP == nullptr)
    {
      consprintf(stderr, CatGets(18, 5, "Cannot open configuration file %s.\n"), fileName);
      return -1;
    }
    snprintf(configFileNameP, len, "%s/%s", dir, fileName);
  }

  size_t size = 0;
  char *buf = readConfigFile(&size);
  if (buf == nullptr)
  {
    free(configFileNameP);
    configFileNameP = nullptr;
    return -1;
  }

  // Lines end at a newline or a NUL; the byte after the data is a NUL, so
  // the last line ends too.  Only newlines count lines: what follows a NUL
  // is read as a line of its own but keeps the number of the line it
  // stands in, so that messages name the line an editor shows.
  line = 0;
  unsigned applies = 1;
  char *end = buf + size;
  bool newLine = true;
  for (char *p = buf; p < end;)
  {
    char *eol = p;
    while (eol < end && *eol != '\n' && *eol != '\0')
      eol++;
    bool endsLine = eol == end || *eol == '\n';
    *eol = '\0';
    if (newLine)
      line++;
    newLine = endsLine;
    readLine(p, pass, &applies);
    p = eol + 1;
  }

  if (pass == 1)
  {
    limitPrefetchAndWorkers();
    if (nsdMinWorkerThreads > nsdMaxWorkerThreads)
      nsdMaxWorkerThreads = nsdMinWorkerThreads;
  }
  else if (pass == 2 && shSeg()->dmapiEnable == 0)
  {
    MaxDmEventBoxThreads = 1;
    MaxDmEventBoxes = 1;
    MaxDmEventTimeout = -1;
    MaxDmSessionFailureTimeout = -1;
    MaxDmMountTimeout = -1;
    MaxDmOrphanTimeout = -1;
    MaxDmSessionCleanupTimeout = -1;
  }
  free(buf);
  return 0;
}

int check_cfg()
{
  if (wait4RWexddefaulted && clusterType != 1)
    wait4RWexd = 0;
  if (PagePoolSize < 4194304)
  {
    consprintf(stderr, CatGets(18, 41, "Attention: %s size of %lld is too small.  New value is %lld.\n"),
               "pagepool", static_cast<long long>(PagePoolSize), 4194304LL);
    PagePoolSize = 4194304;
  }
  if (FluxarLeaseLong < FluxarLease)
    FluxarLeaseLong = FluxarLease;
  if (cfgCipherList != nullptr && strcasecmp(cfgCipherList, "EMPTY") != 0 &&
      allowRemoteConnectionsDefaulted)
    allowRemoteConnections = 1;
  if (eventsExporterTcpPort == -1)
    eventsExporterTcpPort = qxcTcpPort;
  return 0;
}

void cfg_error(const char *keyName, int value)
{
  if (keyName != nullptr)
    consprintf(stderr,
               CatGets(18, 21,
                       "Value '%d' for configuration parameter '%s' is not valid.\nCheck %s.\n"),
               value, keyName, cfgFileName());
  else
    consprintf(stderr, CatGets(18, 20, "Configuration error: check %s.\n"), cfgFileName());
}
