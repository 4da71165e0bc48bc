// STAND-IN until the debug command exists (see debugCmdStandIn.h).
#include "qx/brixd/debugCmdStandIn.h"


#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "qx/cfgmgr/DumpCommand.h"
#include "qx/cfgmgr/RunTimeConfig.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/SGMgr.h"
#include "qx/classes/basic/SGPoolIdList.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/testsvc.h"
#include "qx/disk/Disk.h"
#include "qx/disk/DiskIOHistory.h"
#include "qx/fs/BufferDesc.h"
#include "qx/fs/FileMapped.h"
#include "qx/fs/FileUID.h"
#include "qx/fs/InodePrefetch.h"
#include "qx/fs/RecordFileSelfTest.h"
#include "qx/fs/ResetStatsFS.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/log/TestLog.h"
#include "qx/nsd/NsdServer.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/tm/TokenServer.h"

#include "qx/pagemgr/PageAllocator.h"
#include "qx/pfsck/DotDotArray.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/tasking/KPtr.h"
#include "qx/tasking/TriggerPoint.h"
#include "qx/tasking/linux/kxcalls.h"

namespace {

const int kNotHandled = debugCmdNotHandled;
// Not handled, and said so already: no unrecognized-command line.
const int kRefused = debugCmdRefused;

const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

// "lease suspend|resume|expire [clusteridx|all]": actions and "all" by
// prefix; an empty index is the local cluster.
int leaseCommand(const char *rest)
{
  const char *p = skipBlanks(rest);
  static const char *const actions[] = {"suspend", "resume", "expire"};
  int option = 0;
  size_t len = strcspn(p, " \t");
  for (int i = 0; i < 3 && len > 0; i++)
    if (strncmp(p, actions[i], len) == 0)
      option = i + 1;
  if (option == 0)
    return kNotHandled;
  p = skipBlanks(p + len);
  int index = 0;
  if (*p != '\0' && strncmp("all", p, strcspn(p, " \t")) == 0)
    index = -1;
  else if (*p != '\0')
  {
    char *end;
    long v = strtol(p, &end, 10);
    if (end == p || v < 0 || v > 255 || ClusterConfiguration::findClusterByIndex(static_cast<int>(v)) == nullptr)
    {
      dprintf("cluster index %d is invalid\n", static_cast<int>(v));
      return kRefused;
    }
    index = static_cast<int>(v);
  }
  else if (ClusterConfiguration::findClusterByIndex(0) == nullptr)
  {
    dprintf("cluster index %d is invalid\n", 0);
    return kRefused;
  }
  ClusterConfiguration::changeLeases(option, index);
  return 0;
}

// "pinger NODE": one ping, half a second for the answer.
int pingerCommand(const char *rest)
{
  ClusterConfiguration *cc = myClusterCfg();
  const char *p = skipBlanks(rest);
  char node[129] = "";
  NodeAddr a;
  if (cc == nullptr || sscanf(p, "%128s", node) != 1 || cc->parseNodeAddr(node, &a, -1) != E_OK)
  {
    dprintf("unknown node\n");
    return kRefused;
  }
  int result = 0;
  cc->pingSend(1, &a, &result, 0.5);
  char text[NODE_STRING_LEN];
  dprintf("%s ping receive %s\n", cc->getNodeString(a, text), result ? "success" : "failed");
  return 0;
}

// The node of a text in the configuration `ccP`, or -1 with the message.
bool resolve(ClusterConfiguration *ccP, const char *text, NodeAddr *addrP)
{
  if (ccP != nullptr && text[0] != '\0' && ccP->parseNodeAddr(text, addrP, -1) == E_OK)
    return true;
  dprintf("invalid node name/ipaddr \"%s\".\n", text);
  return false;
}

// "nsd read NAME SECTOR N" and "nsd write NAME SECTOR N BYTE": opens the
// NSD as a disk outside a file system, moves N sectors through its
// scheduler (a local device or an NSD server) and closes it again:
// "nsd open rc=R devSubT=C fileHandle=F", then "nsd write rc=R" or
// "nsd read rc=R first=0xBB same=0|1".
// "nsd bench NAME MB": MB sequential 1 MiB writes from sector 8, then
// the same reads: "nsd bench write MB/s=F read MB/s=F" (or "nsd bench
// rc=R" on an error).
// The NSD `name` as a disk outside a file system, opened quietly and
// sized to its device (the open's result in *errP), or null without
// memory.
Disk *openNsdDisk(const char *name, Errno *errP)
{
  *errP = E_OK;
  Disk *d = new Disk(name, "nsd", 512, nullptr, -1, errP, 0, ftUnknown);
  if (d == nullptr)
    return nullptr;
  if (*errP == E_OK)
    *errP = d->devOpen(nullptr, DOPEN_QUIET, nullptr, nullptr, nullptr);
  if (*errP == E_OK)
    d->diskSize = d->totalSectors;
  return d;
}

// Closes (when open) and deletes a disk of openNsdDisk.
void closeNsdDisk(Disk *d)
{
  if (d->isOnline())
    (void)d->devClose(0, E_OK);
  delete d;
}

int nsdBench(const char *name, int mb)
{
  Errno err = E_OK;
  Disk *d = openNsdDisk(name, &err);
  if (d == nullptr)
    return E_NOMEM;
  const int n = 2048;  // 1 MiB
  Buffer *bufP = err == E_OK ? newBuffer(n * 512, btData, 1, nullptr, 0, 0) : nullptr;
  if (err == E_OK && bufP == nullptr)
    err = E_NOMEM;
  double rate[2] = {0, 0};
  if (err == E_OK)
  {
    memset(dataOf(bufP), 0x3C, n * 512);
    for (int pass = 0; pass < 2 && err == E_OK; pass++)
    {
      HiResTime start = HiResTime::now();
      for (int i = 0; i < mb && err == E_OK; i++)
        err = d->doIO(pass == 0 ? DiskWrite : DiskRead, -1, 8 + static_cast<int64_t>(i) * n, n, bufP, btData,
                      nullptr, nullptr, 0, 0, 0, pass, -1, 0);
      double secs = static_cast<double>(HiResTime::now() - start);
      rate[pass] = secs > 0 ? mb * 1.048576 / secs : 0;
    }
  }
  if (err == E_OK)
    dprintf("nsd bench write MB/s=%.1f read MB/s=%.1f\n", rate[0], rate[1]);
  else
    dprintf("nsd bench rc=%d\n", err);
  delete bufP;
  closeNsdDisk(d);
  return 0;
}

int nsdCommand(const char *rest)
{
  char op[8] = "", name[129] = "";
  int benchMb = 0;
  if (sscanf(rest, "bench %128s %d", name, &benchMb) == 2)
    return benchMb > 0 ? nsdBench(name, benchMb) : kNotHandled;
  long long sector = 0;
  int n = 0, byte = 0;
  int got = sscanf(rest, "%7s %128s %lld %d %i", op, name, &sector, &n, &byte);
  bool write = strcmp(op, "write") == 0;
  if (got < 4 || (write && got < 5) || (!write && strcmp(op, "read") != 0) || n <= 0 || n > 2048)
    return kNotHandled;
  Errno err = E_OK;
  Disk *d = openNsdDisk(name, &err);
  if (d == nullptr)
    return E_NOMEM;
  dprintf("nsd open rc=%d devSubT=%c fileHandle=%d\n", err, d->devSubT != 0 ? d->devSubT : '-', d->fileHandle);
  if (err == E_OK)
  {
    Buffer *bufP = newBuffer(n * 512, btData, 1, nullptr, 0, 0);
    if (bufP == nullptr)
      err = E_NOMEM;
    else
    {
      auto *data = reinterpret_cast<unsigned char *>(dataOf(bufP));
      if (write)
      {
        memset(data, byte, static_cast<size_t>(n) * 512);
        err = d->doIO(DiskWrite, -1, sector, n, bufP, btData, nullptr, nullptr, 0, 0, 0, 0, -1, 0);
        dprintf("nsd write rc=%d\n", err);
      }
      else
      {
        memset(data, 0, static_cast<size_t>(n) * 512);
        err = d->doIO(DiskRead, -1, sector, n, bufP, btData, nullptr, nullptr, 0, 0, 0, 1, -1, 0);
        bool same = true;
        for (int i = 1; i < n * 512; i++)
          same = same && data[i] == data[0];
        dprintf("nsd read rc=%d first=0x%02X same=%d\n", err, data[0], same ? 1 : 0);
      }
      delete bufP;
    }
  }
  closeNsdDisk(d);
  return 0;
}

// "stealbuf SGNAME INODENUM AGGLEVEL": recycles every buffer of one file
// at the level given; "StealBuffersForTest returns RC." (an unknown file
// system or file answers with the lookup's or the lock's error).
int stealBufCommand(const char *rest)
{
  char name[129] = "";
  int inode = 0, level = 0;
  if (sscanf(rest, "%128s %d %d", name, &inode, &level) != 3)
    return kNotHandled;
  StripeGroup *sgP = StripeGroupCfg::getStripeGroup(name);
  Errno err = E_NOENT;
  if (sgP != nullptr)
  {
    err = StealBuffersForTest(sgP, FileUID::anyGeneration(inode), level);
  }
  dprintf("StealBuffersForTest returns %d.\n", err);
  return 0;
}

// "dotdotarray N": the directory check's entry array for N inodes in
// /tmp, its first entry mapped and the array destroyed again.
int dotdotArrayCommand(const char *rest)
{
  int n = 0;
  if (sscanf(rest, "%*s %d", &n) != 1)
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

// "fluxarActive FS": whether the SAN service is active for the file
// system here, and the manager's count of mounting nodes where it is.
int fluxarActiveCommand(const char *rest)
{
  char name[256] = "";
  if (sscanf(rest, "%255s", name) != 1)
  {
    dprintf("missing or invalid stripe group name.\n");
    return 0;
  }
  StripeGroup *sgP = nullptr;
  Errno err = StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1);
  if (err != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found (err %d).\n", name, err);
    return 0;
  }
  if (sgP->logFileP.get() == nullptr)
    dprintf("no log file for SG \"%s\".\n", name);
  else
  {
    int count = 0;
    Errno qerr = sgP->queryFluxarActive(&count);
    dprintf("\"%s\" fluxar active=%s (local), nActNodes %d, err %d\n", name,
            sgP->isFluxarActive() == 1 ? "true" : "false", count, qerr);
  }
  sgP->EndUse();
  return 0;
}

int testCommand(const char *rest)
{
  if (strncmp(rest, "fluxarActive", 12) == 0 && (rest[12] == ' ' || rest[12] == '\0'))
    return fluxarActiveCommand(rest + 12);
  if (strncmp(rest, "dotdotarray", 11) == 0)
    return dotdotArrayCommand(rest);
  ClusterConfiguration *cc = myClusterCfg();
  char node[129] = "";
  int type = 0;
  char text[256] = "";
  bool cb = strncmp(rest, "svccb ", 6) == 0;
  if (cb || strncmp(rest, "svc ", 4) == 0)
  {
    if (sscanf(rest + (cb ? 6 : 4), "%128s %d %255[^\n\r]", node, &type, text) < 3)
      return kNotHandled;
    NodeAddr a;
    if (!resolve(cc, node, &a))
      return kNotHandled;
    if (cb)
      (void)testsvc_send_cb(type, text, a);
    else
      (void)testsvc_send(type, text, a);
    return 0;
  }
  if (debugTestCommandP != nullptr)
  {
    int rc = debugTestCommandP(rest);
    if (rc != kNotHandled)
      return rc;
  }
  if (strncmp(rest, "qxcperf ", 8) == 0)
  {
    int n = 0, threads = 0, msgs = 0, len = 0;
    if (sscanf(rest + 8, "n= %d %d %d %d", &n, &threads, &msgs, &len) == 4)
    {
      (void)MeasureQXCPerf(threads, msgs, len, cc, NODE_NONE, n);
      return 0;
    }
    if (sscanf(rest + 8, "%128s %d %d %d", node, &threads, &msgs, &len) != 4)
      return kNotHandled;
    NodeAddr a;
    if (!resolve(cc, node, &a))
      return kNotHandled;
    (void)MeasureQXCPerf(threads, msgs, len, cc, a, 0);
    return 0;
  }
  if (strncmp(rest, "breakconn", 9) == 0)
  {
    int err = 78, cl = 0;
    (void)sscanf(rest + 9, "%128s %d %d", node, &err, &cl);
    ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(cl);
    NodeAddr a;
    if (resolve(ccP, node, &a))
    {
      dprintf("breaking connection to node \"%s\" (in cl %d).\n", node, cl);
      llc_break_conn(ccP, a, err);
    }
    return 0;
  }
  if (strncmp(rest, "nsd ", 4) == 0)
    return nsdCommand(rest + 4);
  if (strncmp(rest, "stealbuf ", 9) == 0)
    return stealBufCommand(rest + 9);
  if (strncmp(rest, "log", 3) == 0 && (rest[3] == ' ' || rest[3] == '\t' || rest[3] == '\0'))
  {
    (void)TestLog(rest + 3);
    return 0;
  }
  if (strncmp(rest, "lease", 5) == 0 && (rest[5] == ' ' || rest[5] == '\t' || rest[5] == '\0'))
    return leaseCommand(rest + 5);
  if (strncmp(rest, "pinger", 6) == 0 && (rest[6] == ' ' || rest[6] == '\t' || rest[6] == '\0'))
    return pingerCommand(rest + 6);
  if (strncmp(rest, "trigger ", 8) == 0)
  {
    int n = -1;
    if (sscanf(rest + 8, "%128s %d", node, &n) < 1)
      return kNotHandled;
    TriggerPoint::arm(node, n);
    return 0;
  }
  return kNotHandled;
}


// "tmmigrate FS [NODE ...]": on the file system's manager, token service
// moved to the nodes named (none: the manager's own choice of servers).
int tmMigrateCommand(const char *rest)
{
  char name[256] = "";
  int used = 0;
  if (sscanf(rest, "%255s%n", name, &used) != 1)
  {
    dprintf("Usage: tmmigrate fsName [node ...]\n");
    return kRefused;
  }
  ClusterConfiguration *ccP = myClusterCfg();
  NodeAddr list[MaxTokenServerList];
  int n = 0;
  for (const char *p = skipBlanks(rest + used); *p != '\0'; p = skipBlanks(p))
  {
    char node[129] = "";
    int len = 0;
    if (sscanf(p, "%128s%n", node, &len) != 1)
      break;
    p += len;
    if (n == MaxTokenServerList)
    {
      dprintf("tmmigrate: more than %d nodes.\n", MaxTokenServerList);
      return kRefused;
    }
    if (!resolve(ccP, node, &list[n]))
      return kRefused;
    n++;
  }
  StripeGroup *sgP = nullptr;
  if (StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK || sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return kRefused;
  }
  dprintf("calling migrateTM for \"%s\"\n", name);
  const Errno err = SGMgrData::of(sgP)->migrateTM(n, list);
  dprintf("migrateTM returned\n");
  if (err != E_OK)
    dprintf("tmmigrate %s: err %d\n", name, err);
  sgP->EndUse();
  return err == E_OK ? 0 : kRefused;
}

// "nodefail NODE [CL]" and "noderecover NODE [CL]": a node's status as
// failure handling changes it.
int nodeStatusCommand(const char *rest, bool fail)
{
  char node[129] = "";
  int cl = 0;
  if (sscanf(rest, "%128s %d", node, &cl) < 1)
    return kNotHandled;
  ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(cl);
  NodeAddr a;
  if (!resolve(ccP, node, &a))
    return kNotHandled;
  if (fail)
    ccP->markNodeFailedAndAbortRPCs(a);
  else
    ccP->markNodeUpAndEnableRPCs(a);
  dprintf("new node status for %s is %d.\n", node, static_cast<int>(ccP->getNodeStatus(a)));
  return 0;
}

}  // namespace

