#include "qx/cfgmgr/CmdDispatch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/ControlCmd.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/cfgmgr.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/basic/textParse.h"
#include "qx/classes/qxcomm/RpcContext.h"
#include "qx/classes/qxcomm/llcAddr.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/tasking/SharedSegment.h"
#include "qx/tasking/Thread.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/linux/kxcalls.h"

int relayedCommands;
CmdSGCalls cmdSGCalls;
// The debug command runs the routing text of a code-14 request as its
// words, on the daemon's own output (qx/brixd/DebugCommand.h).
int (*debugRoutingWordsP)(const char *words) = nullptr;
CmdHandler everyCommandHandlerP = nullptr;

namespace {

enum : unsigned
{
  HOOK_DISPATCH = 0x305C4102,
  L = CMD_FLAG_LOG,
  R = CMD_FLAG_REFUSE,
  A = CMD_FLAG_ALWAYS,
  Q = CMD_FLAG_Q_RULE,
};

const CmdRoute G = CMD_ROUTE_FSMGR, QU = CMD_ROUTE_QUOTA, C = CMD_ROUTE_CLUSTER, N = CMD_ROUTE_NODE,
               NONE = CMD_ROUTE_NONE;

const int ccMsgCfgClientCmd = 10;
const int sgmMsgSGClientCmd = 9;
const int MaxAttempts = 10;
// Many more than a site's usual handful: every quota command works on all.
const int MaxQuotaFS = 4096;

CmdHandler handlers[CMD_N_CODES];
int threadNames[CMD_N_CODES];

int commandThreadName = -1;  // "Command msg handler"

// The number of a thread name; -1 for none.
int threadNumber(const char *want)
{
  char buf[ThreadNameBufLen];
  for (int n = 0; want != nullptr && n < NumThreadNames; n++)
    if (strcmp(ThreadName2String(n, buf), want) == 0)
      return n;
  return -1;
}

// Resolves every row's thread name to its number once.
void resolveThreadNames()
{
  static bool done = false;
  if (__atomic_load_n(&done, __ATOMIC_ACQUIRE))
    return;
  for (int c = 0; c < CMD_N_CODES; c++)
    threadNames[c] = threadNumber(cmdCodeTable[c].threadName);
  commandThreadName = threadNumber("Command msg handler");
  __atomic_store_n(&done, true, __ATOMIC_RELEASE);
}

// What routing asks of stripe groups: registered by the daemon's start-up.
const CmdSGCalls &sgCalls()
{
  LOGASSERT_TEXT(cmdSGCalls.useAndVerify != nullptr, "cmdSGCalls.useAndVerify != nullptr");
  return cmdSGCalls;
}

}  // namespace

