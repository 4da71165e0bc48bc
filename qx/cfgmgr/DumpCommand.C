// The dump command (see DumpCommand.h).  Sections of subsystems that do
// not exist yet print their header and nothing else.
#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/MmapStatsDump.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/StripeGroupTableCalls.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/buildStamp.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/lockmgr/RecLock/RecLockHooks.h"
#include "qx/pagemgr/pools/MemoryPool.h"
#include "qx/pagemgr/pools/MemorySubpool.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pagemgr/PerfMonTable.h"
#include "qx/tasking/ConfigSettings.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Logger.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/NewDebug.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Signals.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/ThreadStats.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/daemonGlobals.h"
#include "qx/pmon/exporter/EventsExporterAnchor.h"
#include "qx/cfgmgr/EEWatchDog.h"
#include "qx/tasking/linux/kxcalls.h"
#include "qx/tasking/pipeOpen.h"
#include "qx/tasking/synch.h"

#ifndef KOVA_BUILD_HOST
#define KOVA_BUILD_HOST "unknown"
#endif
#ifndef KOVA_BUILD_CFLAGS
#define KOVA_BUILD_CFLAGS ""
#endif

time_t statsResetTime;
void (*nsdDumpP)() = nullptr;
void (*disksDumpP)() = nullptr;
void (*filesetsDumpP)() = nullptr;
void (*fsckDumpP)(int verbose) = nullptr;
void (*pitDumpP)() = nullptr;
void (*quotaDumpP)(int cede) = nullptr;
void (*dmapiDumpP)(unsigned flags) = nullptr;
void (*allocDumpP)(int, int, int) = nullptr;
void (*deallocDumpP)(int, int) = nullptr;
void (*allocMgrDumpP)(int, int, int) = nullptr;
void (*filesDumpP)(unsigned, int) = nullptr;
void (*instancesDumpP)() = nullptr;
void (*tmDumpP)(unsigned withLocks, const char *fsName) = nullptr;
void (*tmDumpTokensP)(unsigned withLocks, const char *fsName) = nullptr;
void (*tmDumpStatsP)(unsigned header) = nullptr;
void (*buffersDumpP)() = nullptr;
void (*iallocDumpP)(int) = nullptr;
void (*fsDumpP)() = nullptr;
void (*sizesDumpP)() = nullptr;
void (*llfilesDumpP)() = nullptr;
void (*vcmDumpP)(int inodeNum) = nullptr;

// The checking allocator keeps these; a daemon built without it has none.
#pragma weak CurrentMallocedBytes
#pragma weak CurrentPayloadBytes
// Programs without the build stamp object print this file's build time.
#pragma weak kovaBuildDate
#pragma weak kovaBuildTime

