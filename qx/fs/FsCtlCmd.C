// The file system control command (qxfsctl, code 44) on the file system
// manager: "suspendandflush" writes every node's dirty data and leaves
// every mounting node quiesced with its disk I/O suspended, so that the
// disks hold one consistent image; "resume" ends that; "include -F File"
// includes the disks the descriptors of the file name.
#include <string.h>

#include <memory>
#include <new>

#include "qx/cfgmgr/Clem.h"
#include "qx/cfgmgr/OptionChecks.h"
#include "qx/cfgmgr/CmdChannel.h"
#include "qx/cfgmgr/CmdDispatch.h"
#include "qx/cfgmgr/CmdTerminal.h"
#include "qx/cfgmgr/sgmgr/RunPermission.h"
#include "qx/fs/DaemonJobCmd.h"
#include "qx/fs/DiskCmds.h"
#include "qx/fs/FSOpen.h"
#include "qx/fs/FsCtlCmd.h"
#include "qx/fs/OpsEverywhere.h"
#include "qx/fs/SGDiskStates.h"
#include "qx/fs/SnapshotCreate.h"
#include "qx/stripe/ParsedDiskDescEntry.h"
#include "qx/stripe/StripeGroup.h"
#include "qx/stripe/SGServices.h"

namespace {

const Errno AlreadyInState = 56;

void fsCtlUsage(int fd, const char *progPath)
{
  const char *prog = diskCmdProgName(progPath != nullptr ? progPath : "qxfsctl");
  (void)eprintf(fd, SnapMsgSet, 11, "Usage: %s Device { suspendandflush | resume }\n    or %s Device include -F DescFile\n",
                prog, prog);
}

enum class Form
{
  suspend,
  resume,
  include
};

// The steps of a suspend from the first sync on; *resumeDueP once a
// quiesce was sent, which a failure must undo (a failed quiesce too: the
// nodes it reached are quiesced).
Errno suspendSteps(int fd, StripeGroup *sgP, bool *resumeDueP)
{
  Errno err = syncQuiesceSync(fd, sgP, 0, QuiesceSuspended, resumeDueP);
  if (err != E_OK)
    return err;
  err = sgServices.quiesceOperationsEverywhere(sgP, 0, QuiesceSuspendIO);
  if (err != E_OK)
    (void)eprintf(fd, SnapMsgSet, 192, "Unable to quiesce all nodes, rc=%d\n", err);
  return err;
}

// suspendandflush: on success the nodes stay quiesced and the use count
// taken here stays until the resume gives it back.
Errno suspend(int fd, StripeGroup *sgP, bool *resumeDueP)
{
  if (__atomic_load_n(&sgP->quiesceExternal, __ATOMIC_ACQUIRE) != 0)
  {
    (void)eprintf(fd, SnapMsgSet, 148, "File system is already suspended.\n");
    return AlreadyInState;
  }
  Errno err = printedErr(fd, PVXOpenFS(sgP, OpenForMgmnt, 0, fd), sgP);
  if (err != E_OK)
    return err;
  sgP->BeginUse();
  err = suspendSteps(fd, sgP, resumeDueP);
  if (err != E_OK)
    sgP->EndUse();
  else
    *resumeDueP = false;
  return err;
}

// resume: the resume is sent whatever the mark says.
Errno resume(int fd, StripeGroup *sgP)
{
  if (__atomic_exchange_n(&sgP->quiesceExternal, 0, __ATOMIC_ACQ_REL) != 0)
  {
    (void)cprintf(fd, SnapMsgSet, 30, "Resuming operations.\n");
    sgP->EndUse();
    return E_OK;
  }
  (void)eprintf(fd, SnapMsgSet, 151, "File system is already running.\n");
  return AlreadyInState;
}

// The disks the descriptor text names, included.
Errno include(int fd, StripeGroup *sgP, const char *text, const char *prog)
{
  if (text == nullptr || text[0] == '\0')
  {
    (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
    fsCtlUsage(fd, prog);
    return E_INVAL;
  }
  Errno err = E_OK;
  std::unique_ptr<ParsedDiskDescEntryList> listP(new (std::nothrow) ParsedDiskDescEntryList(&err));
  if (listP == nullptr)
    return printedErr(fd, E_NOMEM, sgP);
  if (err != E_OK)
    return printedErr(fd, err, sgP);
  std::unique_ptr<char, decltype(&free)> copy(strdup(text), free);
  if (copy == nullptr)
    return printedErr(fd, E_NOMEM, sgP);
  char *save = nullptr;
  for (char *piece = strtok_r(copy.get(), ";", &save); piece != nullptr && err == E_OK;
       piece = strtok_r(nullptr, ";", &save))
  {
    auto *e = new (std::nothrow) ParsedDiskDescEntry(fd, listP->count, sgP, piece, false, true, &err,
                                                      QX_DISK_DESCRIPTOR);
    if (e == nullptr)
      err = E_NOMEM;
    if (err == E_OK)
      listP->addtoList(fd, e, &err);
    if (err != E_OK)
      delete e;
  }
  if (err != E_OK)
    return err;
  return includeDisks(sgP, listP.get(), fd);
}

// The form the words ask for, or the printed refusal; *textP gets the
// descriptor file's contents for an include.
Errno parseFsCtl(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid, Form *formP, char **textP)
{
  const char *prog = argc > 0 ? argv[0] : nullptr;
  Errno err = deviceArgsCheck(fd, sgP, argc, 3, fsCtlUsage, prog);
  if (err != E_OK)
    return err;
  const char *word = argv[2];
  if (strcmp(word, "suspendandflush") == 0 || strcmp(word, "resume") == 0)
  {
    if (argc > 3)
    {
      (void)printCLEM(fd, CLEM_TOO_MANY_ARGS);
      fsCtlUsage(fd, prog);
      return E_INVAL;
    }
    *formP = word[0] == 's' ? Form::suspend : Form::resume;
    return E_OK;
  }
  if (strcmp(word, "include") != 0)
    return printedErr(fd, E_INVAL, sgP);
  if (argc < 5 || argc > 5)
  {
    (void)printCLEM(fd, argc < 5 ? CLEM_TOO_FEW_ARGS : CLEM_TOO_MANY_ARGS);
    fsCtlUsage(fd, prog);
    return argc < 5 ? 216 : E_INVAL;
  }
  if (strcmp(argv[3], "-F") != 0)
    return printedErr(fd, E_INVAL, sgP);
  err = getDiskDesc(fd, toolPid, textP);
  if (err != E_OK)
  {
    (void)printCLEM(fd, CLEM_BAD_VALUE, "", "-F");
    fsCtlUsage(fd, prog);
    return err;
  }
  *formP = Form::include;
  return E_OK;
}

}  // namespace

Errno runQXFsCtlCmd(int fd, StripeGroup *sgP, int argc, char **argv, int toolPid)
{
  Form form = Form::suspend;
  char *text = nullptr;
  Errno err = parseFsCtl(fd, sgP, argc, argv, toolPid, &form, &text);
  std::unique_ptr<char, decltype(&free)> textOwner(text, free);
  if (err != E_OK)
    return err;
  if ((err = snapshotCommandAllowed(fd, sgP, 0)) != E_OK)
    return err;
  if ((err = getPermissionToRun(sgP, fd, RunReqQxfsctl)) != E_OK)
    return printedErr(fd, err, sgP);
  bool resumeDue = form == Form::resume;
  if (form == Form::suspend)
    err = suspend(fd, sgP, &resumeDue);
  else if (form == Form::resume)
    err = resume(fd, sgP);
  else
    err = include(fd, sgP, text, argc > 0 ? argv[0] : nullptr);
  // A resume always goes to every node, also after a half-done suspend.
  if (resumeDue)
  {
    Errno rerr = sgServices.resumeOperationsEverywhere(sgP, 0, QuiesceSuspendIO);
    if (rerr != E_OK)
    {
      (void)eprintf(fd, SnapMsgSet, 193, "Unable to resume all nodes, rc=%d\n", rerr);
      if (err == E_OK)
        err = rerr;
    }
  }
  relPermissionToRun(sgP, fd, RunReqQxfsctl);
  return err;
}

void registerFsCtlCommand()
{
  setCmdHandler(44, daemonJobCmd<sgCmdHandlerToolPid<runQXFsCtlCmd>>);
}
