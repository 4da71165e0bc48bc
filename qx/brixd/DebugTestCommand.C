// The debug command's test dispatcher, its help, and the test
// sub-commands that act on the daemon itself (DebugCommand.h).  The
// cluster words are in DebugTestCluster.C, the file system words in
// DebugTestFS.C, the thread and timing words in DebugTestThreads.C.
#include "qx/brixd/DebugTestCommand.h"

#include <stdio.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/qxcomm/testsvc.h"
#include "qx/disk/DiskSched.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/InodeScanInstance.h"
#include "qx/fs/RecordFileSelfTest.h"
#include "qx/log/TestLog.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tasking/Mailbox.h"
#include "qx/tasking/MailboxState.h"
#include "qx/tasking/NewDebug.h"
#include "qx/tasking/SharedSeg.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int kNotHandled = debugCmdNotHandled;

const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

int tracesynchCommand(const char *, const char *)
{
  SynchronizeTraces();
  return 0;
}

int logCommand(const char *, const char *after)
{
  (void)TestLog(after);
  return 0;
}

// The checking allocator is linked into debug trees only; elsewhere the
// word says so rather than pretending to have checked.
int newdebugCommand(const char *, const char *after)
{
#ifdef KOVA_NEW_DEBUG_LINKED
  TestNewDebug(after);
#else
  (void)after;
  dprintf("test newdebug: this daemon is built without the checking allocator\n");
#endif
  return 0;
}

int gprofCommand(const char *, const char *after)
{
  if (strncmp(after, "on", 2) == 0 || strncmp(after, "off", 3) == 0)
    return 0;
  dprintf("Syntax: test gprof (on|off)\n");
  return kNotHandled;
}

// "trigger NAME [COUNT]": a name beginning with '?' lists the points; a
// missing count arms for the next pass.
int triggerCommand(const char *, const char *after)
{
  char name[129] = "";
  int used = 0;
  if (sscanf(after, "%128s%n", name, &used) != 1)
    return kNotHandled;
  if (name[0] == '?')
  {
    TriggerPoint::dump();
    return 0;
  }
  int count = 1;
  const char *p = skipBlanks(after + used);
  if (*p != '\0' && sscanf(p, "%d", &count) != 1)
    return kNotHandled;
  TriggerPoint::arm(name, count);
  return 0;
}

int bufmgrCommand(const char *, const char *after)
{
  TestBufMgr(after);
  return 0;
}

// "mmap WORD N" sets a pager tuning value; "mmap reset" zeroes its
// counters.
int mmapCommand(const char *text, const char *)
{
  static const struct
  {
    const char *word;
    int command;
    const char *said;
  } kSettings[] = {
      {"mmap kprocbasenum", 3, "kprocBasenum has been set to %d\n"},
      {"mmap kprocfactor", 4, "kprocFactor has been set to %d\n"},
      {"mmap kprocdyninterval", 5, "kprocDynInterval has been set to %d\n"},
      {"mmap kprocdynqthresh", 6, "kprocDynQthresh has been set to %d\n"},
  };
  if (strcmp(text, "mmap reset") == 0)
  {
    const int rc = kxMmapControl(7, 0);
    if (rc != 0)
    {
      dprintf("error %d from kxMmapControl\n", rc);
      return kNotHandled;
    }
    dprintf("mmap counters have been reset to zero\n");
    return 0;
  }
  for (const auto &s : kSettings)
  {
    const size_t len = strlen(s.word);
    if (strncmp(text, s.word, len) != 0)
      continue;
    int value = 0;
    if (sscanf(text + len, "%d", &value) != 1)
      return 0;
    const int rc = kxMmapControl(s.command, value);
    if (rc != 0)
    {
      dprintf("error %d from kxMmapControl\n", rc);
      return kNotHandled;
    }
    dprintf(s.said, value);
    return 0;
  }
  return kNotHandled;
}

int maxspinCommand(const char *, const char *after)
{
  int n = 0;
  if (sscanf(after, " %d", &n) != 1)
    return kNotHandled;
  (void)kxSetMaxspin(n);
  return 0;
}