namespace {

const char buildBranch[] = "kova";
const char buildHost[] = KOVA_BUILD_HOST;
const char buildCFlags[] = KOVA_BUILD_CFLAGS;
// The module is built with the daemon's flags.
const char *const buildKCFlags = buildCFlags;

const int DAEMON_VERSION = 902;
const int MIN_COMPATIBLE_DAEMON_VERSION = 901;
const int MAX_DISK_FORMAT_VERSION = 903;
const int CEDE_DURING_DUMP = 13314;
const int KX_CALL_COUNT = 122;

// What a section gets.
struct DumpArgs
{
  const char *arg;   // the argument text; null in "all" mode
  bool all;
  ucontext_t *ctx;
  int cede;
  int dmapiFlag;
  const char *resetLine;
};

void resetLine(const DumpArgs &a)
{
  dprintf("%s", a.resetLine);
}

void cedeIf(const DumpArgs &a)
{
  if (a.cede != 0)
    Thread::cede(CEDE_DURING_DUMP, "cede during dump command");
}

// ---- Sections

void nothing(const DumpArgs &) {}

// The general performance table, then the file systems' counters: the
// second table's place stays inside the daemon, and the dump is where its
// items can be seen.
void perfmon(const DumpArgs &)
{
  PerfMonTable::display();
  MBPerfMonTable::display();
}

void quotaSection(const DumpArgs &a)
{
  if (quotaDumpP != nullptr)
    quotaDumpP(a.cede);
}

void dmapiSection(const DumpArgs &a)
{
  if (dmapiDumpP != nullptr)
    dmapiDumpP(static_cast<unsigned>(a.dmapiFlag));
}

void versionBlock(const DumpArgs &)
{
  time_t now = time(nullptr);
  char buf[32];
  dprintf("Current time %s", ctime_r(&now, buf));
  dprintf("Build branch \"%s\".\n", buildBranch);
  // A weak symbol's address, hidden from the compiler, which takes an
  // array's address for never null.
  const char *date = kovaBuildDate, *tim = kovaBuildTime;
  asm("" : "+r"(date), "+r"(tim));
  bool stamped = date != nullptr && tim != nullptr;
  dprintf("Built on %s at %s by %s.\n", stamped ? date : __DATE__,
          stamped ? tim : __TIME__, buildHost);
  dprintf("Current daemon version %d, minimum compatible version %d\n", DAEMON_VERSION,
          MIN_COMPATIBLE_DAEMON_VERSION);
  dprintf("Highest supported disk format version %d\n", MAX_DISK_FORMAT_VERSION);
  long up = static_cast<long>(now) - static_cast<long>(launchTime.tv_sec);
  if (up < 0)
    up = 0;
  static const struct
  {
    long unit;
    const char *one, *many;
  } parts[] = {{86400, "day", "days"}, {3600, "hour", "hours"}, {60, "minute", "minutes"},
               {1, "sec", "secs"}};
  dprintf("Running");
  long rest = up;
  for (const auto &p : parts)
  {
    long n = rest / p.unit;
    rest %= p.unit;
    if (n != 0)
      dprintf(" %ld %s", n, n == 1 ? p.one : p.many);
  }
  dprintf("\n");
  if (statsResetTime != 0)
  {
    char *t = ctime_r(&statsResetTime, buf);
    t[strcspn(t, "\n")] = '\0';
    dprintf("Statistics counters reset at %s (%d seconds ago)\n", t,
            static_cast<int>(now - statsResetTime));
  }
  else
    dprintf("Statistics counters not reset since launch (%d seconds ago)\n", static_cast<int>(up));
  dprintf("\nCFlags:  %s\n", buildCFlags);
  if (strcmp(buildKCFlags, buildCFlags) != 0)
    dprintf("\nKCFlags: %s\n", buildKCFlags);
  if (DumpBanner[0] != '\0')
    dprintf("\n%s", DumpBanner);
}

void waiters(const DumpArgs &a)
{
  double threshold = 0;
  if (!a.all && strlen(a.arg) > 7 && sscanf(a.arg + 7, "%lf", &threshold) != 1)
    threshold = 0;
  if (threshold < 0)
    threshold = 0;
  long nsec = static_cast<long>(threshold * 1e9);
  HiResTime t;
  t.tv_sec = static_cast<uint32_t>(nsec / 1000000000L);
  t.tv_nsec = static_cast<uint32_t>(nsec % 1000000000L);
  Thread::LongWaiters(t, static_cast<unsigned>(a.cede));
}

void quorumStateSection(const DumpArgs &)
{
  ClusterConfiguration *ccP = myClusterCfg();
  int joined = 0;
  bool reached = ccP != nullptr && ccP->isNodeQuorumJoined(&joined);
  if (minQ != 0)
  {
    // The disks elected the group: a node in it has disk quorum.
    reached = ccP != nullptr && ccP->IHaveJoined;
    dprintf(reached ? "DiskQuorum: Active\n" : "DiskQuorum: Initial\n");
  }
  else
    dprintf(reached ? "Active\n" : "Initial\n");
}

void threadAll(const DumpArgs &a)
{
  Thread::dumpState(1, a.ctx);
  SCN.dump();
}

void threadShort(const DumpArgs &) { Thread::dumpState(0, nullptr); }
void threadStacks(const DumpArgs &) { Thread::dumpStackUsage(); }
void threadStats(const DumpArgs &) { ThreadStats::dumpStats(); }
void mutexAll(const DumpArgs &) { BaseMutexClass::dumpState(2); }
void mutexShort(const DumpArgs &) { BaseMutexClass::dumpState(1); }
void condvars(const DumpArgs &) { ThCond::dumpState(); }
void config(const DumpArgs &) { dumpConfig(); }
void qxcomm(const DumpArgs &) { qxcDump(); }
void cfgmgr(const DumpArgs &) { ClusterConfiguration::DumpAll(); }

// No stripe group exists yet: the disk sections print their reset line.
void stripeGroups(const DumpArgs &)
{
  stripeGroupTable().dump();
}

void managedStripeGroups(const DumpArgs &)
{
  stripeGroupTable().dumpSGMgr();
}

void nsdSection(const DumpArgs &)
{
  if (nsdDumpP != nullptr)
    nsdDumpP();
}

void fsckSection(const DumpArgs &a)
{
  if (fsckDumpP != nullptr)
    fsckDumpP(a.all || a.arg == nullptr || strcmp(a.arg, "fsck") != 0 ? 1 : 0);
}

void pitSection(const DumpArgs &)
{
  if (pitDumpP != nullptr)
    pitDumpP();
}

void filesets(const DumpArgs &)
{
  if (filesetsDumpP != nullptr)
    filesetsDumpP();
}

// The level, statistics and histogram arguments of "alloc" and
// "allocmgr" (and the level of "dealloc"): the keyword alone the maps,
// "all" the maps in full, "stats" and "hist" only those; the whole dump
// all three in full.
void allocArgs(const DumpArgs &a, int *levelP, int *statsP, int *histP)
{
  const char *rest = a.all ? nullptr : nextArgsP(a.arg);
  *levelP = a.all ? 2 : rest == nullptr ? 1 : strcmp(rest, "all") == 0 ? 2 : 0;
  *statsP = a.all || (rest != nullptr && strcmp(rest, "stats") == 0) ? 1 : 0;
  *histP = a.all || (rest != nullptr && strcmp(rest, "hist") == 0) ? 1 : 0;
}

void allocSection(const DumpArgs &a)
{
  int level, stats, hist;
  allocArgs(a, &level, &stats, &hist);
  if (allocDumpP != nullptr)
    allocDumpP(level, stats, hist);
}

void allocMgrSection(const DumpArgs &a)
{
  int level, stats, hist;
  allocArgs(a, &level, &stats, &hist);
  if (allocMgrDumpP != nullptr)
    allocMgrDumpP(level, stats, hist);
}

// "dealloc" the queues, "dealloc all" with every detail, "dealloc stats"
// only the statistics; the statistics always.
void deallocSection(const DumpArgs &a)
{
  int level, stats, hist;
  allocArgs(a, &level, &stats, &hist);
  if (deallocDumpP != nullptr)
    deallocDumpP(level, 1);
}

// "tokenmgr" and "tokens": every token domain, or those of the file
// system named after the word.
void tokenMgrSection(const DumpArgs &a)
{
  if (tmDumpP != nullptr)
    tmDumpP(0, a.all ? nullptr : nextArgsP(a.arg));
}

void tokensSection(const DumpArgs &a)
{
  if (tmDumpTokensP != nullptr)
    tmDumpTokensP(0, a.all ? nullptr : nextArgsP(a.arg));
}

// "tmstats": one sample, under its header in the whole dump or when more
// text follows the word.
void tmStatsSection(const DumpArgs &a)
{
  if (tmDumpStatsP != nullptr)
    tmDumpStatsP(a.all || nextArgsP(a.arg) != nullptr ? 1 : 0);
}

void instancesSection(const DumpArgs &)
{
  if (instancesDumpP != nullptr)
    instancesDumpP();
}

// The inode number after the keyword's first word (-1 when none; text
// that is no number selects every inode too); false, said, for a number
// no inode can have.
bool inodeNumberArg(const DumpArgs &a, int *inodeNumP)
{
  *inodeNumP = -1;
  const char *rest = a.all ? nullptr : nextArgsP(a.arg);
  if (rest != nullptr && (isdigit(static_cast<unsigned char>(rest[0])) || rest[0] == '-' || rest[0] == '+'))
  {
    char *end = nullptr;
    errno = 0;
    long long n = strtoll(rest, &end, 10);
    if (end != rest)
    {
      if (errno != 0 || n < -1 || n > INT32_MAX)
      {
        dprintf("Inode number %.*s is out of range\n", static_cast<int>(end - rest), rest);
        return false;
      }
      *inodeNumP = static_cast<int>(n);
    }
  }
  return true;
}

// "file" and "file N" (the files of inode N), the whole dump every file.
void filesSection(const DumpArgs &a)
{
  int inodeNum = -1;
  if (inodeNumberArg(a, &inodeNum) && filesDumpP != nullptr)
    filesDumpP(0, inodeNum);
}

// "vcm" and "vcm N": the NFS state of the open instances (of inode N).
void vcmSection(const DumpArgs &a)
{
  int inodeNum = -1;
  if (inodeNumberArg(a, &inodeNum) && vcmDumpP != nullptr)
    vcmDumpP(inodeNum);
}

// "files " with "verbose": every file with its indirect blocks' addresses.
void filesVerboseSection(const DumpArgs &)
{
  if (filesDumpP != nullptr)
    filesDumpP(1, -1);
}

// "fs": the reset line, then the file system layer's own state.
void fsSection(const DumpArgs &a)
{
  resetLine(a);
  if (fsDumpP != nullptr)
    fsDumpP();
}

void sizesSection(const DumpArgs &)
{
  if (sizesDumpP != nullptr)
    sizesDumpP();
}

void llfilesSection(const DumpArgs &)
{
  if (llfilesDumpP != nullptr)
    llfilesDumpP();
}

void buffersSection(const DumpArgs &)
{
  if (buffersDumpP != nullptr)
    buffersDumpP();
}

// "ialloc" the summary, "ialloc all" and the whole dump every segment.
void iallocSection(const DumpArgs &a)
{
  if (iallocDumpP != nullptr)
    iallocDumpP(a.all || strcmp(a.arg, "ialloc all") == 0 ? 1 : 0);
}

void disks(const DumpArgs &a)
{
  if (a.all || strcmp(a.arg, "diskIO") != 0)
    resetLine(a);
  if (disksDumpP != nullptr)
    disksDumpP();
}

// The names of the kernel calls by number, for their counters.
const char *const kxCallNames[KX_CALL_COUNT + 1] = {
  nullptr, "RegisterBRIXDaemon", "WaitCondvar", "ThreadInitOrTerm", "SignalOrBroadcastCondvar",
  "GetCondWaiters", "AllocEventWords", "InitKernelMailboxes", "EnableIO", "TerminateMailboxes",
  "StackAddrToThreadID", "kernelTrace", "GetDiskInfo", "RegisterBRIXSessionId ",
  "kernelRecLockReset", "SetCommState", "AcquireMutex", "ReleaseMutex", "RegisterNodeAddr",
  "InitializeRevokeTab", "RegisterObjType", "SetTraceLevel", "kxtraceit", "kPoll",
  "GetLocalSGIdCounter", "QueueCompletedIO", "AwaitIOCompletion", "StartIO", "GetSimpleLock",
  "MapPrivate", "SetMountInfoByID", "FreeMailboxStorage", "RegisterBRIXSeg", "BreakOplock",
  "GetStructSize", "GetMapCount", "DefineShSeg", "SetPrivLevel", "kernelSendFlock",
  "kernelWaitForFlock", "kernelCommonReclock", "kernelDoTraceDump", "SetNPagesAvailable",
  "CoreDump", "PinKernelIOBuffer", "UnpinKernelIOBuffer", "ClearMountInfo", "unused",
  "UnpinAllKernelIOBuffers", "kernelRLRevokeLock", "kernelRLRevokeUnLock", "SetPageoutThread",
  "ClearPageoutThread", "Fattr", "FsAttr", "Attr", "GetACL", "PutACL", "Fstat", "Stat",
  "AtomvarInit", "VFSStatCtl", "kernelMmapControl", "kernelMmapInfo", "CatalogGetMounts",
  "GetMountInfoByID", "uvmount", "saveThreadInfo", "kernelMmapFlush", "InvalidateOSNode",
  "IsInheritedFD", "pNFS", "AllocVinfo", "CleanupVinfo", "kernelMadvise", "updateOSNode",
  "Quotactl", "SetPAG", "GetUserMap", "SetUserMap", "GetDosAttr", "SetDosAttr",
  "CalcMaxSharedSegment", "AllocSharedMemory", "FreeSharedMemory", "FreeAllSharedMemory",
  "SetTakeOwnership", "InitializeNodeHashTab", "unused", "unused", "CheckNTAccess", "noOp",
  "InvalidateSnapshot", "CleanupStaleNFS", "GetKernelBoundary", "SetMultiNode",
  "BlockingMutexStatsCtl", "FindCloseNFS", "SetMachineSID", "GetPrivLevel",
  "InvalidateVolatileOSNodes", "ThreadPtrToThreadID", "DmApiCall", "DmRemoveSession",
  "DmGetSessions", "DmUpdateSessions", "AttachSharedMemory", "DetachSharedMemory", "XmemXfer",
  "startDMS", "QuiesceOperations", "ResumeOperations", "GetShare", "GetDelegation", "unused",
  "OplockInit", "OplockTerm", "OplockNotify", "SanApiCall", "GetThreadID", "GetTimeOfDay",
  "kernelLockCallback", "CheckBuildTime",
};

void ioCounters(const DumpArgs &a)
{
  resetLine(a);
  dprintf("\n  kx call counters:\n");
  dprintf("  -----------------\n");
  for (int n = 1; n <= KX_CALL_COUNT; n++)
  {
    int count = kxNoOp(0, n);
    if (count > 0)
      dprintf("  %3d %8d %s\n", n, count, kxCallNames[n]);
  }
}

void vfsstats(const DumpArgs &a)
{
  resetLine(a);
  DumpVfsstats();
}

void mmapSection(const DumpArgs &a)
{
  resetLine(a);
  DumpMmapStats();
}

void mailboxes(const DumpArgs &a)
{
  resetLine(a);
  Mailbox::dumpState();
}

void res(const DumpArgs &) { dprintf("not compiled with TRACK_RESOURCE_USAGE\n"); }
void sxlocks(const DumpArgs &) { ThSXLock::dumpState(); }

void memory(const DumpArgs &a)
{
  resetLine(a);
  void *brk = sbrk(0);
  dprintf("\nPrivate heap high water mark (sbrk) 0x%lX, initially 0x%lX\n",
          reinterpret_cast<unsigned long>(brk), reinterpret_cast<unsigned long>(InitialSbrk));
  dprintf("Delta sbrk = %ld bytes\n\n",
          static_cast<long>(static_cast<char *>(brk) - static_cast<char *>(InitialSbrk)));
  long total = &CurrentMallocedBytes != nullptr ? CurrentMallocedBytes : 0;
  long payload = &CurrentPayloadBytes != nullptr ? CurrentPayloadBytes : 0;
  dprintf("Current malloc bytes in use: %d total %d payload\n", static_cast<int>(total),
          static_cast<int>(payload));
  if (!SharedSegmentValid)
    return;
  SharedSeg *seg = shSeg();
  auto subpools = [seg](const SubpoolIndex (&which)[6]) {
    for (SubpoolIndex i : which)
      if (seg->subpools[i].spGetObjSize() > 0)
        seg->subpools[i].spDump();
  };
  seg->ephemeralMallocPool.showStats();
  dprintf("\n");
  seg->unpinnedMallocPool.showStats();
  static const SubpoolIndex shared[6] = {spClientBRTree, spClientBRTreeNode, spPseudoIndBlock,
                                         spBuffer,       spMemoryDesc,       spDiskAddrBuff};
  subpools(shared);
  dprintf("\n");
  seg->tmMallocPool.showStats();
  static const SubpoolIndex tm[6] = {spServerSuperToken, spServerBRTree,       spServerBRTreeNode,
                                     spServerHolderBitmap, spServerHolderList, spServerClientObject};
  subpools(tm);
  cedeIf(a);
}

void lockTables(const DumpArgs &a)
{
  dprintf("Token manager configuration:\n");
  if (lockTablesDumpP != nullptr)
    lockTablesDumpP(a.all ? nullptr : nextArgsP(a.arg), a.cede, a.all ? 1 : 2);
}

void brt(const DumpArgs &)
{
  if (brtDumpP != nullptr)
    brtDumpP();
}

void reclock(const DumpArgs &)
{
  if (recLockDumpP != nullptr)
    recLockDumpP();
}

void vnodes(const DumpArgs &a)
{
  int need = a.all ? 14 : 3;
  if (TraceFlagsP[TRACE_vnode] >= need)
    (void)kxDoTraceDump(1);
  else
    dprintf("Level %d VNODE trace is required.\n", need);
}

void reclockSleepers(const DumpArgs &)
{
  if (TraceFlagsP[TRACE_vnode] >= 2)
    (void)kxDoTraceDump(2);
  else
    dprintf("Level 2 VNODE trace is required.\n");
}

void dacspy(const DumpArgs &) { dprintf("not compiled with DACSPY\n"); }

void eventsExporter(const DumpArgs &)
{
  if (theEventsExporterAnchor == nullptr)
    dprintf("  Events exporter initialization not yet complete.\n");
  else
    theEventsExporterAnchor->dump();
  EEWatchDog::dump();
}

void fluxar(const DumpArgs &)
{
  dprintf("Fluxar lease %d, long lease %d, cleanup cycle %d\n", FluxarLease, FluxarLeaseLong,
          FluxarLease);
  stripeGroupTable().dumpFluxar();
}

void pgalloc(const DumpArgs &a)
{
  resetLine(a);
  if (PagePoolP != nullptr)
    PagePoolP->dump(!a.all && strcmp(a.arg, "pgalloc all") == 0 ? 1 : 0,
                    static_cast<unsigned>(a.cede));
}

void lockStats(const DumpArgs &a)
{
  resetLine(a);
  BaseMutexClass::dumpLockStat();
  if (lkObjLockStatDumpP != nullptr)
    lkObjLockStatDumpP();
}

void indBlocks(const DumpArgs &) { dprintf("Global FS ptr is NULL\n"); }

// Copies what a dump program prints, in pieces of at most 127 bytes.
void runDumpProgram(const char *path, const char *what, bool registered)
{
  int pid = -1;
  FILE *f = registered ? SCN.pipeOpen(path, "r", &pid) : pipeOpen(path, "r", &pid);
  int rc = 0;
  if (f != nullptr)
  {
    char piece[128];
    size_t n;
    while ((n = fread(piece, 1, sizeof piece - 1, f)) > 0)
    {
      piece[n] = '\0';
      dprintf("%s", piece);
    }
    rc = registered ? SCN.pipeClose(f, pid) : pipeClose_Async(f, pid);
  }
  if (f == nullptr || rc != 0)
  {
    dprintf("Error dumping kernel %s, rc %d errno %d\n", what, rc, errno);
    dprintf("%s\n", path);
  }
}

void kthreads(const DumpArgs &) { runDumpProgram("/opt/brix/bin/bxdumpkthreads", "threads", false); }
void filocks(const DumpArgs &) { runDumpProgram("/opt/brix/bin/bxdumpfilocks", "filocks", true); }

// ---- The table

struct Keyword
{
  const char *word;
  bool exact;  // compare the terminating zero too
};

struct Section
{
  Keyword keys[5];
  const char *header;  // null: none
  bool inAll;
  void (*run)(const DumpArgs &);
  bool (*alsoNeeds)(const char *arg);  // null: none
  bool allNeedsContext = false;
  bool resultOnlyNoCede = false;  // sets the result without a cede
};

bool notFilesets(const char *arg)
{
  return strncmp(arg, "filese", 6) != 0;
}

bool wantsVerbose(const char *arg)
{
  return strstr(arg, "verbose") != nullptr;
}

#define K(w) Keyword{w, true}
#define P(w) Keyword{w, false}

const Section sections[] = {
  {{K("version")}, "version", true, versionBlock, nullptr},
  {{P("waiter")}, "waiters", true, waiters, nullptr},
  {{K("quorumState")}, "quorumState", true, quorumStateSection, nullptr},
  {{K("thread all")}, "thread all", true, threadAll, nullptr},
  {{K("thread"), K("threads")}, nullptr, false, threadShort, nullptr},
  {{P("threadstack")}, "threadstacks", true, threadStacks, nullptr},
  {{P("threadstats")}, "threadstats", true, threadStats, nullptr},
  {{K("mutex all")}, nullptr, false, mutexAll, nullptr},
  {{K("mutex")}, "mutex", true, mutexShort, nullptr},
  {{P("condvar")}, "condvar", true, condvars, nullptr},
  {{K("config")}, "config", true, config, nullptr},
  {{K("qxcomm")}, "qxcomm", true, qxcomm, nullptr},
  {{K("cfgmgr")}, "cfgmgr", true, cfgmgr, nullptr},
  {{K("sgmgr"), K("fsmgr")}, "fsmgr", true, managedStripeGroups, nullptr},
  {{K("stripe")}, "stripe", true, stripeGroups, nullptr},
  {{P("disk")}, "disk", true, disks, nullptr},
  {{K("nsd")}, "nsd", true, nsdSection, nullptr},
  {{P("fsck")}, "fsck", true, fsckSection, nullptr, false, true},
  {{P("iocounters")}, "iocounters", true, ioCounters, nullptr},
  {{K("vfsstats")}, "vfsstats", true, vfsstats, nullptr},
  {{K("mb")}, "mb", true, mailboxes, nullptr},
  {{K("res")}, "res", true, res, nullptr},
  {{K("sxlock")}, "sxlock", true, sxlocks, nullptr},
  {{K("malloc")}, "malloc", true, memory, nullptr},
  {{K("perfmon")}, nullptr, true, perfmon, nullptr},
  {{P("lock")}, "lock", true, lockTables, nullptr},
  {{K("brt")}, "brt", true, brt, nullptr},
  {{P("reclock")}, "reclock", true, reclock, nullptr},
  {{K("vnodes")}, nullptr, true, vnodes, nullptr},
  {{K("reclockSleepers")}, nullptr, true, reclockSleepers, nullptr},
  {{K("fs")}, "fs", true, fsSection, nullptr},
  {{K("mmap")}, "mmap", true, mmapSection, nullptr},
  {{P("log")}, "log", true, resetLine, nullptr},
  {{P("quota")}, "quota", true, quotaSection, nullptr},
  {{K("DACspy")}, "DACspy", true, dacspy, nullptr},
  {{K("eventsExporter")}, "events exporter", true, eventsExporter, nullptr},
  {{K("dmapi")}, "dmapi", true, dmapiSection, nullptr},
  {{K("fluxar")}, "fluxar", true, fluxar, nullptr},
  {{P("instance")}, "instances", true, instancesSection, nullptr},
  {{K("pgalloc"), K("pgalloc all")}, "pgalloc", true, pgalloc, nullptr},
  {{P("file")}, "files", true, filesSection, notFilesets},
  {{P("files ")}, nullptr, false, filesVerboseSection, wantsVerbose},
  {{P("buffer")}, "buffers", true, buffersSection, nullptr},
  {{K("updatelogger")}, "updatelogger", true, nothing, nullptr},
  {{K("alloc"), K("alloc all"), K("alloc stats"), K("alloc hist")}, "alloc", true, allocSection, nullptr},
  {{K("dealloc"), K("dealloc stats"), K("dealloc all")}, "dealloc", true, deallocSection, nullptr},
  {{K("ialloc"), K("ialloc all")}, "ialloc", true, iallocSection, nullptr},
  {{P("tmstats")}, "tmstats", true, tmStatsSection, nullptr},
  {{P("tokenmgr")}, "tokenmgr", true, tokenMgrSection, nullptr},
  {{K("allocmgr"), K("allocmgr all"), K("allocmgr stats"), K("allocmgr hist")}, "allocmgr", true,
   allocMgrSection, nullptr},
  {{K("pit")}, "pit", true, pitSection, nullptr},
  {{K("filesets")}, "filesets", true, filesets, nullptr},
  {{K("sizes")}, "<<< sizes >>>", false, sizesSection, nullptr},
  {{K("lstat")}, "lstat", true, lockStats, nullptr},
  {{P("indblocks")}, "indirect blocks", true, indBlocks, nullptr},
  {{P("llfile")}, "llfile", true, llfilesSection, nullptr},
  {{K("kthread")}, "kthread", true, kthreads, nullptr, true},
  {{K("filocks")}, nullptr, false, filocks, nullptr},
  {{P("vcm")}, nullptr, false, vcmSection, nullptr},
  {{P("iohist")}, "iohist", true, nothing, nullptr},
  {{P("tokens")}, "tokens", true, tokensSection, nullptr},
};

#undef K
#undef P

bool matches(const Section &s, const char *arg)
{
  for (const Keyword &k : s.keys)
  {
    if (k.word == nullptr)
      break;
    size_t n = strlen(k.word) + (k.exact ? 1 : 0);
    if (strncmp(arg, k.word, n) == 0)
      return s.alsoNeeds == nullptr || s.alsoNeeds(arg);
  }
  return false;
}

void header(const char *word)
{
  dprintf("\n===== dump %s =====\n", word);
}

// The framed response of a monitor request line run as the
// administration's own request; false when the monitor cannot run it.
bool runMonitorLine(const char *line, EEReply *replyP)
{
  const int adminRequestKind = 4;  // the exporter's kind of the administration's requests
  EventsExporterAnchor *anchorP = theEventsExporterAnchor;
  return anchorP != nullptr && anchorP->requestRunner()(adminRequestKind, nullptr, line, replyP) == E_OK;
}

void printMonitorReply(const EEReply &reply)
{
  // Each line keeps its own newline and gets an empty line after it.
  for (const StrLLItem *p = reply.first(); p != nullptr; p = p->next())
    if (p->text() != nullptr)
      dprintf("%s\n", p->text());
}

// `bxpmonDump`: one request line and its response.
void bxpmonDump(const char *line)
{
  EEReply reply;
  if (!runMonitorLine(line, &reply))
  {
    dprintf("_error_ '%s'\n", "_event_ exception _type_ mallocfailure\n");
    return;
  }
  printMonitorReply(reply);
}

// Without a request line: the node's and its disks' statistics, and the
// served disks' when this node serves any.
void bxpmonStandardDump()
{
  if (theEventsExporterAnchor == nullptr)
  {
    dprintf("  Events exporter initialization not yet complete.\n");
    return;
  }
  bxpmonDump("bxpmon ns");
  bxpmonDump("bxpmon ds");
  EEReply nsd;
  if (!runMonitorLine("bxpmon nsd_ns", &nsd))
    return;
  bool serves = false;
  for (const StrLLItem *p = nsd.first(); p != nullptr; p = p->next())
    serves = serves || (p->text() != nullptr && strncmp(p->text(), "_bxpmon::nsd_ns_ ", 17) == 0 &&
                        strstr(p->text(), " _rc_ 0 ") != nullptr);
  if (!serves)
    return;
  printMonitorReply(nsd);
  bxpmonDump("bxpmon nsd_ds");
}

}  // namespace

