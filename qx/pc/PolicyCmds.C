// The policy commands (PolicyCmds.h).
#include "qx/pc/PolicyCmds.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/SGMgrUpdates.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/pc/PolicyFile.h"
#include "qx/fs/alloc/AllocMountDests.h"
#include "qx/fs/alloci/SGInodeMap.h"
#include "qx/classes/qxcomm/QxcReply.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/log/LogFile.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"
#include "qx/tasking/Trace.h"
#include "qx/tasking/TriggerPoint.h"

namespace {

TriggerPoint stopBeforeInstallPolicy("stopBeforeInstallPolicy", "Stop daemon before installing a new policy file");
TriggerPoint stopAfterInstallPolicy("stopAfterInstallPolicy", "Stop daemon after installing a new policy file");
TriggerPoint policyInstallFails("policyInstallFails", "A mounting node fails to install a new policy's rules");
TriggerPoint policySendFails("policySendFails", "The new policy's multicast to the mounting nodes reports a failure");

const int PolicyCmdMsgSet = 1;
// The manager's message to every mounting node: install this text.
const int SgmService = 2;
const int SgmVersion = 1;
const int MsgChangePolicy = 31;
const int MaxPolicyDests = 4096;
const unsigned HOOK_POLICY_SEND = 0x50430001;
const int CmdListPolicy = 51;
const int CmdChangePolicy = 50;
// What one printed record holds comfortably (a record is at most 4040
// bytes): longer lines go out in pieces.
const int PolicyPieceBytes = 3000;

void policyStopAt(TriggerPoint &t, int line)
{
  if (t.goesOffStanding())
    t.abort(__FILE__, line);
}

const char *policyProgName(const char *path)
{
  if (path == nullptr)
    return "";
  const char *slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// The text in pieces a record takes, the last one followed by end (at
// most one character).
Errno printPolicyPieces(int fd, bool toError, const char *text, int len, const char *end)
{
  Errno err = E_OK;
  char piece[PolicyPieceBytes + 2];
  do
  {
    const int n = len > PolicyPieceBytes ? PolicyPieceBytes : len;
    memcpy(piece, text, static_cast<size_t>(n));
    piece[n] = '\0';
    if (n == len)
      strcat(piece, end);
    err = toError ? eprintf(fd, -1, -1, "%s", piece) : cprintf(fd, -1, -1, "%s", piece);
    text += n;
    len -= n;
  } while (err == E_OK && len > 0);
  return err;
}

// What both commands ask of the file system before anything else: 231,
// 666 or 236 (with message 383), printed.
Errno policyCommandAllowed(int fd, StripeGroup *sgP)
{
  Errno err = E_OK;
  if (!sgP->managedHere())
    err = E_NOT_MANAGER;
  else if (sgP->isPanicked())
    err = E_PANIC;
  else if (sgP->sgDesc.curFmtVersion <= 900)
  {
    (void)eprintf(fd, PolicyCmdMsgSet, 383, "Policies have not been enabled for file system '%s'.\n", sgP->getFullName());
    err = 236;
  }
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  return err;
}

// A policyDecimal number, all of the word, into *valueP.
bool policyDecimal(const char *s, long long *valueP)
{
  if (s == nullptr || s[0] == '\0')
    return false;
  char *end = nullptr;
  errno = 0;
  const long long v = strtoll(s, &end, 10);
  if (errno != 0 || end == s || *end != '\0')
    return false;
  *valueP = v;
  return true;
}

struct ListOut
{
  int fd;
  Errno err;
};

void printListLine(void *argP, const char *line, int len)
{
  auto *o = static_cast<ListOut *>(argP);
  if (o->err == E_OK)
    o->err = printPolicyPieces(o->fd, false, line, len, "\n");
}

// The new policy file made the installed one: the old file marked to be
// deleted (the mark forced to the log), the descriptor switched and sent,
// the new file confirmed and the old one destroyed.
Errno switchPolicyFile(StripeGroup *sgP, int newIno)
{
  SGInodeMap *mapP = sgP->fsP->inodeMapP;
  const int oldIno = sgP->sgDesc.policyInode;
  Errno err = E_OK;
  if (oldIno != -1 && oldIno != 0)
  {
    err = mapP->markToBeDeleted(oldIno);
    LogFile *logP = sgP->logFileP.get();
    const int64_t last = err == E_OK && logP != nullptr ? logP->getLastLsn() : 0;
    if (last != 0)
      err = logP->force(last);
    if (err != E_OK)
      return err;
  }
  policyStopAt(stopBeforeInstallPolicy, __LINE__);
  sgP->descMutex.acquire();
  const int32_t oldVersion = sgP->sgDesc.qxchfsVersion, oldChange = sgP->policyFileVersion;
  sgP->sgDesc.policyInode = newIno;
  sgP->sgDesc.qxchfsVersion = oldVersion + 1;
  // The policy's change count, which a join compares around its read of
  // the policy file.
  sgP->policyFileVersion = oldChange == -1 ? 1 : oldChange + 1;
  err = sgServices.writeSGDescAndBcast(sgP, 0);
  if (err != E_OK && !sgP->isPanicked())
  {
    // Not written: the descriptor in memory keeps naming the old file.
    sgP->sgDesc.policyInode = oldIno;
    sgP->sgDesc.qxchfsVersion = oldVersion;
    sgP->policyFileVersion = oldChange;
  }
  sgP->descMutex.release();
  if (err != E_OK)
    return err;
  policyStopAt(stopAfterInstallPolicy, __LINE__);
  err = mapP->finishAllocation(newIno, 0);
  if (oldIno != -1 && oldIno != 0)
    (void)destroyPolicyFile(sgP, oldIno);
  return err;
}

// The new text sent in one multicast to every node that mounts the file
// system, this one included; each installs it or panics the file system
// there.  When the destinations cannot be collected or the send reports a
// failure, some node may go on placing by the old rules: the file system
// is panicked here, 666.
Errno sendPolicyToMountingNodes(StripeGroup *sgP, const char *text, int len)
{
  std::unique_ptr<NodeAddr[]> dests(new (std::nothrow) NodeAddr[MaxPolicyDests]);
  std::unique_ptr<QxcReply[]> replies(new (std::nothrow) QxcReply[MaxPolicyDests]);
  if (dests == nullptr || replies == nullptr)
    return E_NOMEM;
  int n = 0;
  Errno err = getAllMountDests(sgP, dests.get(), MaxPolicyDests, &n);
  int result = 0;
  if (err == E_OK && n > 0)
  {
    const uint32_t length = static_cast<uint32_t>(len);
    result = qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(SgmService, SgmVersion), MsgChangePolicy, n, dests.get(),
                       replies.get(), nullptr, static_cast<int>(sizeof sgP->sgUid), &sgP->sgUid,
                       static_cast<int>(sizeof length), &length, len, text, QXC_PL_END);
    if (policySendFails.goesOff())
      result |= QXC_FAILED_OTHER;
    for (int i = 0; i < n && err == E_OK; i++)
      if (replies[i].status != QxcReply::success)
        err = replies[i].err;
    qxcFreeReplyData(n, replies.get());
  }
  if (err == E_OK && result == 0)
    return E_OK;
  // The failure count is traced, not made the panic's reason: the
  // reason is what the command's tool is told.
  TRACE_X(TRACE_fs, 1, HOOK_POLICY_SEND, "sendPolicyToMountingNodes: %s to %d nodes: err %d, failures 0x%x\n",
          sgP->getName(), n, err, static_cast<unsigned>(result));
  sgP->SGPanic(__FILE__, __LINE__, err != E_OK ? err : E_IO, 0, 0);
  return E_PANIC;
}

}  // namespace

