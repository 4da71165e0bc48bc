// The daemon's tunable settings: one process-wide variable per setting,
// filled by the configuration reader (ConfigFile.h) during start-up and
// changed afterwards only by the run-time configuration commands.  The
// subsystems that use a setting read the variable directly.
//
// Every setting is listed once below with its type and initial value; the
// definitions and resetConfigSettings come from the same lists.  Settings
// kept in the shared segment are not here: they are segment words.
#ifndef QX_TASKING_CONFIGSETTINGS_H
#define QX_TASKING_CONFIGSETTINGS_H

#include <stdint.h>

#include "qx/classes/basic/IpAddr.h"

// Numeric settings: X(type, name, initial value).
#define KOVA_CFG_NUMBERS(X)                                                    \
  /* page pool */                                                              \
  X(int64_t, PagePoolSize, 67108864)                                           \
  X(int64_t, minPagePoolSize, 4194304)                                         \
  X(int, PrefetchPct, 20)                                                      \
  X(int, HotListPct, 10)                                                       \
  X(int, StealHistLen, 4096)                                                   \
  /* network shared disks and disk access */                                   \
  X(int, nsdBufSpace, 30) /* percent of the page pool */                       \
  X(int, nsdThreadsPerDisk, 3)                                                 \
  X(int, nsdMinWorkerThreads, 8)                                               \
  X(int, nsdMaxWorkerThreads, 32)                                              \
  X(int, nsdServerCheckingIntervalForMount, 10)                                \
  X(int, nsdServerWaitConfig, 2)                                               \
  X(int, nsdServerWaitTimeForMount, 300)                                       \
  X(int, nsdServerWaitTimeWindowOnMount, 600)                                  \
  X(int, maxMBpS, 150)                                                         \
  X(int, writeAllDescReplicas, 0)                                              \
  X(int, panicOnDiskFail, 0) /* 2: only for metadata disks */                  \
  X(int, maxSGDescIOBufSize, 262144)                                           \
  /* caches and memory */                                                      \
  X(int, maxBufferDescs, -1)                                                   \
  X(int, maxFilesToCache, 1000)                                                \
  X(int, maxStatCache, -1)                                                     \
  X(int, statCacheDirPct, 10)                                                  \
  X(int, maxDiskAddrBuffs, -1)                                                 \
  X(int, SharedMemLimit, 0)                                                    \
  X(int, TokenMemLimit, 268435456)                                             \
  X(int, TokenMgrStorageUse, 25)                                               \
  X(int, MaxAllocPctToCache, 0)                                                \
  X(int, maxInodeDeallocHistory, 0)                                            \
  X(int, maxInodeDeallocPrefetch, 8)                                           \
  /* threads */                                                                \
  X(int, maxBackgroundDeletionThreads, 4)                                      \
  X(int, MaxPrefetchThreads, 72)                                               \
  X(int, MaxWorkerThreads, 48)                                                 \
  X(int, MaxInodePrefetchThreads, 8)                                           \
  X(int, MaxFileCleaners, 8)                                                   \
  X(int, mmapKprocs, 3)                                                        \
  X(int, MasterPriority, 40)                                                   \
  /* file system core */                                                       \
  X(int, DataShipBufSize, 266240)                                              \
  X(int, PrefetchTimeout, 5)                                                   \
  X(int, MaxFcntlRangesPerFile, 200)                                           \
  X(int, maxFeatureLevelAllowed, 0)                                            \
  X(int, autoSgLoadBalance, 0)                                                 \
  X(int, syncWatchdogInterval, 30)                                             \
  X(int, IOHistorySize, 512)                                                   \
  X(int, FlushedDataTarget, 32)                                                \
  X(int, FlushedInodeTarget, 32)                                               \
  X(int, takeoverTimeout, 600)                                                 \
  /* node messaging */                                                         \
  X(int, qxcTcpPort, 1191)                                                     \
  X(int, listenOnAllInterfaces, 1)                                             \
  X(int, qxcWorkerPool, 10)                                                    \
  X(IpAddr, qxcPrimary, IpAddr())                                              \
  X(int, SocketRcvBufferSize, 0)                                               \
  X(int, SocketSndBufferSize, 0)                                               \
  X(int, socketMethod, 0) /* 0 not set, 1 asynchronous, 2 not */              \
  X(int, maxReceiverThreads, -1)                                               \
  X(int, isBalancerEnabled, 1)                                                 \
  X(int, allowRemoteConnections, 0)                                            \
  X(int, allowRemoteConnectionsDefaulted, 1)                                   \
  X(int, allowDummyConnections, 0)                                             \
  /* cluster configuration */                                                  \
  X(int, bxsdrservTimeout, 10)                                                 \
  X(int, bxsdrservWorkerPool, 10)                                              \
  X(int, takeOverSdrServ, 0)                                                   \
  X(int, wait4RWexd, 1)                                                        \
  X(int, wait4RWexddefaulted, 1)                                               \
  X(int, trelmWexd, 0)                                                         \
  X(int, clusterType, 3)                                                       \
  X(uint64_t, myClusterId, 1)                                                  \
  /* membership, quorum and leases */                                          \
  X(int, minQ, 0) /* disk quorum in use */                                     \
  X(int, cfgMinQuorumNodes, 1)                                                 \
  X(int, cfgUseDiskLease, 1)                                                   \
  X(int, cfgLeaseDuration, 35)                                                 \
  X(int, cfgLeaseRecoveryWait, 35)                                             \
  X(int, cfgLeaseDMSTimeout, -1)                                               \
  X(int, cfgJoinTimeout, 60)                                                   \
  X(int, cfgSendTimeout, 10)                                                   \
  X(int, cfgPingPeriod, 2)                                                     \
  X(int, totalPingTimeout, 120)                                                \
  X(int, minMissedPingTimeout, 8)                                              \
  X(int, maxMissedPingTimeout, 60)                                             \
  /* token management */                                                       \
  X(int, distributedTokenServer, 1)                                            \
  X(int, multiTMMountThreshold, 2)                                             \
  X(int, maxTokenServers, 128)                                                 \
  /* SAN file-sharing service */                                               \
  X(int, FluxarLease, 60)                                                      \
  X(int, FluxarLeaseLong, 3600)                                                \
  /* DMAPI; the time-outs are -1 when there is none */                         \
  X(int, MaxDmEventBoxThreads, 12)                                             \
  X(int, MaxDmEventBoxes, 64)                                                  \
  X(int, MaxDmEventTimeout, -1) /* milliseconds */                             \
  X(int, MaxDmSessionFailureTimeout, 0) /* seconds */                          \
  X(int, MaxDmMountTimeout, 60)         /* seconds */                          \
  X(int, MaxDmOrphanTimeout, 10)                                               \
  X(int, MaxDmSessionCleanupTimeout, 86400)                                    \
  /* errors, dumps and events */                                               \
  X(int, CrashDumpLevel, 0)                                                    \
  X(unsigned, DumpDataStructuresOnError, 1)                                    \
  X(unsigned, DumpDataStructuresOnSGPanic, 0)                                  \
  X(int, AssertOnStructureError, 0)                                            \
  X(int, eventsExporterTcpPort, -1)                                            \
  X(int, eeWatchDogInterval, 90)                                               \
  X(int, eeWatchDogHungThreadCutoff, 60)                                       \
  X(int, PinDaemonKeyword, 0)

