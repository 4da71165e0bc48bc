// The quota check command (see CheckQuotaCmd.h).
#include "qx/fs/quota/CheckQuotaCmd.h"

#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/QuotaMsgs.h"
#include "qx/cfgmgr/RepositoryQueries.h"
#include "qx/cfgmgr/sgmgr/SGMgr.h"
#include "qx/classes/basic/textParse.h"
#include "qx/classes/qxcomm/qxcSend.h"
#include "qx/fs/quota/QuotaCheck.h"
#include "qx/fs/quota/QuotaDeviceName.h"
#include "qx/fs/quota/QuotaMgr.h"
#include "qx/fs/quota/QuotaOnOffCmd.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/StripeGroupCfg.h"

namespace {

const int CheckSet = 1;
const int CheckReconnect = 9;
const int FirstArg = 3;
const int MaxOwnCloseAttempts = 10;

const char *progBase(const char *p)
{
  const char *s = strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

void checkUsage(int fd, const char *prog)
{
  (void)eprintf(fd, CheckSet, 39,
                "Usage: %s [-v] {Device[ Device...] | -a}\n            or\n       %s {[-u UserQuotaFilename] | "
                "[-g GroupQuotaFilename] | [-j FilesetQuotaFilename]} Device\n",
                prog, prog);
}

struct CheckArgs
{
  int verbose = 0;
  int all = 0;
  bool replace = false;
  // The replacement form: the types named (user, group, fileset) and the
  // last file name given, which serves them all.
  int32_t types[MAXQUOTAS] = {};
  std::string fileName;
  std::vector<std::string> devices;
};

bool isReplaceOption(const char *w)
{
  return !strcmp(w, "-u") || !strcmp(w, "-g") || !strcmp(w, "-j");
}

// The replacement form: pairs of an option and a file name, then the
// device as the last word.
Errno parseReplace(int fd, const char *prog, int argc, char **argv, CheckArgs *a)
{
  int i = FirstArg;
  while (i + 1 < argc && isReplaceOption(argv[i]))
  {
    a->types[argv[i][1] == 'u' ? 0 : argv[i][1] == 'g' ? 1 : 2] = 1;
    a->fileName = argv[i + 1];
    i += 2;
  }
  if (i != argc - 1 || !strcmp(argv[i], "-") || isReplaceOption(argv[i]))
  {
    checkUsage(fd, prog);
    return E_INVAL;
  }
  a->replace = true;
  a->devices.emplace_back(argv[i]);
  return E_OK;
}

Errno parseArgs(int fd, const char *prog, int argc, char **argv, CheckArgs *a)
{
  if (argc <= FirstArg)
  {
    (void)printCLEM(fd, CLEM_TOO_FEW_ARGS);
    checkUsage(fd, prog);
    return E_INVAL;
  }
  const char *first = argv[FirstArg];
  if (!strcmp(first, "-?") || !strcmp(first, "-h") || !strcmp(first, "--help") || !strcmp(first, "--"))
  {
    checkUsage(fd, prog);
    return E_INVAL;
  }
  if (isReplaceOption(first))
    return parseReplace(fd, prog, argc, argv, a);
  int i = FirstArg;
  for (; i < argc; i++)
  {
    const char *w = argv[i];
    if (!strcmp(w, "-v"))
      a->verbose++;
    else if (!strcmp(w, "-a"))
      a->all++;
    else if (!strcmp(w, "-"))
    {
      checkUsage(fd, prog);
      return E_INVAL;
    }
    else
      break;
  }
  for (; i < argc; i++)
    a->devices.emplace_back(argv[i]);
  if (a->devices.empty() && a->all == 0)
  {
    checkUsage(fd, prog);
    return E_INVAL;
  }
  if (a->all)
  {
    a->devices = quotaEnabledFileSystems();
    if (a->devices.empty())
    {
      (void)eprintf(fd, CheckSet, 355, "No quota enabled file system found.\n");
      return E_INVAL;
    }
  }
  return E_OK;
}

// The file system's manager.
Errno findManager(StripeGroup *sgP, NodeAddr *mgrP)
{
  SGMgrData *mgrDataP = SGMgrData::of(sgP);
  if (mgrDataP == nullptr)
    return E_NOT_MANAGER;
  int32_t cc = 0;
  mgrDataP->clientMutex.acquire();
  const Errno err = mgrDataP->sgm_rpc_start(mgrP, &cc, E_OK, 0);
  mgrDataP->clientMutex.release();
  return err;
}

// The error of a request the manager did not answer with success.
Errno failedReplyError(const QxcReply &r)
{
  if (r.status == QxcReply::node_failed)
    return E_NODE_FAILED;
  return r.err != E_OK ? r.err : E_IO;
}

// The check's request to the file system's manager: the whole reply,
// checked against its count and converted; 214 for a reply shorter than
// the differences it announces.
Errno sendCheck(StripeGroup *sgP, NodeAddr mgr, int toolPid, const struct sockaddr_in &toolAddr, int verbose,
                std::vector<char> *replyP)
{
  Errno err = E_OK;
  const char *name = sgP->getName();
  int32_t pid = toolPid, v = verbose;
  struct sockaddr_in addr = toolAddr;
  QxcReply r;
  r.clear();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), quotaMsgSGCheck, 1, &mgr, &r,
                  nullptr, static_cast<int>(strlen(name) + 1), name, static_cast<int>(sizeof pid), &pid,
                  static_cast<int>(sizeof addr), &addr, static_cast<int>(sizeof v), &v, QXC_PL_END);
  if (r.status == QxcReply::success)
  {
    const int len = r.reply_len > 0 && r.reply_data != nullptr ? r.reply_len : 0;
    replyP->assign(r.reply_data, r.reply_data + len);
    QuotaMsgView view(quotaReplyLayout(quotaMsgSGCheck), replyP->data(), replyP->size());
    if (view.cnvmsg(r.peer) != E_OK)
      err = E_VALIDATE;
  }
  else
    err = failedReplyError(r);
  qxcFreeReplyData(1, &r);
  return err;
}