void CmdMsgThing::mtprintf(EWI kind, const char *text)
{
  if (text == nullptr || text[0] == '\0')
    return;
  const int len = static_cast<int>(strlen(text));
  // The tool's normal output carries the engine's warnings and errors,
  // its error output everything else.
  const bool toError = kind != Warning && kind != Error;
  (void)printPolicyPieces(fd, toError, text, len, "");
}

void listPolicyLines(const char *text, int length, bool full, void (*print)(void *argP, const char *line, int len),
                     void *argP)
{
  if (text == nullptr || length <= 0)
    return;
  const int end = static_cast<int>(strnlen(text, static_cast<size_t>(length)));
  const int HeaderLines = 4;
  int lineNo = 0;
  for (int at = 0; at < end; lineNo++)
  {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', static_cast<size_t>(end - at)));
    const int len = nl != nullptr ? static_cast<int>(nl - (text + at)) : end - at;
    const char *line = text + at;
    at += len + (nl != nullptr ? 1 : 0);
    if (lineNo < HeaderLines)
    {
      if (full)
        continue;
      // A header comment in plain words.
      int from = 0, n = len;
      if (n > 6 && strncmp(line, "/* ", 3) == 0 && strncmp(line + n - 3, " */", 3) == 0)
      {
        from = 3;
        n -= 6;
      }
      if (n > 0)
        print(argP, line + from, n);
      continue;
    }
    print(argP, line, len);
    if (!full)
      break;
  }
}

void usageQXListPolicy(int fd, const char *progPath)
{
  (void)eprintf(fd, PolicyCmdMsgSet, 42, "Usage: %s Device [-L]\n", policyProgName(progPath));
}