// clang-format off
const CmdCodeEntry cmdCodeTable[CMD_N_CODES] = {
  {0, nullptr, nullptr, nullptr, L | A, NONE},
  {1, "qxcrfs", "runQXCreateFS", "qxcrfs command", L | R, CMD_ROUTE_CREATE},
  {2, nullptr, nullptr, nullptr, L | A, NONE},
  {3, "qxdelfs", "runQXDeleteFS", "qxdelfs command", L | R, G},
  {4, "qxlsfs", "runQXListFS", "qxlsfs command", 0, G},
  {5, "qxchfs", "runQXChangeFS", "qxchfs command", L | R, G},
  {6, "qxadddisk", "runQXAddDisk", "qxadddisk command", L | R, G},
  {7, "qxdeldisk", "runQXDelDisk", "qxdeldisk command", L | R | A, G},
  {8, "qxrpldisk", "runQXReplaceDisk", "qxrpldisk command", L | R | A, G},
  {9, "qxchdisk", "runQXChangeDisk", "qxchdisk command", L | R | A, G},
  {10, "qxlsdisk", "runQXListDisk", "qxlsdisk command", 0, G},
  {11, "qxfsck", "runFsck", "qxfsck command", L | R | A, G},
  {12, nullptr, nullptr, nullptr, L | A, NONE},
  {13, "qxrestripefs", "runQXRestripeFS", "qxrestripefs command", L | R | A, G},
  {14, "brixadm", "runQXDebug", "brixadm dump command", 0, G},
  {15, "qxdbfs", "runQXDbFS", "qxdbfs command", L | R, G},
  {16, "brixmount", "runQXMount", "mount command", L | R | A, G},
  {17, "qxdf", "runQXDf", "qxdf command", 0, G},
  {18, "qxquotaon", "runQXQuotaOnOff", "qxquotaon command", L | R, QU},
  {19, "qxquotaoff", "runQXQuotaOnOff", "qxquotaoff command", L | R, QU},
  {20, "qxlsquota", "runQXListQuota", "qxlsquota command", 0, QU},
  {21, "qxrepquota", "runQXReportQuota", "qxrepquota command", 0, QU},
  {22, "qxedquota", "runQXEditQuota", "qxedquota command", L | R, QU},
  {23, "qxcheckquota", "runQXCheckQuota", "qxcheckquota command", L | R | A, QU},
  {24, "qxstatus", "runQXStatus", "qxstatus command", 0, CMD_ROUTE_STATUS},
  {25, nullptr, nullptr, nullptr, R, NONE},
  {26, "qxctl", "runQXControl", "qxctl command", R, G},
  {27, "qxchpool", "runQXChangePool", "qxchpool command", L | R, G},
  {28, nullptr, "runInfect", "qxdbfs command", L | R | A, G},
  {29, "qxdefragfs", "runQXDefragFS", "qxdefragfs command", L | R | A, G},
  {30, "qxlsmgr", "runQXListMgr", "qxlsmgr command", 0, C},
  {31, "qxchmgr", "runQXChangeMgr", "qxchmgr command", L | R, C},
  {32, "qxdsh", "runQXRemote", "qxdsh command", L | R, G},
  {33, "qxcrsnapshot", "runQXCrSnapshot", "qxcrsnapshot command", L | R | A, G},
  {34, "qxdelsnapshot", "runQXDelSnapshot", "qxdelsnapshot command", L | R | A, G},
  {35, "qxressnapshot", "runQXResSnapshot", "qxressnapshot command", L | R | A, G},
  {36, "qxlssnapshot", "runQXLsSnapshot", "qxlssnapshot handler", 0, G},
  {37, "qxdefquotaon", "runQXDefQuotaOnOff", "qxdefquotaon command", L | R, QU},
  {38, "qxdefquotaoff", "runQXDefQuotaOnOff", "qxdefquotaoff command", L | R, QU},
  {39, "qxdefedquota", "runQXDefEditQuota", "qxdefedquota command", L | R, QU},
  {40, "qxsnaplatest", "runQXSnapLatest", "qxlssnapshot handler", Q, G},
  {41, "qxsnapdircmd", "runQXSnapDir", "qxlssnapshot handler", Q, G},
  {42, nullptr, "runQXSanRepair", "Fluxar qxsanrepairfs command", L | R | A, G},
  {43, "qxfileid", "runQXFileIDCmd", "Fileid command", L | R | A, G},
  {44, "qxfsctl", "runQXFsCtlCmd", "qxctlfs command", L | R, G},
  {45, "qxauth", "runQXAuth", "Auth Thread", L | R, G},
  {46, "qxgetacl", "runQXGetAclParse", "UID Remapping worker", 0, C},
  {47, "qxputacl", "runQXPutAclParse", "UID Remapping worker", 0, C},
  {48, "qxnsdaccess", "runQXNsdAccessInfo", "Nsd Access Info command", 0, N},
  {49, "qxnsddiscover", "runQXNsdDiscovery", "NSD Local Access Discovery Thread", 0, N},
  {50, "qxchpolicy", "runQXChangePolicy", "Policy cmd thread", L | R, G},
  {51, "qxlspolicy", "runQXListPolicy", "Policy cmd thread", 0, G},
  {52, "qxcrfileset", "runQXCrFileset", "qxfileset create command", L | R | A, G},
  {53, "qxdelfileset", "runQXDelFileset", "qxfileset delete command", L | R | A, G},
  {54, "qxlinkfileset", "runQXLinkFileset", "qxfileset link command", L | R | A, G},
  {55, "qxunlinkfileset", "runQXUnlinkFileset", "qxfileset unlink command", L | R | A, G},
  {56, "qxlsfileset", "runQXLsFileset", "qxfileset list command", 0, G},
  {57, "qxchfileset", "runQXChFileset", "qxfileset change command", L | R | A, G},
  {58, nullptr, "runQXPerf", nullptr, L | R, G},
  {59, "qxunmount", "runQXUnmount", "qxunmount command", R, G},
};
// clang-format on

