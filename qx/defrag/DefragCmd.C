// The defragmentation command, code 29 (`runQXDefragFS`): its options,
// the permission to run, the report of -i and the full run's iterations
// (DefragRun.h).  The result is the tool's exit status.
#include <string.h>

#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/defrag/DefragRun.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FileSystem.h"
#include "qx/stripe/StripeGroup.h"

namespace {

struct DefragArgs
{
  int flags = 0;
  int target = -1;
};

// The options from argv[2] on: 0, or the printed refusal.
Errno parseArgs(int sock, int argc, char **argv, DefragArgs *aP)
{
  unsigned seenI = 0, seenU = 0, seenV = 0;
  const char *prog = argv[0];
  for (int i = 2; i < argc; i++)
  {
    const char *w = argv[i];
    if (w == nullptr || w[0] != '-')
    {
      (void)printCLEM(sock, CLEM_BAD_OPTION, w != nullptr ? w : "");
      qxdefragfsUsage(sock, prog);
      return E_INVAL;
    }
    // Only the option's letter counts: "-ixyz" is -i.
    Errno err = E_OK;
    switch (w[1])
    {
      case 'i':
        err = dup_opt_chk(sock, &seenI, w, qxdefragfsUsage, prog, -1);
        aP->flags |= DefragReportOnly;
        break;
      case 'v':
        err = dup_opt_chk(sock, &seenV, w, qxdefragfsUsage, prog, -1);
        aP->flags |= DefragVerbose;
        break;
      case 'u':
        err = dup_opt_chk(sock, &seenU, w, qxdefragfsUsage, prog, argc - i);
        if (err == E_OK)
          err = validate_and_cvt_int(sock, w, argv[++i], &aP->target, 0, 1, 0, 100, 1);
        break;
      default:
        (void)printCLEM(sock, CLEM_BAD_OPTION, w);
        qxdefragfsUsage(sock, prog);
        err = E_INVAL;
    }
    if (err != E_OK)
      return err;
  }
  return E_OK;
}

}  // namespace

void qxdefragfsUsage(int sock, const char *argv0)
{
  const char *slash = argv0 != nullptr ? strrchr(argv0, '/') : nullptr;
  (void)eprintf(sock, DefragMsgSet, 1, "Usage: %s Device [-i] [-u BlkUtilPct] [-v]\n",
                slash != nullptr ? slash + 1 : argv0 != nullptr ? argv0 : "qxdefragfs");
}

Errno defragInfo(StripeGroup *sgP, int sock)
{
  auto *runP = new (std::nothrow) DefragRun(sgP, sock);
  if (runP == nullptr)
  {
    (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
    return E_NOMEM;
  }
  Errno err = runP->defragInit();
  if (err == E_NOMEM)
    (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
  if (err != E_OK)
  {
    delete runP;
    return err;
  }
  // The registration is asked for as a full run asks, but a run that
  // holds it already goes on: the report is printed all the same.
  unsigned anyMounts = 0;
  const bool registered = sgP->sgMgrDataP->beginDefrag(&anyMounts, runP) == E_OK;
  if (sgP->fsP.get() != nullptr)
    runP->print_FSDefragStat(DefragReportFragmentation);
  else
    err = 208;
  delete runP;
  if (registered)
    sgP->sgMgrDataP->endDefrag();
  return err;
}

Errno startDefrag(StripeGroup *sgP, int sock, int flags, int target)
{
  auto *runP = new (std::nothrow) DefragRun(sgP, sock);
  if (runP == nullptr)
  {
    (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
    return E_NOMEM;
  }
  Errno err = runP->defragInit();
  if (err == E_NOMEM)
    (void)eprintf(sock, DefragMsgSet, 2, "Could not allocate storage\n");
  bool registered = false;
  if (err == E_OK)
  {
    unsigned anyMounts = 0;
    err = sgP->sgMgrDataP->beginDefrag(&anyMounts, runP);
    registered = err == E_OK;
    SGMgrData *mgrP = sgP->sgMgrDataP;
    if (registered && anyMounts)
    {
      // The manager mutex is held on return whatever the answer.
      const Errno lockErr = mgrP->acquireMgrMutex();
      const std::pair<int, int> n = lockErr == E_OK ? mgrP->mounts.getNByFlag(0x7) : std::pair<int, int>{0, 0};
      mgrP->releaseMgrMutex();
      if (n.second > 1)
        (void)cprintf(sock, DefragMsgSet, 5, "Warning: \"%s\" is mounted  on %d node(s) and in use on %d node(s)\n",
                      sgP->getName(), n.first, n.second);
    }
  }
  if (err == E_OK)
  {
    if (flags & DefragVerbose)
      runP->print_defragData();
    err = runP->iterate(flags, target);
  }
  if (err == E_ALREADY_REGISTERED)
    (void)eprintf(sock, DefragMsgSet, 4, "qxdefragfs already in progress for \"%s\"\n", sgP->getName());
  if (!runP->resultsPrinted && runP->initialised() && err != 50 && err != E_PANIC)
    runP->print_FSDefragStat(DefragReportFragmentation);
  delete runP;
  if (registered)
    sgP->sgMgrDataP->endDefrag();
  return err;
}

Errno runQXDefragFS(int sock, StripeGroup *sgP, int argc, char **argv)
{
  const char *prog = argc > 0 && argv[0] != nullptr ? argv[0] : "qxdefragfs";
  Errno err = deviceArgsCheck(sock, sgP, argc, 2, qxdefragfsUsage, prog);
  if (err != E_OK)
    return err;
  DefragArgs a;
  if ((err = parseArgs(sock, argc, argv, &a)) != E_OK)
    return err;
  dsock = sock;
  if ((err = getPermissionToRun(sgP, sock, RunReqQxdefragfs)) != E_OK)
    return err;
  err = PVXOpenFS(sgP, OpenForMgmnt, 0, sock);
  if (err == E_OK)
    err = (a.flags & DefragReportOnly) ? defragInfo(sgP, sock) : startDefrag(sgP, sock, a.flags, a.target);
  relPermissionToRun(sgP, sock, RunReqQxdefragfs);
  return err;
}

void registerDefragCommand()
{
  setCmdHandler(29, daemonJobCmd<sgCmdHandler<runQXDefragFS>>);
}