// The replacement form's request: the three type flags and the file
// name; the reply's first word is the result.
Errno sendReplace(StripeGroup *sgP, NodeAddr mgr, const CheckArgs &a)
{
  Errno err = E_OK;
  const char *name = sgP->getName();
  int32_t types[MAXQUOTAS] = {a.types[0], a.types[1], a.types[2]};
  QxcReply r;
  r.clear();
  (void)qxcSendVa(sgP->homeClusterP.get(), QXC_SVC(QuotaService, QuotaVersion), quotaMsgSGReplaceInodes, 1, &mgr,
                  &r, nullptr, static_cast<int>(strlen(name) + 1), name, static_cast<int>(sizeof types), types,
                  static_cast<int>(a.fileName.size() + 1), a.fileName.c_str(), QXC_PL_END);
  if (r.status == QxcReply::success)
  {
    int32_t result = E_VALIDATE;
    if (r.reply_data != nullptr && r.reply_len >= static_cast<int>(sizeof result))
    {
      std::vector<char> reply(r.reply_data, r.reply_data + r.reply_len);
      QuotaMsgView view(quotaReplyLayout(quotaMsgSGReplaceInodes), reply.data(), reply.size());
      if (view.cnvmsg(r.peer) == E_OK)
        memcpy(&result, reply.data(), sizeof result);
    }
    err = result;
  }
  else
    err = failedReplyError(r);
  qxcFreeReplyData(1, &r);
  return err;
}