// "inodepre [N]": a whole number of 0 or more sets the depth (at most
// the largest the prefetch keeps); the depth is printed.
int inodepreCommand(const char *text, const char *)
{
  InodePrefetchInstance::debugCommand(text + strcspn(text, " \t"));
  return 0;
}

int iscanprefCommand(const char *text, const char *)
{
  int prefetch = -1, second = -1;
  if (sscanf(text, "%*s %d %d", &prefetch, &second) >= 1 && prefetch >= 0)
    InodeScanInstance::SetPrefetch(prefetch, second);
  InodeScanInstance::DumpAll();
  return 0;
}

int resetIOCountersCommand(const char *, const char *)
{
  (void)DiskSched::resetIOCountDetail();
  return 0;
}

// "dotdotarray N": the directory check's entry array for N inodes in
// /tmp, its first entry mapped and the array destroyed again.
int dotdotarrayCommand(const char *text, const char *)
{
  int n = 0;
  if (sscanf(text, "%*s %d", &n) != 1)
  {
    dprintf("Usage: test dotdotarray nInodes\n");
    return 0;
  }
  DotDotArray a;
  Errno err = a.init(131, n, "/tmp", nullptr, 1, 0);
  if (err != E_OK)
  {
    dprintf("err = %d\n", err);
    return 0;
  }
  void *p = a.pa.getIJthObject(0, 0);
  dprintf("pageable array of size %d mapped at 0x%lX\n", n, reinterpret_cast<unsigned long>(p));
  if (p != nullptr)
    a.pa.putIJthObject(0, 0);
  return 0;
}

// The DMS timers' words print on the daemon's standard error.
int startdmsCommand(const char *text, const char *)
{
  int index = 0, delay = 0;
  if (sscanf(text, "%*s %d %d", &index, &delay) != 2)
    return kNotHandled;
  if (index < 0 || index > 31)
  {
    fprintf(stderr, "dms index must be 0 ... %d\n", 31);
    return 0;
  }
  fprintf(stderr, "Starting DMS %d, delay %d\n", index, delay);
  (void)kxStartDMS(index, delay);
  return 0;
}

int stopdmsCommand(const char *text, const char *)
{
  int index = 0;
  if (sscanf(text, "%*s %d", &index) != 1)
    return kNotHandled;
  if (index < 0 || index > 31)
  {
    fprintf(stderr, "dms index must be 0 ... %d\n", 31);
    return 0;
  }
  fprintf(stderr, "Stopping DMS %d\n", index);
  (void)kxStopDMS(index);
  return 0;
}