// Text settings: X(name, initial text or nullptr for none).  A text read
// from the file is a heap copy; the initial texts are constants.
#define KOVA_CFG_TEXTS(X)                                                      \
  X(qxcSubnetsP, nullptr)                                                      \
  X(opensslLibName, "libssl.so:libssl.so.0:libssl.so.4:libssl.so.3")           \
  X(cfgCipherList, "EMPTY")                                                    \
  X(minQuorumDisksP, nullptr) /* tiebreaker disks */                           \
  X(myClusterNameP, "")                                                        \
  X(myUidDomainP, "")                                                          \
  X(myEnvVarStringP, "")                                                       \
  X(DumpDataStructuresOnErrorDir, "/tmp/brix")                                 \
  X(DumpDataStructuresOnSGPanicDir, "/tmp/brix")

#define KOVA_CFG_DECLARE_NUMBER(type, name, init) extern type name;
#define KOVA_CFG_DECLARE_TEXT(name, init) extern char *name;
KOVA_CFG_NUMBERS(KOVA_CFG_DECLARE_NUMBER)
KOVA_CFG_TEXTS(KOVA_CFG_DECLARE_TEXT)
#undef KOVA_CFG_DECLARE_NUMBER
#undef KOVA_CFG_DECLARE_TEXT

// The value of clusterType in the single-node mode ("clustertype single").
const int CLUSTER_TYPE_SINGLE = 0;

// The highest value of maxFeatureLevelAllowed, from the file or a peer.
const int MAX_FEATURE_LEVEL_ALLOWED = 100000;

// The daemon's multi-node flag (initially 1; nothing in the daemon changes
// it, tests do).  Not a key of the file; the run-time configuration shows
// and dumps it.
extern int multiNode;

// The configuration directory; "-d" at start-up replaces it.
extern char *ConfigDirP;

// True when `text` is one of the initial texts above (never freed).
bool cfgIsInitialText(const char *text);

// Replaces a text setting by `copy` (a heap copy or null), freeing the
// earlier copy unless it is an initial text.
void cfgReplaceText(char **settingP, char *copy);

// Puts every setting back to its initial value and frees the texts read;
// for tests, which read many files in one process.
void resetConfigSettings();

#endif