namespace {
// The control command is this library's own.
const bool controlRegistered = (handlers[CMD_CONTROL] = cmdHandlerNoSG<runQXControl>, true);
}  // namespace

void setCmdHandler(int code, CmdHandler handler)
{
  if (code >= 0 && code < CMD_N_CODES)
    handlers[code] = handler;
}

CmdHandler getCmdHandler(int code)
{
  return code >= 0 && code < CMD_N_CODES ? handlers[code] : nullptr;
}

unsigned cmdRunFlags(int code, int argc, char *const *argv)
{
  if (code < 0 || code >= CMD_N_CODES)
    return L | A;
  unsigned f = cmdCodeTable[code].flags;
  if (f & Q)
  {
    f = 0;
    for (int i = 2; i < argc; i++)
      if (strcmp(argv[i], "-q") != 0)
        f = L | R;
  }
  return f;
}

int cmdThreadName(int code)
{
  if (code < 0 || code >= CMD_N_CODES)
    return -1;
  resolveThreadNames();
  return threadNames[code];
}

namespace {

// argv from the argument bytes: the first `argc` strings, argv[0] cut to
// its base name; the logged line is the bytes from that base name on with
// every NUL made a blank.
Errno buildArgs(char *buf, int len, int argc, char ***argvP, char **lineP)
{
  char **argv = new (std::nothrow) char *[argc + 1];
  if (argv == nullptr)
    return E_NOMEM;
  char *p = buf;
  for (int i = 0; i < argc; i++, p += strlen(p) + 1)
    argv[i] = p;
  argv[argc] = nullptr;
  char *slash = strrchr(argv[0], '/');
  if (slash != nullptr)
    argv[0] = slash + 1;
  int from = static_cast<int>(argv[0] - buf);
  char *line = static_cast<char *>(malloc(len - from + 1));
  if (line == nullptr)
  {
    delete[] argv;
    return E_NOMEM;
  }
  for (int i = from; i < len; i++)
    line[i - from] = buf[i] == '\0' ? ' ' : buf[i];
  line[len - from] = '\0';
  *argvP = argv;
  *lineP = line;
  return E_OK;
}

// The sender of a forwarded request is of this cluster's own node list.
bool senderIsLocal(RpcContext *rctxP)
{
  if (rctxP->ccP == nullptr || rctxP->ccP->clusterIdx != 0)
    return false;
  ClusterConfiguration *mine = myClusterCfg();
  return mine != nullptr && mine->isLocalNode(rctxP->sender.addr);
}

// Calls the code's handler under its thread name.
Errno callHandler(InitMessage *msgP, int *fdP, StripeGroup *sgP, int argc, char **argv, const RpcContext *rctxP)
{
  int code = msgP->hdr.code;
  CmdHandler h = getCmdHandler(code);
  if (everyCommandHandlerP != nullptr)
    h = everyCommandHandlerP;
  if (h == nullptr)
    return E_INVAL;
  if (code == CMD_MOUNT && kxHasMountHelper() == 0)
    return E_INVAL;
  CmdRun run = {fdP, sgP, argc, argv, msgP->toolPid, msgP->toolAddr, code,
                rctxP != nullptr && rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder};
  char **wide = nullptr;
  if (code == CMD_CHECK_QUOTA)
  {
    // argv[0], the tool's address, its pid, then argv[1] on.
    wide = new (std::nothrow) char *[argc + 3];
    if (wide == nullptr)
      return E_NOMEM;
    wide[0] = argv[0];
    wide[1] = reinterpret_cast<char *>(&msgP->toolAddr);
    wide[2] = reinterpret_cast<char *>(&msgP->toolPid);
    for (int i = 1; i <= argc; i++)
      wide[i + 2] = argv[i];
    run.argc = argc + 2;
    run.argv = wide;
  }
  int name = cmdThreadName(code);
  if (name >= 0)
    Thread::changeName(name);
  Errno err = h(run);
  delete[] wide;
  return err;
}

}  // namespace

