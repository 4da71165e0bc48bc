// Remote commands (the distributed shell), command relay, assertion
// propagation and the DMAPI side of node status changes (see cfgmgr.h).
//
// A remote command names one of two administration programs; the
// receiving node runs that program itself with the command's words as its
// arguments, never through a shell, so that no text from another node can
// change what runs.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qx/cfgmgr/cfgmgr.h"
#include "qx/cfgmgr/CCMsgs.h"
#include "qx/cfgmgr/CmdRecords.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/classes/basic/Console.h"
#include "qx/classes/basic/logAssert.h"
#include "qx/classes/qxcomm/llcomm.h"
#include "qx/tasking/SigChildNotify.h"
#include "qx/tasking/Trace.h"
#include "qx/cfgmgr/CmdTerminal.h"

[[nodiscard]] Errno handleBXRemote(RpcContext *rctxP, char *dataP);

namespace {

const int ccMsgCfgClientCmd = 10;
const int RemoteCmdMsgType = 12;
const int ccMsgAssert = 19;

const int MAX_REMOTE_CMD = 511;
const int MAX_ASYNC_ARGS = 8;
// Words of a synchronous command beyond the program.
const int MAX_SYNC_ARGS = 64;
const int E_CMD_TOO_LONG = 7;
const int E_CONN_FAILED = 50;

// Whether the program word of `text` is exactly "/opt/brix/bin/bxrts"
// (any sender) or "/opt/brix/bin/bxremote" (a node of this cluster's own
// list).
bool programAllowed(const char *text, bool senderLocal)
{
  char bxrts[PATH_MAX], bxremote[PATH_MAX];
  snprintf(bxrts, sizeof bxrts, "%s/bin/bxrts", kovaInstallDir);
  snprintf(bxremote, sizeof bxremote, "%s/bin/bxremote", kovaInstallDir);
  size_t len = strcspn(text, " ");
  if (len == strlen(bxrts) && strncmp(text, bxrts, len) == 0)
    return true;
  return senderLocal && len == strlen(bxremote) && strncmp(text, bxremote, len) == 0;
}

// Splits `text` (changed in place) at runs of blanks into args[0..]: the
// program and at most maxArgs arguments, the last keeping the rest of the
// text.  args ends with null.
void splitWords(char *text, char **args, int maxArgs)
{
  int n = 0;
  char *p = text;
  while (*p == ' ')
    p++;
  while (*p != '\0')
  {
    if (n == maxArgs)  // the last argument keeps the rest
    {
      args[n++] = p;
      break;
    }
    args[n++] = p;
    p += strcspn(p, " ");
    if (*p == '\0')
      break;
    *p++ = '\0';
    while (*p == ' ')
      p++;
  }
  args[n] = nullptr;
}

// Runs the program with the words of `text` as arguments, its output and
// error output into `out` (at most 511 characters, the rest read and
// dropped); its exit status, -1 when it could not be started.
int runSync(const char *text, char *out, int room)
{
  out[0] = '\0';
  char *copy = strdup(text);
  char *args[MAX_SYNC_ARGS + 2];
  int fds[2];
  if (copy == nullptr || pipe(fds) != 0)
  {
    free(copy);
    return -1;
  }
  splitWords(copy, args, MAX_SYNC_ARGS);
  int pid = SCN.fork("qxdsh");
  if (pid == 0)
  {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0)
      dup2(devnull, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execv(args[0], args);
    _exit(127);
  }
  close(fds[1]);
  free(copy);
  if (pid < 0)
  {
    close(fds[0]);
    return -1;
  }
  int len = 0;
  char drop[512];
  for (;;)
  {
    ssize_t got = len < room - 1 ? read(fds[0], out + len, static_cast<size_t>(room - 1 - len))
                                 : read(fds[0], drop, sizeof drop);
    if (got < 0 && errno == EINTR)
      continue;
    if (got <= 0)
      break;
    if (len < room - 1)
      len += static_cast<int>(got);
  }
  out[len] = '\0';
  close(fds[0]);
  int status;
  if (SCN.waitpid(pid, &status) < 0)
    return -1;
  if (WIFEXITED(status))
    return WEXITSTATUS(status);
  return 4;
}

// Starts the program with at most eight arguments and does not wait for
// it: an intermediate child starts it and ends at once, so that nothing is
// left to collect.
void runAsync(const char *text)
{
  char *copy = strdup(text);
  if (copy == nullptr)
    return;
  char *args[MAX_ASYNC_ARGS + 2];
  splitWords(copy, args, MAX_ASYNC_ARGS);
  if (args[0] == nullptr || access(args[0], X_OK) != 0)
  {
    TRACE_X(TRACE_msg, 1, 0x30401501, "bxRemote: %s is not executable", args[0] != nullptr ? args[0] : "");
    free(copy);
    return;
  }
  int pid = SCN.fork("qxdsh async");
  if (pid == 0)
  {
    if (::fork() == 0)
    {
      setpriority(PRIO_PGRP, static_cast<id_t>(getpid()), 0);
      close(1);
      close(2);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(args[0], args);
      kill(getpid(), SIGKILL);
    }
    _exit(0);
  }
  free(copy);
  if (pid > 0)
  {
    int status;
    SCN.waitpid(pid, &status);
  }
}

// The short name of a node: its host name up to the first dot, or its
// address text.
void shortName(ClusterConfiguration *ccP, NodeAddr node, char *buf, size_t room)
{
  const char *name = ccP->getNodeName(node);
  if (name != nullptr)
    snprintf(buf, room, "%.*s", static_cast<int>(strcspn(name, ".")), name);
  else
  {
    char text[NODE_STRING_LEN];
    snprintf(buf, room, "%s", node.tostring(text));
  }
}

}  // namespace