int (*debugTestCommandP)(const char *rest) = nullptr;

bool debugResolveNode(ClusterConfiguration *ccP, const char *text, NodeAddr *addrP)
{
  return resolve(ccP, text, addrP);
}

int runQXDebug(const char *words)
{
  // Without the command channel the output goes to the daemon's own.
  FILE *prev = dprintfSetDumpFile(stdout);
  int rc = kNotHandled;
  if (strncmp(words, "test ", 5) == 0)
    rc = testCommand(words + 5);
  else if (strncmp(words, "fluxarActive", 12) == 0 && (words[12] == ' ' || words[12] == '\0'))
    rc = fluxarActiveCommand(words + 12);
  else if (strcmp(words, "quorum") == 0 || strncmp(words, "quorum ", 7) == 0)
    rc = SetNodeQuorum(words[6] == '\0' ? 0 : 1, words[6] == '\0' ? "" : words + 7) == E_OK ? 0 : E_INVAL;
  else if (strncmp(words, "tmmigrate ", 10) == 0)
    rc = tmMigrateCommand(words + 10);
  else if (strncmp(words, "nodefail ", 9) == 0 || strncmp(words, "noderecover ", 12) == 0)
    rc = nodeStatusCommand(words + (words[4] == 'f' ? 9 : 12), words[4] == 'f');
  else if (strcmp(words, "dump cfgmgr") == 0 || strcmp(words, "clusternodeinfo") == 0)
  {
    // Into the daemon's output, as the other dumps of this command.
    FILE *prev = dprintfSetDumpFile(stdout);
    ClusterConfiguration *ccP = myClusterCfg();
    if (words[0] == 'd')
    {
      ClusterConfiguration::DumpAll();
      rc = 0;
    }
    else
    {
      rc = ccP == nullptr ? E_NOTREADY : ccP->printClusterNodeInfo();
      dprintf("clusternodeinfo rc %d\n", rc);
    }
    dprintfSetDumpFile(prev);
  }
  else if (strcmp(words, "dump") == 0 || strncmp(words, "dump ", 5) == 0)
  {
    qxcDump();
    rc = 0;
  }
  else if (strcmp(words, "inodepref") == 0 || strncmp(words, "inodepref ", 10) == 0)
  {
    InodePrefetchInstance::debugCommand(words + 9);
    rc = 0;
  }
  if (rc == kNotHandled)
    dprintf("Unrecognized command: %s\n", words);
  if (rc == kRefused)
    rc = kNotHandled;
  fflush(stdout);
  (void)dprintfSetDumpFile(prev);
  return rc;
}