Errno RunClientCmd(InitMessage *msgP, int fd, StripeGroup *sgP, RpcContext *rctxP)
{
  int code = msgP->hdr.code;
  Errno err = E_OK;
  if (fd == -1)
  {
    err = socketConnect(msgP->toolAddr, msgP->toolPid, &fd);
    if (err != E_OK)
    {
      if (rctxP != nullptr)
        __atomic_add_fetch(&relayedCommands, 1, __ATOMIC_SEQ_CST);
      return err;
    }
  }
  int argc = 0, argLen = 0;
  char *argBuf = nullptr, *line = nullptr;
  char **argv = nullptr;
  unsigned flags = 0;
  bool opStarted = false;
  err = getParams(fd, msgP->toolPid, &argc, &argBuf, &argLen);
  if (err == E_OK)
    err = buildArgs(argBuf, argLen, argc, &argv, &line);
  if (err == E_OK)
  {
    flags = cmdRunFlags(code, argc, argv);
    if (flags & L)
      (void)consprintf(stdout, "Command: %s\n", line);
    if ((flags & R) && rctxP != nullptr && !senderIsLocal(rctxP))
    {
      (void)printErrnoMsg(fd, 1, nullptr);
      err = 1;
    }
  }
  if (err == E_OK && sgP != nullptr && code != 48 && code != 49)
  {
    err = sgCalls().opStart(sgP);
    opStarted = err == E_OK;
  }
  if (err == E_OK && sgP != nullptr && code != 1 && code != 27 && code != 48 && code != 49)
    err = sgCalls().mgrInit(sgP, fd, code == 7 || code == 9 || code == 10 || code == 11 ? 1 : 0);
  if (err == E_OK)
    err = callHandler(msgP, &fd, sgP, argc, argv, rctxP);
  if (line != nullptr && ((flags & A) || ((flags & L) && err != E_OK)))
  {
    (void)consprintf(stdout, "Command: err %d: %s\n", err, line);
    if (err != E_OK && code != 11)
      (void)printErrnoMsg(1, err, nullptr);
  }
  if (opStarted)
    sgCalls().opEnd(sgP);
  if (fd != -1)
    (void)resetConnection(fd, msgP->toolPid, CMD_STATUS, err);
  delete[] argv;
  free(line);
  free(argBuf);
  if (rctxP != nullptr)
    __atomic_add_fetch(&relayedCommands, 1, __ATOMIC_SEQ_CST);
  return err;
}