[[nodiscard]] Errno handleBXRemote(RpcContext *rctxP, char *dataP)
{
  BXRemoteMsg m;
  Errno err = decodeBXRemote(dataP, rctxP->msgP->msg_len, rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder, &m);
  if (err != E_OK)
    return err;
  ClusterConfiguration *ccP = rctxP->ccP;
  NodeAddr sender = rctxP->sender.addr;
  bool senderLocal = !sender.isReserved() && sender.getClusterIdx() == ccP->clusterIdx && ccP->isLocalNode(sender);
  bool allowed = programAllowed(m.text, senderLocal);
  if ((m.flags & 1) == 0)
  {
    char out[MAX_REMOTE_CMD + 1];
    int32_t status = 1;
    out[0] = '\0';
    if (allowed)
      status = runSync(m.text, out, sizeof out);
    qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof status), &status, static_cast<int>(strlen(out) + 1), out,
                   QXC_PL_END);
    return E_OK;
  }
  int32_t zero = 0;
  qxcSendReplyVa(rctxP, nullptr, static_cast<int>(sizeof zero), &zero, QXC_PL_END);
  if (!allowed)
    TRACE_X(TRACE_msg, 1, 0x30401502, "bxRemote: program not allowed");
  else
    runAsync(m.text);
  return E_OK;
}