const char *nextArgsP(const char *text)
{
  if (text == nullptr)
    return nullptr;
  const char *p = text;
  while (*p != '\0' && !isspace(static_cast<unsigned char>(*p)))
    p++;
  while (*p != '\0' && isspace(static_cast<unsigned char>(*p)))
    p++;
  return *p != '\0' ? p : nullptr;
}

int DoDumpCommand(const char *arg, ucontext_t *ctx, int cede, int dmapiFlag)
{
  char resetText[64];
  if (statsResetTime != 0)
  {
    char buf[32];
    char *t = ctime_r(&statsResetTime, buf);
    t[strcspn(t, "\n")] = '\0';
    snprintf(resetText, sizeof resetText, "[statistics last reset at %s]\n", t);
  }
  else
    snprintf(resetText, sizeof resetText, "[statistics never reset]\n");
  bool all = arg == nullptr || arg[0] == '\0' || strcmp(arg, "all") == 0;
  DumpArgs a = {all ? nullptr : arg, all, ctx, cede, dmapiFlag, resetText};
  int result = 0;
  // "bxpmon" with a request line runs that request alone; without one the
  // monitor's standard requests.
  if (!all && strncmp(arg, "bxpmon", 6) == 0)
  {
    const char *line = nextArgsP(arg);
    if (line == nullptr)
    {
      header("bxpmon");
      dprintf("\n");
      bxpmonStandardDump();
      header("complete");
      return 1;
    }
    // The text is a whole monitor request line ("bxpmon ns", "get nodes").
    bxpmonDump(line);
    return 1;
  }
  for (const Section &s : sections)
  {
    if (all)
    {
      if (!s.inAll || (s.allNeedsContext && ctx == nullptr))
        continue;
      if (s.header != nullptr)
        header(s.header);
    }
    else
    {
      if (!matches(s, arg))
        continue;
      // "sizes" alone among the keywords keeps its header.
      if (s.header != nullptr && strcmp(s.header, "<<< sizes >>>") == 0)
        header(s.header);
    }
    s.run(a);
    if (!s.resultOnlyNoCede)
      cedeIf(a);
    result = 1;
  }
  if (all)
    header("complete");
  return result;
}