namespace {

// The request as a message to another node and its reply's error: 233
// when that node failed.
Errno forwardRequest(ClusterConfiguration *ccP, int msgType, NodeAddr dest, InitMessage *msgP)
{
  QxcReply r;
  r.clear();
  int len = static_cast<int>(strlen(msgP->routing)) + CMD_REQUEST_FIXED;
  (void)qxcSendVa(ccP, QXC_SVC(msgType == ccMsgCfgClientCmd ? 1 : 2, 1), msgType, 1, &dest, &r, nullptr,
                  len, msgP, QXC_PL_END);
  Errno err = E_OK;
  if (r.status == QxcReply::node_failed)
    err = E_POLL_ERROR;
  else if (r.status != QxcReply::success)
    err = r.err != E_OK ? r.err : E_IO;
  qxcFreeReplyData(1, &r);
  return err;
}

// The configuration of the cluster of that name (this cluster's own
// included), or null.
ClusterConfiguration *clusterByName(const char *name)
{
  for (ClusterConfiguration *ccP : ClusterConfiguration::ClusterTablePP)
    if (ccP != nullptr && !ccP->clusterName.isNull() && strcmp(ccP->clusterName.get(), name) == 0)
      return ccP;
  return nullptr;
}

// The tool is told to take a new connection; this one is given up.
void handOff(InitMessage *msgP, int *fdP)
{
  (void)resetConnection(*fdP, msgP->toolPid, CMD_RECONNECT, E_OK);
  *fdP = -1;
}

// The manager list and change commands (30, 31) about this cluster's
// file systems run on its cluster manager, which cannot see the names
// this node gives other clusters' file systems: given such a name it
// would make a record of a file system nobody has.  Refused here, 1,
// before the request leaves this node.
Errno refuseOtherClustersNames(InitMessage *msgP, int fd)
{
  if (cmdSGCalls.refuseOtherClustersName == nullptr)
    return E_OK;
  int argc = 0, len = 0;
  char *buf = nullptr;
  Errno err = getParams(fd, msgP->toolPid, &argc, &buf, &len);
  if (err != E_OK)
    return err;
  // qxchmgr names one file system, its first operand; qxlsmgr any number.
  const int last = msgP->hdr.code == 31 && argc > 1 ? 1 : argc - 1;
  const char *p = buf;
  for (int i = 0; i <= last && err == E_OK; i++, p += strlen(p) + 1)
    if (i >= 1 && cmdSGCalls.refuseOtherClustersName(p, fd))
      err = 1;
  free(buf);
  return err;
}

// Routing to the cluster manager (codes 24 without a word, 30, 31, 46, 47).
Errno routeToClusterMgr(InitMessage *msgP, int *fdP, const char *word)
{
  int code = msgP->hdr.code;
  ClusterConfiguration *ccP = myClusterCfg();
  StripeGroup *sgP = nullptr;
  if ((code == 46 || code == 47) && word[0] != '\0')
  {
    // The word is a file system id ("hex:hex"); 22 for any other form.
    Errno err = sgCalls().useById(&sgP, word);
    if (err != E_OK)
      return err;
    ccP = sgCalls().clusterOf(sgP);
  }
  else if ((code == 30 || code == 31) && word[0] != '\0')
  {
    ccP = clusterByName(word);
    if (ccP == nullptr)
      return E_NOENT;
  }
  if ((code == 30 || code == 31) && ccP != nullptr && ccP->clusterIdx == 0)
  {
    Errno err = refuseOtherClustersNames(msgP, *fdP);
    if (err != E_OK)
      return err;
  }
  Errno err = E_OK;
  for (int left = MaxAttempts; left-- > 0;)
  {
    const NodeAddr mgr = ccP != nullptr ? ccP->cfgMgrAddr : NodeAddr(-1);
    if (mgr == NodeAddr(-1))
    {
      (void)printCLEM(*fdP, CLEM_NOT_READY_QUORUM);
      err = E_AGAIN;
      break;
    }
    if (mgr == ccP->myAddr)
    {
      err = RunClientCmd(msgP, *fdP, sgP, nullptr);
      *fdP = -1;
      break;
    }
    // The tool is told to take the manager's connection only once the
    // manager has the request: after a failed forward nobody else would
    // connect, and this node keeps the connection to end the command.
    err = forwardRequest(ccP, ccMsgCfgClientCmd, mgr, msgP);
    if (err == E_OK)
    {
      handOff(msgP, fdP);
      break;
    }
    // A manager that died is replaced by the cluster's recovery (or this
    // node loses quorum): the request goes to whoever follows it.
    if (err != E_POLL_ERROR)
      break;
    (void)ccP->awaitCfgMgr(mgr);
  }
  if (sgP != nullptr)
    sgCalls().endUse(sgP);
  return err;
}

// The quota pre-step: a manager known for every quota-enabled file system.
// Its failures are not the tool's to see: the command reports each file
// system it works on itself, and a name listed but not named by the tool
// is none of its business (printed here, every such name was reported
// twice, or for a command about another file system).
void quotaPreStep()
{
  const int fd = -1;
  std::vector<char *> names(MaxQuotaFS, nullptr);
  int n = 0;
  getQuotaEnabledFS(&n, names.data(), MaxQuotaFS);
  for (int i = 0; i < n; i++)
  {
    StripeGroup *sgP = nullptr;
    if (sgCalls().useAndVerify(&sgP, names[i], fd, true) == E_OK)
    {
      NodeAddr mgr;
      int32_t gen = 0;
      (void)sgCalls().rpcStart(sgP, &mgr, &gen, E_OK, 0);
      sgCalls().endUse(sgP);
    }
    free(names[i]);
  }
}

// Routing to the file system manager of sgP.
Errno routeToFSMgr(InitMessage *msgP, int *fdP, StripeGroup *sgP)
{
  Errno err = E_OK;
  int32_t gen = 0;
  for (int left = MaxAttempts; left-- > 0;)
  {
    if (*fdP == -1)
    {
      Errno cerr = socketConnect(msgP->toolAddr, msgP->toolPid, fdP);
      if (cerr != E_OK)
        return err != E_OK ? err : cerr;
    }
    NodeAddr mgr(-1);
    err = sgCalls().rpcStart(sgP, &mgr, &gen, err, msgP->hdr.code == CMD_CREATE_FS ? 8 : 0);
    if (err != E_OK)
    {
      // A marker such as "no manager" names no node a message could have
      // gone to: the error itself says why.
      if (mgr.isReserved())
        (void)printErrnoMsg(*fdP, err, sgP);
      else
        (void)printCLEM(*fdP, CLEM_SEND_FAILED, static_cast<unsigned>(mgr.toIpAddr().value()), err, sgP);
      return err;
    }
    if (mgr == sgCalls().myAddrOf(sgP))
    {
      err = RunClientCmd(msgP, *fdP, sgP, nullptr);
      *fdP = -1;
      if (err == E_OK)
        return E_OK;
      continue;
    }
    err = forwardRequest(sgCalls().clusterOf(sgP), sgmMsgSGClientCmd, mgr, msgP);
    handOff(msgP, fdP);
    if (err == E_OK)
      return E_OK;
  }
  return err;
}

Errno route(InitMessage *msgP, int *fdP, StripeGroup **sgPP)
{
  int code = msgP->hdr.code;
  const char *word = bypassDevPrefix(msgP->routing);
  CmdRoute how = code >= 0 && code < CMD_N_CODES ? cmdCodeTable[code].route : NONE;
  if (how == C || ((code == 46 || code == 47)) || (how == CMD_ROUTE_STATUS && word[0] == '\0'))
    return routeToClusterMgr(msgP, fdP, word);
  if (word[0] == '\0' || how == NONE)
  {
    if (how == QU)
      quotaPreStep();
    Errno err = RunClientCmd(msgP, *fdP, nullptr, nullptr);
    *fdP = -1;
    return err;
  }
  // A first word beginning with '-' is an option, never a file system's
  // name (no repository is asked about such a name, so its lookup could
  // not answer "no such device"): the command runs here without one and
  // reads its options itself.
  if (word[0] == '-' && how != N)
  {
    Errno err = RunClientCmd(msgP, *fdP, nullptr, nullptr);
    *fdP = -1;
    return err;
  }
  if ((code == CMD_CREATE_FS || code == CMD_DELETE_FS) && sgCalls().waitForUsesToEnd != nullptr)
    sgCalls().waitForUsesToEnd(word);
  Errno err;
  if (how == N)
  {
    err = sgCalls().useByName(sgPP, word, false);
    if (err != E_OK)
      return err;
    err = RunClientCmd(msgP, *fdP, *sgPP, nullptr);
    *fdP = -1;
    return err;
  }
  if (how == CMD_ROUTE_CREATE)
  {
    err = sgCalls().useByName(sgPP, word, true);
    if (err != E_OK)
      (void)printErrnoMsg(*fdP, err, nullptr);
  }
  else
    err = sgCalls().useAndVerify(sgPP, word, *fdP, code != CMD_FSCK);
  if (err != E_OK)
    return err;
  // Other commands wait for a close that has taken the file system down;
  // the offline check meets it, since its joins on the other nodes would
  // wait at the manager for the close's mark while it waits for them.
  // A close that met the check's use stepped aside, and no end of a use is
  // the last while the check holds its own: the check closes what it left
  // open before it starts, as the end of its use would.
  if (code == CMD_FSCK && sgCalls().closeLeftOpen != nullptr && (err = sgCalls().closeLeftOpen(*sgPP, *fdP)) != E_OK)
    return err;
  return routeToFSMgr(msgP, fdP, *sgPP);
}

}  // namespace

