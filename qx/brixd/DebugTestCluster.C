// The debug command's cluster test words: test messages and message
// throughput, a ping, a node marked failed or up or taken over, a broken
// connection, disk leases and token servers moved; and the NSD self-test
// (DebugTestCommand.h).
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qx/brixd/DebugCommand.h"
#include "qx/brixd/DebugTestCommand.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/qxcomm/llcLink.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/classes/qxcomm/testsvc.h"
#include "qx/disk/Disk.h"
#include "qx/pagemgr/Buffer.h"
#include "qx/pagemgr/PageAllocator.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"
#include "qx/tasking/DebugOutput.h"
#include "qx/tm/TokenServer.h"

namespace {

const int kNotHandled = debugCmdNotHandled;
const int kQuiet = debugCmdQuiet;

const char *skipBlanks(const char *p)
{
  while (*p == ' ' || *p == '\t')
    p++;
  return p;
}

// "svc NODE TYPE TEXT" and "svccb NODE TYPE TEXT".
int svcCommand(const char *after, bool callBack)
{
  char node[129] = "";
  int type = 0;
  char text[256] = "";
  if (sscanf(after, "%128s %d %255[^\n\r]", node, &type, text) < 3)
    return kNotHandled;
  NodeAddr a;
  if (!debugResolveNode(myClusterCfg(), node, &a))
    return kNotHandled;
  if (callBack)
    (void)testsvc_send_cb(type, text, a);
  else
    (void)testsvc_send(type, text, a);
  return 0;
}

}  // namespace

int debugSvcCommand(const char *, const char *after)
{
  return svcCommand(after, false);
}

int debugSvcCbCommand(const char *, const char *after)
{
  return svcCommand(after, true);
}

// "qxcperf n= N THREADS MSGS LEN" (the first N nodes of the local
// cluster) or "qxcperf NODE THREADS MSGS LEN" (the first cluster that
// knows the node).
int debugQxcperfCommand(const char *, const char *after)
{
  int n = 0, threads = 0, msgs = 0, len = 0;
  if (sscanf(after, "n= %d %d %d %d", &n, &threads, &msgs, &len) == 4)
  {
    (void)MeasureQXCPerf(threads, msgs, len, myClusterCfg(), NODE_NONE, n);
    return 0;
  }
  char node[129] = "";
  if (sscanf(after, "%128s %d %d %d", node, &threads, &msgs, &len) != 4)
    return kNotHandled;
  for (int i = 0; ClusterConfiguration *ccP = ClusterConfiguration::findClusterByIndex(i); i++)
  {
    NodeAddr a;
    if (ccP->parseNodeAddr(node, &a, -1) == E_OK)
    {
      (void)MeasureQXCPerf(threads, msgs, len, ccP, a, 0);
      return 0;
    }
  }
  dprintf("invalid node name/ipaddr \"%s\".\n", node);
  return kNotHandled;
}

// "pinger NODE": one ping, half a second for the answer.
int debugPingerCommand(const char *, const char *after)
{
  ClusterConfiguration *cc = myClusterCfg();
  char node[129] = "";
  NodeAddr a;
  if (cc == nullptr || sscanf(skipBlanks(after), "%128s", node) != 1 || cc->parseNodeAddr(node, &a, -1) != E_OK)
  {
    dprintf("unknown node\n");
    return kNotHandled;
  }
  int result = 0;
  cc->pingSend(1, &a, &result, 0.5);
  char text[NODE_STRING_LEN];
  dprintf("%s ping receive %s\n", cc->getNodeString(a, text), result ? "success" : "failed");
  return 0;
}

// "nodefail", "noderecover" or "ccmtakeover", then NODE [CLUSTER].
int debugNodeStateCommand(const char *text, const char *)
{
  const char *p = text + 8;
  while (isalnum(static_cast<unsigned char>(*p)))
    p++;
  char node[129] = "";
  int cl = -1;
  const int got = sscanf(skipBlanks(p), "%128s %d", node, &cl);
  ClusterConfiguration *ccP = got == 2 ? ClusterConfiguration::findClusterByIndex(cl) : myClusterCfg();
  NodeAddr a;
  if (got < 1 || ccP == nullptr || !debugResolveNode(ccP, node, &a))
  {
    if (got < 1 || ccP == nullptr)
      dprintf("invalid node name/ipaddr \"%s\".\n", node);
    return kNotHandled;
  }
  char nodeText[NODE_STRING_LEN];
  if (strncmp(text, "nodefail", 8) == 0 || strncmp(text, "noderecover", 11) == 0)
  {
    if (text[4] == 'f')
      ccP->markNodeFailedAndAbortRPCs(a);
    else
      ccP->markNodeUpAndEnableRPCs(a);
    dprintf("new node status for %s is %d.\n", ccP->getNodeString(a, nodeText),
            static_cast<int>(ccP->getNodeStatus(a)));
    return 0;
  }
  dprintf("initiating ccm takeover ...\n");
  StripeGroupCfg::HandleNodeFailurePhase1(ccP, a);
  dprintf("ccm takeover returns %d.\n", 0);
  return 0;
}

// "breakconn NODE [ERROR [CLUSTER]]": as if the connection had failed.
int debugBreakconnCommand(const char *, const char *after)
{
  char node[129] = "";
  int err = 78, cl = 0;
  const int got = sscanf(after, "%128s %d %d", node, &err, &cl);
  ClusterConfiguration *ccP = got == 3 ? ClusterConfiguration::findClusterByIndex(cl) : myClusterCfg();
  if (ccP != nullptr && got < 3)
    cl = ccP->clusterIdx;
  NodeAddr a;
  if (got < 1 || ccP == nullptr)
    dprintf("invalid node name/ipaddr \"%s\".\n", node);
  else if (debugResolveNode(ccP, node, &a))
  {
    dprintf("breaking connection to node \"%s\" (in cl %d).\n", node, cl);
    llc_break_conn(ccP, a, err);
  }
  return 0;
}