void printVfsstats(const VfsStatRecord &rec, time_t nowSec, long nowNsec, bool all)
{
  static const char *const names[64] = {
    "access", "close", "create", "fclear", "fsync", "fsync_range", "ftrunc", "getattr", "link",
    "lockctl", "lookup", "map_lloff", "mkdir", "mknod", "open", "read", "write", "mmapRead",
    "mmapWrite", "readdir", "readlink", "readpage", "remove", "rename", "rmdir", "setacl",
    "setattr", "symlink", "unmap", "writepage", "qxfattr", "qxfsattr", "flock", "setxattr",
    "getxattr", "listxattr", "removexattr", "NOT_USED", "encode_fh", "decode_fh", "get_dentry",
    "get_parent", "mount", "statfs", "sync", "vget", "startIO", "fastOpen", "fastClose",
    "fastLookup", "fastRead", "fastWrite", "revalidate", "nSyncWrites", "nAvoidedFsyncs",
    "nYieldSyncWriters", "coalesce fsync 1", "coalesce fsync 2", "coalesce fsync 3",
    "coalesce fsync 4", "coalesce fsync 5", "coalesce fsync 6", "coalesce fsync 7",
    "coalesce fsync >= 8"};
  dprintf("vfs statistics currently %s\n", rec.enabled != 0 ? "enabled" : "disabled");
  auto printAt = [](const char *label, time_t sec, long nsec) {
    char buf[32];
    char *t = ctime_r(&sec, buf);
    dprintf("%s%.19s.%03d %s", label, t, static_cast<int>((nsec + 500000) / 1000000), t + 20);
  };
  if (rec.startSec != 0)
    printAt("started at: ", rec.startSec, rec.startNsec);
  double endSec, endNsec;
  if (rec.endSec != 0)
  {
    printAt("  ended at: ", rec.endSec, rec.endNsec);
    endSec = rec.endSec;
    endNsec = rec.endNsec;
  }
  else if (rec.enabled != 0)
  {
    endSec = static_cast<double>(nowSec);
    endNsec = static_cast<double>(nowNsec);
  }
  else
    return;
  dprintf("  duration: %.3f sec\n\n", endSec - rec.startSec + (endNsec - rec.startNsec) * 1e-9);
  dprintf(" %-20s %8s %14s %14s\n", "name", "calls", "time per call", "total time");
  dprintf(" -------------------- -------- -------------- --------------\n");
  for (int i = 0; i < 64; i++)
  {
    const VfsStatEntry &e = rec.entries[i];
    if (e.calls == 0 && !all)
      continue;
    double total = e.sec + e.nsec * 1e-9;
    dprintf(" %-20s %8d %14.6f %14.6f\n", names[i], static_cast<int>(e.calls), e.calls != 0 ? total / e.calls : 0.0,
            total);
  }
}