// "iodms INDEX DELTA": the kernel changes the same counters, hence the
// compare-and-swap.
int iodmsCommand(const char *text, const char *)
{
  int index = 0, delta = 0;
  if (sscanf(text, "%*s %d %d", &index, &delta) != 2)
    return kNotHandled;
  if (index < 0 || index > 32)
  {
    fprintf(stderr, "dms index must be 0 ... %d\n", 32);
    return 0;
  }
  MailboxState *stateP = Mailbox::stateP;
  if (stateP == nullptr)
  {
    fprintf(stderr, "no mailbox state\n");
    return 0;
  }
  int32_t *counterP = &stateP->nIOsInProgress[index];
  int32_t old = __atomic_load_n(counterP, __ATOMIC_RELAXED);
  int32_t now = 0;
  do
    now = static_cast<int32_t>(static_cast<uint32_t>(old) + static_cast<uint32_t>(delta));
  while (!__atomic_compare_exchange_n(counterP, &old, now, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  fprintf(stderr, "Changed nIOsInProgress[%d] %d -> %d\n", index, old, now);
  return 0;
}

int hackCommand(const char *text, const char *)
{
  int n = 0;
  if (sscanf(text, "%*s %d", &n) != 1)
  {
    dprintf("Usage: test hack n\n");
    return 0;
  }
  if (SharedSegmentValid)
    __atomic_store_n(&shSeg()->debugValue, n, __ATOMIC_RELAXED);
  return 0;
}

// "retryLclAccessInterval N" changes the interval yet ends as not
// handled.
int retryLclAccessIntervalCommand(const char *text, const char *)
{
  long n = 0;
  if (sscanf(text, "%*s %ld", &n) == 1 && n >= INT32_MIN && n <= INT32_MAX)
    DiskSched::retryLclAccessInterval = static_cast<int>(n);
  return kNotHandled;
}

struct TestWord
{
  const char *word;
  bool exact;
  int (*run)(const char *text, const char *after);
};

// In the order they are tried; the first match runs.
const TestWord kTestWords[] = {
    {"errlog", false, debugErrlogCommand},
    {"svc ", false, debugSvcCommand},
    {"svccb ", false, debugSvcCbCommand},
    {"qxcperf ", false, debugQxcperfCommand},
    {"malloc ", false, debugMallocCommand},
    {"tracesynch", true, tracesynchCommand},
    {"log ", false, logCommand},
    {"newdebug ", false, newdebugCommand},
    {"gprof ", false, gprofCommand},
    {"trigger ", false, triggerCommand},
    {"bufmgr ", false, bufmgrCommand},
    {"assert", false, debugAssertCommand},
    {"sigsegv", true, debugSigsegvCommand},
    {"panic ", false, debugPanicCommand},
    {"pinger ", false, debugPingerCommand},
    {"steal ", false, debugStealCommand},
    {"stealbuf ", false, debugStealbufCommand},
    {"kxivo ", false, debugKxivoCommand},
    {"movemetainode", false, debugMoveMetaInodeCommand},
    {"nodefail", false, debugNodeStateCommand},
    {"noderecover", false, debugNodeStateCommand},
    {"ccmtakeover", false, debugNodeStateCommand},
    {"breakconn", false, debugBreakconnCommand},
    {"recover", false, debugRecoverCommand},
    {"loop", false, debugLoopCommand},
    {"synchtimeout", false, debugSynchtimeoutCommand},
    {"lockfile", false, debugLockfileCommand},
    {"unlockfile", false, debugUnlockfileCommand},
    {"fopenquery", false, debugFopenqueryCommand},
    {"recurse", false, debugRecurseCommand},
    {"maxspin", false, maxspinCommand},
    {"kxnoop", false, debugKxnoopCommand},
    {"readdesc", false, debugReaddescCommand},
    {"wraplog", false, debugWraplogCommand},
    {"traverse", false, debugTraverseCommand},
    {"mmap", false, mmapCommand},
    {"sgmop", false, debugSgmopCommand},
    {"inodepre", false, inodepreCommand},
    {"iscanpref", false, iscanprefCommand},
    {"fluxarActive", false, debugFluxarActiveCommand},
    {"repairFile", false, debugRepairFileCommand},
    {"hungThread", false, debugHungThreadCommand},
    {"reset iocounters", false, resetIOCountersCommand},
    {"dotdotarray", false, dotdotarrayCommand},
    {"delayFor", false, debugDelayForCommand},
    {"startdms", false, startdmsCommand},
    {"stopdms", false, stopdmsCommand},
    {"iodms", false, iodmsCommand},
    {"fileset", false, debugFilesetCommand},
    {"sgcmd", false, debugSgcmdCommand},
    {"lease", false, debugLeaseCommand},
    {"vcm", false, debugVcmCommand},
    {"hack", false, hackCommand},
    {"retryLclAccessInterval", false, retryLclAccessIntervalCommand},
    {"tmmigrate", false, debugTmmigrateCommand},
    {"diskrelacc", false, debugDiskrelaccCommand},
    {"runperm", false, debugRunpermCommand},
    {"setacl", false, debugSetaclCommand},
    {"getacl", false, debugGetaclCommand},
    {"collectacl", false, debugCollectaclCommand},
    {"setattr", false, debugSetattrCommand},
    {"getattr", false, debugGetattrCommand},
    {"lockperf", false, debugLockperfCommand},
    {"xlockperf", false, debugXlockperfCommand},
};

const char *const kHelp[] = {
    "  test errlog (generic|specific|pair|shutdown|traceback)\n",
    "  test svc (w.x.y.z|hostname) msgType string\n",
    "  test qxcperf (w.x.y.z|hostname|n=nDests) nThreads nMsgs dataLen\n",
    "  test tokenperf nThreads sgname nTokens tokenType (same|new)\n",
    "  test malloc nBlocks blockSize segment\n",
    "  test tracesynch\n",
    "  test log\n",
    "  test newdebug\n",
    "  test gprof (on|off)\n",
    "  test trigger (?|name|name count)\n",
    "  test bufmgr ... (type 'test bufmgr ?' for command syntax)\n",
    "  test assert [name|ipaddr]\n",
    "  test sigsegv\n",
    "  test runperm sgName whoAmISupposedToBe [sleepTime]\n",
    "  test panic sgname\n",
    "  test pinger { hostname | nodenum }\n",
    "  test steal sgname [snapid:]inodenum [statcache]\n",
    "  test stealbuf sgname inodenum aggLevel\n",
    "  test kxivo sgname [snapid:]inodenum\n",
    "  test nodefail (name|ipaddr) cluster_indx\n",
    "  test breakconn (name|ipaddr) err cluster_indx\n",
    "  test ccmtakeover (name|ipaddr) cluster_indx\n",
    "  test recover\n",
    "  test noderecovered (name|ipaddr) cluster_indx\n",
    "  test synchtimeout s\n",
    "  test loop n\n",
    "  test setacl sgname data...\n",
    "  test getacl sgname ref\n",
    "  test collectacl sgname\n",
    "  test setattr sgname inum key=val[,key=val]\n",
    "  test getattr sgname inum key[,key]\n",
    "  test lockperf sgname inum nIters\n",
    "  test recurse nLevels\n",
    "  test maxspin n\n",
    "  test kxnoop n\n",
    "  test readdesc diskname\n",
    "  test wraplog sgname\n",
    "  test traverse sgname\n",
    "  test mmap (reset|kprocbasenum num|kprocfactor num)\n",
    "  test mmap (kprocdyninterval num|kprocdynqthresh num)\n",
    "  test malloc nBlocks blockSize segment\n",
    "  test sgmop\n",
    "  test inodepref [nThreads]\n",
    "  test hungThread (condVar|mutex)\n",
    "  test dotdotarray nInodes\n",
    "  test delayFor seconds\n",
    "  test fluxarActive sgName\n",
    "  test repairFile sgName inum\n",
    "  test reset iocounters\n",
    "  test startdms Nms\n",
    "  test lease suspend|resume|expire [clusteridx|all]\n",
    "  test competingLeaders\n",
    "  test diskrelacc sgname diskname value\n",
    "  test fileset sgName command [filesetId] [snapId]\n",
    "  test sgcmd sgName command\n",
};

// The node's self-tests that no administrator types: an NSD's I/O
// outside a file system, the record files' orientation test, and this
// node's view of the cluster's nodes.
int extraTestCommand(const char *text)
{
  if (strcmp(text, "clusternodeinfo") == 0)
  {
    ClusterConfiguration *ccP = myClusterCfg();
    const Errno err = ccP == nullptr ? E_NOTREADY : ccP->printClusterNodeInfo();
    dprintf("clusternodeinfo rc %d\n", err);
    return 0;
  }
  if (strncmp(text, "nsd ", 4) == 0)
    return debugNsdCommand(text + 4);
  if (strncmp(text, "recorient ", 10) == 0)
  {
    (void)recordFileTestCommand(text + 10);
    return 0;
  }
  return kNotHandled;
}

void printHelp()
{
  dprintf("test commands:\n");
  for (const char *line : kHelp)
    dprintf("%s", line);
}

}  // namespace

int debugTestCommand(const char *text)
{
  for (const TestWord &w : kTestWords)
  {
    const size_t len = strlen(w.word);
    if (strncmp(text, w.word, w.exact ? len + 1 : len) == 0)
      return w.run(text, text + len);
  }
  // Then the self-tests, and the words of a test tree
  // (debugTestCommands.C).
  int rc = extraTestCommand(text);
  if (rc == kNotHandled && debugTestCommandP != nullptr)
    rc = debugTestCommandP(text);
  if (rc == debugCmdTestWordRefused)
    return kNotHandled;
  if (rc != kNotHandled)
    return rc;
  if (text[0] == '?')
  {
    printHelp();
    return 0;
  }
  dprintf("invalid test command.\n");
  printHelp();
  return kNotHandled;
}