void HandleCmdMsg(void *copyArg)
{
  auto *msgP = static_cast<InitMessage *>(copyArg);
  msgP->routing[sizeof msgP->routing - 1] = '\0';
  TRACE_X(TRACE_cmd, 1, HOOK_DISPATCH, "command %d from pid %d routing \"%s\"", msgP->hdr.code,
          msgP->toolPid, msgP->routing);
  acknowledgeRequest(msgP);
  int code = msgP->hdr.code;
  if (code == CMD_DEBUG && debugRoutingWordsP != nullptr && msgP->routing[0] != '\0')
    (void)debugRoutingWordsP(msgP->routing);
  // Every daemon that runs this request, here or on another node, connects
  // to the tool at this node's address.
  if (!llc_my_addr.isNone())
    msgP->toolAddr.sin_addr.s_addr = llc_my_addr.value();
  int fd = -1;
  Errno err = socketConnect(msgP->toolAddr, msgP->toolPid, &fd);
  if (err != E_OK)
  {
    TRACE_X(TRACE_cmd, 1, HOOK_DISPATCH, "command %d from pid %d: no connection: %d", code, msgP->toolPid, err);
    delete[] static_cast<char *>(copyArg);
    __atomic_add_fetch(&relayedCommands, 1, __ATOMIC_SEQ_CST);
    return;
  }
  StripeGroup *sgP = nullptr;
  if (__atomic_load_n(&shSeg()->acceptingNewSessions, __ATOMIC_ACQUIRE) != 1 && code != CMD_DEBUG &&
      code != CMD_CONTROL)
  {
    ClusterConfiguration *ccP = myClusterCfg();
    bool joined = ccP != nullptr && ccP->isNodeQuorumJoined(nullptr);
    (void)printCLEM(fd, joined ? CLEM_NOT_READY : CLEM_NOT_READY_QUORUM);
    err = E_AGAIN;
  }
  else if (everyCommandHandlerP != nullptr)
  {
    err = RunClientCmd(msgP, fd, nullptr, nullptr);
    fd = -1;
  }
  else
    err = route(msgP, &fd, &sgP);
  if (fd != -1)
    (void)resetConnection(fd, msgP->toolPid, CMD_STATUS, err);
  if (sgP != nullptr)
  {
    resolveThreadNames();
    Thread::changeName(commandThreadName);
    sgCalls().endUse(sgP);
  }
  delete[] static_cast<char *>(copyArg);
  __atomic_add_fetch(&relayedCommands, 1, __ATOMIC_SEQ_CST);
}