Errno runQXDebug(int client, int argc, char **argv)
{
  const char *word = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  const char *rest = argc > 1 && argv[1] != nullptr ? argv[1] : "";
  dprintfInit(client);
  bool handled = false;
  if (strcmp(word, "dump") == 0)
    handled = DoDumpCommand(rest, nullptr, 0, 1) == 1;
  else if (strcmp(word, "saferdump") == 0)
    handled = DoDumpCommand(rest, nullptr, 1, 0) == 1;
  else if (strcmp(word, "showCfgValue") == 0)
    handled = showConfig(rest) == E_OK;
  else if (strcmp(word, "tokenmgr") == 0)
  {
    DoTokenMgrCmd(rest);
    handled = true;
  }
  else if (strcmp(word, "resetstats") == 0 && rest[0] == '\0')
  {
    // The dumps show when their statistics were last reset.
    statsResetTime = time(nullptr);
    PVXResetStatsFS();
    // The I/O history and the served disks' counts start again.
    if (DiskIOHistory::theHistoryP != nullptr)
      DiskIOHistory::theHistoryP->emptyQueue();
    nsdStatsReset();
    handled = true;
  }
  else if (strcmp(word, "inodepref") == 0)
  {
    InodePrefetchInstance::debugCommand(rest);
    handled = true;
  }
  else if (strcmp(word, "mmap") == 0 && strcmp(rest, "reset") == 0)
  {
    const int rc = kxMmapControl(7, 0);
    if (rc == 0)
      dprintf("mmap counters have been reset to zero\n");
    else
      dprintf("mmap counters were not reset (%d)\n", rc);
    handled = true;
  }
  else if (strcmp(word, "fopenquery") == 0)
  {
    (void)fileOpenQueryCommand(rest);
    handled = true;
  }
  else if (strcmp(word, "test") == 0 && strncmp(rest, "bufmgr", 6) == 0 &&
           (rest[6] == '\0' || rest[6] == ' ' || rest[6] == '\t'))
  {
    TestBufMgr(rest[6] == '\0' ? rest + 6 : rest + 7);
    handled = true;
  }
  else if (strcmp(word, "test") == 0 && strncmp(rest, "recorient ", 10) == 0)
  {
    (void)recordFileTestCommand(rest + 10);
    handled = true;
  }
  else if (strcmp(word, "test") == 0 && strncmp(rest, "stealbuf ", 9) == 0)
    handled = stealBufCommand(rest + 9) == 0;
  else if (strcmp(word, "test") == 0 && strncmp(rest, "collectacl ", 11) == 0 && debugTestCommandP != nullptr)
    handled = debugTestCommandP(rest) == 0;
  else if (strcmp(word, "test") == 0 && strncmp(rest, "dotdotarray", 11) == 0 &&
           (rest[11] == '\0' || rest[11] == ' ' || rest[11] == '\t'))
    handled = dotdotArrayCommand(rest) == 0;
  else if (strcmp(word, "test") == 0 && strncmp(rest, "log", 3) == 0 &&
           (rest[3] == '\0' || rest[3] == ' ' || rest[3] == '\t'))
  {
    (void)TestLog(rest + 3);
    handled = true;
  }
  if (!handled)
    dprintf("Unrecognized command: %s %s\n", word, rest);
  dprintfTerm();
  return handled ? E_OK : E_INVAL;
}

// The dispatcher runs the debug command (code 14) through here.
static const bool registered =
    (debugRoutingWordsP = runQXDebug, setCmdHandler(CMD_DEBUG, cmdHandlerNoSG<runQXDebug>), true);