// "lease suspend|resume|expire [CLUSTERIDX|all]": actions and "all" by
// prefix; an empty index is the local cluster.
int debugLeaseCommand(const char *, const char *after)
{
  const char *p = skipBlanks(after);
  static const char *const actions[] = {"suspend", "resume", "expire"};
  int option = 0;
  for (int i = 0; i < 3 && option == 0; i++)
    if (strncmp(p, actions[i], strlen(actions[i])) == 0)
      option = i + 1;
  if (option == 0)
    return kNotHandled;
  p = skipBlanks(p + strlen(actions[option - 1]));
  int index = 0;
  if (strncmp(p, "all", 3) == 0)
    index = -1;
  else
  {
    char *end = nullptr;
    const long v = *p == '\0' ? 0 : strtol(p, &end, 10);
    index = v >= 0 && v <= 255 && (*p == '\0' || end != p) ? static_cast<int>(v) : -2;
    if (index < 0 || ClusterConfiguration::findClusterByIndex(index) == nullptr)
    {
      dprintf("cluster index %d is invalid\n", static_cast<int>(v));
      return kQuiet;
    }
  }
  ClusterConfiguration::changeLeases(option, index);
  return 0;
}

// "tmmigrate FS [NODE ...]": on the file system's manager, token service
// moved to the nodes named (at most 64; none: the manager's own choice).
int debugTmmigrateCommand(const char *, const char *after)
{
  const char *p = skipBlanks(after);
  char name[256] = "";
  int used = 0;
  if (sscanf(p, "%255s%n", name, &used) == 1)
    p += used;
  dprintf("sgNameP \"%s\"\n", name);
  ClusterConfiguration *ccP = myClusterCfg();
  NodeAddr list[MaxTokenServerList];
  int n = 0;
  char node[129] = "";
  while (sscanf(p, "%128s%n", node, &used) == 1)
  {
    p += used;
    dprintf("  nodeNameP \"%s\"\n", node);
    if (n < MaxTokenServerList && ccP != nullptr && debugResolveNode(ccP, node, &list[n]))
      n++;
  }
  StripeGroup *sgP = nullptr;
  if (name[0] == '\0' || StripeGroupCfg::useStripeGroupByName(&sgP, name, 0, nullptr, -1) != E_OK ||
      sgP == nullptr)
  {
    dprintf("stripe group \"%s\" not found.\n", name);
    return 0;
  }
  dprintf("calling migrateTM for \"%s\"\n", name);
  const Errno err = SGMgrData::of(sgP)->migrateTM(n, list);
  dprintf("migrateTM returned\n");
  if (err != E_OK)
    dprintf("tmmigrate %s: err %d\n", name, err);
  sgP->EndUse();
  return 0;
}

namespace {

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

// "nsd bench NAME MB": MB sequential 1 MiB writes from sector 8, then the
// same reads: "nsd bench write MB/s=F read MB/s=F" (or "nsd bench rc=R").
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

// N sectors from `sector` written with `byte` or read:
// "nsd write rc=R" or "nsd read rc=R first=0xBB same=0|1".
void nsdTransfer(Disk *d, bool write, long long sector, int n, int byte)
{
  Buffer *bufP = newBuffer(n * 512, btData, 1, nullptr, 0, 0);
  if (bufP == nullptr)
  {
    dprintf("nsd %s rc=%d\n", write ? "write" : "read", E_NOMEM);
    return;
  }
  auto *data = reinterpret_cast<unsigned char *>(dataOf(bufP));
  memset(data, write ? byte : 0, static_cast<size_t>(n) * 512);
  const Errno err =
      d->doIO(write ? DiskWrite : DiskRead, -1, sector, n, bufP, btData, nullptr, nullptr, 0, 0, 0, write ? 0 : 1, -1, 0);
  if (write)
    dprintf("nsd write rc=%d\n", err);
  else
  {
    bool same = true;
    for (int i = 1; i < n * 512; i++)
      same = same && data[i] == data[0];
    dprintf("nsd read rc=%d first=0x%02X same=%d\n", err, data[0], same ? 1 : 0);
  }
  delete bufP;
}

}  // namespace

// "nsd read NAME SECTOR N" and "nsd write NAME SECTOR N BYTE": the NSD
// opened as a disk outside a file system (a local device or an NSD
// server), N sectors moved through its scheduler, and closed again:
// "nsd open rc=R devSubT=C fileHandle=F" first.
int debugNsdCommand(const char *rest)
{
  char op[8] = "", name[129] = "";
  int benchMb = 0;
  if (sscanf(rest, "bench %128s %d", name, &benchMb) == 2)
    return benchMb > 0 ? nsdBench(name, benchMb) : kNotHandled;
  long long sector = 0;
  int n = 0, byte = 0;
  const int got = sscanf(rest, "%7s %128s %lld %d %i", op, name, &sector, &n, &byte);
  const bool write = strcmp(op, "write") == 0;
  if (got < 4 || (write && got < 5) || (!write && strcmp(op, "read") != 0) || n <= 0 || n > 2048 || sector < 0)
    return kNotHandled;
  Errno err = E_OK;
  Disk *d = openNsdDisk(name, &err);
  if (d == nullptr)
    return E_NOMEM;
  dprintf("nsd open rc=%d devSubT=%c fileHandle=%d\n", err, d->devSubT != 0 ? d->devSubT : '-', d->fileHandle);
  if (err == E_OK)
    nsdTransfer(d, write, sector, n, byte);
  closeNsdDisk(d);
  return 0;
}