void DumpVfsstats()
{
  VfsStatRecord rec;
  int rc = kxVFSStatCtl(8, &rec, sizeof rec);
  if (rc != 0)
  {
    dprintf("kxVFSStatCtl failed with error %d\n", rc);
    return;
  }
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  printVfsstats(rec, now.tv_sec, now.tv_nsec);
}

void internalDumpPath(char *buf, const char *dir, const struct tm &t, const char *reason, int pid,
                      const char *nodeName)
{
  snprintf(buf, 256, "%s/internaldump.%04d.%02d.%02d.%02d.%02d.%02d.%s.%d.%s", dir,
           t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, reason, pid,
           nodeName != nullptr ? nodeName : ".localhost");
}

void PrintInternalDataStructures(ucontext_t *ctx, const char *reason, const char *dir,
                                 unsigned cede)
{
  const char *nodeName = nullptr;
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP != nullptr)
    nodeName = ccP->getNodeName(ccP->myAddr);
  char host[130];
  if (nodeName == nullptr && gethostname(host, 129) == 0)
  {
    host[129] = '\0';
    host[strcspn(host, ".")] = '\0';
    if (host[0] != '\0')
      nodeName = host;
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  char path[256];
  internalDumpPath(path, dir, t, reason, static_cast<int>(getpid()), nodeName);
  FILE *f = fopen(path, "w");
  if (traceEnabled(TRACE_cleanup, 1))
    TRACE_X(TRACE_cleanup, 1, 0x30401403, "PrintInternalDataStructures: stream %p path %s",
            static_cast<void *>(f), path);
  if (f == nullptr)
    return;
  FILE *saved = dprintfSetDumpFile(f);
  char buf[32];
  dprintf("Data structure dump %s", ctime_r(&now, buf));
  (void)DoDumpCommand("all", ctx, ctx != nullptr ? 0 : static_cast<int>(cede), 0);
  dprintfSetDumpFile(saved);
  fflush(f);
  fsync(fileno(f));
  fclose(f);
}

namespace {
// A fatal signal writes this dump through the signal handler's hook.
struct FatalSignalDumpHook
{
  FatalSignalDumpHook() { printInternalDataStructuresHookP = PrintInternalDataStructures; }
} fatalSignalDumpHook;
}  // namespace