int ClusterConfiguration::bxRemote(int client, NodeAddr *nodes, int n, int flags, const char *command)
{
  auto *dests = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
  auto *replies = static_cast<QxcReply *>(calloc(MAX_NODES, sizeof(QxcReply)));
  if (dests == nullptr || replies == nullptr)
  {
    free(dests);
    free(replies);
    return 1;
  }
  int nDests = 0;
  if (n > 0)
  {
    nDests = n < MAX_NODES ? n : MAX_NODES;
    memcpy(dests, nodes, static_cast<size_t>(nDests) * sizeof(NodeAddr));
  }
  else if (flags & 4)
    getBcastDests(dests, &nDests, true);
  else if (flags & 2)
    getBcastDestsHelper(dests, &nDests, true);
  int32_t wireFlags = flags & 1;
  int rc = qxcSendVa(this, QXC_SVC(1, 1), RemoteCmdMsgType, nDests, dests, replies, nullptr,
                     static_cast<int>(sizeof wireFlags), &wireFlags, static_cast<int>(strlen(command) + 1), command,
                     QXC_PL_END);
  // A destination that failed otherwise than by node failure (a time-out,
  // an error reply) is reported like one that did not answer: one bad
  // node never ends the daemon that asked.
  (void)rc;
  int sum = 0;
  for (int i = 0; i < nDests; i++)
  {
    char name[128];
    shortName(this, dests[i], name, sizeof name);
    const QxcReply &r = replies[i];
    if (r.status != QxcReply::success)
    {
      (void)cprintf(client, -1, -1, "%s: rc %d\n", name, E_CONN_FAILED);
      continue;
    }
    // A reply without its status counts as a failed command; so does an
    // asynchronous one whose status is not the 0 every node sends.
    BXRemoteReply rr;
    if (decodeBXRemoteReply(r.reply_data, r.reply_len > 0 ? static_cast<size_t>(r.reply_len) : 0,
                            r.peer != nullptr && r.peer->otherByteOrder, &rr) != E_OK)
      rr = {E_BADMSG, nullptr, 0};
    int32_t status = rr.status;
    sum += status;
    if (status != 0)
      (void)cprintf(client, -1, -1, "%s: rc %d\n", name, status);
    if ((flags & 1) == 0 && rr.out != nullptr)
    {
      // The output, NUL-terminated within the reply or cut at its end.
      char *text = strndup(rr.out, rr.outLen);
      char *save = nullptr;
      for (char *line = text != nullptr ? strtok_r(text, "\n", &save) : nullptr; line != nullptr;
           line = strtok_r(nullptr, "\n", &save))
        (void)cprintf(client, -1, -1, "%s: %s\n", name, line);
      free(text);
    }
  }
  qxcFreeReplyData(nDests, replies);
  free(dests);
  free(replies);
  return sum;
}

[[nodiscard]] Errno runQXRemote(int client, int argc, char **argv)
{
  if (argc < 2)
    return E_INVAL;
  ClusterConfiguration *ccP = myClusterCfg();
  if (ccP == nullptr)
    return E_NOTREADY;
  int i = 1, flags = 0;
  bool haveList = false;
  NodeAddr *nodes = nullptr;
  int nNodes = 0;
  Errno err = E_OK;
  if (strcmp(argv[i], "-w") == 0)
  {
    if (++i >= argc)
      return E_INVAL;
    haveList = true;
    nodes = static_cast<NodeAddr *>(malloc(MAX_NODES * sizeof(NodeAddr)));
    if (nodes == nullptr)
      return E_NOMEM;
    char *copy = strdup(argv[i++]);
    char *save = nullptr;
    for (char *w = copy != nullptr ? strtok_r(copy, ",", &save) : nullptr; w != nullptr && err == E_OK;
         w = strtok_r(nullptr, ",", &save))
    {
      char name[128];
      snprintf(name, sizeof name, "%s", w);
      NodeAddr a;
      err = ccP->parseNodeAddr(name, &a, client);
      if (err != E_OK)
        break;
      bool dup = false;
      for (int k = 0; k < nNodes; k++)
        dup = dup || nodes[k] == a;
      if (!dup && nNodes < MAX_NODES)
        nodes[nNodes++] = a;
    }
    if (copy == nullptr)
      err = E_NOMEM;
    free(copy);
    if (err == E_OK && i >= argc)
      err = E_INVAL;
  }
  if (err == E_OK && strcmp(argv[i], "-A") == 0)
  {
    flags |= 1;
    if (++i >= argc)
      err = E_INVAL;
  }
  if (err == E_OK && !haveList && strcmp(argv[i], "-C") == 0)
  {
    if (i + 1 >= argc)
      err = E_INVAL;
    else
    {
      if (strcmp(argv[i + 1], ".") == 0)
        flags |= 2;
      else if (strcmp(argv[i + 1], "all") == 0)
        flags |= 4;
      i += 2;
      if (i >= argc)
        err = E_INVAL;
    }
  }
  if (err == E_OK && !haveList && (flags & 6) == 0)
    flags |= 2;
  char command[MAX_REMOTE_CMD + 1];
  size_t len = 0;
  for (; err == E_OK && i < argc; i++)
  {
    size_t w = strlen(argv[i]);
    if (len + (len > 0) + w > MAX_REMOTE_CMD)
    {
      err = E_CMD_TOO_LONG;
      break;
    }
    if (len > 0)
      command[len++] = ' ';
    memcpy(command + len, argv[i], w);
    len += w;
  }
  command[len] = '\0';
  if (err == E_OK)
    err = ccP->bxRemote(client, nodes, nNodes, flags, command) != 0 ? E_INVAL : E_OK;
  free(nodes);
  return err;
}