Errno runQXListPolicy(int fd, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 ? argv[0] : "qxlspolicy";
  Errno err = deviceArgsCheck(fd, sgP, argc, 0, usageQXListPolicy, prog);
  if (err != E_OK)
    return err;
  if (argc > 3)
  {
    (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
    usageQXListPolicy(fd, prog);
    return E_INVAL;
  }
  bool full = false;
  if (argc == 3)
  {
    const char *a = argv[2];
    if (strcmp(a, "-h") == 0 || strcmp(a, "-?") == 0 || strcmp(a, "--help") == 0)
    {
      usageQXListPolicy(fd, prog);
      return E_OK;
    }
    if (strcmp(a, "-L") != 0)
    {
      (void)printCLEM(fd, CLEM_BAD_OPTION, a);
      usageQXListPolicy(fd, prog);
      return E_INVAL;
    }
    full = true;
  }
  err = policyCommandAllowed(fd, sgP);
  if (err != E_OK)
    return err;
  err = getPermissionToRun(sgP, fd, RunReqPolicy);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err != E_OK)
    (void)printErrnoMsg(fd, err, sgP);
  else if (sgP->sgDesc.policyInode == -1)
    (void)eprintf(fd, PolicyCmdMsgSet, 384, "No policy file was installed for file system '%s'.\n", sgP->getFullName());
  else
  {
    char *text = nullptr;
    int length = 0;
    err = readPolicyFile(sgP, sgP->sgDesc.policyInode, &text, &length);
    if (err != E_OK)
    {
      (void)eprintf(fd, PolicyCmdMsgSet, 385, "Failed to read policy file for file system '%s'.\n", sgP->getFullName());
      (void)printErrnoMsg(fd, err, sgP);
    }
    else
    {
      ListOut out{fd, E_OK};
      listPolicyLines(text, length, full, printListLine, &out);
      err = out.err;
    }
    free(text);
  }
  relPermissionToRun(sgP, fd, RunReqPolicy);
  return err;
}

Errno runQXChangePolicy(int fd, StripeGroup *sgP, int argc, char **argv)
{
  if (sgP == nullptr)
  {
    (void)printErrnoMsg(fd, 19, sgP);
    return 19;
  }
  long long length = 0, install = -1;
  if (argc < 5 || argv[2] == nullptr || !policyDecimal(argv[3], &length) || length < 1 || !policyDecimal(argv[4], &install) ||
      (install != 0 && install != 1))
  {
    (void)printErrnoMsg(fd, E_INVAL, sgP);
    return E_INVAL;
  }
  Errno err = policyCommandAllowed(fd, sgP);
  if (err != E_OK)
    return err;
  if (length > MaxPolicyFileBytes)
  {
    (void)eprintf(fd, PolicyCmdMsgSet, 389, "Policy files are limited to %d bytes.\n", static_cast<int>(MaxPolicyFileBytes));
    (void)printErrnoMsg(fd, E_FBIG, sgP);
    return E_FBIG;
  }
  err = getPermissionToRun(sgP, fd, RunReqPolicy);
  if (err != E_OK)
  {
    (void)printErrnoMsg(fd, err, sgP);
    return err;
  }
  const int len = static_cast<int>(length);
  char *text = nullptr;
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, fd);
  if (err == E_OK && (text = static_cast<char *>(malloc(static_cast<size_t>(len)))) == nullptr)
    err = E_NOMEM;
  if (err == E_OK)
    err = creads(text, len, fd);
  bool quiet = false;  // the engine printed why
  if (err == E_OK)
  {
    CmdMsgThing sink(fd);
    err = validatePolicyRules(sgP, text, len, &sink, argv[2]);
    quiet = err != E_OK;
  }
  if (err == E_OK && install == 1)
  {
    int newIno = -1;
    err = createPolicyFile(sgP, text, len, &newIno);
    if (err == E_OK)
    {
      err = switchPolicyFile(sgP, newIno);
      if (err != E_OK && sgP->sgDesc.policyInode != newIno)
        (void)destroyPolicyFile(sgP, newIno);
    }
    if (err == E_OK)
      err = sendPolicyToMountingNodes(sgP, text, len);
    if (err == E_OK)
      (void)cprintf(fd, PolicyCmdMsgSet, 390, "Policy `%s' installed and broadcast to all nodes.\n", argv[2]);
  }
  if (err != E_OK && !quiet)
    (void)printErrnoMsg(fd, err, sgP);
  free(text);
  relPermissionToRun(sgP, fd, RunReqPolicy);
  return err;
}

void registerPolicyCommands()
{
  // A new policy the manager sends is installed on each mounting node.
  sgUpdateCalls.installPolicy = [](StripeGroup *sgP, const char *text, int length) {
    if (policyInstallFails.goesOff())
      return E_IO;
    return installPolicyRules(sgP, text, length, nullptr);
  };
  setCmdHandler(CmdChangePolicy, daemonJobCmd<sgCmdHandler<runQXChangePolicy>>);
  setCmdHandler(CmdListPolicy, daemonJobCmd<sgCmdHandler<runQXListPolicy>>);
}