// The answer printed: node failures always, the differences with -v.
Errno printAnswer(int fd, const char *dev, const CheckArgs &a, const std::vector<char> &reply)
{
  QuotaCheckReplyHead h;
  memcpy(&h, reply.data(), sizeof h);
  if (h.nodeFailures > 0)
    (void)cprintf(fd, CheckSet, 368, "%s: There have been %d node failure(s).\nIt is recommended to repeat quotacheck.\n",
                  dev, h.nodeFailures);
  if (!a.verbose)
    return E_OK;
  if (h.nDiffs == 0)
    (void)cprintf(fd, CheckSet, 73, "%s: quota check found no differences.\n%s", dev, "");
  else
    (void)cprintf(fd, CheckSet, 72, "%s: quota check found the following differences:\n%s", dev, "");
  static const char *const names[MAXQUOTAS] = {"USR", "GRP", "FILESET"};
  for (int32_t i = 0; i < h.nDiffs; i++)
  {
    QCheckDiff d;
    memcpy(&d, reply.data() + sizeof h + static_cast<size_t>(i) * sizeof d, sizeof d);
    const char *type = d.type == 0 ? names[0] : d.type == 1 ? names[1] : names[2];
    (void)cprintf(fd, CheckSet, 74, "%s %d: %lld subblocks counted (was %lld);  %d inodes counted (was %d)\n", type,
                  static_cast<int>(d.quoId), static_cast<long long>(d.newBlockUsage),
                  static_cast<long long>(d.oldBlockUsage), d.newInodeUsage, d.oldInodeUsage);
  }
  if (!h.complete)
  {
    (void)cprintf(fd, CheckSet, 369, "%s: There was not enough space for the report.\n Please repeat quota check!\n",
                  dev);
    return E_NOMEM;
  }
  return E_OK;
}

void reportError(int fd, Errno err, const char *dev, StripeGroup *sgP)
{
  if (err == E_QUOTA_NOT_ENABLED)
    (void)eprintf(fd, CheckSet, 367,
                  "%s: quota management is not enabled, or one or more quota clients are not available\n", dev);
  else if (err == E_NOTREADY)
    (void)printCLEM(fd, CLEM_NOT_READY);
  else
  {
    (void)eprintf(fd, CheckSet, 335, "An error occurred while executing command for %s:\n", dev);
    (void)printErrnoMsg(fd, err, sgP);
  }
}

// One device: the connection to the tool given up for the check and
// taken again for the answer.
Errno checkDevice(CmdRun &run, const CheckArgs &a, const std::string &device)
{
  const char *dev = bypassDevPrefix(device.c_str());
  StripeGroup *sgP = nullptr;
  Errno err = useQuotaDevice(&sgP, dev, *run.fdP);
  if (err != E_OK)
    return err;
  std::vector<char> reply;
  if (!a.replace && *run.fdP >= 0)
  {
    (void)resetConnection(*run.fdP, run.toolPid, CheckReconnect, E_OK);
    *run.fdP = -1;
  }
  for (int attempt = 1;; attempt++)
  {
    NodeAddr mgr;
    err = findManager(sgP, &mgr);
    if (err != E_OK)
      break;
    err = a.replace ? sendReplace(sgP, mgr, a) : sendCheck(sgP, mgr, run.toolPid, run.toolAddr, a.verbose, &reply);
    // This node, the manager, refuses while a close that this command's
    // use interrupted (the previous command's end, say) is still at work;
    // it serves again once the close has stepped aside.
    if (attempt >= MaxOwnCloseAttempts || !sgP->refusedByOwnClose(mgr, err))
      break;
    sgP->waitForCloseToStepAside();
    reply.clear();
  }
  if (*run.fdP < 0 && socketConnect(run.toolAddr, run.toolPid, run.fdP) != E_OK)
    *run.fdP = -1;
  // The replacement's answer is its result word alone.
  if (err == E_OK && !a.replace)
    err = printAnswer(*run.fdP, dev, a, reply);
  else if (err != E_OK)
    reportError(*run.fdP, err, dev, sgP);
  sgP->EndUse();
  return err;
}

}  // namespace

Errno runQXCheckQuota(CmdRun &run)
{
  const char *prog = run.argc > 0 && run.argv[0] != nullptr ? progBase(run.argv[0]) : "qxcheckquota";
  CheckArgs a;
  Errno err = parseArgs(*run.fdP, prog, run.argc, run.argv, &a);
  if (err != E_OK)
    return err;
  for (const std::string &d : a.devices)
    err = checkDevice(run, a, d);
  return err;
}

void installCheckQuotaCommand()
{
  setCmdHandler(23, runQXCheckQuota);
}