Errno ClusterConfiguration::CCHandleCmd(RpcContext *rctxP, char *dataP)
{
  LOGASSERT_TEXT(rctxP->msgP->msg_type == ccMsgCfgClientCmd, "rctxP->msgType() == ccMsgCfgClientCmd");
  InitMessage msg;
  const NodeChar *ncP = rctxP->ncP;
  Errno err = decodeRelayRequest(dataP, rctxP->msgP->msg_len, ncP != nullptr && ncP->otherByteOrder,
                                 ncP == nullptr || ncP->isLinux == 1, &msg);
  if (err != E_OK)
    return err;
  qxcSendReplyVa(rctxP, nullptr, QXC_PL_END);
  // The dispatcher answers the tool over the connection it opens back to
  // it; the sender of this message already has its reply.
  (void)RunClientCmd(&msg, -1, nullptr, rctxP);
  return E_OK;
}

void RemoteLogAssert(ClusterConfiguration *ccP, NodeAddr node, const char *text, const char *file, int line,
                     int v1, int v2, int v3)
{
  int32_t words[4] = {0, v1, v2, line};
  QxcReply reply;
  qxcSendVa(ccP, QXC_SVC(1, 1), ccMsgAssert, 1, &node, &reply, nullptr, static_cast<int>(sizeof words), words,
            static_cast<int>(strlen(file) + 1), file, static_cast<int>(strlen(text) + 1), text, QXC_PL_END);
  qxcFreeReplyData(1, &reply);
  logAssertFailed(2, file, static_cast<unsigned>(line), v1, v2, static_cast<unsigned>(v3), nullptr, text);
}

Errno ClusterConfiguration::CCHandleAssert(RpcContext *rctxP, char *dataP)
{
  LOGASSERT_TEXT(rctxP->msgP->msg_type == ccMsgAssert, "rctxP->msgType() == ccMsgAssert");
  RemoteAssertMsg m;
  Errno err = decodeRemoteAssert(dataP, rctxP->msgP->msg_len, rctxP->ncP != nullptr && rctxP->ncP->otherByteOrder, &m);
  if (err != E_OK)
    return err;
  // Refused from anyone; the console says whether a member sent it.
  NodeAddr sender = rctxP->msgP->sender;
  ClusterConfiguration *ccP = rctxP->ccP;
  bool member = false;
  if (ccP != nullptr)
  {
    ccP->gpdMutex.acquire();
    ccP->nodeTableMutex.acquire();
    NodeInfo *p = ccP->findNodeInfo(sender);
    member = ccP->IHaveJoined && p != nullptr && p->gpnStatus == gpsJoined;
    ccP->nodeTableMutex.release();
    ccP->gpdMutex.release();
  }
  char who[NODE_STRING_LEN];
  if (ccP != nullptr)
    ccP->getNodeString(sender, who);
  else
    sender.tostring(who);
  if (!member)
  {
    consprintf(stderr, "Remote assertion from %s refused: not a joined member of this node's group\n", who);
    return KovaErrno(EPERM);
  }
  // The sender's word is all this node has that it broke a protocol, and
  // until peers are authenticated anyone on a member's host can send it:
  // it is reported, never obeyed.  The sender stops itself; a fault of this
  // node shows in its own checks.
  consprintf(stderr, "Remote assertion from %s refused: \"%.200s\" (line %u of %.200s) is reported, not obeyed\n",
             who, m.text, m.line, m.file);
  return KovaErrno(EPERM);
}
